// Linux processes and kill-on-close groups (see process_ops.h).
//
// Children are started with fork/exec rather than posix_spawn so that the child can join its own
// process group and wait for its owner's release before exec. Arguments travel as an argv array;
// no shell is involved.
#include "common/platform/process_ops.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <thread>

extern char** environ;

namespace cv_common {
namespace platform {

namespace {

constexpr char kDisarm = 'D';
constexpr char kGo = 'G';

int maxDescriptor() {
    struct rlimit rl {};
    if (getrlimit(RLIMIT_NOFILE, &rl) == 0 && rl.rlim_cur != RLIM_INFINITY && rl.rlim_cur > 0)
        return static_cast<int>(rl.rlim_cur < 65536 ? rl.rlim_cur : 65536);
    return 65536;
}

// The helpers below run between fork and exec (or in the keeper): async-signal-safe calls only.

void markCloexecFrom(int first, int maxFd) {
#ifdef CLOSE_RANGE_CLOEXEC
    if (syscall(SYS_close_range, static_cast<unsigned>(first), ~0U, CLOSE_RANGE_CLOEXEC) == 0) return;
#endif
    for (int fd = first; fd < maxFd; ++fd) {
        int flags = fcntl(fd, F_GETFD);
        if (flags >= 0) fcntl(fd, F_SETFD, flags | FD_CLOEXEC);
    }
}

void closeFrom(int first, int maxFd) {
    if (syscall(SYS_close_range, static_cast<unsigned>(first), ~0U, 0) == 0) return;
    for (int fd = first; fd < maxFd; ++fd) close(fd);
}

void resetSignals() {
    struct sigaction dfl {};
    dfl.sa_handler = SIG_DFL;
    sigemptyset(&dfl.sa_mask);
    for (int sig = 1; sig < NSIG; ++sig) {
        if (sig == SIGKILL || sig == SIGSTOP) continue;
        sigaction(sig, &dfl, nullptr);
    }
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
}

void ignoreSignals() {
    struct sigaction ign {};
    ign.sa_handler = SIG_IGN;
    sigemptyset(&ign.sa_mask);
    for (int sig = 1; sig < NSIG; ++sig) {
        if (sig == SIGKILL || sig == SIGSTOP) continue;
        sigaction(sig, &ign, nullptr);
    }
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
}

bool sendByte(int fd, char b) {
    for (;;) {
        ssize_t n = send(fd, &b, 1, MSG_NOSIGNAL);
        if (n == 1) return true;
        if (n < 0 && errno == EINTR) continue;
        return false;
    }
}

// The keeper: holds one end of a socket pair whose other end only the owner has. Disarmed by one
// byte; anything else (the owner closed or died) kills the group, the keeper included.
[[noreturn]] void keeperMain(int sock, pid_t group, int maxFd) {
    ignoreSignals();
    setpgid(0, group);
    int devnull = open("/dev/null", O_RDWR);
    if (devnull >= 0) {
        dup2(devnull, 0);
        dup2(devnull, 1);
        dup2(devnull, 2);
    }
    if (sock != 3) {
        dup2(sock, 3);
        sock = 3;
    }
    closeFrom(4, maxFd);
    char b = 0;
    for (;;) {
        ssize_t n = recv(sock, &b, 1, 0);
        if (n < 0 && errno == EINTR) continue;
        if (n == 1 && b == kDisarm) _exit(0);
        break;
    }
    kill(-group, SIGKILL);
    _exit(0);
}

void closeIf(int& fd) {
    if (fd >= 0) {
        close(fd);
        fd = -1;
    }
}

int openPidfd(pid_t pid) {
#ifdef SYS_pidfd_open
    long fd = syscall(SYS_pidfd_open, pid, 0);
    if (fd >= 0) {
        int flags = fcntl(static_cast<int>(fd), F_GETFD);
        if (flags >= 0) fcntl(static_cast<int>(fd), F_SETFD, flags | FD_CLOEXEC);
        return static_cast<int>(fd);
    }
#endif
    (void)pid;
    return -1;
}

void waitChild(pid_t pid) {
    while (waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
    }
}

// Creates the keeper for the group of `child`. Returns the setup outcome and fills `job`.
JobSetup createJob(pid_t child, int maxFd, JobRef* job) {
    int sv[2];
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) != 0) return JobSetup::CreateFailed;
    pid_t keeper = fork();
    if (keeper < 0) {
        close(sv[0]);
        close(sv[1]);
        return JobSetup::CreateFailed;
    }
    if (keeper == 0) {
        keeperMain(sv[0], child, maxFd);
    }
    close(sv[0]);
    // The parent moves the keeper itself, so the keeper is a member before the child may run.
    if (setpgid(keeper, child) != 0 && getpgid(keeper) != child) {
        sendByte(sv[1], kDisarm);
        close(sv[1]);
        waitChild(keeper);
        return JobSetup::AssignFailed;
    }
    job->groupId = child;
    job->keeperPid = keeper;
    job->keeperFd = sv[1];
    return JobSetup::Ready;
}

} // namespace

bool spawnProcess(const SpawnRequest& request, SpawnResult* result) {
    *result = SpawnResult();
    result->jobSetup = request.withJob ? JobSetup::CreateFailed : JobSetup::NotAsked;

    // Everything the child needs is prepared before fork.
    std::vector<char*> argv;
    argv.reserve(request.args.size() + 2);
    argv.push_back(const_cast<char*>(request.exePath.c_str()));
    for (const std::string& a : request.args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    const int maxFd = maxDescriptor();

    int errPipe[2];
    if (pipe2(errPipe, O_CLOEXEC) != 0) {
        result->error = errno;
        return false;
    }
    int goSock[2];
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, goSock) != 0) {
        result->error = errno;
        close(errPipe[0]);
        close(errPipe[1]);
        return false;
    }

    pid_t pid = fork();
    if (pid < 0) {
        result->error = errno;
        close(errPipe[0]);
        close(errPipe[1]);
        close(goSock[0]);
        close(goSock[1]);
        return false;
    }
    if (pid == 0) {
        close(errPipe[0]);
        close(goSock[1]);
        setpgid(0, 0);
        resetSignals();
        if (request.stdoutFd >= 0) dup2(request.stdoutFd, 1);
        if (request.stderrFd >= 0) dup2(request.stderrFd, 2);
        char b = 0;
        ssize_t n;
        do {
            n = recv(goSock[0], &b, 1, 0);
        } while (n < 0 && errno == EINTR);
        if (n != 1 || b != kGo) _exit(127);  // the owner went away before releasing us
        markCloexecFrom(3, maxFd);
        execve(request.exePath.c_str(), argv.data(), environ);
        int e = errno;
        ssize_t w;
        do {
            w = write(errPipe[1], &e, sizeof e);
        } while (w < 0 && errno == EINTR);
        _exit(127);
    }

    close(errPipe[1]);
    close(goSock[0]);
    setpgid(pid, pid);  // also done by the child; whichever runs first wins

    ProcessRef proc;
    proc.pid = pid;
    proc.pidfd = openPidfd(pid);

    JobRef job;
    JobSetup setup = JobSetup::NotAsked;
    if (request.withJob) setup = createJob(pid, maxFd, &job);

    bool released = sendByte(goSock[1], kGo);
    close(goSock[1]);

    int execErr = 0;
    ssize_t got = 0;
    if (released) {
        for (;;) {
            ssize_t n = read(errPipe[0], reinterpret_cast<char*>(&execErr) + got, sizeof execErr - got);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) break;
            got += n;
            if (got == static_cast<ssize_t>(sizeof execErr)) break;
        }
    }
    int releaseErr = released ? 0 : errno;
    close(errPipe[0]);

    if (!released || got > 0) {
        result->error = !released ? (releaseErr ? releaseErr : EIO) : (execErr ? execErr : EIO);
        if (!released) kill(pid, SIGKILL);
        closeJob(job);
        closeIf(proc.pidfd);
        waitChild(pid);
        return false;
    }

    result->process = proc;
    result->job = job;
    result->jobSetup = setup;
    return true;
}

int openOutputFile(const std::string& path) {
    int fd;
    do {
        fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    } while (fd < 0 && errno == EINTR);
    return fd;
}

void closeFd(int fd) {
    if (fd >= 0) close(fd);
}

WaitState waitForExit(const ProcessRef& process, int timeoutMs, int* exitCode) {
    if (!process.held()) return WaitState::Failed;
    const pid_t pid = static_cast<pid_t>(process.pid);
    using Clock = std::chrono::steady_clock;
    const auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs < 0 ? 0 : timeoutMs);
    auto remainingMs = [&]() -> int {
        if (timeoutMs < 0) return -1;
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
        return left > 0 ? static_cast<int>(left) : 0;
    };
    int pollMs = 1;
    for (;;) {
        siginfo_t info {};
        int rc = waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT);
        if (rc != 0) {
            if (errno == EINTR) continue;
            return WaitState::Failed;
        }
        if (info.si_pid == pid) {
            if (exitCode) {
                *exitCode = info.si_code == CLD_EXITED ? info.si_status : 128 + info.si_status;
            }
            return WaitState::Exited;
        }
        int left = remainingMs();
        if (left == 0) return WaitState::Running;
        if (process.pidfd >= 0) {
            struct pollfd pfd {process.pidfd, POLLIN, 0};
            int pr = poll(&pfd, 1, left);
            if (pr < 0 && errno != EINTR) return WaitState::Failed;
        } else {
            int step = left < 0 ? pollMs : (left < pollMs ? left : pollMs);
            std::this_thread::sleep_for(std::chrono::milliseconds(step));
            if (pollMs < 20) pollMs *= 2;
        }
    }
}

void reapProcess(ProcessRef& process) {
    if (process.held()) waitChild(static_cast<pid_t>(process.pid));
    closeIf(process.pidfd);
    process.pid = -1;
}

void releaseProcess(ProcessRef& process) {
    closeIf(process.pidfd);
    if (process.held()) {
        pid_t pid = static_cast<pid_t>(process.pid);
        std::thread([pid] { waitChild(pid); }).detach();
    }
    process.pid = -1;
}

bool killJob(const JobRef& job) {
    if (!job.held()) {
        errno = ESRCH;
        return false;
    }
    return kill(-static_cast<pid_t>(job.groupId), SIGKILL) == 0;
}

bool killProcess(const ProcessRef& process) {
    if (!process.held()) {
        errno = ESRCH;
        return false;
    }
#ifdef SYS_pidfd_send_signal
    if (process.pidfd >= 0 && syscall(SYS_pidfd_send_signal, process.pidfd, SIGKILL, nullptr, 0) == 0)
        return true;
#endif
    return kill(static_cast<pid_t>(process.pid), SIGKILL) == 0;
}

bool disarmJob(JobRef& job) {
    if (!job.held()) return true;
    bool ok = sendByte(job.keeperFd, kDisarm);
    int err = errno;
    if (!ok && job.keeperPid > 0) kill(static_cast<pid_t>(job.keeperPid), SIGKILL);
    closeIf(job.keeperFd);
    if (job.keeperPid > 0) waitChild(static_cast<pid_t>(job.keeperPid));
    job = JobRef();
    if (!ok) errno = err;
    return ok;
}

void closeJob(JobRef& job) {
    if (!job.held()) return;
    kill(-static_cast<pid_t>(job.groupId), SIGKILL);
    closeIf(job.keeperFd);
    if (job.keeperPid > 0) waitChild(static_cast<pid_t>(job.keeperPid));
    job = JobRef();
}

int64_t currentProcessId() { return static_cast<int64_t>(getpid()); }

} // namespace platform
} // namespace cv_common
