#include "console/app/startup_table.h"

#include "console/app/startup_steps.h"

namespace cv_mivo {

void fillStartupSteps(StartupSteps& steps, StartupContext& ctx) {
    steps.set(SlotPreScanLog, [] { return preScanLog(); });
    steps.set(SlotInitLogging, [] { return initLogging(); });
    steps.set(SlotAcquireSingleInstance, [&ctx] { return acquireSingleInstance(ctx.instanceManager); });
    steps.set(SlotConfigPhase1, [&ctx] { return configPhase1(*ctx.config); });
    steps.set(SlotRequireServerAddr, [&ctx] { return requireServerAddr(*ctx.config); });
    // Slots 5 to 22 keep their defaults until their steps are built.
}

} // namespace cv_mivo
