// The tray's icon events and menu on an injected clock: the 60 ms click rule, the 500 ms open
// rule, the 250 ms menu rule, unknown codes logged once, the commands, the menu's items by state,
// and the icon window's pointer events as event codes.
#include "agent/tray/tray_dispatch.h"

#include "agent/core/agent_msg_catalog.h"
#include "tests/agent/tray/fake_clock.h"
#include "tests/support/log_capture.h"

#include <gtest/gtest.h>

using namespace cv_agent;
using cv_tray_test::FakeClock;

namespace {

struct DispatchFixture : ::testing::Test {
    FakeClock clock;
    TrayDispatch dispatch{clock.fn()};
    std::vector<std::string> calls;
    void SetUp() override {
        TrayCallbacks cb;
        cb.onOpenStudentPage = [this] { calls.push_back("open"); };
        cb.onSettings = [this] { calls.push_back("settings"); };
        cb.onShowInfo = [this] { calls.push_back("info"); };
        cb.onAbout = [this] { calls.push_back("about"); };
        cb.onQuit = [this] { calls.push_back("quit"); };
        dispatch.setCallbacks(cb);
        dispatch.setShowMenu([this] { calls.push_back("menu"); });
    }
};

} // namespace

TEST_F(DispatchFixture, ClickAndOpenRules) {
    cv_test::LogCapture log;
    // A click gives left-button-up and select together: only the first opens (60 ms rule).
    dispatch.onTrayEvent(kTrayEventLeftUp);
    dispatch.onTrayEvent(kTrayEventSelect);
    EXPECT_EQ(calls, std::vector<std::string>({"open"}));
    // A second accepted click 100 ms later is still inside the 500 ms open rule.
    clock.advance(100);
    dispatch.onTrayEvent(kTrayEventLeftUp);
    clock.advance(50);
    dispatch.onTrayEvent(kTrayEventLeftDouble);
    EXPECT_EQ(calls.size(), 1u);
    clock.advance(400);   // 550 ms after the open
    dispatch.onTrayEvent(kTrayEventLeftDouble);
    EXPECT_EQ(calls, std::vector<std::string>({"open", "open"}));
    const std::string text = log.take();
    EXPECT_EQ(cv_test::countOf(text, "[Tray] open student page (via left click)"), 1);
    EXPECT_EQ(cv_test::countOf(text, "[Tray] open student page (via WM_LBUTTONDBLCLK)"), 1);
}

TEST_F(DispatchFixture, IgnoredUnknownAndMenuEvents) {
    cv_test::LogCapture log;
    for (int e : {kTrayEventMouseMove, kTrayEventLeftDown, kTrayEventRightDown, 1026, 1027, 1028, 1029})
        dispatch.onTrayEvent(e);
    dispatch.onTrayEvent(4242);
    dispatch.onTrayEvent(4242);
    dispatch.onTrayEvent(kTrayEventRightUp);
    dispatch.onTrayEvent(kTrayEventContextMenu);
    EXPECT_EQ(calls, std::vector<std::string>({"menu", "menu"}));
    const std::string text = log.take();
    EXPECT_EQ(cv_test::countOf(text, "[Tray] unknown tray event="), 1);
    EXPECT_EQ(cv_test::countOf(text, "4242"), 1);
    EXPECT_EQ(cv_test::countOf(text, "(logged once per code)"), 1);
}

TEST_F(DispatchFixture, MenuMayNotReopenWithin250msOfClosing) {
    EXPECT_TRUE(dispatch.menuMayOpen());
    dispatch.menuClosed();
    clock.advance(249);
    EXPECT_FALSE(dispatch.menuMayOpen());
    clock.advance(1);
    EXPECT_TRUE(dispatch.menuMayOpen());
    // A clock that reads earlier than the close refuses as well.
    dispatch.menuClosed();
    *clock.t -= std::chrono::seconds(5);
    EXPECT_FALSE(dispatch.menuMayOpen());
}

TEST_F(DispatchFixture, MenuCommands) {
    cv_test::LogCapture log;
    for (int c : {kCmdSettings, kCmdShowInfo, kCmdAbout, kCmdQuit, kCmdOpenPage, 9999}) dispatch.onMenuCommand(c);
    EXPECT_EQ(calls, std::vector<std::string>({"settings", "info", "about", "quit", "open"}));
    const std::string text = log.take();
    for (const char* line : {"[Tray] popup -> onSettings", "[Tray] popup -> onShowInfo", "[Tray] popup -> onAbout",
                             "[Tray] popup -> onQuit", "[Tray] popup -> open student page",
                             "[Tray] open student page (via popup menu)"})
        EXPECT_EQ(cv_test::countOf(text, line), 1) << line;
    // Empty callbacks are skipped.
    TrayDispatch bare(clock.fn());
    bare.onMenuCommand(kCmdQuit);
    bare.onTrayEvent(kTrayEventRightUp);
}

TEST(TrayMenuItems, ByState) {
    struct Row {
        bool enabled, dialogOpen;
        std::vector<int> commands;
    };
    for (const Row& r : {Row{true, false, {kCmdOpenPage, kCmdSettings, 0, kCmdQuit}},
                         Row{false, false, {kCmdOpenPage, 0, kCmdQuit}}, Row{true, true, {kCmdOpenPage, 0, kCmdQuit}}}) {
        std::vector<int> got;
        for (const TrayMenuItem& i : trayMenuItems(r.enabled, r.dialogOpen)) got.push_back(i.command);
        EXPECT_EQ(got, r.commands);
    }
    const std::vector<TrayMenuItem> items = trayMenuItems(true, false);
    EXPECT_EQ(items[0].text, msgText("agent.menu.openMivo"));
    EXPECT_EQ(items[1].text, msgText("agent.menu.settingsEllipsis"));
    EXPECT_EQ(items[3].text, msgText("agent.menu.quit"));
}

TEST(TrayPointerMapper, ReleasesBecomeEventCodes) {
    using Clock = std::chrono::steady_clock;
    TrayPointerMapper m;
    const Clock::time_point t0 = Clock::time_point() + std::chrono::hours(1);
    EXPECT_EQ(m.buttonRelease(1, t0), kTrayEventLeftUp);
    EXPECT_EQ(m.buttonRelease(1, t0 + std::chrono::milliseconds(300)), kTrayEventLeftDouble);
    // A third release starts a new pair.
    EXPECT_EQ(m.buttonRelease(1, t0 + std::chrono::milliseconds(500)), kTrayEventLeftUp);
    EXPECT_EQ(m.buttonRelease(1, t0 + std::chrono::milliseconds(1000)), kTrayEventLeftUp);
    EXPECT_EQ(m.buttonRelease(3, t0), kTrayEventRightUp);
    EXPECT_EQ(m.buttonRelease(2, t0), 0);
    EXPECT_EQ(TrayPointerMapper::enter(), kTrayEventPopupOpen);
    EXPECT_EQ(TrayPointerMapper::leave(), kTrayEventPopupClose);
}
