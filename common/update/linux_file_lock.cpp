// FileLock on Linux: open(O_RDWR | O_CREAT | O_CLOEXEC, 0600) and a non-blocking exclusive flock
// on that open file description.
#include "common/update/file_lock.h"

#include "common/cv_log.h"
#include "common/platform/file_system.h"

#include <sys/file.h>
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

namespace cv_update {

FileLock::~FileLock() { release(); }

LockResult FileLock::tryAcquire(const std::string& path) {
    if (path.empty()) {
        CVLOG_ERROR << "FileLock::tryAcquire: empty path";
        return LockResult::Error;
    }
    if (fd_ >= 0) {
        CVLOG_WARN << "FileLock::tryAcquire: already holding '" + path_ + "', refusing to acquire '" + path + "'";
        return LockResult::Error;
    }
    if (!isWellFormedUtf8(path)) {
        CVLOG_ERROR << "FileLock::tryAcquire: path is not valid UTF-8: " + path;
        return LockResult::Error;
    }
    int fd = -1;
    do {
        fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    } while (fd < 0 && errno == EINTR);
    int err = fd < 0 ? errno : 0;
    if (fd >= 0) {
        int rc;
        do {
            rc = ::flock(fd, LOCK_EX | LOCK_NB);
        } while (rc != 0 && errno == EINTR);
        if (rc == 0) {
            fd_ = fd;
            path_ = path;
            return LockResult::Acquired;
        }
        err = errno;
        ::close(fd);
    }
    if (err == EWOULDBLOCK || err == EAGAIN) {
        CVLOG_DEBUG << "FileLock::tryAcquire: busy path=" + path;
        return LockResult::Busy;
    }
    if (err == EACCES || err == EROFS || err == EPERM) {
        CVLOG_WARN << "FileLock::tryAcquire: denied path=" + path;
        return LockResult::Denied;
    }
    CVLOG_ERROR << "FileLock::tryAcquire: open failed err=" + std::to_string(err) + " path=" + path;
    return LockResult::Error;
}

void FileLock::release() {
    if (fd_ >= 0) {
        ::close(fd_);
        fd_ = -1;
    }
    path_.clear();
}

} // namespace cv_update
