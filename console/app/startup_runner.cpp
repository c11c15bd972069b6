#include "console/app/startup_runner.h"

#include <utility>

namespace cv_mivo {

namespace {

constexpr int kUpdateStage = 5;   // skipped with --no-update

LaunchFlags g_launchFlags;   // written once before the application exists, then only read

StartupSteps::Step defaultStep() {
    return [] { return StartupResult::ok(); };
}

StartupSteps::FinalStep defaultFinalStep() {
    return [] { return 0; };
}

} // namespace

void setLaunchFlags(const LaunchFlags& flags) { g_launchFlags = flags; }

LaunchFlags launchFlags() { return g_launchFlags; }

StartupSteps::StartupSteps() : final_(defaultFinalStep()) {
    for (Step& s : steps_) s = defaultStep();
}

void StartupSteps::set(int slot, Step step) {
    steps_.at(static_cast<std::size_t>(slot)) = step ? std::move(step) : defaultStep();
}

void StartupSteps::setFinal(FinalStep step) { final_ = step ? std::move(step) : defaultFinalStep(); }

int slotForStage(int stage) {
    switch (stage) {
    case 6: return SlotHttpClient;
    case 7: return SlotServiceFloor;
    case 8: return SlotAppConfig;
    case 9: return SlotKeyStoreAndServer;
    default: return stage;
    }
}

StartupRunner::StartupRunner(StartupSteps steps, const LaunchFlags& flags)
    : steps_(std::move(steps)), skipUpdate_(flags.noUpdate) {}

int StartupRunner::run() {
    stageLog_.clear();
    lastResult_ = StartupResult::ok();
    for (int stage = 0; stage < StartupSteps::kStepCount; ++stage) {
        if (stage == kUpdateStage && skipUpdate_) continue;
        stageLog_.push_back(stage);
        StartupResult r = steps_.step(slotForStage(stage))();
        if (r.code != 0 || r.stop) {
            lastResult_ = std::move(r);
            return lastResult_.code;
        }
    }
    stageLog_.push_back(StartupSteps::kFinalStage);
    const int code = steps_.finalStep()();
    lastResult_ = StartupResult{code, QString(), false};
    return code;
}

} // namespace cv_mivo
