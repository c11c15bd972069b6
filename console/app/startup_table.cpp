#include "console/app/startup_table.h"

#include "console/app/startup_steps.h"
#include "console/app/startup_steps_late.h"
#include "console/app/startup_steps_service.h"

namespace cv_mivo {

void fillStartupSteps(StartupSteps& steps, StartupContext& ctx) {
    steps.set(StagePreScanLog, [] { return preScanLog(); });
    steps.set(StageInitLogging, [] { return initLogging(); });
    steps.set(StageAcquireSingleInstance, [&ctx] { return acquireSingleInstance(ctx.instanceManager); });
    steps.set(StageConfigPhase1, [&ctx] { return configPhase1(*ctx.config); });
    steps.set(StageRequireServerAddr, [&ctx] { return requireServerAddr(*ctx.config); });
    fillServiceStartupSteps(steps, ctx);   // stages 5 to 13
    fillLateStartupSteps(steps, ctx);      // stages 14 to 21 and the final step
}

} // namespace cv_mivo
