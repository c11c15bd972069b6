// The student page in the agent, tested as the launcher tests its opener (an open function that
// records instead of a browser): the browser settings from the configuration, the remote open
// mode, the reachability gate against a loopback stand-in console, the pin after an open and the
// outcome lines and notices.
#include "agent/agent_page.h"

#include "agent/agent_callbacks.h"
#include "agent/tray/page_probe.h"
#include "agent/tray/teacher_selection.h"
#include "agent/tray/tray_icon.h"
#include "tests/agent/scripted_tray.h"
#include "tests/agent/agent_singletons_fixture.h"
#include "tests/agent/core/stand_in_console.h"
#include "tests/support/test_support.h"

#include <gtest/gtest.h>

#include <chrono>
#include <mutex>
#include <thread>
#include <vector>

using namespace cv_agent;
using cv_webpage::BrowserConfig;
using cv_webpage::OpenResult;
using nlohmann::json;

namespace {

TEST(BrowserConfigFromJson, Table) {
    struct Case {
        const char* input;
        std::function<void(BrowserConfig&)> expect;   // applied to the defaults
    };
    const Case cases[] = {
        {"null", [](BrowserConfig&) {}},
        {"[1]", [](BrowserConfig&) {}},
        {R"({"browser_path":"AUTO","title_match":"None"})", [](BrowserConfig&) {}},
        {R"({"browser_path":"/usr/bin/chromium","title_match":"Exam","user_data_dir":"/p"})",
         [](BrowserConfig& c) {
             c.browserPath = "/usr/bin/chromium";
             c.titleMatch = "Exam";
             c.userDataDir = "/p";
         }},
        {R"({"width":250000,"height":-5})", [](BrowserConfig& c) { c.width = 100000; }},
        {R"({"width":1280.5,"height":"720"})", [](BrowserConfig&) {}},
        {R"({"width":1280,"height":720})",
         [](BrowserConfig& c) {
             c.width = 1280;
             c.height = 720;
         }},
        {R"({"open_mode":"Kiosk"})", [](BrowserConfig& c) { c.openMode = cv_webpage::Kiosk; }},
        {R"({"open_mode":"fullscreen"})", [](BrowserConfig& c) { c.openMode = cv_webpage::App; }},
        {R"({"open_mode":"DEFAULT"})", [](BrowserConfig& c) { c.openMode = cv_webpage::Default; }},
        {R"({"open_mode":2})", [](BrowserConfig&) {}},
        {R"({"enabled":false,"reuse_window":false,"start_maximized":true})",
         [](BrowserConfig& c) {
             c.enabled = false;
             c.reuseWindow = false;
             c.startMaximized = true;
         }},
        {R"({"enabled":"false","start_maximized":1})", [](BrowserConfig&) {}},
        {R"({"cold_start_policy":"RELAUNCH"})", [](BrowserConfig& c) { c.coldStartPolicy = "relaunch"; }},
        {R"({"cold_start_policy":"restart"})", [](BrowserConfig&) {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.input);
        BrowserConfig want;
        c.expect(want);
        EXPECT_TRUE(browserConfigFromJson(json::parse(c.input)) == want);
    }
    EXPECT_EQ(studentPageUrl({"10.1.2.3", 29292, "T"}, 29301), "http://10.1.2.3:29292/web_student/?agentPort=29301");
}

// Opens nothing: records each open with its settings.
class RecordedOpens {
public:
    cv_webpage::PageOpener::OpenFunction fn() {
        return [this](const std::string& url, const BrowserConfig& cfg) {
            std::lock_guard<std::mutex> lock(mu_);
            opens_.push_back({url, cfg});
            OpenResult r;
            r.outcome = cv_webpage::Launched;
            r.browser = "/usr/bin/chromium";
            r.detail = "launched pid=1";
            return r;
        };
    }
    std::vector<std::pair<std::string, BrowserConfig>> opens() {
        std::lock_guard<std::mutex> lock(mu_);
        return opens_;
    }

private:
    std::mutex mu_;
    std::vector<std::pair<std::string, BrowserConfig>> opens_;
};

struct AgentPage : cv_agent_test::AgentSingletons {
    cv_agent_test::StandInConsole console;
    RecordedOpens recorded;
    cv_agent_test::ScriptedTray tray;

    // Whatever user the tests run as, the agent under test is not root unless a case says so.
    void SetUp() override {
        AgentSingletons::SetUp();
        setRunningAsRootForTest([] { return false; });
    }
    void TearDown() override {
        setRunningAsRootForTest(nullptr);
        AgentSingletons::TearDown();
    }

    // The agent's opener, with the recording open function in place of the browser.
    std::unique_ptr<cv_webpage::PageOpener> opener() {
        return std::make_unique<cv_webpage::PageOpener>(recorded.fn(), classifyProbeOutcome, applyClientCfgBeforeOpen);
    }
    bool waitForLog(const std::string& part, int ms = cv_test::kHangGuardMs) {
        const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
        while (std::chrono::steady_clock::now() < until) {
            if (log().find(part) != std::string::npos) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return false;
    }
};

TEST_F(AgentPage, TrayOpenUsesThePageAddressAndTheRemoteKioskModeAndPinsTheIniHost) {
    loadIni("teacher_host=127.0.0.1\n", console.port());
    console.config(R"({"webpage":{"open_mode":"kiosk"}})");
    EXPECT_EQ(agentBrowserConfig().openMode, cv_webpage::App) << "the INI's app mode before any fetch";
    EXPECT_TRUE(agentBrowserConfig().startMaximized);
    auto o = opener();
    onOpenStudentPage(*o, &tray, console.port());
    ASSERT_TRUE(waitForLog("[Agent] open page (mivo): outcome=1")) << log();
    o.reset();
    const auto opens = recorded.opens();
    ASSERT_EQ(opens.size(), 1u);
    // The page finds the agent on the agent's own port.
    EXPECT_EQ(opens[0].first, "http://127.0.0.1:" + std::to_string(console.port()) + "/web_student/?agentPort=" +
                                  std::to_string(ConfigLoader::instance().localPort()));
    EXPECT_EQ(opens[0].second.openMode, cv_webpage::Kiosk);
    EXPECT_FALSE(opens[0].second.startMaximized);
    EXPECT_EQ(console.configHits(), 1) << "fetched right before the open";
    EXPECT_NE(log().find("[Agent] open page (mivo): outcome=1 browser=/usr/bin/chromium detail=launched pid=1"),
              std::string::npos);
    ConfigLoader& config = ConfigLoader::instance();
    EXPECT_TRUE(config.isTeacherHostPinned());
    EXPECT_TRUE(config.isTeacherPinConfirmed()) << "the INI's host is saved with the pin";
    EXPECT_NE(log().find("[Agent] teacher endpoint pinned: 127.0.0.1 (reason=page-open)"), std::string::npos);
    EXPECT_FALSE(tray.settingsEnabled());
    EXPECT_EQ(agentBrowserConfig().openMode, cv_webpage::Kiosk) << "the fetched mode stays in force";
}

TEST_F(AgentPage, ACommandLineHostIsPinnedForTheRunOnly) {
    loadIni("", console.port());
    ConfigLoader::instance().applyCommandLine("127.0.0.1", 0, "", {});
    auto o = opener();
    onOpenStudentPage(*o, &tray, console.port());
    ASSERT_TRUE(waitForLog("[Agent] teacher endpoint pinned: 127.0.0.1")) << log();
    o.reset();
    EXPECT_TRUE(ConfigLoader::instance().isTeacherHostPinned());
    EXPECT_FALSE(ConfigLoader::instance().isTeacherPinConfirmed());
    EXPECT_EQ(cv_test::readFile(iniPath()).find("127.0.0.1"), std::string::npos) << "never written to the INI";
    EXPECT_TRUE(tray.settingsEnabled()) << "an unconfirmed pin can still be confirmed in the settings";
    EXPECT_EQ(recorded.opens().at(0).second.openMode, cv_webpage::App) << "no remote mode: the INI's";
}

TEST_F(AgentPage, TheStudentPageNamesTheAgentsOwnPort) {
    loadIni("teacher_host=127.0.0.1\n", console.port());
    // An agent started on another port than the default one.
    ConfigLoader::instance().applyCommandLine("", 29311, "", {});
    const int agentPort = ConfigLoader::instance().localPort();
    ASSERT_EQ(agentPort, 29311);
    auto o = opener();
    onOpenStudentPage(*o, &tray, console.port());
    ASSERT_TRUE(waitForLog("[Agent] open page (mivo): outcome=1")) << log();
    o.reset();
    ASSERT_EQ(recorded.opens().size(), 1u);
    EXPECT_EQ(recorded.opens()[0].first, "http://127.0.0.1:" + std::to_string(console.port()) +
                                             "/web_student/?agentPort=" + std::to_string(agentPort));
}

// As root a detected Chromium does not start (it wants --no-sandbox, which the agent never adds
// to the exam browser): without a browser_path the agent says why and opens nothing; with the
// root wrapper set it opens the page with the settings as they are.
TEST_F(AgentPage, AsRootTheAgentSaysWhyThePageDidNotOpen) {
    setRunningAsRootForTest([] { return true; });
    loadIni("teacher_host=127.0.0.1\n", console.port());
    auto o = opener();
    onOpenStudentPage(*o, &tray, console.port());
    o.reset();
    EXPECT_TRUE(recorded.opens().empty());
    ASSERT_EQ(tray.notices().size(), 1u);
    EXPECT_EQ(tray.notices()[0], msgText("agent.open.root.title") + "|" + msgText("agent.open.root.body"));
    EXPECT_NE(msgText("agent.open.root.body").find("browser_path"), std::string::npos);
    EXPECT_NE(msgText("agent.open.root.body").find("scripts/root-chromium/chromium"), std::string::npos);
    const std::string text = log();
    EXPECT_NE(text.find("[Agent] open page (mivo) skipped: running as root"), std::string::npos) << text;
    EXPECT_NE(text.find("browser_path"), std::string::npos);
    EXPECT_NE(text.find("scripts/root-chromium/chromium"), std::string::npos);

    loadIni("teacher_host=127.0.0.1\n[browser]\nbrowser_path=/opt/wrapper/chromium\n", console.port());
    auto again = opener();
    onOpenStudentPage(*again, &tray, console.port());
    ASSERT_TRUE(waitForLog("[Agent] open page (mivo): outcome=1")) << log();
    again.reset();
    ASSERT_EQ(recorded.opens().size(), 1u);
    BrowserConfig want = agentBrowserConfig();
    EXPECT_EQ(recorded.opens()[0].second.browserPath, "/opt/wrapper/chromium");
    EXPECT_TRUE(recorded.opens()[0].second == want) << "nothing added to the exam browser's settings";
    EXPECT_EQ(tray.notices().size(), 1u);
}

TEST_F(AgentPage, NoTeacherGivesTheNoticeAndNoOpen) {
    auto o = opener();
    onOpenStudentPage(*o, &tray, console.port());
    onOpenStudentPage(*o, nullptr, console.port());
    o.reset();
    EXPECT_TRUE(recorded.opens().empty());
    ASSERT_EQ(tray.notices().size(), 1u);
    EXPECT_EQ(tray.notices()[0], msgText("agent.open.noTeacher.title") + "|" + msgText("agent.open.noTeacher.body"));
    EXPECT_NE(log().find("[Tray] desktop notice (no display): " + msgText("agent.open.noTeacher.title")), std::string::npos)
        << "a desktop notice without a tray";
}

TEST_F(AgentPage, AStoppedConsoleBlocksTheOpen) {
    loadIni("teacher_host=127.0.0.1\n", console.port());
    const int port = console.port();
    console.stop();
    auto o = opener();
    onOpenStudentPage(*o, &tray, port);
    ASSERT_TRUE(waitForLog("[Agent] open page (mivo) blocked:")) << log();
    o.reset();
    EXPECT_TRUE(recorded.opens().empty()) << "no browser is started";
    EXPECT_NE(log().find("[Agent] open page (mivo) blocked: host=127.0.0.1:" + std::to_string(port) +
                         " reason=refused detail=connect failed"),
              std::string::npos)
        << log();
    ASSERT_EQ(tray.notices().size(), 1u);
    EXPECT_EQ(tray.notices()[0],
              msgText("agent.open.unreachable.title") + "|" + msgText("agent.open.unreachable.body"));
    EXPECT_FALSE(ConfigLoader::instance().isTeacherHostPinned());
    EXPECT_TRUE(tray.settingsEnabled());
}

TEST_F(AgentPage, OutcomeLinesAndProbeWords) {
    struct Case {
        int outcome;
        const char* level;
        const char* line;
        bool failNotice;
        bool unreachableNotice;
    };
    const Case cases[] = {
        {0, "info", "[Agent] open page (t): outcome=0 browser=b detail=d", false, false},
        {1, "info", "[Agent] open page (t): outcome=1 browser=b detail=d", false, false},
        {2, "warning", "[Agent] open page (t): outcome=2 browser=b detail=d", false, false},
        {3, "error", "[Agent] open page (t): outcome=3 browser=b detail=d", true, false},
        {4, "warning", "[Agent] open page (t) blocked: host=h:7 reason=dns detail=d", false, true},
        {5, "", nullptr, false, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.outcome);
        cv_agent_test::ScriptedTray t;
        OpenResult r;
        r.outcome = c.outcome;
        r.browser = "b";
        r.detail = "d";
        r.host = "h";
        r.port = 7;
        r.reason = "dns";
        const size_t before = log().size();
        openPageOutcome(&t, r, "t");
        const std::string added = log().substr(before);
        if (c.line) {
            EXPECT_NE(added.find(c.line), std::string::npos) << added;
            EXPECT_NE(added.find(std::string("[") + c.level + "] "), std::string::npos) << added;
        }
        else EXPECT_EQ(added.find("[Agent] open page"), std::string::npos);
        std::vector<std::string> want;
        if (c.failNotice) want.push_back(msgText("agent.browser.failTitle") + "|" + msgText("agent.browser.failBody"));
        if (c.unreachableNotice)
            want.push_back(msgText("agent.open.unreachable.title") + "|" + msgText("agent.open.unreachable.body"));
        EXPECT_EQ(t.notices(), want);
    }
    const std::pair<const char*, const char*> probes[] = {
        {"ftp://x/", "invalid"}, {"http://a b/", "invalid"}, {"http://h:0/", "invalid"}};
    for (const auto& p : probes) {
        OpenResult r;
        EXPECT_FALSE(classifyProbeOutcome(p.first, r)) << p.first;
        EXPECT_EQ(r.outcome, cv_webpage::Blocked);
        EXPECT_EQ(r.reason, p.second) << p.first;
    }
    OpenResult untouched;
    untouched.detail = "as it was";
    EXPECT_TRUE(classifyProbeOutcome("http://127.0.0.1:" + std::to_string(console.port()) + "/web_student/", untouched));
    EXPECT_EQ(untouched.detail, "as it was");
}

} // namespace
