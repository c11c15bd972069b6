// FileLock: an exclusive lock file of the install tree (".cv_update.lock", ".cv_maint.lock").
// The lock exists exactly as long as the object holds the file open; the file itself is created
// when missing (empty) and never written, truncated or deleted, so its existence means nothing.
//
// The console only probes: construct, tryAcquire, let go at once.
//
//   cv_update::FileLock probe;
//   const cv_update::LockResult r = probe.tryAcquire(paths.updateLock());
//   probe.release();   // r == Acquired means "free"
//
// Exclusion is per open file description: two FileLock objects on one path conflict, in one
// process as across processes. A plain object without internal locking; each user owns its own.
#pragma once

#include <string>

namespace cv_update {

enum class LockResult : int {
    Acquired = 0,   // the file is open and held
    Busy = 1,       // another holder has it
    Denied = 2,     // no permission, or a read-only file system
    Error = 3       // empty path, a lock already held, any other failure
};

class FileLock {
public:
    FileLock() = default;
    ~FileLock();
    FileLock(const FileLock&) = delete;
    FileLock& operator=(const FileLock&) = delete;

    LockResult tryAcquire(const std::string& path);
    void release();

    bool held() const { return fd_ >= 0; }
    const std::string& path() const { return path_; }

private:
    std::string path_;
    int fd_ = -1;
};

} // namespace cv_update
