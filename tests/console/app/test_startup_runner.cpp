#include "console/app/startup_runner.h"

#include "console/app/exit_codes.h"

#include <gtest/gtest.h>

#include <optional>
#include <vector>

using cv_mivo::LaunchFlags;
using cv_mivo::StartupResult;
using cv_mivo::StartupSteps;

namespace {

// The console's table with every stage recording itself and its undo; `overrideStage` returns
// `result` instead of ok.
struct Recorder {
    std::vector<int> stagesCalled;
    std::vector<int> undone;

    StartupSteps table(bool noUpdate, std::optional<int> overrideStage = std::nullopt, StartupResult result = {},
                       int finalCode = 0) {
        LaunchFlags f;
        f.noUpdate = noUpdate;
        f.preScanned = true;
        StartupSteps steps = cv_mivo::startupSteps(f);
        for (int stage = 0; stage < cv_mivo::kStartupStageCount; ++stage) {
            steps.set(
                stage,
                [this, stage, overrideStage, result] {
                    stagesCalled.push_back(stage);
                    return overrideStage == stage ? result : StartupResult::ok();
                },
                [this, stage] { undone.push_back(stage); });
        }
        steps.setFinal([this, finalCode] {
            stagesCalled.push_back(cv_mivo::StageEventLoop);
            return finalCode;
        });
        return steps;
    }
};

std::vector<int> range(int from, int to) {   // from..to inclusive
    std::vector<int> v;
    for (int i = from; i <= to; ++i) v.push_back(i);
    return v;
}

std::vector<int> reversed(std::vector<int> v) { return {v.rbegin(), v.rend()}; }

TEST(StartupRunnerTest, RunsTheStagesInOrderAndSkipsTheUpdateCheckOnRequest) {
    std::vector<int> withoutUpdate = range(0, 4);
    for (int stage : range(6, 22)) withoutUpdate.push_back(stage);
    for (bool noUpdate : {false, true}) {
        SCOPED_TRACE(noUpdate ? "--no-update" : "with update check");
        Recorder rec;
        StartupSteps steps = rec.table(noUpdate);
        EXPECT_EQ(steps.run(), 0);
        const std::vector<int> expected = noUpdate ? withoutUpdate : range(0, 22);
        EXPECT_EQ(steps.log(), expected);
        EXPECT_EQ(rec.stagesCalled, expected);
        std::vector<int> passed(expected.begin(), expected.end() - 1);   // all but the final step
        EXPECT_EQ(rec.undone, reversed(passed));
    }
}

TEST(StartupRunnerTest, StagesCarryTheirStepsNames) {
    const std::vector<std::string> names = cv_mivo::startupSteps(LaunchFlags()).names();
    ASSERT_EQ(names.size(), 23u);
    EXPECT_EQ(names[cv_mivo::StageUpdateCheck], "updateCheck");
    EXPECT_EQ(names[cv_mivo::StageHttpClient], "httpClient");
    EXPECT_EQ(names[cv_mivo::StageServiceFloor], "serviceFloor");
    EXPECT_EQ(names[cv_mivo::StageHttpServer], "httpServer");
    EXPECT_EQ(names[cv_mivo::StageEventLoop], "eventLoop");
}

TEST(StartupRunnerTest, FirstFailingOrStoppingStepEndsStartUpWithItsCode) {
    struct Case {
        const char* what;
        int stage;
        StartupResult result;
        int exitCode;
    };
    const Case cases[] = {
        {"same console already running", cv_mivo::StageAcquireSingleInstance, StartupResult::stopWith(0), 0},
        {"blocked by the suite", cv_mivo::StageAcquireSingleInstance, StartupResult::fail(cv_mivo::ExitBlockedBySuite), 21},
        {"no server address", cv_mivo::StageRequireServerAddr, StartupResult::fail(cv_mivo::ExitConfig, "quit"), 77},
        {"hand-off to the updater", cv_mivo::StageUpdateCheck, StartupResult::stopWith(cv_mivo::ExitUpdateHandOff, "bye"),
         75},
        {"update lock busy", cv_mivo::StageUpdateCheck, StartupResult::fail(cv_mivo::ExitUpdateLockBusy, "busy"), 23},
        {"http client", cv_mivo::StageHttpClient, StartupResult::fail(cv_mivo::ExitHttpClient), 76},
        {"key store", cv_mivo::StageKeyStoreAndServer, StartupResult::fail(cv_mivo::ExitConfig), 77},
        {"http server", cv_mivo::StageHttpServer, StartupResult::fail(cv_mivo::ExitFailure), 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Recorder rec;
        StartupSteps steps = rec.table(false, c.stage, c.result, 5);
        EXPECT_EQ(steps.run(), c.exitCode);
        EXPECT_EQ(steps.log(), range(0, c.stage));
        EXPECT_EQ(rec.stagesCalled.back(), c.stage);   // nothing ran after it
        EXPECT_EQ(rec.undone, reversed(range(0, c.stage - 1))) << "the stages before it are undone, it is not";
        EXPECT_EQ(steps.lastResult().code, c.result.code);
        EXPECT_EQ(steps.lastResult().message, c.result.message);
        EXPECT_EQ(steps.lastResult().stop, c.result.stop);
    }
}

TEST(StartupRunnerTest, FinalStepResultIsTheExitCode) {
    Recorder rec;
    StartupSteps steps = rec.table(false, std::nullopt, {}, 3);
    EXPECT_EQ(steps.run(), 3);
    EXPECT_EQ(steps.lastResult().code, 3);
    EXPECT_FALSE(steps.lastResult().stop);
    EXPECT_EQ(steps.log().back(), cv_mivo::StageEventLoop);
}

TEST(StartupRunnerTest, TableLeftAtItsDefaultsRunsEveryStageAndReturnsZero) {
    StartupSteps steps = cv_mivo::startupSteps(LaunchFlags());
    steps.set(cv_mivo::StageTray, [] { return StartupResult::fail(9); });
    steps.set(cv_mivo::StageTray, {});   // an empty callable puts the default back
    EXPECT_EQ(steps.run(), 0);
    EXPECT_EQ(steps.log(), range(0, 22));
}

} // namespace
