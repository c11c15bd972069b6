#include "console/app/startup_runner.h"

#include "console/app/exit_codes.h"

#include <gtest/gtest.h>

#include <optional>
#include <vector>

using cv_mivo::LaunchFlags;
using cv_mivo::StartupResult;
using cv_mivo::StartupRunner;
using cv_mivo::StartupSteps;

namespace {

// A table whose every slot records itself; `overrideSlot` returns `result` instead of ok.
struct Recorder {
    std::vector<int> slotsCalled;

    StartupSteps table(std::optional<int> overrideSlot = std::nullopt, StartupResult result = {}, int finalCode = 0) {
        StartupSteps steps;
        for (int slot = 0; slot < StartupSteps::kStepCount; ++slot) {
            steps.set(slot, [this, slot, overrideSlot, result] {
                slotsCalled.push_back(slot);
                return overrideSlot == slot ? result : StartupResult::ok();
            });
        }
        steps.setFinal([this, finalCode] {
            slotsCalled.push_back(StartupSteps::kFinalStage);
            return finalCode;
        });
        return steps;
    }
};

LaunchFlags flags(bool noUpdate) {
    LaunchFlags f;
    f.noUpdate = noUpdate;
    f.preScanned = true;
    return f;
}

std::vector<int> range(int from, int to) {   // from..to inclusive
    std::vector<int> v;
    for (int i = from; i <= to; ++i) v.push_back(i);
    return v;
}

std::vector<int> concat(std::initializer_list<std::vector<int>> parts) {
    std::vector<int> v;
    for (const auto& p : parts) v.insert(v.end(), p.begin(), p.end());
    return v;
}

TEST(StartupRunnerTest, RunsStagesInOrderWithTheHttpClientBeforeTheVersionFloor) {
    struct Case {
        bool noUpdate;
        std::vector<int> stages;
        std::vector<int> slotOrder;
    };
    const Case cases[] = {
        {false, range(0, 22), concat({range(0, 5), {9, 6, 7, 8}, range(10, 22)})},
        {true, concat({range(0, 4), range(6, 22)}), concat({range(0, 4), {9, 6, 7, 8}, range(10, 22)})},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.noUpdate ? "--no-update" : "with update check");
        Recorder rec;
        StartupRunner runner(rec.table(std::nullopt, {}, 0), flags(c.noUpdate));
        EXPECT_EQ(runner.run(), 0);
        EXPECT_EQ(runner.stageLog(), c.stages);
        EXPECT_EQ(rec.slotsCalled, c.slotOrder);
    }
}

TEST(StartupRunnerTest, FirstFailingOrStoppingStepEndsStartUpWithItsCode) {
    struct Case {
        const char* what;
        int slot;
        StartupResult result;
        int exitCode;
        int lastStage;
    };
    const Case cases[] = {
        {"same console already running", cv_mivo::SlotAcquireSingleInstance, StartupResult::stopWith(0, {}), 0, 2},
        {"blocked by the suite", cv_mivo::SlotAcquireSingleInstance, StartupResult::fail(cv_mivo::ExitBlockedBySuite, {}),
         21, 2},
        {"no server address", cv_mivo::SlotRequireServerAddr, StartupResult::fail(cv_mivo::ExitConfig, "quit"), 77, 4},
        {"hand-off to the updater", cv_mivo::SlotUpdateCheck, StartupResult::stopWith(cv_mivo::ExitUpdateHandOff, "bye"),
         75, 5},
        {"update lock busy", cv_mivo::SlotUpdateCheck, StartupResult::fail(cv_mivo::ExitUpdateLockBusy, "busy"), 23, 5},
        {"http client (slot 9 runs as stage 6)", cv_mivo::SlotHttpClient,
         StartupResult::fail(cv_mivo::ExitHttpClient, {}), 76, 6},
        {"key store (slot 8 runs as stage 9)", cv_mivo::SlotKeyStoreAndServer, StartupResult::fail(cv_mivo::ExitConfig, {}),
         77, 9},
        {"http server", cv_mivo::SlotHttpServer, StartupResult::fail(cv_mivo::ExitFailure, {}), 1, 18},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Recorder rec;
        StartupRunner runner(rec.table(c.slot, c.result, 5), flags(false));
        EXPECT_EQ(runner.run(), c.exitCode);
        ASSERT_FALSE(runner.stageLog().empty());
        EXPECT_EQ(runner.stageLog().back(), c.lastStage);
        EXPECT_EQ(rec.slotsCalled.back(), c.slot);   // nothing ran after it
        EXPECT_EQ(runner.lastResult().code, c.result.code);
        EXPECT_EQ(runner.lastResult().message, c.result.message);
        EXPECT_EQ(runner.lastResult().stop, c.result.stop);
    }
}

TEST(StartupRunnerTest, FinalStepResultIsTheExitCode) {
    Recorder rec;
    StartupRunner runner(rec.table(std::nullopt, {}, 3), flags(false));
    EXPECT_EQ(runner.run(), 3);
    EXPECT_EQ(runner.lastResult().code, 3);
    EXPECT_FALSE(runner.lastResult().stop);
    EXPECT_EQ(runner.stageLog().back(), StartupSteps::kFinalStage);
}

TEST(StartupRunnerTest, TableLeftAtItsDefaultsRunsEveryStageAndReturnsZero) {
    StartupSteps steps;
    steps.set(cv_mivo::SlotTray, [] { return StartupResult::fail(9, {}); });
    steps.set(cv_mivo::SlotTray, {});   // an empty callable puts the default back
    StartupRunner runner(steps, flags(false));
    EXPECT_EQ(runner.run(), 0);
    EXPECT_EQ(runner.stageLog(), range(0, 22));
}

} // namespace
