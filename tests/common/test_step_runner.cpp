#include "common/step_runner.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

using cv_common::StepResult;
using cv_common::StepRunner;

namespace {

// Five steps "a" to "e" and a final step "run", each writing what it does to one journal:
// "a" for a step, "~a" for its undo, "run" for the final step.
struct Journal {
    std::vector<std::string> lines;

    StepRunner runner(std::optional<std::string> ending = std::nullopt, StepResult result = {}, int finalCode = 0) {
        StepRunner steps;
        for (const char* name : {"a", "b", "c", "d", "e"}) {
            const std::string n = name;
            steps.append(
                n,
                [this, n, ending, result] {
                    lines.push_back(n);
                    return ending == n ? result : StepResult::ok();
                },
                [this, n] { lines.push_back("~" + n); });
        }
        steps.setFinal("run", [this, finalCode] {
            lines.push_back("run");
            return finalCode;
        });
        return steps;
    }
};

using Lines = std::vector<std::string>;

TEST(StepRunner, RunsInOrderThenTheFinalStepThenUndoesInReverse) {
    Journal j;
    StepRunner steps = j.runner(std::nullopt, {}, 4);
    EXPECT_EQ(steps.run(), 4);
    EXPECT_EQ(j.lines, (Lines{"a", "b", "c", "d", "e", "run", "~e", "~d", "~c", "~b", "~a"}));
    EXPECT_EQ(steps.log(), (std::vector<int>{0, 1, 2, 3, 4, 5}));
    EXPECT_EQ(steps.lastResult().code, 4);
    EXPECT_EQ(steps.names(), (Lines{"a", "b", "c", "d", "e", "run"}));
}

// A step that ends start-up gives the exit code, runs no later step and no final step, and is
// not undone itself; every step before it is, the last first.
TEST(StepRunner, AnEarlyExitUndoesOnlyTheStepsThatPassed) {
    const struct {
        const char* what;
        std::string at;
        StepResult result;
        int code;
        Lines lines;
    } cases[] = {
        {"stop with 0 (identity, help, second instance)", "a", StepResult::stopWith(0), 0, {"a"}},
        {"stop with a code", "c", StepResult::stopWith(75, "hand-off"), 75, {"a", "b", "c", "~b", "~a"}},
        {"failure (bad arguments, server start)", "d", StepResult::fail(1, "no port"), 1,
         {"a", "b", "c", "d", "~c", "~b", "~a"}},
        {"failure of the last step", "e", StepResult::fail(77), 77, {"a", "b", "c", "d", "e", "~d", "~c", "~b", "~a"}},
        {"a code without the stop flag also ends", "b", StepResult{3, "", false}, 3, {"a", "b", "~a"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Journal j;
        StepRunner steps = j.runner(c.at, c.result, 9);
        EXPECT_EQ(steps.run(), c.code);
        EXPECT_EQ(j.lines, c.lines);
        EXPECT_EQ(steps.lastResult().code, c.result.code);
        EXPECT_EQ(steps.lastResult().message, c.result.message);
        EXPECT_EQ(steps.lastResult().stop, c.result.stop);
        EXPECT_EQ(static_cast<int>(steps.log().size()), c.at[0] - 'a' + 1) << "the final step is not logged";
    }
}

TEST(StepRunner, IdsOrderTheRunNotTheOrderOfAdding) {
    std::vector<int> ran;
    StepRunner steps;
    steps.add(7, "seven", [&] { ran.push_back(7); return StepResult::ok(); });
    steps.add(2, "two", [&] { ran.push_back(2); return StepResult::ok(); });
    steps.append("eight", [&] { ran.push_back(8); return StepResult::ok(); });
    steps.add(2, "two again", [&] { ran.push_back(-2); return StepResult::ok(); });   // replaces
    EXPECT_EQ(steps.run(), 0);
    EXPECT_EQ(ran, (std::vector<int>{-2, 7, 8}));
    EXPECT_EQ(steps.log(), (std::vector<int>{2, 7, 8, 9})) << "the final step is one past the highest id";
    EXPECT_EQ(steps.names(), (Lines{"two again", "seven", "eight", ""}));
}

TEST(StepRunner, SkippedStepsNeitherRunNorUndo) {
    Journal j;
    StepRunner steps = j.runner();
    steps.skip(1);
    steps.skip(3);
    EXPECT_EQ(steps.run(), 0);
    EXPECT_EQ(j.lines, (Lines{"a", "c", "e", "run", "~e", "~c", "~a"}));
    EXPECT_EQ(steps.log(), (std::vector<int>{0, 2, 4, 5}));
    EXPECT_EQ(steps.names(), (Lines{"a", "c", "e", "run"}));
}

TEST(StepRunner, SetKeepsTheNameAndEmptyCallablesPass) {
    Journal j;
    StepRunner steps = j.runner(std::string("b"), StepResult::fail(5));
    steps.set(1, {});   // "b" does nothing now, and has nothing to undo
    steps.setFinal({});
    EXPECT_EQ(steps.run(), 0);
    EXPECT_EQ(j.lines, (Lines{"a", "c", "d", "e", "~e", "~d", "~c", "~a"}));
    EXPECT_EQ(steps.names(), (Lines{"a", "b", "c", "d", "e", "run"}));

    StepRunner empty;
    EXPECT_EQ(empty.run(), 0);
    EXPECT_EQ(empty.log(), (std::vector<int>{0}));
}

TEST(StepRunner, ARunStartsFromAFreshLog) {
    Journal j;
    StepRunner steps = j.runner(std::string("c"), StepResult::fail(2));
    EXPECT_EQ(steps.run(), 2);
    steps.set(2, {});
    EXPECT_EQ(steps.run(), 0);
    EXPECT_EQ(steps.log(), (std::vector<int>{0, 1, 2, 3, 4, 5}));
    EXPECT_EQ(steps.lastResult().code, 0);
}

} // namespace
