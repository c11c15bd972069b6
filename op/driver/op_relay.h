// Which engine process of this machine owns the office add-in relay. The first process to take
// the machine-wide lock becomes the owner and describes itself in a small meta file; any later
// process is "attached" and leaves its process id in a waiters file. Nothing else depends on the
// outcome: the engine only reports it.
//
// The machine-wide lock is a non-blocking flock, held by the owner for the object's life, on
// "corvelware.wps.relay" in $TMPDIR (else /tmp), opened read-only without following a link, so a
// file another user made still locks; it is made (0644) only when missing. When that file cannot
// be opened (access denied, a link) the same lock is taken in this user's runtime folder instead.
// The meta and waiters files live in that runtime folder ($XDG_RUNTIME_DIR, else the private
// cv_instance-<uid> folder of $TMPDIR).
#pragma once

#include <cstdint>
#include <functional>
#include <mutex>
#include <string>

namespace cv_op {

class OpRelay {
public:
    enum RoleValue : int32_t { kNone = 0, kOwner = 1, kAttached = 2 };

    static constexpr const char* kMutexName = "corvelware.wps.relay";
    static constexpr const char* kLockFileName = "corvelware-wps-relay.lock";

    OpRelay();
    ~OpRelay();   // the owner releases the lock and writes pid 0 into the meta file
    OpRelay(const OpRelay&) = delete;
    OpRelay& operator=(const OpRelay&) = delete;

    // The runtime folder joined with the meta file's name, or the bare name when there is none.
    static std::string lockFilePath();
    // The machine-wide lock file: $TMPDIR (else /tmp) + "/corvelware.wps.relay".
    static std::string machineMutexPath();

    // Decides the role once: true at once when it is already decided. An empty lockPath means
    // lockFilePath(). False with "CreateMutex failed" when no lock file could be opened.
    bool acquire(const std::string& lockPath, std::string* error);

    // The time source of the meta file's heartbeat and since (milliseconds); the engine's clock.
    void setClock(std::function<int64_t()> nowMs);

    int32_t role() const;
    // The meta values as last read or written.
    int64_t epoch() const;
    int64_t heartbeat() const;
    int64_t since() const;
    int64_t pid() const;

    // The meta file's reader and writer (under the meta mutex) and the waiter registration.
    void readMeta();
    void writeMeta();
    void registerWaiter();

private:
    int openMutexFile(const std::string& path, int* err);
    void writeMetaLocked();   // the caller holds metaMutex_

    mutable std::mutex metaMutex_;
    std::string lockPath_;
    int32_t role_ = kNone;
    int64_t epoch_ = 0;
    int64_t heartbeat_ = 0;
    int64_t since_ = 0;
    int64_t pid_ = 0;
    int mutexFd_ = -1;
    std::function<int64_t()> now_;
};

} // namespace cv_op
