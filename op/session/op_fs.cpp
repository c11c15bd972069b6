#include "op/session/op_fs.h"

#include "common/cv_file.h"

#include <sys/stat.h>

namespace cv_op {

using cv_common::CvFile;

namespace fs {

bool exists(const std::string& path) { return !path.empty() && CvFile::exists(path); }

bool isDir(const std::string& path) { return !path.empty() && CvFile::isDir(path); }

int64_t fileSize(const std::string& path) {
    if (path.empty() || !CvFile::exists(path)) return -1;
    return CvFile::fileSize(path);
}

int64_t mtime(const std::string& path) { return path.empty() ? 0 : CvFile::mtime(path); }

bool makeDirs(const std::string& path) { return !path.empty() && CvFile::mkdirs(path); }

bool copyFile(const std::string& src, const std::string& dst, std::string* error) {
    return CvFile::copyFile(src, dst, error);
}

bool readFile(const std::string& path, std::string* bytes) {
    if (!bytes) return false;
    return CvFile::readFile(path, *bytes);
}

bool writeFile(const std::string& path, const std::string& bytes) {
    const std::string parent = parentDir(path);
    if (!parent.empty() && parent != ".") CvFile::mkdirs(parent);
    return CvFile::writeFile(path, bytes);
}

bool removeIfExists(const std::string& path) {
    struct stat st{};
    if (path.empty() || ::lstat(path.c_str(), &st) != 0) return true;
    return CvFile::remove(path);
}

bool removeAll(const std::string& path) {
    if (path.empty()) return false;
    return CvFile::removeAll(path);
}

bool clearDir(const std::string& dir) {
    if (!isDir(dir)) return true;
    std::vector<std::string> names;
    if (!CvFile::listDir(dir, &names)) return false;
    bool all = true;
    for (const std::string& name : names) {
        const std::string p = join(dir, name);
        struct stat st{};
        const bool isFolder = ::lstat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
        if (isFolder) {
            if (!CvFile::removeAll(p)) all = false;
        } else if (!CvFile::remove(p)) {
            all = false;
        }
    }
    return all;
}

std::string join(const std::string& dir, const std::string& name) {
    if (dir.empty()) return name;
    const char last = dir.back();
    if (last == '/' || last == '\\') return dir + name;
    return dir + "/" + name;
}

std::string join3(const std::string& a, const std::string& b, const std::string& c) {
    const std::string t = join(a, b);
    if (c.empty()) return t;
    if (t.empty()) return c;
    const char last = t.back();
    if (last == '/' || last == '\\') return t + c;
    return t + "/" + c;
}

std::string parentDir(const std::string& path) {
    const size_t sep = path.find_last_of("/\\");
    if (sep == std::string::npos) return ".";
    return path.substr(0, sep);
}

bool endsWith(const std::string& text, const std::string& suffix) {
    return text.size() >= suffix.size() && text.compare(text.size() - suffix.size(), suffix.size(), suffix) == 0;
}

bool listSubdirs(const std::string& dir, std::vector<std::string>* names) {
    if (!names) return false;
    std::vector<std::string> entries;
    if (!CvFile::listDir(dir, &entries)) return false;
    for (const std::string& name : entries) {
        const std::string p = dir + "/" + name;
        struct stat st{};
        if (::lstat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) names->push_back(name);
    }
    return true;
}

} // namespace fs

std::string roleDir(const std::string& workRoot, const std::string& sid, const std::string& runId,
                    const std::string& role) {
    return fs::join(fs::join3(workRoot, sid, runId), role);
}

nlohmann::json listSessionFiles(const std::string& workRoot, const std::string& sid, const std::string& runId) {
    return listSessionFiles(workRoot, sid, runId, nullptr);
}

nlohmann::json listSessionFiles(const std::string& workRoot, const std::string& sid, const std::string& runId,
                                bool* reusable) {
    nlohmann::json out = nlohmann::json::array();
    for (const char* role : {"material", "resource", "stddoc", "answer", "upload"}) {
        const std::string dir = roleDir(workRoot, sid, runId, role);
        if (reusable) {
            struct stat st{};
            if (::lstat(dir.c_str(), &st) == 0 && S_ISLNK(st.st_mode)) *reusable = false;
        }
        std::vector<std::string> names;
        if (!CvFile::listDir(dir, &names)) continue;
        for (const std::string& name : names) {
            const std::string p = fs::join(dir, name);
            if (reusable) {
                struct stat st{};
                if (::lstat(p.c_str(), &st) != 0 || S_ISLNK(st.st_mode) || (!S_ISDIR(st.st_mode) && st.st_nlink > 1)) {
                    *reusable = false;
                }
            }
            if (fs::isDir(p)) continue;
            nlohmann::json entry = nlohmann::json::object();
            entry["name"] = name;
            entry["role"] = role;
            entry["size"] = fs::fileSize(p);
            entry["mtime"] = fs::mtime(p);
            out.push_back(std::move(entry));
        }
    }
    return out;
}

bool findRoleFile(const std::string& workRoot, const std::string& sid, const std::string& runId,
                  const std::string& role, const std::string& preferredName, const std::string& prefix,
                  std::string* path) {
    const std::string dir = roleDir(workRoot, sid, runId, role);
    const std::string candidate = dir.empty() ? preferredName : fs::join(dir, preferredName);
    if (!preferredName.empty() && fs::exists(candidate) && !fs::isDir(candidate)) {
        if (path) *path = candidate;
        return true;
    }
    std::vector<std::string> names;
    if (!CvFile::listDir(dir, &names)) return false;
    int64_t best = -1;
    std::string kept;
    for (const std::string& name : names) {
        if (!prefix.empty() && name.compare(0, prefix.size(), prefix) != 0) continue;
        const std::string p = fs::join(dir, name);
        if (fs::isDir(p)) continue;
        const int64_t t = fs::mtime(p);
        if (t > best) {
            best = t;
            kept = p;
        }
    }
    if (kept.empty()) return false;
    if (path) *path = kept;
    return true;
}

namespace {

bool keepCodePoint(uint32_t cp) {
    if (cp < 0x80) {
        const char c = static_cast<char>(cp);
        return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
    }
    return (cp >= 0x3400 && cp <= 0x4DBF) || (cp >= 0x4E00 && cp <= 0x9FFF) || (cp >= 0xF900 && cp <= 0xFAFF) ||
           (cp >= 0xFF10 && cp <= 0xFF19) || (cp >= 0xFF21 && cp <= 0xFF3A) || (cp >= 0xFF41 && cp <= 0xFF5A);
}

} // namespace

std::string safeFileName(const std::string& text) {
    std::string out;
    int kept = 0;
    size_t i = 0;
    const size_t n = text.size();
    while (i < n && kept < 20) {
        const unsigned char lead = static_cast<unsigned char>(text[i]);
        size_t len;
        uint32_t cp;
        uint32_t minimum;
        if (lead < 0x80) {
            len = 1;
            cp = lead;
            minimum = 0;
        } else if ((lead & 0xE0) == 0xC0) {
            len = 2;
            cp = lead & 0x1F;
            minimum = 0x80;
        } else if ((lead & 0xF0) == 0xE0) {
            len = 3;
            cp = lead & 0x0F;
            minimum = 0x800;
        } else if ((lead & 0xF8) == 0xF0) {
            len = 4;
            cp = lead & 0x07;
            minimum = 0x10000;
        } else {
            ++i;
            continue;
        }
        bool valid = i + len <= n;
        for (size_t k = 1; valid && k < len; ++k) {
            const unsigned char c = static_cast<unsigned char>(text[i + k]);
            if (c < 0x80 || c > 0xBF) valid = false;
            else cp = (cp << 6) | (c & 0x3F);
        }
        if (valid && (cp < minimum || (cp >= 0xD800 && cp <= 0xDFFF) || cp > 0x10FFFF)) valid = false;
        if (!valid) {
            ++i;
            continue;
        }
        if (keepCodePoint(cp)) {
            out.append(text, i, len);
            ++kept;
        }
        i += len;
    }
    return out.empty() ? "unnamed" : out;
}

} // namespace cv_op
