// The console's ordered start-up: the result of one step, the launch flags that the entry
// records, the table of step slots and the runner that calls them.
//
// Stages run 0 to 21, then the final step (22). Stage N calls slot N except that the HTTP client
// facade runs before the minimum-version check: stage 6 calls slot 9, stages 7, 8 and 9 call
// slots 6, 7 and 8. Stage 5 (the update check) is skipped when the console was started with
// --no-update. The first step whose code is not 0, or that asks to stop, ends start-up; its code
// is the process exit code (see exit_codes.h).
//
// The step functions are plugged into the table in one place, fillStartupSteps
// (startup_table.h); a slot left alone keeps its default, which does nothing and returns ok
// (the final slot returns 0).
#pragma once

#include <QString>

#include <array>
#include <functional>
#include <vector>

namespace cv_mivo {

// What one start-up step tells the runner. The runner keeps the message but neither shows nor
// logs it: steps report their own failures.
struct StartupResult {
    int code = 0;        // 0 = go on; anything else is the process exit code
    QString message;
    bool stop = false;   // end start-up now, even with code 0

    static StartupResult ok() { return {}; }
    static StartupResult fail(int code, const QString& message) { return {code, message, false}; }
    static StartupResult stopWith(int code, const QString& message) { return {code, message, true}; }
};

// Recorded once by consoleMain before the application runs, read by the start-up steps.
struct LaunchFlags {
    bool noUpdate = false;     // --no-update: no pre-scan and no update check
    bool preScanned = false;   // the entry has parsed the command line
};

void setLaunchFlags(const LaunchFlags& flags);
LaunchFlags launchFlags();

// Slot numbers of the step table, named after the step that fills them.
enum StartupSlot : int {
    SlotPreScanLog = 0,
    SlotInitLogging = 1,
    SlotAcquireSingleInstance = 2,
    SlotConfigPhase1 = 3,
    SlotRequireServerAddr = 4,
    SlotUpdateCheck = 5,
    SlotServiceFloor = 6,
    SlotAppConfig = 7,
    SlotKeyStoreAndServer = 8,
    SlotHttpClient = 9,
    SlotCloudInit = 10,
    SlotWebResources = 11,
    SlotScoringEngine = 12,
    SlotPurgeAtStartup = 13,
    SlotControllers = 14,
    SlotRestoreSessions = 15,
    SlotRestoreCenterSession = 16,
    SlotReconcileServices = 17,
    SlotHttpServer = 18,
    SlotAgentReleaseRefresh = 19,
    SlotTray = 20,
    SlotWorkers = 21,
    SlotEventLoop = 22   // the final step
};

// The step table: 22 steps returning StartupResult (slots 0 to 21) and the final step returning
// the event loop's exit code (slot 22). A new table holds do-nothing defaults everywhere.
class StartupSteps {
public:
    static constexpr int kStepCount = 22;
    static constexpr int kFinalStage = 22;

    using Step = std::function<StartupResult()>;
    using FinalStep = std::function<int()>;

    StartupSteps();

    // Puts a step into slot 0..21; an empty callable restores the default.
    void set(int slot, Step step);
    void setFinal(FinalStep step);

    const Step& step(int slot) const { return steps_.at(static_cast<std::size_t>(slot)); }
    const FinalStep& finalStep() const { return final_; }

private:
    std::array<Step, kStepCount> steps_;
    FinalStep final_;
};

// The slot that stage 0..21 runs.
int slotForStage(int stage);

class StartupRunner {
public:
    StartupRunner(StartupSteps steps, const LaunchFlags& flags);

    // Runs the stages in order; returns the process exit code.
    int run();

    const StartupResult& lastResult() const { return lastResult_; }
    const std::vector<int>& stageLog() const { return stageLog_; }   // stage ids run, 22 = final

private:
    StartupSteps steps_;
    bool skipUpdate_;
    StartupResult lastResult_;
    std::vector<int> stageLog_;
};

} // namespace cv_mivo
