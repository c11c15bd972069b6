// Which engine process of this machine owns the office add-in relay. The first process to take
// the machine-wide lock becomes the owner and describes itself in a small meta file; any later
// process is "attached" and leaves its process id in a waiters file. Nothing else depends on the
// outcome: the engine only reports it.
//
// Every name carries the relay's port (cv_common::officeRelayPort), so relays on different ports
// never share an owner. The machine-wide lock is a non-blocking flock, held by the owner for the
// object's life, on the fixed path /tmp/corvelware.wps.relay.<port>, opened read-only without
// following a link, so a file another user made still locks; it is made (0644) only when missing.
// When that file cannot be opened (access denied, a link) the same lock is taken in this user's
// runtime folder instead. The meta and waiters files live in that runtime folder, which the uid
// alone decides (/run/user/<uid> when private, else /tmp/cv_instance-<uid>), so every engine of
// the user finds them whatever its XDG_RUNTIME_DIR or TMPDIR says.
//
// An attached engine takes over once the owner has gone (retryOwnership before each open): only
// the owner may restart the relay, so an engine that stayed attached to a departed owner could
// never bring it back.
#pragma once

#include <cstdint>
#include <functional>
#include <mutex>
#include <string>

namespace cv_op {

class OpRelay {
public:
    enum RoleValue : int32_t { kNone = 0, kOwner = 1, kAttached = 2 };

    static constexpr const char* kMutexName = "corvelware.wps.relay";          // + "." + port
    static constexpr const char* kLockFileName = "corvelware-wps-relay";       // + "-" + port + ".lock"

    OpRelay();
    ~OpRelay();   // the owner releases the lock and writes pid 0 into the meta file
    OpRelay(const OpRelay&) = delete;
    OpRelay& operator=(const OpRelay&) = delete;

    // The runtime folder joined with the meta file's name, or the bare name when there is none.
    static std::string lockFilePath();
    // The machine-wide lock file: "/tmp/corvelware.wps.relay.<port>".
    static std::string machineMutexPath();
    // The lock file in the user's runtime folder, used when the machine-wide one cannot be opened.
    static std::string localMutexPath();

    // Decides the role once: true at once when it is already decided. An empty lockPath means
    // lockFilePath(). False with "CreateMutex failed" when no lock file could be opened.
    bool acquire(const std::string& lockPath, std::string* error);
    // When attached: takes the lock if the owner has released it (the owner's process ended) and
    // becomes the owner as acquire would. True when this object is the owner afterwards.
    bool retryOwnership();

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
    // Opens the machine-wide lock file, else the local one; -1 when neither can be had.
    int openAnyMutexFile();
    // Holding the lock on fd: becomes the owner (epoch + 1, meta written, waiters file removed).
    void becomeOwner(int fd);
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
