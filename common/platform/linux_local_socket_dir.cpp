#include "common/platform/local_socket_dir.h"

#include "common/cv_file.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

namespace cv_common {
namespace platform {

namespace {

std::string envFolder(const char* name) {
    const char* v = std::getenv(name);
    if (!v || !*v) return std::string();
    std::string s(v);
    while (s.size() > 1 && s.back() == '/') s.pop_back();
    return s;
}

bool isFolder(const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// The per-user folder in the temporary folder: a real folder, ours, with no access for others.
bool ensurePrivateFolder(const std::string& folder, std::string* error) {
    if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) {
        if (error) *error = "cannot create socket folder " + folder + ": " + CvFile::errorDetail(errno);
        return false;
    }
    struct stat st {};
    if (::lstat(folder.c_str(), &st) != 0) {
        if (error) *error = "cannot inspect socket folder " + folder + ": " + CvFile::errorDetail(errno);
        return false;
    }
    if (!S_ISDIR(st.st_mode) || st.st_uid != ::getuid()) {
        if (error) *error = "socket folder is not a folder owned by this user: " + folder;
        return false;
    }
    if ((st.st_mode & 077) != 0 && ::chmod(folder.c_str(), 0700) != 0) {
        if (error) *error = "cannot restrict socket folder " + folder + ": " + CvFile::errorDetail(errno);
        return false;
    }
    return true;
}

} // namespace

bool localSocketPath(const std::string& name, std::string* path, std::string* error) {
    std::string folder = envFolder("XDG_RUNTIME_DIR");
    if (folder.empty() || !isFolder(folder)) {
        std::string tmp = envFolder("TMPDIR");
        if (tmp.empty()) tmp = "/tmp";
        folder = tmp + "/cv_instance-" + std::to_string(static_cast<unsigned long long>(::getuid()));
        if (!ensurePrivateFolder(folder, error)) return false;
    }
    if (path) *path = folder + "/" + name;
    return true;
}

bool userRuntimeFolder(std::string* folder, std::string* error) {
    const std::string uid = std::to_string(static_cast<unsigned long long>(::getuid()));
    const std::string run = "/run/user/" + uid;
    struct stat st {};
    if (::lstat(run.c_str(), &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == ::getuid() && (st.st_mode & 077) == 0) {
        if (folder) *folder = run;
        return true;
    }
    const std::string own = "/tmp/cv_instance-" + uid;
    if (!ensurePrivateFolder(own, error)) return false;
    if (folder) *folder = own;
    return true;
}

SocketNameLock::SocketNameLock(const std::string& socketPath) {
    const std::string lockPath = socketPath + ".lock";
    fd_ = ::open(lockPath.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd_ < 0) return;
    int rc;
    do {
        rc = ::flock(fd_, LOCK_EX);
    } while (rc != 0 && errno == EINTR);
    if (rc != 0) {
        ::close(fd_);
        fd_ = -1;
    }
}

SocketNameLock::~SocketNameLock() {
    if (fd_ >= 0) {
        ::flock(fd_, LOCK_UN);
        ::close(fd_);
    }
}

void restrictSocketToOwner(const std::string& socketPath) { ::chmod(socketPath.c_str(), 0600); }

} // namespace platform
} // namespace cv_common
