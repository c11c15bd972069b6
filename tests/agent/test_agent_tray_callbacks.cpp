// The tray's callbacks with the logging tray's scripted answers: settings saved, cancelled,
// refused while pinned and the confirmation of an unconfirmed pin; quit confirmed and declined;
// the information and about texts; a second start; the shortcut hook and the remote switch as the
// stand-in blacklist sees them.
#include "agent/agent_callbacks.h"

#include "agent/agent_page.h"
#include "agent/monitor/monitor.h"
#include "agent/monitor/process_blacklist.h"
#include "agent/monitor/shortcut_blacklist.h"
#include "tests/agent/monitor/fake_key_grab.h"
#include "agent/tray/tray_icon.h"
#include "tests/agent/scripted_tray.h"
#include "tests/agent/agent_singletons_fixture.h"
#include "tests/support/log_capture.h"

#include <gtest/gtest.h>

#include <thread>

using namespace cv_agent;
using nlohmann::json;

namespace {

struct TrayCallbacksTest : cv_agent_test::AgentSingletons {
    cv_agent_test::ScriptedTray tray;
    TeacherCandidateList candidates;

    void SetUp() override {
        AgentSingletons::SetUp();
        // The client configuration's refresh after a save goes to a port nothing listens on.
        loadIni("", 1);
        candidates.list = {{"127.0.0.9", 29292, "Lab"}};
    }
    void TearDown() override {
        ShortcutBlacklist::instance().shutdown();
        ShortcutBlacklist::instance().setGrabLayerFactory(nullptr);
        AgentSingletons::TearDown();
    }
    std::string saveOk() const { return msgText("agent.tray.settings.title") + "|" + msgText("agent.tray.save.ok"); }
    std::string saveFailed() const {
        return msgText("agent.tray.settings.title") + "|" + msgText("agent.tray.save.failed");
    }
};

TEST_F(TrayCallbacksTest, SettingsSavedCancelledAndRefusedWhilePinned) {
    ConfigLoader& config = ConfigLoader::instance();
    // Cancelled: nothing changes, nothing is shown.
    tray.queueSettingsAnswer(false, {"127.0.0.5", 29292, "X"});
    onSettings(&tray, candidates, 29292);
    EXPECT_EQ(config.teacherHost(), "");
    EXPECT_TRUE(tray.notices().empty());
    EXPECT_EQ(candidates.list.size(), 1u);

    // Saved: the host goes into the INI, the candidates are emptied, the save notice shows.
    tray.queueSettingsAnswer(true, {"127.0.0.5", 29292, "Room 5"});
    onSettings(&tray, candidates, 29292);
    EXPECT_EQ(config.teacherHost(), "127.0.0.5");
    EXPECT_EQ(config.teacherName(), "Room 5");
    EXPECT_NE(cv_test::readFile(iniPath()).find("127.0.0.5"), std::string::npos);
    EXPECT_TRUE(candidates.list.empty());
    EXPECT_EQ(tray.notices(), std::vector<std::string>{saveOk()});
    ClientCfg::instance().joinRefresh();
    EXPECT_EQ(ClientCfg::instance().lastError(), "connect failed (127.0.0.5:1)") << "a refresh followed the save";

    // Pinned and saved: no dialog, the info line.
    ASSERT_TRUE(config.pinTeacherHost("127.0.0.5", true));
    tray.queueSettingsAnswer(true, {"127.0.0.6", 29292, ""});
    onSettings(&tray, candidates, 29292);
    EXPECT_EQ(config.teacherHost(), "127.0.0.5");
    EXPECT_NE(log().find("[Agent] settings ignored: teacher endpoint pinned to 127.0.0.5 (restart required)"),
              std::string::npos);
    EXPECT_EQ(log().find("[tray] settings dialog: candidates= 0"), std::string::npos) << "no dialog opened";
    EXPECT_EQ(tray.notices().size(), 1u);
}

TEST_F(TrayCallbacksTest, AnUnconfirmedPinIsConfirmedInTheSettings) {
    ConfigLoader& config = ConfigLoader::instance();
    config.applyCommandLine("127.0.0.7", 0, "", {});
    ASSERT_TRUE(config.pinTeacherHost("127.0.0.7", false));
    onTeacherPinnedTray(&tray);
    EXPECT_TRUE(tray.settingsEnabled()) << "an unconfirmed pin leaves the item";

    // Another host: refused with the pinned line and the save-failed notice; nothing saved.
    tray.queueSettingsAnswer(true, {"127.0.0.8", 29292, ""});
    onSettings(&tray, candidates, 29292);
    EXPECT_NE(log().find("[tray] settings dialog: candidates= 1"), std::string::npos) << "the dialog opened";
    EXPECT_NE(log().find("[Agent] settings ignored: teacher endpoint pinned to 127.0.0.7 (restart required)"),
              std::string::npos);
    EXPECT_EQ(tray.notices(), std::vector<std::string>{saveFailed()});
    EXPECT_FALSE(config.isTeacherPinConfirmed());
    EXPECT_EQ(cv_test::readFile(iniPath()).find("127.0.0.8"), std::string::npos);
    EXPECT_TRUE(tray.settingsEnabled());

    // The pinned host itself: saved, confirmed, and the item goes off.
    tray.queueSettingsAnswer(true, {"127.0.0.7", 29292, "Main"});
    onSettings(&tray, candidates, 29292);
    EXPECT_TRUE(config.isTeacherPinConfirmed());
    EXPECT_NE(cv_test::readFile(iniPath()).find("127.0.0.7"), std::string::npos);
    EXPECT_FALSE(tray.settingsEnabled());
    EXPECT_EQ(tray.notices().back(), saveOk());

    // From now on settings are refused without a dialog.
    const size_t dialogs = cv_test::countOf(log(), "[tray] settings dialog:");
    onSettings(&tray, candidates, 29292);
    EXPECT_EQ(cv_test::countOf(log(), "[tray] settings dialog:"), static_cast<int>(dialogs));
    EXPECT_EQ(cv_test::countOf(log(), "(restart required)"), 2);
    onTeacherPinnedTray(&tray);
    EXPECT_FALSE(tray.settingsEnabled());
}

TEST_F(TrayCallbacksTest, QuitConfirmedAndDeclined) {
    activeTray = &tray;
    tray.queueConfirmAnswer(false);
    onQuit();
    EXPECT_TRUE(agentRunning.load()) << "declining has no effect";
    EXPECT_EQ(log().find("exit: closed pages="), std::string::npos);

    tray.queueConfirmAnswer(true);
    onQuit();
    EXPECT_FALSE(agentRunning.load());
    EXPECT_NE(log().find("exit: closed pages=0"), std::string::npos) << log();
    std::thread loop([this] { tray.run(); });
    loop.join();   // the posted quit ends the loop at once

    // Without a published tray there is nothing to ask.
    activeTray = nullptr;
    agentRunning = true;
    onQuit();
    EXPECT_FALSE(agentRunning.load());
}

TEST_F(TrayCallbacksTest, InformationAndAboutTexts) {
    const std::string unconfigured = "未配置（自动发现中）";
    EXPECT_EQ(teacherHostDisplay(), unconfigured);
    EXPECT_EQ(infoText(), "教师机地址(teacherHost): " + unconfigured + "\n本地端口(localPort): 29295\n心跳状态(heartbeat): 未启用"
                          "\n已启动服务(services): processBlacklist, shortcutKeyBlacklist");
    loadIni("teacher_host=127.0.0.3\nlocal_port=29300\n[service.processBlacklist]\nenabled=false\n"
            "[service.shortcutKeyBlacklist]\nenabled=false\n",
            1);
    EXPECT_EQ(infoText(), "教师机地址(teacherHost): 127.0.0.3\n本地端口(localPort): 29300\n心跳状态(heartbeat): 未启用"
                          "\n已启动服务(services): 无");
    EXPECT_EQ(aboutText(), msgText("agent.about.body") + "教师机地址(teacherHost): 127.0.0.3\n本地端口(localPort): 29300");
    onShowInfo(&tray);
    onAbout(&tray);
    const std::string l = log();
    EXPECT_NE(l.find("[tray] dialog: " + msgText("agent.tray.info.title") + " | 教师机地址(teacherHost): 127.0.0.3"),
              std::string::npos)
        << l;
    EXPECT_NE(l.find("[tray] dialog: " + msgText("agent.tray.about.title") + " | " + msgText("agent.about.body")),
              std::string::npos);
    onShowInfo(nullptr);   // headless: nothing to show, nothing breaks

    onSecondInstance(&tray);
    EXPECT_EQ(tray.notices(),
              std::vector<std::string>{msgText("agent.tray.appTitle") + "|" + msgText("agent.tray.alreadyRunning")});
    onSecondInstance(nullptr);
    EXPECT_NE(log().find("[Agent] second instance launch detected (headless)"), std::string::npos);
}

TEST_F(TrayCallbacksTest, ShortcutHookAndRemoteSwitch) {
    ShortcutBlacklist& blacklist = ShortcutBlacklist::instance();
    blacklist.setGrabLayerFactory(cv_agent_test::fakeGrabFactory(std::make_shared<cv_agent_test::FakeGrabServer>()));
    blacklist.init(json::parse(R"({"enabled":true,"blacklist":["Ctrl+Esc"]})"));
    Monitor& monitor = Monitor::instance();
    monitor.setShortcutHook(shortcutHook);
    monitor.setShortcutStatusProvider(shortcutStatus);
    AgentMonitorPolicy lockPolicy;
    lockPolicy.shortcut_block_enabled = true;
    monitor.applyPolicy(lockPolicy, "test");

    monitor.arm(true, "command", "test");
    EXPECT_TRUE(blacklist.status().applied) << "no remote value: the lock follows the monitor";
    EXPECT_EQ(monitor.statusJson()["shortcuts"]["applied"], true);
    shortcutHook(true, {"Alt+Tab", "Win"});
    EXPECT_EQ(blacklist.status().keys, 2);

    // The console switches the blacklist off: the next page open releases the lock, and every
    // later lock request of the monitor releases it again.
    ClientCfg::instance().apply(json::parse(R"({"service":{"shortcutKeyBlacklist":{"enabled":false}}})"), 1, "remote");
    cv_webpage::BrowserConfig cfg;
    applyClientCfgBeforeOpen("http://x/", cfg);
    EXPECT_FALSE(blacklist.status().applied);
    EXPECT_NE(log().find("[ClientCfg] shortcut blacklist disabled remotely; releasing lock"), std::string::npos);
    monitor.arm(true, "command", "again");
    EXPECT_FALSE(blacklist.status().applied);
    EXPECT_EQ(monitor.statusJson()["shortcuts"]["applied"], false);

    // Remote kiosk over an INI maximised app window; an INI kiosk alone is not maximised either.
    ClientCfg::instance().apply(json::parse(R"({"webpage":{"open_mode":"kiosk"}})"), 1, "remote");
    cv_webpage::BrowserConfig app;
    app.startMaximized = true;
    applyRemoteOpenMode(app);
    EXPECT_EQ(app.openMode, cv_webpage::Kiosk);
    EXPECT_FALSE(app.startMaximized);
    ClientCfg::instance().apply(json::object(), 0, "ini");
    cv_webpage::BrowserConfig kiosk;
    kiosk.openMode = cv_webpage::Kiosk;
    kiosk.startMaximized = true;
    applyRemoteOpenMode(kiosk);
    EXPECT_FALSE(kiosk.startMaximized);
    cv_webpage::BrowserConfig plain;
    plain.startMaximized = true;
    applyRemoteOpenMode(plain);
    EXPECT_EQ(plain.openMode, cv_webpage::App);
    EXPECT_TRUE(plain.startMaximized);
    monitor.arm(false, "command", "end");
    monitor.setShortcutHook(nullptr);
    monitor.setShortcutStatusProvider(nullptr);
    monitor.applyPolicy(AgentMonitorPolicy(), "ini");
}

} // namespace
