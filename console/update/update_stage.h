// The start-up update stage: gives the updater program cv_updater the chance to update the
// console before any business starts, follows it through status.json, answers decision.json and,
// when an update is applied, drains the console, writes drain.done and ends with exit code 75.
//
//   cv_update_qt::Options o = ...;             // install root, data root, app, channel, bases
//   cv_update_qt::UpdateStageHooks hooks;      // empty operations get their defaults
//   hooks.showDecision = ...;                  // the console's dialogs and drain actions
//   const auto outcome = cv_update_qt::runUpdateStage(o, hooks);
//   return cv_update_qt::updateStageExitCode(outcome.kind);
//
// Fail-open: every problem of the update machinery lets start-up continue, except a busy (23),
// unwritable (14) or broken (24, 25) install tree. Every contact with the disk, the clock,
// processes and the teacher goes through the hooks, so that the logic runs against fakes.
// GUI thread, before the event loop; no thread is started and no lock is kept.
#pragma once

#include "common/update/file_lock.h"
#include "common/update/handoff_files.h"
#include "common/update/update_paths.h"

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace cv_update_qt {

enum class DecisionPolicy : int {
    ApplyOnTimeout = 0,   // wait decisionTimeoutMs, then apply
    LeaveToUpdater = 1    // answer "cancel" at once and continue
};

struct Options {
    bool noUpdate = false;
    std::string installRoot;
    std::string dataRoot;
    std::string app;
    std::string channel;
    std::string updateBase;
    std::vector<std::string> updateBases;
    std::string updaterExe;
    int64_t waitPid = 0;              // <= 0: this process
    int statusIdleTimeoutMs = 120000;
    int decisionTimeoutMs = 30000;
    int pollIntervalMs = 500;
    int lockAttempts = 3;
    int lockRetryDelayMs = 1000;
    int vanishGraceMs = 5000;         // <= 0: no vanish test
    DecisionPolicy decisionPolicy = DecisionPolicy::ApplyOnTimeout;
};

// The stage's replaceable operations; an empty one gets its default (0 to 8 and 16) or is not
// called.
struct UpdateStageHooks {
    std::function<cv_update::LockResult(const std::string& path)> probeLock;                              // 0
    std::function<bool(const std::string& path)> isExecutable;                                            // 1
    std::function<bool(const Options& options, std::string* error)> bootstrapUpdater;                     // 2
    std::function<bool(const std::string& exe, const std::vector<std::string>& args, std::string* error)>
        spawnUpdater;                                                                                     // 3
    std::function<cv_update::StatusReadStatus(const std::string& path, cv_update::UpdateStatus* out,
                                              std::string* error)>
        readStatus;                                                                                       // 4
    std::function<bool(const std::string& path, const cv_update::Decision& decision, std::string* error)>
        writeDecision;                                                                                    // 5
    std::function<int64_t()> nowMs;                                                                       // 6
    std::function<void(int ms)> sleepMs;                                                                  // 7
    std::function<void()> pumpEvents;                                                                     // 8
    std::function<void(const std::string& txid, const std::string& version, const std::string& build, int seconds)>
        showDecision;                                                                                     // 9
    std::function<bool(const cv_update::UpdateStatus& status)> showProgress;   // true: cancel            // 10
    std::function<void()> notifyCancelled;                                                                // 11
    std::function<void(const std::string& version, const std::string& build, const std::string& installerUrl)>
        showReinstall;                                                                                    // 12
    std::function<void()> beginDrain;                                                                     // 13
    std::function<bool()> drainServices;                                                                  // 14
    std::function<bool()> drainUploads;                                                                   // 15
    std::function<bool(const std::string& txid)> writeDrainDone;                                          // 16
    std::function<void(const std::vector<std::string>& bases)> checkUpdateBases;                          // 17
};

struct UpdateStageOutcome {
    enum Kind : int {
        Continue = 0,        // start-up goes on
        ExitQuietly = 1,     // the updater recovers, or a reinstall is required: exit 0
        HandOff = 2,         // exit 75 so that the updater can install
        LockBusy = 3,        // 23
        NotWritable = 4,     // 14
        Failed = 5,          // 24
        RepairRequired = 6   // 25
    };
    int kind = Continue;
    std::string message;
};

UpdateStageOutcome runUpdateStage(const Options& options, const UpdateStageHooks& hooks);

// 0, 1 -> 0; 2 -> 75; 3 -> 23; 4 -> 14; 5 -> 24; 6 -> 25; any other -> 1.
int updateStageExitCode(int kind);

// The fourteen arguments of "cv_updater --auto" for an effective base list.
std::vector<std::string> autoArguments(const Options& options, int64_t pid, const std::vector<std::string>& bases);
// updateBases (else updateBase) trimmed, without empty entries and repeats, in order.
std::vector<std::string> effectiveBases(const Options& options);

// {"schema":1,"app","reason","message","at"} at lastFailureJson; failures are logged.
void writeLastFailure(const cv_update::UpdatePaths& paths, const std::string& reason, const std::string& message);
// {"txid","at"} at drainDone; true once committed.
bool writeDrainDone(const cv_update::UpdatePaths& paths, const std::string& txid);

bool defaultBootstrapUpdater(const Options& options, std::string* error);
// Exists, is a regular file and executable by this user.
bool isExecutableFile(const std::string& path);
void applyStagedUpdaterStep(const cv_update::UpdatePaths& paths);

// Follows the updater after a successful spawn; the stage's outcome.
UpdateStageOutcome followUpdater(const Options& options, const UpdateStageHooks& hooks,
                                 const cv_update::UpdatePaths& paths, int64_t spawnMs, int64_t spawnAt);

bool isTerminalPhase(const std::string& phase);
// 14, 23, 24 or 25 for the error words that end start-up; 0 for every other word.
int failedErrorExitCode(const std::string& error);

struct ProgressView {
    bool indeterminate = true;
    int percent = 0;
    std::string label;
};
ProgressView updateProgressView(const cv_update::UpdateStatus& status);

} // namespace cv_update_qt
