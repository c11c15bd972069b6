#include "console/app/startup_runner.h"

namespace cv_mivo {

namespace {

LaunchFlags g_launchFlags;   // written once before the application exists, then only read

const char* const kStageNames[kStartupStageCount] = {
    "preScanLog",      "initLogging",       "acquireSingleInstance", "configPhase1",        "requireServerAddr",
    "updateCheck",     "httpClient",        "serviceFloor",          "appConfig",           "keyStoreAndServer",
    "cloudInit",       "webResources",      "scoringEngine",         "purgeAtStartup",      "controllers",
    "restoreSessions", "restoreCenterSession", "reconcileServices",  "httpServer",          "agentReleaseRefresh",
    "tray",            "workers",
};

} // namespace

void setLaunchFlags(const LaunchFlags& flags) { g_launchFlags = flags; }

LaunchFlags launchFlags() { return g_launchFlags; }

StartupSteps startupSteps(const LaunchFlags& flags) {
    StartupSteps steps;
    for (int stage = 0; stage < kStartupStageCount; ++stage) steps.add(stage, kStageNames[stage]);
    steps.setFinal("eventLoop", {});
    if (flags.noUpdate) steps.skip(StageUpdateCheck);
    return steps;
}

} // namespace cv_mivo
