// The console's ordered start-up: the launch flags that the entry records, the stage ids of the
// start-up table and the table itself, a cv_common::StepRunner (common/step_runner.h).
//
// Stages run 0 to 21, then the final step (22, the event loop). Stage 5 (the update check) is
// skipped when the console was started with --no-update. The first step whose code is not 0, or
// that asks to stop, ends start-up; its code is the process exit code (see exit_codes.h). Then,
// and after the event loop, the undos of the stages that passed run in reverse: the holders of
// the start-up context that the steps filled are emptied, the last filled first.
//
// The step functions are plugged into the table in one place, fillStartupSteps
// (startup_table.h); a stage left alone keeps its default, which does nothing and passes (the
// final step returns 0).
#pragma once

#include "common/step_runner.h"

namespace cv_mivo {

using StartupResult = cv_common::StepResult;
using StartupSteps = cv_common::StepRunner;

// Recorded once by consoleMain before the application runs, read by the start-up steps.
struct LaunchFlags {
    bool noUpdate = false;     // --no-update: no pre-scan and no update check
    bool preScanned = false;   // the entry has parsed the command line
};

void setLaunchFlags(const LaunchFlags& flags);
LaunchFlags launchFlags();

// The stages in run order, named after the step that fills them. The HTTP client facade comes
// before the minimum-version check, which may already ask the platform.
enum StartupStage : int {
    StagePreScanLog = 0,
    StageInitLogging = 1,
    StageAcquireSingleInstance = 2,
    StageConfigPhase1 = 3,
    StageRequireServerAddr = 4,
    StageUpdateCheck = 5,
    StageHttpClient = 6,
    StageServiceFloor = 7,
    StageAppConfig = 8,
    StageKeyStoreAndServer = 9,
    StageCloudInit = 10,
    StageWebResources = 11,
    StageScoringEngine = 12,
    StagePurgeAtStartup = 13,
    StageControllers = 14,
    StageRestoreSessions = 15,
    StageRestoreCenterSession = 16,
    StageReconcileServices = 17,
    StageHttpServer = 18,
    StageAgentReleaseRefresh = 19,
    StageTray = 20,
    StageWorkers = 21,
    StageEventLoop = 22,   // the final step
};

inline constexpr int kStartupStageCount = 22;   // stages 0 to 21 before the final step

// The table with every stage under its step's name and at its default, the final step named
// "eventLoop" returning 0, and stage 5 left out under flags.noUpdate.
StartupSteps startupSteps(const LaunchFlags& flags);

} // namespace cv_mivo
