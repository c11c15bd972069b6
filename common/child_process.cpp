#include "common/child_process.h"

#include "common/cv_file.h"
#include "common/cv_log.h"
#include "common/platform/file_system.h"

#include <cerrno>

namespace cv_common {

UniqueHandle& UniqueHandle::operator=(UniqueHandle&& other) noexcept {
    if (this != &other) reset(other.release());
    return *this;
}

void UniqueHandle::reset(int fd) {
    if (fd_ >= 0 && fd_ != fd) platform::closeFd(fd_);
    fd_ = fd;
}

int UniqueHandle::release() {
    int fd = fd_;
    fd_ = -1;
    return fd;
}

void UniqueHandle::close() {
    if (fd_ >= 0) {
        platform::closeFd(fd_);
        fd_ = -1;
    }
}

ChildProcess::~ChildProcess() {
    if (!exited_ && process_.held()) {
        terminateTree();
        wait(2000, nullptr);
    }
    releaseAll();
}

void ChildProcess::releaseAll() {
    platform::closeJob(job_);
    // A child that did not end in time is collected in the background once it does.
    platform::releaseProcess(process_);
}

bool ChildProcess::setError(std::string* error, const std::string& text) {
    if (error) *error = text;
    CVLOG_ERROR << ("ChildProcess::spawn: " + text);
    return false;
}

bool ChildProcess::spawn(const std::string& exePath, const std::vector<std::string>& args,
                         const std::string& stdoutPath, const std::string& stderrPath,
                         std::string* error) {
    return spawnImpl(exePath, args, stdoutPath, stderrPath, error, true);
}

bool ChildProcess::spawnDetached(const std::string& exePath, const std::vector<std::string>& args,
                                 const std::string& stdoutPath, const std::string& stderrPath,
                                 std::string* error, int64_t* processId) {
    if (!spawnImpl(exePath, args, stdoutPath, stderrPath, error, false)) return false;
    if (processId) *processId = pid_;
    detach();
    return true;
}

bool ChildProcess::spawnImpl(const std::string& exePath, const std::vector<std::string>& args,
                             const std::string& stdoutPath, const std::string& stderrPath,
                             std::string* error, bool withJob) {
    if (exePath.empty()) return setError(error, "exePath is empty");
    if (process_.held() || pid_ > 0) return setError(error, "already spawned");
    if (!cv_update::isWellFormedUtf8(exePath)) return setError(error, "exePath is not valid UTF-8: " + exePath);
    if (!CvFile::isFile(exePath)) return setError(error, "executable not found: " + exePath);

    UniqueHandle out;
    UniqueHandle err;
    if (!stdoutPath.empty()) {
        out.reset(platform::openOutputFile(stdoutPath));
        if (!out) return setError(error, "cannot open stdout file: " + stdoutPath);
    }
    bool sharedStreams = false;
    if (!stderrPath.empty()) {
        if (out && stderrPath == stdoutPath) {
            sharedStreams = true;
        } else {
            err.reset(platform::openOutputFile(stderrPath));
            if (!err) {
                out.close();
                return setError(error, "cannot open stderr file: " + stderrPath);
            }
        }
    }

    platform::SpawnRequest req;
    req.exePath = exePath;
    req.args = args;
    req.stdoutFd = out.get();
    req.stderrFd = sharedStreams ? out.get() : err.get();
    req.withJob = withJob;
    platform::SpawnResult res;
    bool ok = platform::spawnProcess(req, &res);
    // The child has its own copies of the output files.
    out.close();
    err.close();

    switch (res.jobSetup) {
    case platform::JobSetup::CreateFailed:
        CVLOG_DEBUG << "ChildProcess::spawn: CreateJobObject failed";
        break;
    case platform::JobSetup::AssignFailed:
        CVLOG_DEBUG << "ChildProcess::spawn: AssignProcessToJobObject failed, tree kill will fall back to TerminateProcess";
        break;
    default:
        break;
    }

    if (!ok) {
        return setError(error, "CreateProcessW failed err=" + std::to_string(res.error) + " exe=" + exePath);
    }

    process_ = res.process;
    job_ = res.job;
    pid_ = res.process.pid;
    exited_ = false;
    detached_ = false;
    exitCode_ = -1;
    return true;
}

void ChildProcess::detach() {
    if (job_.held() && !platform::disarmJob(job_)) {
        CVLOG_DEBUG << "ChildProcess::detach: cannot clear KILL_ON_JOB_CLOSE err=" << errno;
    }
    platform::closeJob(job_);  // nothing left to close after a disarm
    platform::releaseProcess(process_);
    pid_ = -1;
    exitCode_ = -1;
    exited_ = true;
    detached_ = true;
}

bool ChildProcess::wait(int timeoutMs, int* exitCode) {
    if (detached_) return false;
    if (exitCode) *exitCode = exited_ ? exitCode_ : -1;
    if (exited_) return true;
    if (!process_.held()) return false;
    int code = -1;
    if (platform::waitForExit(process_, timeoutMs, &code) != platform::WaitState::Exited) return false;
    exitCode_ = code;
    exited_ = true;
    if (exitCode) *exitCode = code;
    // The child is seen but not yet collected, so its group id is still reserved: end what it
    // left running, then collect it.
    platform::closeJob(job_);
    platform::reapProcess(process_);
    pid_ = -1;
    return true;
}

void ChildProcess::terminateTree() {
    if (exited_) return;
    if (job_.held()) {
        if (platform::killJob(job_)) {
            CVLOG_DEBUG << "ChildProcess::terminateTree: job terminated pid=" << static_cast<long long>(pid_);
            return;
        }
        CVLOG_DEBUG << "ChildProcess::terminateTree: TerminateJobObject failed, falling back to TerminateProcess";
    }
    if (process_.held() && !platform::killProcess(process_)) {
        CVLOG_WARN << "ChildProcess::terminateTree: TerminateProcess failed pid=" << static_cast<long long>(pid_);
    }
}

} // namespace cv_common
