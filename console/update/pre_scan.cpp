#include "console/update/pre_scan.h"

#include "common/child_process.h"
#include "common/qt/cv_log_qt.h"
#include "common/update/staged_updater.h"
#include "common/update/update_paths.h"

#include <dirent.h>
#include <sys/stat.h>

#include <chrono>
#include <thread>

namespace cv_update {

namespace {

bool pathExists(const std::string& path) {
    struct stat st{};
    return !path.empty() && ::stat(path.c_str(), &st) == 0;
}

std::int64_t mtimeMs(const std::string& path) {
    struct stat st{};
    if (path.empty() || ::stat(path.c_str(), &st) != 0) return 0;
    return static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1000 + st.st_mtim.tv_nsec / 1000000;
}

std::int64_t systemNowMs() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
}

// A folder inside `dir` that a plain listing shows (hidden ones, starting with '.', do not count).
bool hasVisibleSubdir(const std::string& dir) {
    DIR* d = ::opendir(dir.c_str());
    if (!d) return false;
    bool found = false;
    while (struct dirent* e = ::readdir(d)) {
        if (e->d_name[0] == '.') continue;
        struct stat st{};
        const std::string child = dir + "/" + e->d_name;
        if (::lstat(child.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) {
            found = true;
            break;
        }
    }
    ::closedir(d);
    return found;
}

} // namespace

std::vector<std::string> recoverArguments(const std::string& app, const std::string& installRoot) {
    return {"--recover", "--app", app, "--install-root", installRoot, "--wait-pid", "0", "--relaunch"};
}

bool hasPendingTransaction(const std::string& installRoot, const std::string& dataRoot, const std::string& app) {
    if (installRoot.empty() || dataRoot.empty() || app.empty()) return false;
    const UpdatePaths paths(installRoot, dataRoot, app);
    if (!paths.isValid()) return false;
    if (pathExists(paths.journalJson()) || pathExists(paths.journalBak())) return true;
    return hasVisibleSubdir(paths.txMarker());
}

PreScanResult runPreScan(const PreScanOptions& in) {
    if (in.skipFlags[0] || in.skipFlags[1] || in.skipFlags[2]) return {};
    if (!hasPendingTransaction(in.installRoot, in.dataRoot, in.app)) return {};

    const UpdatePaths paths(in.installRoot, in.dataRoot, in.app);
    auto probeLock = in.probeLock ? in.probeLock : [](const std::string& path) {
        FileLock lock;
        const LockResult r = lock.tryAcquire(path);
        lock.release();
        return r;
    };
    // An installed updater that does not match its sidecar is not started.
    auto spawn = in.spawnUpdater ? in.spawnUpdater
                                 : [paths](const std::string& exe, const std::vector<std::string>& args,
                                           std::string* error) {
                                       if (!verifyInstalledUpdater(paths, nullptr, error)) return false;
                                       cv_common::ChildProcess child;
                                       return child.spawnDetached(exe, args, std::string(), std::string(), error);
                                   };
    auto fileExists = in.fileExists ? in.fileExists : pathExists;
    auto fileMtime = in.fileMtimeMs ? in.fileMtimeMs : mtimeMs;
    auto nowMs = in.nowMs ? in.nowMs : systemNowMs;
    auto sleepMs = in.sleepMs ? in.sleepMs : [](int ms) {
        if (ms > 0) std::this_thread::sleep_for(std::chrono::milliseconds(ms));
    };

    const LockResult lr = probeLock(paths.updateLock());
    if (lr != LockResult::Acquired) {
        CVLOGQT_DEBUG << "[pre-scan] transaction marker present but business lock not"
                      << "acquired (result=" << static_cast<int>(lr) << "), falling back to normal startup chain";
        return {};
    }

    const std::vector<std::string> args = recoverArguments(in.app, in.installRoot);
    const std::int64_t start = nowMs();
    std::string err;
    if (!spawn(paths.updaterExe(), args, &err)) {
        CVLOGQT_ERROR << "[pre-scan] failed to spawn cv_updater --recover:" << err << "— continue normal startup";
        return {};
    }

    if (in.waitTimeoutMs > 0) {
        for (;;) {
            if (fileExists(paths.statusJson()) && fileMtime(paths.statusJson()) >= start - 2000) break;
            if (probeLock(paths.updateLock()) != LockResult::Acquired) break;
            if (nowMs() - start >= in.waitTimeoutMs) {
                CVLOGQT_WARN << "[pre-scan] updater made no progress within" << static_cast<long long>(in.waitTimeoutMs)
                             << "ms (no status.json, business lock still free)" << "— continue normal startup (fail-open)";
                return {};
            }
            sleepMs(100);
        }
    }
    CVLOGQT_INFO << "[pre-scan] transaction marker detected, spawned cv_updater --recover"
                 << "— exiting to let the updater recover the install tree";
    return {true, 0};
}

} // namespace cv_update
