// The shortcut lock against a real X server (Xvfb with openbox): keys sent with XTest to a focused
// test window that records what reaches it.
#include "agent/monitor/shortcut_blacklist.h"

#include "common/x11/x_errors.h"
#include "tests/agent/monitor/monitor_fixture.h"
#include "tests/support/x_desktop.h"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <set>

// Xlib last.
#include "tests/agent/monitor/x_keys.h"

namespace {

using namespace cv_agent;
using nlohmann::json;
using cv_agent_test::KeyRecorder;
using cv_agent_test::KeySender;

struct XShortcutLock : cv_monitor_test::MonitorDirs {
    cv_test::XDesktop desktop;
    std::unique_ptr<cv_test::ScopedEnv> display;
    cv_test::ScopedEnv wayland{"WAYLAND_DISPLAY", std::nullopt};
    std::unique_ptr<KeyRecorder> window;
    std::unique_ptr<KeySender> keys;
    ShortcutBlacklist& lock = ShortcutBlacklist::instance();

    void SetUp() override {
        MonitorDirs::SetUp();
        std::string why;
        if (!desktop.start({}, &why)) CV_SKIP_OR_FAIL(why);
        display = std::make_unique<cv_test::ScopedEnv>("DISPLAY", desktop.display());
        window = std::make_unique<KeyRecorder>(desktop.display());
        keys = std::make_unique<KeySender>(desktop.display());
        ASSERT_TRUE(*window);
        ASSERT_TRUE(*keys);
    }
    void TearDown() override {
        lock.shutdown();
        lock.init(json::object());
        window.reset();
        keys.reset();
        desktop.stop();
        MonitorDirs::TearDown();
    }
    // Applies the texts and waits until the worker has taken its grabs (or has ended).
    void applyAndWait(const char* mode, const std::vector<std::string>& texts) {
        const int before = cv_test::countOf(log(), "[ShortcutBlacklist] key grabs installed");
        lock.init(json{{"enabled", true}, {"mode", mode}, {"blacklist", texts}});
        lock.setActive(true);
        EXPECT_TRUE(cv_test::waitUntil(
            [&] {
                return cv_test::countOf(log(), "[ShortcutBlacklist] key grabs installed") > before || !lock.workerRunning();
            },
            cv_agent_test::kKeysGuardMs, 10));
        if (window) window->take();
    }
    bool arrives(const std::vector<KeySym>& chord, KeySym key) {
        return cv_agent_test::chordArrives(*window, *keys, chord, key);
    }
};

TEST_F(XShortcutLock, HookModeKeepsTheCombinationsFromTheDesktop) {
    applyAndWait("hook", {"Ctrl+Esc", "Win"});
    ShortcutBlacklist::Status s = lock.status();
    ASSERT_TRUE(s.applied) << s.lastError;
    EXPECT_EQ(s.keys, 2);
    EXPECT_EQ(s.coverage, "partial");
    EXPECT_EQ(s.uncovered, (std::vector<std::string>{"Esc held, then Ctrl"}));

    struct Chord {
        const char* label;
        std::vector<KeySym> keys;
        KeySym watched;
        bool arrives;
    };
    const Chord chords[] = {
        {"Ctrl+Esc", {XK_Control_L, XK_Escape}, XK_Escape, false},
        {"Ctrl+Shift+Esc", {XK_Control_L, XK_Shift_L, XK_Escape}, XK_Escape, false},
        {"Super", {XK_Super_L}, XK_Super_L, false},
        {"Super+E: the E", {XK_Super_L, XK_e}, XK_e, false},
        {"right Super", {XK_Super_R}, XK_Super_R, false},
        {"Esc alone", {XK_Escape}, XK_Escape, true},
        {"Shift+Esc", {XK_Shift_L, XK_Escape}, XK_Escape, true},
    };
    for (bool locksOn : {false, true}) {
        if (locksOn) {
            keys->chord({XK_Caps_Lock});
            keys->chord({XK_Num_Lock});
        }
        for (const Chord& c : chords)
            EXPECT_EQ(arrives(c.keys, c.watched), c.arrives) << c.label << (locksOn ? " (Caps and Num Lock on)" : "");
    }
    keys->chord({XK_Caps_Lock});
    keys->chord({XK_Num_Lock});

    // Released: everything arrives again.
    lock.setActive(false);
    for (const Chord& c : chords) {
        if (c.watched == XK_e) continue;   // openbox binds Super+E itself
        EXPECT_TRUE(arrives(c.keys, c.watched)) << c.label << " after release";
    }
}

TEST_F(XShortcutLock, GrabModeAndTakenCombinations) {
    // Exactly the listed modifiers: Ctrl+Shift+Esc is not Ctrl+Esc.
    applyAndWait("grab", {"Ctrl+Esc"});
    ASSERT_TRUE(lock.status().applied) << lock.status().lastError;
    EXPECT_EQ(lock.status().coverage, "partial");
    EXPECT_FALSE(arrives({XK_Control_L, XK_Escape}, XK_Escape));
    EXPECT_TRUE(arrives({XK_Control_L, XK_Shift_L, XK_Escape}, XK_Escape));
    lock.setActive(false);

    // Openbox holds Alt+Esc; a test client takes Ctrl+Esc first.
    Display* d = keys->display();
    XGrabKey(d, XKeysymToKeycode(d, XK_Escape), ControlMask, keys->root(), False, GrabModeAsync, GrabModeAsync);
    XSync(d, False);
    applyAndWait("grab", {"Ctrl+Esc", "Alt+Esc", "Win"});
    ShortcutBlacklist::Status s = lock.status();
    EXPECT_TRUE(s.applied);
    EXPECT_EQ(s.keys, 1);
    const std::string l = log();
    EXPECT_NE(l.find("[ShortcutBlacklist] register failed:  Ctrl+Esc"), std::string::npos);
    EXPECT_NE(l.find("[ShortcutBlacklist] register failed:  Alt+Esc"), std::string::npos);
    EXPECT_NE(l.find("[ShortcutBlacklist] registered:  Win"), std::string::npos);
    lock.setActive(false);

    // Hook mode: the taken combination alone leaves nothing in force.
    applyAndWait("hook", {"Ctrl+Esc"});
    s = lock.status();
    EXPECT_FALSE(s.applied);
    EXPECT_EQ(s.keys, 0);
    EXPECT_EQ(s.coverage, "none");
    EXPECT_EQ(s.lastError, "no hotkey could be registered");
    EXPECT_FALSE(lock.workerRunning());
}

TEST_F(XShortcutLock, StopAfterTheServerIsGone) {
    applyAndWait("hook", {"Ctrl+Esc", "Win"});
    ASSERT_TRUE(lock.status().applied);
    window.reset();
    keys.reset();
    desktop.stop();
    const auto t0 = std::chrono::steady_clock::now();
    lock.shutdown();
    EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(100));
    EXPECT_FALSE(lock.status().applied);

    // A lost connection by itself: released with the reason.
    std::string why;
    ASSERT_TRUE(desktop.start({}, &why)) << why;
    display.reset();
    display = std::make_unique<cv_test::ScopedEnv>("DISPLAY", desktop.display());
    applyAndWait("hook", {"Ctrl+Esc"});
    ASSERT_TRUE(lock.status().applied) << lock.status().lastError;
    desktop.stop();
    EXPECT_TRUE(cv_test::waitUntil([&] { return !lock.workerRunning(); }, cv_agent_test::kKeysGuardMs, 10));
    EXPECT_EQ(lock.status().lastError, "X connection lost");
    EXPECT_FALSE(lock.status().applied);
}

} // namespace
