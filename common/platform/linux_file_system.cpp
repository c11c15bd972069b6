#include "common/platform/file_system.h"

#include "common/cv_file.h"

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

namespace cv_update {

std::string normalizePath(const std::string& path) {
    std::string out;
    if (path.empty()) return out;
    out.reserve(path.size());
    for (char c : path) {
        if (c == '/' || c == '\\') {
            if (out.empty() || out.back() != '/') out.push_back('/');
        } else {
            out.push_back(c);
        }
    }
    while (out.size() > 1 && out.back() == '/') {
        if (out.size() == 3 && out[1] == ':') break;
        out.pop_back();
    }
    return out;
}

bool isWellFormedUtf8(const std::string& bytes) {
    const auto* s = reinterpret_cast<const unsigned char*>(bytes.data());
    const size_t n = bytes.size();
    size_t i = 0;
    while (i < n) {
        const unsigned char c = s[i];
        if (c < 0x80) {
            ++i;
            continue;
        }
        size_t len = 0;
        unsigned char lo = 0x80, hi = 0xBF;   // allowed range of the second byte
        if (c >= 0xC2 && c <= 0xDF) len = 2;
        else if (c == 0xE0) { len = 3; lo = 0xA0; }
        else if (c >= 0xE1 && c <= 0xEC) len = 3;
        else if (c == 0xED) { len = 3; hi = 0x9F; }   // no surrogates
        else if (c >= 0xEE && c <= 0xEF) len = 3;
        else if (c == 0xF0) { len = 4; lo = 0x90; }
        else if (c >= 0xF1 && c <= 0xF3) len = 4;
        else if (c == 0xF4) { len = 4; hi = 0x8F; }   // nothing above U+10FFFF
        else return false;                             // 0x80..0xC1 lead, 0xF5..0xFF
        if (n - i < len) return false;
        if (s[i + 1] < lo || s[i + 1] > hi) return false;
        for (size_t k = 2; k < len; ++k)
            if (s[i + k] < 0x80 || s[i + k] > 0xBF) return false;
        i += len;
    }
    return true;
}

bool executableDir(std::string* out, std::string* error) {
    if (!out) {
        if (error) *error = "output pointer is null";
        return false;
    }
    std::vector<char> buf(260);
    ssize_t n = 0;
    for (;;) {
        n = ::readlink("/proc/self/exe", buf.data(), buf.size());
        if (n < 0) {
            if (error) *error = "readlink /proc/self/exe failed: " + cv_common::CvFile::errorDetail(errno);
            return false;
        }
        if (static_cast<size_t>(n) < buf.size()) break;
        buf.resize(buf.size() * 2);
    }
    std::string path(buf.data(), static_cast<size_t>(n));
    const std::string deleted = " (deleted)";
    if (path.size() > deleted.size() && path.compare(path.size() - deleted.size(), deleted.size(), deleted) == 0)
        path.erase(path.size() - deleted.size());
    const size_t cut = path.find_last_of("/\\");
    if (cut == std::string::npos) {
        if (error) *error = "executable path has no directory component";
        return false;
    }
    // The executable sits in "/" itself: its folder is "/".
    *out = normalizePath(cut == 0 ? std::string("/") : path.substr(0, cut));
    return true;
}

bool canonicalPath(const std::string& path, std::string& out) {
    out.clear();
    if (path.empty()) return false;
    char* resolved = ::realpath(path.c_str(), nullptr);
    if (!resolved) return false;
    out = normalizePath(resolved);
    std::free(resolved);
    return !out.empty();
}

bool listDirectory(const std::string& folder, std::vector<DirEntry>& out) {
    out.clear();
    if (folder.empty()) return false;
    DIR* dir = ::opendir(folder.c_str());
    if (!dir) return false;
    const std::string base = (folder.back() == '/' || folder.back() == '\\') ? folder : folder + "/";
    while (const dirent* d = ::readdir(dir)) {
        const std::string raw = d->d_name;
        if (raw == "." || raw == "..") continue;
        DirEntry e;
        e.name = isWellFormedUtf8(raw) ? raw : std::string();
        if (d->d_type == DT_DIR) {
            e.isDir = true;
        } else if (d->d_type == DT_UNKNOWN || d->d_type == DT_LNK) {
            struct stat st {};
            e.isDir = ::stat((base + raw).c_str(), &st) == 0 && S_ISDIR(st.st_mode);
        }
        out.push_back(std::move(e));
    }
    ::closedir(dir);
    return true;
}

} // namespace cv_update
