// The recovery pre-scan: before the Qt application, logging and the single-instance lock exist,
// consoleMain asks whether an update transaction of the updater was cut short (a journal, its
// backup, or a transaction folder inside the install root's .cv_tx). When one is pending and
// nobody holds the install root's update lock, it starts "cv_updater --recover", waits up to
// waitTimeoutMs for a sign of life (a fresh status.json or the lock taken) and tells the caller to
// exit with 0 so that the updater can repair the tree and relaunch the console. Every doubtful case
// lets the normal start go on.
//
//   cv_update::PreScanOptions ps{installRoot, dataRoot, "cv_mivo"};
//   ps.waitTimeoutMs = 10000;
//   if (const auto r = cv_update::runPreScan(ps); r.exitNow) return r.exitCode;
//
// Main thread only; no state is kept and the lock is only probed.
#pragma once

#include "common/update/file_lock.h"

#include <array>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace cv_update {

struct PreScanOptions {
    std::string installRoot;
    std::string dataRoot;
    std::string app;
    std::array<bool, 3> skipFlags{{false, false, false}};   // any set: no scan
    std::int64_t waitTimeoutMs = 0;                         // <= 0: do not wait

    // Empty: the default.
    std::function<LockResult(const std::string& path)> probeLock;
    std::function<bool(const std::string& exe, const std::vector<std::string>& args, std::string* error)> spawnUpdater;
    std::function<bool(const std::string& path)> fileExists;
    std::function<std::int64_t(const std::string& path)> fileMtimeMs;   // 0 when missing
    std::function<std::int64_t()> nowMs;
    std::function<void(int ms)> sleepMs;
};

struct PreScanResult {
    bool exitNow = false;   // the updater took over: end the process with exitCode
    int exitCode = 0;
};

PreScanResult runPreScan(const PreScanOptions& options);

// journal.json, else journal.json.bak, else a non-hidden sub-folder of installRoot/.cv_tx.
bool hasPendingTransaction(const std::string& installRoot, const std::string& dataRoot, const std::string& app);

// The eight arguments of "cv_updater --recover".
std::vector<std::string> recoverArguments(const std::string& app, const std::string& installRoot);

} // namespace cv_update
