// The built agent's tray on an X desktop of the tests' own (Xvfb, openbox, trayer), driven by
// XTest: it docks, opens the page on a double click, shows and closes its menu, asks before it
// quits, re-docks when the tray restarts, shows its notices for about 4 s, and runs headless
// without a tray owner. Skipped when the desktop programs are missing.
// GoogleTest before Xlib: its macros (None, Bool) would break gtest's headers.
#include <gtest/gtest.h>

#include "tests/agent/program_runner.h"
#include "tests/agent/tray/x11_desktop_input.h"
#include "tests/support/log_capture.h"
#include "tests/support/test_support.h"
#include "tests/support/x_desktop.h"


#include <sys/stat.h>

#include <filesystem>

#ifndef CV_AGENT_BIN
#define CV_AGENT_BIN ""
#endif

using cv_tray_test::DesktopInput;
using cv_tray_test::WindowBox;
using cv_test::countOf;

namespace {

using Clock = std::chrono::steady_clock;

// How long a wait for the agent, its windows or its log may take: only a guard for a loaded
// machine, each wait ends when what it waits for happened.
constexpr int kTrayGuardMs = 60000;
using cv_test::waitUntil;

struct TrayDesktop : ::testing::Test {
    cv_test::TempDir tmp{"cvtrayx11"};
    cv_test::XDesktop desktop;
    std::unique_ptr<DesktopInput> input;
    cv_test::Program agent;

    bool up(bool withTray) {
        std::string why;
        cv_test::XDesktop::Options o;
        o.withTray = withTray;
        if (!desktop.start(o, &why)) {
            skip = why;
            return false;
        }
        input = std::make_unique<DesktopInput>(desktop.display());
        return static_cast<bool>(*input);
    }
    std::string skip;

    std::string appRoot() const { return tmp.file("data") + "/corvelware/cv_agent_mivo"; }
    std::string log() const { return cv_test::readFile(appRoot() + "/logs/agent_mivo.log"); }
    bool waitForLog(const std::string& text, int ms = kTrayGuardMs) const {
        return waitUntil([&] { return log().find(text) != std::string::npos; }, ms);
    }
    bool startAgent() {
        std::string why;
        if (!cv_test::agentNetworksLoopbackOnly(&why)) {
            ADD_FAILURE() << "agent not started: " << why;
            return false;
        }
        for (const char* d : {"data", "run", "tmp"}) std::filesystem::create_directories(tmp.file(d));
        ::chmod(tmp.file("run").c_str(), 0700);
        std::filesystem::create_directories(appRoot() + "/cv_cfg");
        cv_test::writeFile(appRoot() + "/cv_cfg/cv_agent_mivo.ini",
                           "[agent]\nid=0123456789abcdef0123456789abcdef\n[log]\nlevel=debug\n[service.processBlacklist]\nenabled=false\n");
        return agent.start(CV_AGENT_BIN, {"--port", std::to_string(cv_test::freeLoopbackPort())},
                           {{"LOCALAPPDATA", tmp.file("data")}, {"XDG_RUNTIME_DIR", tmp.file("run")},
                            {"TMPDIR", tmp.file("tmp")}, {"DISPLAY", desktop.display()}});
    }
    // The docked icon (its window inside the tray's). The icon may be found a moment before the
    // tray has reparented it: found again until it sits in another window than the root (a
    // minute at most, a guard; then the last one found).
    WindowBox icon() {
        WindowBox b;
        const auto until = Clock::now() + std::chrono::seconds(60);
        while (input->waitFor("mivo_student_tray", true, 60000, &b) && b.parent == DefaultRootWindow(input->display()) &&
               Clock::now() < until)
            DesktopInput::pause(50);
        return b;
    }
    // A right click on the icon; again (the icon found anew) while a tray that just docked it
    // may still be laying it out.
    void openMenu(WindowBox* menu) {
        for (int attempt = 0; attempt < 3; ++attempt) {
            const WindowBox i = icon();
            input->centre(i, 3);
            if (input->waitFor("mivo_student_menu", true, 2000, menu)) return;
        }
        FAIL() << "no menu\n" << log();
    }
    // The menu's last item is quit.
    void chooseQuit(const WindowBox& menu) { input->click(menu.x + menu.w / 2, menu.y + menu.h - 12); }
};

} // namespace

TEST_F(TrayDesktop, DocksOpensOnDoubleClickAndShowsAndClosesItsMenu) {
    if (!up(true)) CV_SKIP_OR_FAIL(skip);
    ASSERT_TRUE(startAgent());
    ASSERT_TRUE(waitForLog("[Tray] added to system tray")) << log();
    const WindowBox i = icon();
    ASSERT_NE(i.window, 0u);
    EXPECT_NE(i.parent, DefaultRootWindow(input->display())) << "embedded in the tray's window";
    EXPECT_GT(i.w, 0);

    // The start-up notice is by the icon, then gone after about 4 s.
    WindowBox notice;
    ASSERT_TRUE(input->waitFor("mivo_student_notice", true, kTrayGuardMs, &notice));
    EXPECT_TRUE(input->waitFor("mivo_student_notice", false, kTrayGuardMs));

    // A double click opens once: the second click falls in the 500 ms rule. Without a teacher the
    // page's notice shows for about 4 s.
    // Both clicks go out at once, so that however loaded the machine is they reach the tray well
    // inside its 500 ms.
    input->moveTo(i.x + i.w / 2, i.y + i.h / 2);
    for (int click = 0; click < 2; ++click) {
        XTestFakeButtonEvent(input->display(), 1, True, CurrentTime);
        XTestFakeButtonEvent(input->display(), 1, False, CurrentTime);
    }
    XFlush(input->display());
    ASSERT_TRUE(waitForLog("[Tray] open student page (via")) << log();
    ASSERT_TRUE(input->waitFor("mivo_student_notice", true, kTrayGuardMs));
    const auto shown = Clock::now();
    ASSERT_TRUE(input->waitFor("mivo_student_notice", false, kTrayGuardMs));
    const auto lasted = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - shown).count();
    // It stays its 4 s (seen late by a loaded test, never early by much) and then goes by itself;
    // how late a loaded machine lets it go is no test of the tray.
    EXPECT_GE(lasted, 3000);
    EXPECT_EQ(countOf(log(), "[Tray] open student page (via"), 1) << log();

    // A right click shows the menu; a click outside closes it with no command.
    WindowBox menu;
    openMenu(&menu);
    input->click(640, 500);
    EXPECT_TRUE(input->waitFor("mivo_student_menu", false, kTrayGuardMs));
    DesktopInput::pause(300);
    EXPECT_EQ(countOf(log(), "[Tray] popup ->"), 0);

    // Escape in the confirmation keeps the agent; confirming ends it with 0.
    openMenu(&menu);
    chooseQuit(menu);
    WindowBox box;
    ASSERT_TRUE(input->waitFor("mivo_student_confirm", true, kTrayGuardMs, &box)) << log();
    EXPECT_EQ(countOf(log(), "[Tray] popup -> onQuit"), 1);
    input->key(XK_Escape);
    ASSERT_TRUE(input->waitFor("mivo_student_confirm", false, kTrayGuardMs));
    EXPECT_EQ(agent.wait(500), -1) << "still running";

    DesktopInput::pause(300);
    openMenu(&menu);
    chooseQuit(menu);
    ASSERT_TRUE(input->waitFor("mivo_student_confirm", true, kTrayGuardMs, &box)) << log();
    input->key(XK_Tab);      // from Cancel (the default) to Quit
    input->key(XK_Return);
    EXPECT_EQ(agent.wait(kTrayGuardMs), 0) << log();
    EXPECT_NE(log().find("=== cv_agent_mivo stopped ==="), std::string::npos);
}

TEST_F(TrayDesktop, SigtermWithTheConfirmationOpenEndsWithZeroAndARestartedTrayReDocks) {
    if (!up(true)) CV_SKIP_OR_FAIL(skip);
    ASSERT_TRUE(startAgent());
    ASSERT_TRUE(waitForLog("[Tray] added to system tray")) << log();
    ASSERT_NE(icon().window, 0u);

    desktop.stopTray();
    EXPECT_TRUE(waitForLog("[Tray] system tray owner gone")) << log();
    EXPECT_TRUE(input->waitFor("mivo_student_tray", false, kTrayGuardMs)) << "no stray icon window on the root";
    ASSERT_TRUE(desktop.restartTray());
    ASSERT_TRUE(waitForLog("[Tray] TaskbarCreated received, re-adding tray icon")) << log();
    EXPECT_TRUE(waitUntil([&] { return countOf(log(), "[Tray] added to system tray") == 2; }, kTrayGuardMs)) << log();
    ASSERT_NE(icon().window, 0u) << "docked again";

    WindowBox menu, box;
    DesktopInput::pause(300);
    openMenu(&menu);
    chooseQuit(menu);
    ASSERT_TRUE(input->waitFor("mivo_student_confirm", true, kTrayGuardMs, &box)) << log();
    agent.kill(SIGTERM);
    EXPECT_EQ(agent.wait(kTrayGuardMs), 0) << log();
}

TEST_F(TrayDesktop, WithoutATrayOwnerItRunsHeadless) {
    if (!up(false)) CV_SKIP_OR_FAIL(skip);
    ASSERT_TRUE(startAgent());
    ASSERT_TRUE(waitForLog("[Agent] no tray, running headless")) << log();
    EXPECT_NE(log().find("[Tray] SYSTEM_TRAY_REQUEST_DOCK failed: no _NET_SYSTEM_TRAY_S0 owner within 5 s"),
              std::string::npos)
        << log();
    EXPECT_NE(log().find("[Tray] cannot add icon to tray; tray unavailable"), std::string::npos);
    agent.kill(SIGTERM);
    EXPECT_EQ(agent.wait(kTrayGuardMs), 0);
}
