// The tray's posted-task runtime (batches, delays, nesting, stop, the next due time) and the
// window arbiter (the admit table, the three-window cap, push and remove).
#include "agent/tray/tray_ui_runtime.h"

#include "tests/agent/tray/fake_clock.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>

using namespace cv_agent;
using cv_tray_test::FakeClock;

TEST(TrayUiRuntime, FortyPostsRunAsThirtyTwoThenEightInOrder) {
    TrayUiRuntime rt;
    int wakes = 0;
    rt.setWakeHandler([&] { ++wakes; });
    std::vector<int> ran;
    for (int i = 0; i < 40; ++i) rt.post([&ran, i] { ran.push_back(i); });
    rt.post(TrayUiRuntime::Task());   // empty: ignored, no wake
    EXPECT_EQ(wakes, 40);
    rt.drain();
    ASSERT_EQ(ran.size(), 32u);
    rt.drain();
    ASSERT_EQ(ran.size(), 40u);
    for (int i = 0; i < 40; ++i) EXPECT_EQ(ran[i], i);
}

TEST(TrayUiRuntime, DelayedTasksRunInTheFirstDrainAfterTheirDueTime) {
    FakeClock clock;
    TrayUiRuntime rt(clock.fn());
    std::vector<std::string> ran;
    rt.postDelayed(250, [&] { ran.push_back("late"); });
    rt.postDelayed(400, [&] { ran.push_back("a"); });
    rt.postDelayed(400, [&] { ran.push_back("b"); });
    rt.postDelayed(0, [&] { ran.push_back("now"); });   // a plain post
    EXPECT_EQ(*rt.nextDue(), clock.now());
    clock.advance(100);
    rt.drain();
    EXPECT_EQ(ran, std::vector<std::string>({"now"}));
    EXPECT_EQ(*rt.nextDue(), clock.now() + std::chrono::milliseconds(150));
    clock.advance(150);
    rt.post([&] { ran.push_back("plain"); });
    rt.drain();
    // Plain tasks go first; the due one follows in the same drain.
    EXPECT_EQ(ran, std::vector<std::string>({"now", "plain", "late"}));
    clock.advance(150);
    rt.drain();
    // Equal due times: in the order they were added.
    EXPECT_EQ(ran, std::vector<std::string>({"now", "plain", "late", "a", "b"}));
    EXPECT_FALSE(rt.nextDue().has_value());
}

TEST(TrayUiRuntime, NestedDrainsRunTasksDownToEightLevelsThenOnlyTheHook) {
    TrayUiRuntime rt;
    int hooks = 0;
    rt.setDrainHook([&] { ++hooks; });
    int deepest = 0;
    std::function<void(int)> nest = [&](int level) {
        deepest = std::max(deepest, level);
        rt.post([&nest, level] { nest(level + 1); });
        rt.drain();
    };
    rt.post([&] { nest(1); });
    rt.drain();
    // Levels 1..8 ran a task each; the ninth drain only called the hook.
    EXPECT_EQ(deepest, 8);
    EXPECT_EQ(hooks, 9);
    // The task posted at level 8 still waits and runs at the next drain.
    ASSERT_TRUE(rt.nextDue().has_value());
}

TEST(TrayUiRuntime, StopDropsQueuedAndLaterPostsAndNothingRuns) {
    FakeClock clock;
    TrayUiRuntime rt(clock.fn());
    int ran = 0, wakes = 0;
    rt.setWakeHandler([&] { ++wakes; });
    rt.post([&] { ++ran; });
    rt.postDelayed(10, [&] { ++ran; });
    rt.stop();
    rt.post([&] { ++ran; });
    rt.postDelayed(10, [&] { ++ran; });
    clock.advance(20);
    rt.drain();
    EXPECT_EQ(ran, 0);
    EXPECT_EQ(wakes, 2);
    EXPECT_TRUE(rt.isStopped());
    EXPECT_FALSE(rt.nextDue().has_value());
}

TEST(TrayUiRuntime, PostsFromOtherThreadsAllArrive) {
    TrayUiRuntime rt;
    std::atomic<int> ran{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([&] {
            for (int i = 0; i < 25; ++i) rt.post([&] { ++ran; });
        });
    for (auto& t : threads) t.join();
    for (int i = 0; i < 4; ++i) rt.drain();
    EXPECT_EQ(ran.load(), 100);
}

namespace {

struct ArbiterFixture : ::testing::Test {
    std::vector<unsigned> surfaced;
    TrayUiRuntime rt;
    TrayUiArbiter arbiter{&rt, [this](unsigned token, unsigned) {
                              surfaced.push_back(token);
                              return true;
                          }};
};

} // namespace

TEST_F(ArbiterFixture, AdmitTable) {
    struct Row {
        int top;
        int kind;
        bool surface, proceed;
    };
    const Row rows[] = {
        {0, 0, false, false}, {kTrayMenu, 0, false, false},
        {0, kTrayMenu, false, true}, {0, kTraySettingsDialog, false, true}, {0, kTrayConfirmDialog, false, true},
        {kTrayMenu, kTrayMenu, true, false}, {kTrayMenu, kTrayConfirmDialog, false, true},
        {kTraySettingsDialog, kTraySettingsDialog, true, false}, {kTraySettingsDialog, kTrayMessageDialog, true, true},
        {kTrayMessageDialog, kTrayMessageDialog, true, true}, {kTrayMessageDialog, kTrayMenu, true, true},
        {kTrayConfirmDialog, kTrayConfirmDialog, true, false}, {kTrayConfirmDialog, kTrayMenu, true, true},
        {7, kTrayMenu, true, false},
    };
    for (const Row& r : rows) {
        TrayUiArbiter a(&rt, [this](unsigned token, unsigned) {
            surfaced.push_back(token);
            return true;
        });
        surfaced.clear();
        if (r.top) ASSERT_TRUE(a.push(r.top, 0x100u + static_cast<unsigned>(r.top)));
        AdmitResult out;
        const AdmitResult got = a.admit(out, r.kind, 0);
        SCOPED_TRACE("top " + std::to_string(r.top) + " kind " + std::to_string(r.kind));
        EXPECT_EQ(got.surface, r.surface);
        EXPECT_EQ(got.proceed, r.proceed);
        EXPECT_EQ(out.surface, got.surface);
        EXPECT_EQ(out.proceed, got.proceed);
        // The surface function gets the top token when the result says surface.
        EXPECT_EQ(surfaced.size(), (r.surface && r.top) ? 1u : 0u);
        EXPECT_FALSE(a.lastRefusedFull());
    }
}

TEST_F(ArbiterFixture, ThreeWindowsAtMostAndTheFourthIsRefusedAsFull) {
    ASSERT_TRUE(arbiter.push(kTrayMessageDialog, kMessageToken));
    ASSERT_TRUE(arbiter.push(kTrayMessageDialog, kMessageToken));   // a message box over a message box
    ASSERT_TRUE(arbiter.push(kTrayConfirmDialog, kConfirmToken));
    AdmitResult out;
    arbiter.admit(out, kTraySettingsDialog);
    EXPECT_TRUE(out.surface);
    EXPECT_FALSE(out.proceed);
    EXPECT_TRUE(arbiter.lastRefusedFull());
    EXPECT_EQ(surfaced, std::vector<unsigned>({kConfirmToken}));
    EXPECT_FALSE(arbiter.push(kTraySettingsDialog, 0x42));
    // The flag is the latest admit's.
    arbiter.admit(out, kTrayConfirmDialog);
    EXPECT_FALSE(arbiter.lastRefusedFull());
}

TEST_F(ArbiterFixture, PushRemoveTopAndContains) {
    EXPECT_FALSE(arbiter.push(0, 5));
    EXPECT_FALSE(arbiter.push(kTrayMenu, 0));
    EXPECT_EQ(arbiter.top(), 0u);
    ASSERT_TRUE(arbiter.push(kTraySettingsDialog, 0x500));
    ASSERT_TRUE(arbiter.push(kTrayMenu, kMenuToken));
    EXPECT_EQ(arbiter.top(), kMenuToken);
    EXPECT_TRUE(arbiter.contains(kTrayMenu));
    EXPECT_FALSE(arbiter.contains(kTrayConfirmDialog));
    EXPECT_TRUE(arbiter.remove(kMenuToken));
    EXPECT_FALSE(arbiter.remove(kMenuToken));
    EXPECT_EQ(arbiter.top(), 0x500u);
    // A second settings dialog only surfaces the open one.
    AdmitResult out;
    arbiter.admit(out, kTraySettingsDialog);
    EXPECT_FALSE(out.proceed);
    EXPECT_EQ(surfaced, std::vector<unsigned>({0x500u}));
}
