// Processes and kill-on-close groups: the operating-system side of ChildProcess.
//
// A child is started with its own process group. A "job" is that group together with a small
// keeper process that joins the group and holds the read end of a pipe whose write end only the
// owning process has: when the owner goes away by any means (including a crash or SIGKILL), the
// keeper sees end-of-file and kills the whole group, itself included. While the keeper lives the
// group id cannot be handed to another process, so signalling the group is always safe.
// Disarming the job tells the keeper to leave without killing anything.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace cv_common {
namespace platform {

// A started child. `pidfd` is a process file descriptor when the kernel offers one, else -1.
struct ProcessRef {
    int64_t pid = -1;
    int pidfd = -1;
    bool held() const { return pid > 0; }
};

// A kill-on-close group.
struct JobRef {
    int64_t groupId = -1;
    int64_t keeperPid = -1;
    int keeperFd = -1;  // write end of the keeper's pipe
    bool held() const { return groupId > 0; }
};

enum class JobSetup {
    NotAsked,      // started without a job
    Ready,         // the child is in a kill-on-close group
    CreateFailed,  // the keeper could not be created; no job
    AssignFailed   // the keeper could not join the child's group; no job
};

struct SpawnRequest {
    std::string exePath;
    std::vector<std::string> args;  // argv[1..], passed as they are (no shell)
    int stdoutFd = -1;              // -1: the parent's standard output
    int stderrFd = -1;              // -1: the parent's standard error
    bool withJob = false;
};

struct SpawnResult {
    ProcessRef process;
    JobRef job;
    JobSetup jobSetup = JobSetup::NotAsked;
    int error = 0;  // errno of the failed start
};

// Starts the child: it sets its own process group, is held before exec until the job (when
// asked for) is in place, gets default signal dispositions and an empty signal mask, keeps only
// its standard descriptors across exec, and runs exePath itself (no PATH search).
// False with result->error when fork or exec failed; nothing is left running then.
bool spawnProcess(const SpawnRequest& request, SpawnResult* result);

// Creates or truncates a file for the child's output (close-on-exec; the child gets a copy).
// -1 with errno on failure.
int openOutputFile(const std::string& path);
void closeFd(int fd);

enum class WaitState { Running, Exited, Failed };

// Waits up to timeoutMs (< 0: no limit) for the child to end, without collecting it, so its id
// and its group stay reserved. On Exited, *exitCode is the exit status, or 128 + the signal
// number for a child ended by a signal.
WaitState waitForExit(const ProcessRef& process, int timeoutMs, int* exitCode);

// Collects an ended child and releases its descriptor. The ref is cleared.
void reapProcess(ProcessRef& process);
// Releases the descriptor and collects the child in the background whenever it ends, so a
// child that was let go never lingers as a zombie. The ref is cleared.
void releaseProcess(ProcessRef& process);

// SIGKILL to the whole group. False with errno when the signal could not be sent.
bool killJob(const JobRef& job);
// SIGKILL to the one process. False with errno when the signal could not be sent.
bool killProcess(const ProcessRef& process);

// Tells the keeper to leave without killing; afterwards nothing kills the group on close.
// False with errno when the keeper could not be told (it is then killed on its own).
bool disarmJob(JobRef& job);
// Kills what is still in the group and releases the keeper. The ref is cleared.
void closeJob(JobRef& job);

int64_t currentProcessId();

} // namespace platform
} // namespace cv_common
