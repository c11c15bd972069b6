// ChildProcess: one child program, optionally with its standard output and error in files, kept
// in a kill-on-close group ("job") so that it and everything it started end with the object that
// owns it, unless it was let go (detach). UniqueHandle owns one file descriptor.
//
//   ChildProcess child;
//   std::string err;
//   if (child.spawn("/usr/bin/cv_updater", {"--version", "--json"}, outPath, outPath, &err)) {
//       int code = -1;
//       if (!child.wait(5000, &code)) child.terminateTree();
//   }
//
// Arguments reach the child's argv exactly as given; no shell is involved and exePath is not
// looked up in PATH. A child ended by a signal reports 128 + the signal number as its exit code.
// If the owning process dies (even by a crash) the group of every owned child is killed; detached
// children are never killed. A descendant that moves itself into another process group or
// session leaves the job. Used from one thread; nothing is locked.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "common/platform/process_ops.h"

namespace cv_common {

class UniqueHandle {
public:
    UniqueHandle() = default;
    explicit UniqueHandle(int fd) : fd_(fd) {}
    ~UniqueHandle() { close(); }
    UniqueHandle(UniqueHandle&& other) noexcept : fd_(other.release()) {}
    UniqueHandle& operator=(UniqueHandle&& other) noexcept;
    UniqueHandle(const UniqueHandle&) = delete;
    UniqueHandle& operator=(const UniqueHandle&) = delete;

    int get() const { return fd_; }
    bool valid() const { return fd_ >= 0; }
    explicit operator bool() const { return valid(); }
    // Closes the current descriptor and takes `fd`.
    void reset(int fd = -1);
    // Gives up ownership without closing.
    int release();
    // Closes a held descriptor and leaves the handle empty.
    void close();

private:
    int fd_ = -1;
};

class ChildProcess {
public:
    ChildProcess() = default;
    ~ChildProcess();
    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;

    // Starts the child inside a new kill-on-close job. Empty paths mean the parent's streams; the
    // same path for both gives one file with both streams. Refusals are logged and returned in
    // `error` (may be null).
    bool spawn(const std::string& exePath, const std::vector<std::string>& args,
               const std::string& stdoutPath, const std::string& stderrPath,
               std::string* error = nullptr);
    // Starts the child without a job and lets it go at once; `processId` (may be null) gets the
    // id it was started with.
    bool spawnDetached(const std::string& exePath, const std::vector<std::string>& args,
                       const std::string& stdoutPath, const std::string& stderrPath,
                       std::string* error = nullptr, int64_t* processId = nullptr);

    // Lets the child run on independently and forgets it.
    void detach();

    // True when the child has ended and its exit code is known. timeoutMs 0 polls, < 0 waits
    // without limit. Collecting the exit also ends whatever the child left running in its job.
    bool wait(int timeoutMs, int* exitCode = nullptr);

    // Kills the child and its descendants (the whole job; without a job only the child).
    // Neither waits nor releases anything: wait() does that.
    void terminateTree();

    int64_t pid() const { return pid_; }
    bool exited() const { return exited_; }
    bool detached() const { return detached_; }
    int exitCode() const { return exitCode_; }
    bool hasJob() const { return job_.held(); }

private:
    bool spawnImpl(const std::string& exePath, const std::vector<std::string>& args,
                   const std::string& stdoutPath, const std::string& stderrPath,
                   std::string* error, bool withJob);
    bool setError(std::string* error, const std::string& text);
    void releaseAll();

    int64_t pid_ = -1;
    bool exited_ = false;
    bool detached_ = false;
    int exitCode_ = -1;
    platform::ProcessRef process_;
    platform::JobRef job_;
};

} // namespace cv_common
