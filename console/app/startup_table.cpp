#include "console/app/startup_table.h"

#include "console/app/startup_steps.h"
#include "console/app/startup_steps_late.h"
#include "console/app/startup_steps_service.h"

namespace cv_mivo {

void fillStartupSteps(StartupSteps& steps, StartupContext& ctx) {
    steps.set(SlotPreScanLog, [] { return preScanLog(); });
    steps.set(SlotInitLogging, [] { return initLogging(); });
    steps.set(SlotAcquireSingleInstance, [&ctx] { return acquireSingleInstance(ctx.instanceManager); });
    steps.set(SlotConfigPhase1, [&ctx] { return configPhase1(*ctx.config); });
    steps.set(SlotRequireServerAddr, [&ctx] { return requireServerAddr(*ctx.config); });
    fillServiceStartupSteps(steps, ctx);   // slots 5 to 13
    fillLateStartupSteps(steps, ctx);      // slots 14 to 22
}

} // namespace cv_mivo
