// The console's process exit codes. A start-up step that fails returns one of these as its code;
// the runner hands it on as the exit code.
#pragma once

namespace cv_mivo {

enum ExitCode : int {
    ExitOk = 0,                        // normal end, --version, handed over, quiet stop
    ExitFailure = 1,                   // data folders, single-instance listen, HTTP server, other update outcomes
    ExitUsage = 2,                     // command-line misuse with --version or --self-check
    ExitInstallRootNotWritable = 14,   // update step
    ExitSelfCheckHealthNotWritable = 16,
    ExitExecutableDirNotFound = 17,    // self-check only
    ExitBlockedBySuite = 21,           // another program of the suite is running
    ExitUpdateLockBusy = 23,           // update step
    ExitUpdateFailed = 24,             // update step: lock, updater or commit failure
    ExitRelaunchFailed = 25,           // update step
    ExitUpdateHandOff = 75,            // the updater takes over
    ExitHttpClient = 76,               // HTTP client facade; gave up at the minimum-version check
    ExitConfig = 77                    // configuration, key store, server address
};

} // namespace cv_mivo
