// The office driver's file safety: emptying work folders, copying documents the office suite may
// still hold, watching a locked file, and the path text helpers (see wps_files.h).
#include "op/driver/wps_files.h"

#include "common/cv_file.h"
#include "common/cv_log.h"
#include "common/file_lock_diag.h"
#include "op/driver/wps_driver.h"
#include "op/session/op_fs.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <mutex>
#include <thread>
#include <vector>

namespace cv_op {

namespace {

bool isSeparator(char c) { return c == '/' || c == '\\'; }

std::mutex& opsLock() {
    static std::mutex m;
    return m;
}

WpsFileOps& currentOps() {
    static WpsFileOps ops;
    return ops;
}

bool replaceFile(const std::string& src, const std::string& dst, std::string* error) {
    std::function<bool(const std::string&, const std::string&, std::string*)> fn;
    {
        std::lock_guard<std::mutex> g(opsLock());
        fn = currentOps().replaceFile;
    }
    if (fn) return fn(src, dst, error);
    return cv_common::atomicReplaceFile(src, dst, error);
}

bool removeAllEntry(const std::string& path) {
    std::function<bool(const std::string&)> fn;
    {
        std::lock_guard<std::mutex> g(opsLock());
        fn = currentOps().removeAll;
    }
    if (fn) return fn(path);
    return fs::removeAll(path);
}

// Cleared when the program's static objects go, so that a lock probe never outlives the logger.
std::atomic<bool> gShuttingDown{false};
struct ShutdownMark {
    ~ShutdownMark() { gShuttingDown = true; }
} gShutdownMark;

std::atomic<uint64_t> gTempCounter{0};

constexpr int kCopyAttempts = 6;
constexpr int kCopyDelaysMs[kCopyAttempts] = {0, 100, 150, 200, 300, 400};

int64_t filesSteadyMs() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// Copies under a shared, non-blocking lock of the source: a document that its editor holds
// exclusively fails the attempt instead of being copied half-written.
bool lockedCopy(const std::string& source, const std::string& target, std::string* error) {
    const int fd = ::open(source.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        *error = "open failed: " + source + " (errno " + std::to_string(errno) + ")";
        return false;
    }
    if (::flock(fd, LOCK_SH | LOCK_NB) != 0) {
        const int e = errno;
        ::close(fd);
        *error = "source locked: " + source + " (errno " + std::to_string(e) + ")";
        return false;
    }
    std::string err;
    const bool ok = fs::copyFile(source, target, &err);
    ::flock(fd, LOCK_UN);
    ::close(fd);
    if (!ok) *error = err.empty() ? "copy failed: " + source : err;
    return ok;
}

// lstat's view: links count as neither files nor folders.
enum class EntryKind { None, File, Dir, Other };
EntryKind kindOf(const std::string& path) {
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) return EntryKind::None;
    if (S_ISDIR(st.st_mode)) return EntryKind::Dir;
    if (S_ISREG(st.st_mode)) return EntryKind::File;
    return EntryKind::Other;
}

} // namespace

void setWpsFileOpsForTest(WpsFileOps ops) {
    std::lock_guard<std::mutex> g(opsLock());
    currentOps() = std::move(ops);
}

std::string fileNameOf(const std::string& path) {
    const size_t at = path.find_last_of("/\\");
    return at == std::string::npos ? path : path.substr(at + 1);
}

std::string parentDirOf(const std::string& path) {
    const size_t at = path.find_last_of("/\\");
    return at == std::string::npos ? std::string(".") : path.substr(0, at);
}

std::string extensionOf(const std::string& path) {
    const size_t dot = path.rfind('.');
    if (dot == std::string::npos) return std::string();
    const size_t sep = path.find_last_of("/\\");
    if (sep != std::string::npos && dot < sep) return std::string();
    return path.substr(dot);
}

std::string joinPath(const std::string& dir, const std::string& name) {
    if (dir.empty()) return name;
    if (name.empty()) return dir;
    if (isSeparator(dir.back())) return dir + name;
    return dir + "/" + name;
}

int64_t fileMtimeMs(const std::string& path) {
    struct stat st {};
    if (path.empty() || ::stat(path.c_str(), &st) != 0) return 0;
    return static_cast<int64_t>(st.st_mtim.tv_sec) * 1000 + static_cast<int64_t>(st.st_mtim.tv_nsec / 1000000);
}

void WpsDriver::clearDirChecked(const std::string& dir) {
    if (dir.empty() || kindOf(dir) != EntryKind::Dir) return;
    std::vector<std::string> names;
    cv_common::CvFile::listDir(dir, names);
    bool reported = false;
    for (const std::string& name : names) {
        const std::string path = joinPath(dir, name);
        if (removeAllEntry(path)) continue;
        if (reported) continue;
        reported = true;
        CVLOG_WARN << "[wps_filelock] clear-dir failed dir=" << dir << " path=" << path
                   << " stat=" << cv_common::FileLockDiag::identity(path)
                   << " openModes=" << cv_common::FileLockDiag::shareProbe(path);
    }
}

bool WpsDriver::copyWithRetry(const std::string& source, const std::string& destination, std::string* error) {
    const std::string dir = parentDirOf(destination);
    if (!fs::makeDirs(dir)) {
        if (error) *error = "mkdir failed: " + dir;
        return false;
    }
    const uint64_t n = gTempCounter.fetch_add(1);
    const std::string temp = joinPath(dir, ".~" + fileNameOf(destination) + ".tmp" + std::to_string(n));
    const int64_t start = filesSteadyMs();
    std::string lastError;
    for (int i = 1; i <= kCopyAttempts; ++i) {
        if (i > 1) std::this_thread::sleep_for(std::chrono::milliseconds(kCopyDelaysMs[i - 1]));
        lastError.clear();
        if (lockedCopy(source, temp, &lastError)) {
            std::string replaceError;
            if (replaceFile(temp, destination, &replaceError)) return true;
            ::unlink(temp.c_str());
            if (error) {
                *error = "rename failed: " + destination;
                if (!replaceError.empty()) *error += " (" + replaceError + ")";
            }
            return false;
        }
        ::unlink(temp.c_str());
        CVLOG_WARN << "[wps_driver] copy attempt failed i=" << i << " of " << kCopyAttempts << ": " << lastError;
    }
    const int64_t elapsed = filesSteadyMs() - start;
    if (error)
        *error = "copy failed: " + source + " -> " + destination + " (" + std::to_string(kCopyAttempts) +
                 " attempts, " + std::to_string(elapsed) + "ms, last: " + lastError + ")";
    CVLOG_WARN << "[wps_filelock] copy-failed src=" << source << " dst=" << destination
               << " attempts=" << kCopyAttempts << " totalMs=" << static_cast<long long>(elapsed)
               << " err=" << lastError << " srcStat=" << cv_common::FileLockDiag::identity(source)
               << " dstDirExists=" << (fs::isDir(dir) ? 1 : 0)
               << " holders=" << cv_common::FileLockDiag::holders(source)
               << " openModes=" << cv_common::FileLockDiag::shareProbe(source);
    return false;
}

void WpsDriver::probeFileLock(const std::string& path) {
    try {
        const int64_t start = filesSteadyMs();
        int reported = -1;  // nothing reported yet
        int streak = 0;
        for (;;) {
            if (gShuttingDown) return;
            const int64_t elapsed = filesSteadyMs() - start;
            if (elapsed > 30000) return;
            const std::string probe = cv_common::FileLockDiag::shareProbe(path);
            const bool readable = probe.compare(0, 8, "r/all=ok") == 0;
            if ((readable ? 1 : 0) != reported) {
                if (readable) {
                    CVLOG_WARN << "[wps_filelock] probe t=" << static_cast<long long>(elapsed)
                               << " readable=1 holders=" << cv_common::FileLockDiag::holders(path);
                    streak = 0;
                } else {
                    CVLOG_WARN << "[wps_filelock] probe t=" << static_cast<long long>(elapsed) << " readable=0";
                }
                reported = readable ? 1 : 0;
            }
            if (readable && ++streak >= 2) return;
            std::this_thread::sleep_for(std::chrono::milliseconds(200));
        }
    } catch (...) {
    }
}

void WpsDriver::probeFileLockAsync(const std::string& path) {
    if (path.empty()) return;
    static std::mutex lock;
    static std::string lastPath;
    static int64_t lastStart = 0;
    {
        std::lock_guard<std::mutex> g(lock);
        const int64_t now = filesSteadyMs();
        if (path == lastPath && now - lastStart < 30000) return;
        lastPath = path;
        lastStart = now;
    }
    try {
        std::thread([copy = path] { probeFileLock(copy); }).detach();
    } catch (...) {
    }
}

bool WpsDriver::copyDirRecursive(const std::string& source, const std::string& target) {
    if (kindOf(source) != EntryKind::Dir || !fs::makeDirs(target)) return false;
    std::vector<std::string> names;
    if (!cv_common::CvFile::listDir(source, names)) return false;
    for (const std::string& name : names) {
        const std::string from = joinPath(source, name);
        const std::string to = joinPath(target, name);
        switch (kindOf(from)) {
        case EntryKind::Dir:
            if (!copyDirRecursive(from, to)) return false;
            break;
        case EntryKind::File:
            if (!fs::copyFile(from, to)) return false;
            break;
        default: break;  // links and special files are not copied
        }
    }
    return true;
}

} // namespace cv_op
