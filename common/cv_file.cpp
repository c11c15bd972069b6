#include "common/cv_file.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include <atomic>
#include <climits>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace cv_common {

namespace {

constexpr size_t kChunk = 65536;

bool isSep(char c) { return c == '/' || c == '\\'; }

std::string joinPath(const std::string& dir, const std::string& name) {
    if (!dir.empty() && dir.back() == '/') return dir + name;
    return dir + "/" + name;
}

// Opens an existing regular file for reading; reports errno (0 on success).
int openForRead(const std::string& path, int& err) {
    err = 0;
    if (path.empty()) { err = EINVAL; return -1; }
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) { err = errno; return -1; }
    struct stat st{};
    if (::fstat(fd, &st) == 0 && S_ISDIR(st.st_mode)) {
        ::close(fd);
        err = EISDIR;
        return -1;
    }
    return fd;
}

// Creates or truncates a file for writing; reports errno (0 on success).
int openForWrite(const std::string& path, int& err) {
    err = 0;
    if (path.empty()) { err = EINVAL; return -1; }
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    if (fd < 0) { err = errno; return -1; }
    return fd;
}


ssize_t readSome(int fd, char* buf, size_t size) {
    for (;;) {
        ssize_t n = ::read(fd, buf, size);
        if (n < 0 && errno == EINTR) continue;
        return n;
    }
}

std::string parentDir(const std::string& path) {
    size_t pos = path.find_last_of('/');
    if (pos == std::string::npos) return ".";
    if (pos == 0) return "/";
    return path.substr(0, pos);
}

void fsyncDir(const std::string& dir) {
    int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return;
    ::fsync(fd);
    ::close(fd);
}

// Gives the owner write and search rights on the folder that holds `path`, so that an entry in a
// read-only folder can be removed on the second try.
void makeParentWritable(const std::string& path) {
    std::string dir = parentDir(path);
    struct stat st{};
    if (::lstat(dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode))
        ::chmod(dir.c_str(), (st.st_mode & 07777) | S_IRWXU);
}

bool removeRecursive(const std::string& path, std::string* failedPath) {
    auto fail = [&]() {
        if (failedPath && failedPath->empty()) *failedPath = path;
        return false;
    };
    if (path.empty()) return fail();
    struct stat st{};
    if (::lstat(path.c_str(), &st) != 0) {
        if (errno == ENOENT || errno == ENOTDIR) return true;
        return fail();
    }
    if (S_ISDIR(st.st_mode)) {
        if ((st.st_mode & S_IRWXU) != S_IRWXU) ::chmod(path.c_str(), (st.st_mode & 07777) | S_IRWXU);
        DIR* d = ::opendir(path.c_str());
        if (!d) return fail();
        bool ok = true;
        while (struct dirent* e = ::readdir(d)) {
            if (std::strcmp(e->d_name, ".") == 0 || std::strcmp(e->d_name, "..") == 0) continue;
            if (!removeRecursive(joinPath(path, e->d_name), failedPath)) { ok = false; break; }
        }
        ::closedir(d);
        if (!ok) return fail();
        if (::rmdir(path.c_str()) != 0) {
            makeParentWritable(path);
            if (::rmdir(path.c_str()) != 0) return fail();
        }
        return true;
    }
    // Files, symbolic links (never followed) and special files.
    if (::unlink(path.c_str()) != 0) {
        makeParentWritable(path);
        if (::unlink(path.c_str()) != 0) return fail();
    }
    return true;
}

void listInto(const std::string& dir, const std::string& relPrefix, bool recursive,
              std::vector<std::string>& out) {
    DIR* d = ::opendir(dir.c_str());
    if (!d) return;
    while (struct dirent* e = ::readdir(d)) {
        if (std::strcmp(e->d_name, ".") == 0 || std::strcmp(e->d_name, "..") == 0) continue;
        std::string name = e->d_name;
        std::string rel = relPrefix.empty() ? name : relPrefix + "/" + name;
        out.push_back(rel);
        if (!recursive) continue;
        std::string full = joinPath(dir, name);
        bool isDir = false;
        if (e->d_type == DT_DIR) {
            isDir = true;
        } else if (e->d_type == DT_UNKNOWN) {
            struct stat st{};
            isDir = ::lstat(full.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
        }
        if (isDir) listInto(full, rel, true, out);
    }
    ::closedir(d);
}

std::atomic<unsigned> g_tmpCounter{0};

} // namespace

bool CvFile::writeAll(int fd, const char* data, size_t size) {
    while (size > 0) {
        ssize_t n = ::write(fd, data, size);
        if (n < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        if (n == 0) { errno = EIO; return false; }
        data += n;
        size -= static_cast<size_t>(n);
    }
    return true;
}

std::string CvFile::errorDetail(int err) {
    if (err == 0) return "errno=0 (unknown)";
    std::string s = "errno=" + std::to_string(err);
    char buf[256];
    buf[0] = '\0';
    // GNU strerror_r returns the message pointer (possibly not buf).
    const char* msg = strerror_r(err, buf, sizeof buf);
    if (msg && *msg) {
        s += " (";
        s += msg;
        s += ")";
    }
    return s;
}

std::string CvFile::toWide(const std::string& utf8) { return utf8; }
std::string CvFile::toUtf8(const std::string& text) { return text; }

bool CvFile::exists(const std::string& path) {
    if (path.empty()) return false;
    struct stat st{};
    return ::stat(path.c_str(), &st) == 0 || ::lstat(path.c_str(), &st) == 0;
}

bool CvFile::isDir(const std::string& path) {
    if (path.empty()) return false;
    struct stat st{};
    return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

bool CvFile::isFile(const std::string& path) {
    if (path.empty()) return false;
    struct stat st{};
    if (::stat(path.c_str(), &st) == 0) return !S_ISDIR(st.st_mode);
    return ::lstat(path.c_str(), &st) == 0;
}

int64_t CvFile::fileSize(const std::string& path) {
    if (path.empty()) return -1;
    struct stat st{};
    if (::stat(path.c_str(), &st) != 0) return -1;
    if (S_ISDIR(st.st_mode)) return 0;
    return static_cast<int64_t>(st.st_size);
}

int64_t CvFile::mtime(const std::string& path) {
    if (path.empty()) return 0;
    struct stat st{};
    if (::stat(path.c_str(), &st) != 0) return 0;
    return static_cast<int64_t>(st.st_mtime);
}

FILE* CvFile::openFile(const std::string& path, const char* mode) {
    if (path.empty() || !mode || !*mode) return nullptr;
    std::string m = mode;
    if (m.find('e') == std::string::npos) m.push_back('e');  // close on exec
    return std::fopen(path.c_str(), m.c_str());
}

bool CvFile::readFile(const std::string& path, std::string& out) {
    return readFileWithError(path, out, nullptr);
}

bool CvFile::readFileWithError(const std::string& path, std::string& out, std::string* err) {
    if (err) err->clear();
    if (path.empty()) {
        if (err) *err = "empty-path";
        return false;
    }
    int e = 0;
    int fd = openForRead(path, e);
    if (fd < 0) {
        if (err) *err = errorDetail(e);
        return false;
    }
    std::string buf;
    struct stat st{};
    if (::fstat(fd, &st) == 0 && st.st_size > 0) buf.reserve(static_cast<size_t>(st.st_size));
    char chunk[kChunk];
    for (;;) {
        ssize_t n = readSome(fd, chunk, sizeof chunk);
        if (n < 0) {
            int re = errno;
            ::close(fd);
            if (err) *err = errorDetail(re);
            return false;
        }
        if (n == 0) break;
        buf.append(chunk, static_cast<size_t>(n));
    }
    ::close(fd);
    out.swap(buf);
    return true;
}

bool CvFile::writeFile(const std::string& path, const std::string& bytes) {
    return writeFile(path, bytes.data(), bytes.size());
}

bool CvFile::writeFile(const std::string& path, const void* data, size_t size) {
    if (path.empty()) return false;
    if (size > 0 && !data) return false;
    int e = 0;
    int fd = openForWrite(path, e);
    if (fd < 0) return false;
    bool ok = size == 0 || CvFile::writeAll(fd, static_cast<const char*>(data), size);
    if (::close(fd) != 0) ok = false;
    if (!ok) remove(path);
    return ok;
}

bool CvFile::writeFileAtomic(const std::string& path, const std::string& bytes, std::string* err, int mode) {
    if (err) err->clear();
    if (path.empty()) {
        if (err) *err = "empty-path";
        return false;
    }
    std::string tmp = path + ".tmp." + std::to_string(::getpid()) + "." +
                      std::to_string(g_tmpCounter.fetch_add(1, std::memory_order_relaxed));
    const bool fixedMode = mode >= 0;
    int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC,
                    fixedMode ? static_cast<mode_t>(mode & 07777) : 0666);
    if (fd < 0) {
        if (err) *err = "open-tmp: " + tmp + " " + errorDetail(errno);
        return false;
    }
    std::string failure;
    if (fixedMode) {
        // Set before any byte is written, independent of the umask.
        if (::fchmod(fd, static_cast<mode_t>(mode & 07777)) != 0)
            failure = "chmod: " + tmp + " " + errorDetail(errno);
    } else {
        // The replacement keeps the permissions of the file it replaces (an owner-only file stays so).
        struct stat old{};
        if (::stat(path.c_str(), &old) == 0 && S_ISREG(old.st_mode)) ::fchmod(fd, old.st_mode & 07777);
    }
    if (failure.empty() && !CvFile::writeAll(fd, bytes.data(), bytes.size()))
        failure = "write: " + tmp + " written=" + std::to_string(bytes.size()) + " " + errorDetail(errno);
    if (failure.empty() && ::fsync(fd) != 0)
        failure = "fsync: " + tmp + " " + errorDetail(errno);
    if (::close(fd) != 0 && failure.empty()) failure = "close: " + tmp + " " + errorDetail(errno);
    if (failure.empty()) {
        std::string moveErr;
        if (atomicReplaceFile(tmp, path, &moveErr)) return true;
        failure = moveErr;
    }
    ::unlink(tmp.c_str());
    if (err) *err = failure;
    return false;
}

bool CvFile::isSameFile(const std::string& a, const std::string& b) {
    if (a.empty() || b.empty()) return false;
    struct stat sa{}, sb{};
    return ::stat(a.c_str(), &sa) == 0 && ::stat(b.c_str(), &sb) == 0 && sa.st_dev == sb.st_dev &&
           sa.st_ino == sb.st_ino;
}

bool CvFile::isPrivateFile(const std::string& path, std::string* why) {
    auto fail = [why](const std::string& what) {
        if (why) *why = what;
        return false;
    };
    struct stat st{};
    if (path.empty() || ::lstat(path.c_str(), &st) != 0) return fail("stat failed " + errorDetail(path.empty() ? EINVAL : errno));
    if (S_ISLNK(st.st_mode)) return fail("a symbolic link");
    if (!S_ISREG(st.st_mode)) return fail("not a regular file");
    if (st.st_uid != ::geteuid())
        return fail("owned by uid " + std::to_string(st.st_uid) + ", not the current user");
    if ((st.st_mode & 077) != 0) {
        char mode[8];
        std::snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(st.st_mode & 07777));
        return fail(std::string("readable by others (mode ") + mode + ", needs 0600)");
    }
    if (why) why->clear();
    return true;
}

bool CvFile::copyFile(const std::string& src, const std::string& dst, std::string* err) {
    if (err) err->clear();
    if (src.empty() || dst.empty()) {
        if (err) *err = "empty-path";
        return false;
    }
    if (src == dst) {
        if (err) *err = "same-path: " + src;
        return false;
    }
    // Another spelling of the same file (relative form, "./", a symbolic or hard link): opening
    // the destination for writing would truncate the source.
    struct stat ss{}, ds{};
    if (::stat(src.c_str(), &ss) == 0 && ::stat(dst.c_str(), &ds) == 0 &&
        ss.st_dev == ds.st_dev && ss.st_ino == ds.st_ino) {
        if (err) *err = "same-path: " + src;
        return false;
    }
    int e = 0;
    int in = openForRead(src, e);
    if (in < 0) {
        if (err) *err = "open-src: " + src + " " + errorDetail(e);
        return false;
    }
    int out = openForWrite(dst, e);
    if (out < 0) {
        ::close(in);
        if (err) *err = "open-dst: " + dst + " " + errorDetail(e);
        return false;
    }
    std::string failure;
    std::string buf(kChunk, '\0');
    for (;;) {
        ssize_t n = readSome(in, &buf[0], kChunk);
        if (n < 0) {
            failure = "read: " + src + " " + errorDetail(errno);
            break;
        }
        if (n == 0) break;
        if (!CvFile::writeAll(out, buf.data(), static_cast<size_t>(n))) {
            failure = "write: " + dst + " written=" + std::to_string(n) + " " + errorDetail(errno);
            break;
        }
    }
    if (::close(in) != 0 && failure.empty()) failure = "close-src: " + src + " " + errorDetail(errno);
    if (::close(out) != 0 && failure.empty()) failure = "close-dst: " + dst + " " + errorDetail(errno);
    if (failure.empty()) return true;
    if (err) *err = failure;
    remove(dst);
    return false;
}

bool atomicReplaceFile(const std::string& src, const std::string& dst, std::string* err) {
    if (err) err->clear();
    if (src.empty() || dst.empty()) {
        if (err) *err = "atomicReplaceFile: empty src or dst";
        return false;
    }
    // The content must be on disk before the name points at it.
    int fd = ::open(src.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd >= 0) {
        ::fsync(fd);
        ::close(fd);
    }
    if (::rename(src.c_str(), dst.c_str()) != 0) {
        int e = errno;
        if (err) *err = "MoveFileEx failed err=" + std::to_string(e) + " src=" + src + " dst=" + dst;
        return false;
    }
    fsyncDir(parentDir(dst));
    return true;
}

bool CvFile::remove(const std::string& path) {
    if (path.empty()) return false;
    struct stat st{};
    if (::lstat(path.c_str(), &st) != 0) return false;
    if (S_ISDIR(st.st_mode)) return ::rmdir(path.c_str()) == 0;
    return ::unlink(path.c_str()) == 0;
}

bool CvFile::removeAll(const std::string& path, std::string* failedPath) {
    if (failedPath) failedPath->clear();
    if (path.empty()) {
        std::fprintf(stderr, "[CvFile] removeAll() empty path\n");
        return false;
    }
    std::string p = path;
    while (p.size() > 1 && isSep(p.back())) p.pop_back();

    bool root = false;
    if (p == "/") root = true;
    else if (p.size() == 2 && p[1] == ':') root = true;
    else if (p.size() > 2 && p[0] == '\\' && p[1] == '\\') {
        size_t more = 0;
        for (size_t i = 2; i < p.size(); ++i)
            if (p[i] == '\\') ++more;
        root = more <= 1;
    }
    if (!root) {
        // Any other spelling of "/" ("/.", "/..", "//", "/tmp/..") is refused as well.
        char resolved[PATH_MAX];
        if (::realpath(p.c_str(), resolved) && std::strcmp(resolved, "/") == 0) root = true;
    }
    if (root) {
        std::fprintf(stderr, "[CvFile] removeAll() refused: filesystem root %s\n", path.c_str());
        if (failedPath) *failedPath = path;
        return false;
    }
    std::string failed;
    bool ok = removeRecursive(path, &failed);
    if (!ok && !failed.empty())
        std::fprintf(stderr, "[CvFile] removeAll() failed at: %s\n", failed.c_str());
    if (failedPath) *failedPath = failed;
    return ok;
}

bool CvFile::mkdirs(const std::string& path) {
    if (path.empty()) return false;
    const size_t n = path.size();

    // Root prefix of a "\\server\share" or "\\?\" path, which is never created.
    size_t root = 0;
    if (n >= 2 && path[0] == '\\' && path[1] == '\\') {
        size_t pos;
        int skip;
        if (n >= 8 && path.compare(0, 8, "\\\\?\\UNC\\") == 0) { pos = 8; skip = 2; }
        else if (n >= 4 && path.compare(0, 4, "\\\\?\\") == 0) { pos = 4; skip = 1; }
        else { pos = 2; skip = 2; }
        for (int k = 0; k < skip; ++k) {
            if (k > 0 && pos < n && isSep(path[pos])) ++pos;
            while (pos < n && !isSep(path[pos])) ++pos;
        }
        root = pos;
    }

    std::string norm = path;
    for (char& c : norm)
        if (c == '\\') c = '/';

    for (size_t i = 0; i <= n; ++i) {
        if (i < n && !isSep(path[i])) continue;
        if (i <= root) continue;
        std::string prefix = norm.substr(0, i);
        if (prefix.empty() || prefix == "." || prefix == ".." || prefix.back() == ':' || prefix.back() == '/')
            continue;
        struct stat st{};
        if (::stat(prefix.c_str(), &st) != 0) {
            if (::mkdir(prefix.c_str(), 0777) != 0 && errno != EEXIST) return false;
            if (::stat(prefix.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return false;
        } else if (!S_ISDIR(st.st_mode)) {
            return false;
        }
    }
    return true;
}

bool CvFile::listDir(const std::string& dir, std::vector<std::string>* names) {
    if (!names) return false;
    names->clear();
    if (dir.empty()) return false;
    std::string d = dir;
    while (d.size() > 1 && isSep(d.back())) d.pop_back();
    DIR* h = ::opendir(d.c_str());
    if (!h) return false;
    while (struct dirent* e = ::readdir(h)) {
        if (std::strcmp(e->d_name, ".") == 0 || std::strcmp(e->d_name, "..") == 0) continue;
        names->emplace_back(e->d_name);
    }
    ::closedir(h);
    return true;
}

std::vector<std::string> CvFile::listFilesRecursive(const std::string& dir, bool recursive) {
    std::vector<std::string> out;
    if (dir.empty()) return out;
    std::string d = dir;
    while (d.size() > 1 && isSep(d.back())) d.pop_back();
    listInto(d, std::string(), recursive, out);
    return out;
}

std::string CvFile::safeFileName(const std::string& path) {
    size_t pos = path.find_last_of("/\\");
    if (pos == std::string::npos) return path;
    return path.substr(pos + 1);
}

} // namespace cv_common
