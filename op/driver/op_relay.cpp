#include "op/driver/op_relay.h"

#include "common/cv_file.h"
#include "common/cv_log.h"
#include "common/office_relay_port.h"
#include "common/platform/local_socket_dir.h"
#include "op/session/clock.h"
#include "op/session/op_fs.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>

namespace cv_op {

OpRelay::OpRelay() : now_([] { return defaultClock()->nowMs(); }) {}

OpRelay::~OpRelay() {
    std::lock_guard<std::mutex> g(metaMutex_);
    if (role_ == kOwner) {
        // The meta file is written while the lock is still held, so a next owner's epoch is never
        // overwritten by this release.
        pid_ = 0;
        heartbeat_ = now_();
        writeMetaLocked();
        if (mutexFd_ >= 0) {
            ::flock(mutexFd_, LOCK_UN);
            ::close(mutexFd_);
            mutexFd_ = -1;
        }
    }
    role_ = kNone;
}

namespace {

std::string portText() { return std::to_string(cv_common::officeRelayPort()); }

} // namespace

std::string OpRelay::lockFilePath() {
    const std::string name = std::string(kLockFileName) + "-" + portText() + ".lock";
    std::string folder, err;
    if (cv_common::platform::userRuntimeFolder(&folder, &err)) return folder + "/" + name;
    return name;
}

std::string OpRelay::machineMutexPath() { return std::string("/tmp/") + kMutexName + "." + portText(); }

std::string OpRelay::localMutexPath() {
    std::string folder, err;
    if (!cv_common::platform::userRuntimeFolder(&folder, &err)) return std::string();
    return folder + "/" + kMutexName + "." + portText();
}

void OpRelay::setClock(std::function<int64_t()> nowMs) {
    std::lock_guard<std::mutex> g(metaMutex_);
    if (nowMs) now_ = std::move(nowMs);
}

int32_t OpRelay::role() const {
    std::lock_guard<std::mutex> g(metaMutex_);
    return role_;
}

int64_t OpRelay::epoch() const {
    std::lock_guard<std::mutex> g(metaMutex_);
    return epoch_;
}

int64_t OpRelay::heartbeat() const {
    std::lock_guard<std::mutex> g(metaMutex_);
    return heartbeat_;
}

int64_t OpRelay::since() const {
    std::lock_guard<std::mutex> g(metaMutex_);
    return since_;
}

int64_t OpRelay::pid() const {
    std::lock_guard<std::mutex> g(metaMutex_);
    return pid_;
}

// Opens the lock file read-only without following a link; makes it (0644) only when missing.
// -1 with the errno in *err when it cannot be opened or is no regular file (ELOOP then).
int OpRelay::openMutexFile(const std::string& path, int* err) {
    for (int attempt = 0; attempt < 2; ++attempt) {
        int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
        if (fd < 0 && errno == ENOENT) {
            fd = ::open(path.c_str(), O_RDONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
            if (fd < 0 && errno == EEXIST) continue;   // someone made it meanwhile: open theirs
            if (fd >= 0) ::fchmod(fd, 0644);
        }
        if (fd < 0) {
            *err = errno;
            return -1;
        }
        struct stat st{};
        if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
            ::close(fd);
            *err = ELOOP;
            return -1;
        }
        return fd;
    }
    *err = EEXIST;
    return -1;
}

int OpRelay::openAnyMutexFile() {
    int err = 0;
    int fd = openMutexFile(machineMutexPath(), &err);
    if (fd < 0 && (err == EACCES || err == EPERM || err == ELOOP)) {
        const std::string local = localMutexPath();
        if (!local.empty()) {
            fd = openMutexFile(local, &err);
            if (fd >= 0) CVLOG_WARN << "[OpRelay] Global\\ mutex denied, fell back to Local\\";
        }
    }
    return fd;
}

bool OpRelay::acquire(const std::string& lockPath, std::string* error) {
    {
        std::lock_guard<std::mutex> g(metaMutex_);
        if (role_ != kNone) return true;
        lockPath_ = lockPath.empty() ? lockFilePath() : lockPath;
    }
    const int fd = openAnyMutexFile();
    if (fd < 0) {
        if (error) *error = "CreateMutex failed";
        std::lock_guard<std::mutex> g(metaMutex_);
        role_ = kNone;
        return false;
    }
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
        const int lockErr = errno;
        ::close(fd);
        if (lockErr != EWOULDBLOCK) {
            if (error) *error = "CreateMutex failed";
            return false;
        }
        {
            std::lock_guard<std::mutex> g(metaMutex_);
            role_ = kAttached;
        }
        readMeta();
        registerWaiter();
        return true;
    }
    becomeOwner(fd);
    return true;
}

bool OpRelay::retryOwnership() {
    {
        std::lock_guard<std::mutex> g(metaMutex_);
        if (role_ == kOwner) return true;
        if (role_ != kAttached) return false;
    }
    const int fd = openAnyMutexFile();
    if (fd < 0) return false;
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
        ::close(fd);
        return false;
    }
    CVLOG_INFO << "[OpRelay] the owner has gone; this engine owns the relay now";
    becomeOwner(fd);
    return true;
}

void OpRelay::becomeOwner(int fd) {
    {
        std::lock_guard<std::mutex> g(metaMutex_);
        mutexFd_ = fd;
        role_ = kOwner;
    }
    readMeta();
    {
        std::lock_guard<std::mutex> g(metaMutex_);
        ++epoch_;
        pid_ = ::getpid();
        since_ = heartbeat_ = now_();
    }
    writeMeta();
    std::string waiters;
    {
        std::lock_guard<std::mutex> g(metaMutex_);
        waiters = lockPath_ + ".waiters";
    }
    fs::removeIfExists(waiters);
}

void OpRelay::readMeta() {
    std::lock_guard<std::mutex> g(metaMutex_);
    epoch_ = pid_ = heartbeat_ = since_ = 0;
    std::string text;
    if (lockPath_.empty() || !cv_common::CvFile::readFile(lockPath_, text) || text.empty()) return;
    long long values[4] = {0, 0, 0, 0};
    std::sscanf(text.c_str(), "epoch=%lld\npid=%lld\nheartbeat=%lld\nsince=%lld", &values[0], &values[1],
                &values[2], &values[3]);
    epoch_ = values[0];
    pid_ = values[1];
    heartbeat_ = values[2];
    since_ = values[3];
}

void OpRelay::writeMeta() {
    std::lock_guard<std::mutex> g(metaMutex_);
    writeMetaLocked();
}

void OpRelay::writeMetaLocked() {
    if (lockPath_.empty()) return;
    char buf[256];
    std::snprintf(buf, sizeof buf, "epoch=%lld\npid=%lld\nheartbeat=%lld\nsince=%lld\n", static_cast<long long>(epoch_),
                  static_cast<long long>(pid_), static_cast<long long>(heartbeat_), static_cast<long long>(since_));
    const std::string tmp = lockPath_ + ".tmp." + std::to_string(::getpid());
    if (!fs::writeFile(tmp, buf)) return;
    std::string err;
    if (!cv_common::atomicReplaceFile(tmp, lockPath_, &err)) {
        CVLOG_WARN << "relay: meta replace failed: " + err;
        fs::removeIfExists(tmp);
    }
}

void OpRelay::registerWaiter() {
    std::string path;
    {
        std::lock_guard<std::mutex> g(metaMutex_);
        path = lockPath_ + ".waiters";
    }
    const std::string parent = fs::parentDir(path);
    fs::makeDirs(parent.empty() ? std::string(".") : parent);
    const std::string line = "pid=" + std::to_string(::getpid()) + "\n";
    std::string text;
    if (fs::fileSize(path) >= 0 && fs::fileSize(path) <= 65536 && cv_common::CvFile::readFile(path, text)) {
        // Whole lines only: "pid=12\n" must not match inside "pid=312\n".
        if (text.compare(0, line.size(), line) == 0 || text.find("\n" + line) != std::string::npos) return;
    }
    FILE* f = cv_common::CvFile::openFile(path, "ab");
    if (!f) return;
    if (std::fwrite(line.data(), 1, line.size(), f) == line.size()) std::fflush(f);
    std::fclose(f);
}

} // namespace cv_op
