// The updater's two runs over an install root R:
//
//   --auto      fetch the signed manifest of the console's channel, download and verify the
//               package, build the new tree beside R, ask the console (awaiting_decision), wait
//               for its drain and exit, swap the trees, smoke-test and self-check the new copy,
//               commit or roll back, relaunch the console with --no-update.
//   --recover   finish or undo a transaction that was cut short, from what is on disk.
//
// The run holds R/.cv_update.lock throughout (the lock file travels with its tree, so the run
// also holds the other tree's lock across a swap) and writes status.json at every phase and at
// least every second. The journal ({dataRoot}/.update/{app}/journal.json) is written before and
// after the switch and before a roll-back, and removed with the commit, so that a cut at any
// point is recovered. R missing (a two-rename swap cut between its renames) is repaired before
// anything else: the journal's parked tree goes back to R under that tree's own lock.
//
// Test hooks (environment): CV_UPDATER_TEST_SWAP=two_renames forces the two-rename swap;
// CV_UPDATER_TEST_PAUSE=<step> stops the run for good at that step ("switching",
// "between_renames", "switched", "healthy", "awaiting_decision", "rolling_back");
// CV_UPDATER_TEST_HEALTH_TIMEOUT_MS shortens the self-check's 60 s.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace cv_updater {

struct RunOptions {
    bool autoMode = false;
    bool recoverMode = false;
    std::string app;
    std::string channel;
    std::string installRoot;
    int64_t waitPid = 0;
    bool relaunch = false;
    std::vector<std::string> updateBases;
    int killTimeoutSec = 30;
    int decisionTimeoutSec = 600;
};

// Exit codes of the runs.
constexpr int kExitOk = 0;
constexpr int kExitFailed = 1;
constexpr int kExitUsage = 2;
constexpr int kExitNotWritable = 14;
constexpr int kExitLockBusy = 23;
constexpr int kExitRolledBack = 3;

// The command line after the program name; false with the reason.
bool parseArguments(const std::vector<std::string>& args, RunOptions* out, std::string* error);

int runUpdater(const RunOptions& options);

} // namespace cv_updater
