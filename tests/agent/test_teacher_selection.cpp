// What the agent does with discovery results (nothing, several, one inside or outside the local
// networks, one while a host is configured or pinned), the search of the settings dialog, the retry
// loop and the pin after a page open; on loopback network lists and fake consoles.
#include "agent/tray/teacher_selection.h"

#include "agent/tray/tray_icon.h"
#include "tests/agent/scripted_tray.h"
#include "common/platform/net_util.h"
#include "tests/agent/agent_singletons_fixture.h"
#include "tests/agent/tray/fake_consoles.h"
#include "tests/support/log_capture.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <thread>

using namespace cv_agent;
using cv_discovery_test::FakeConsole;
using cv_discovery_test::healthReply;
using cv_discovery_test::suiteData;

namespace {

const std::string kSuite = healthReply(suiteData("3.0.0", R"(,"teacherName":"Li")"));

struct TeacherSelection : cv_agent_test::AgentSingletons {
    std::unique_ptr<cv_test::ScopedEnv> networks;
    cv_agent_test::ScriptedTray tray;
    TrayIcon* trayPtr = &tray;
    TeacherCandidateList candidates;
    Discovery discovery;
    DiscoveryContext context;

    void SetUp() override {
        AgentSingletons::SetUp();
        useNetworks("127.0.0.0/29");
        context.discovery = &discovery;
        context.config = &ConfigLoader::instance();
        context.candidates = &candidates;
        context.tray = &trayPtr;
    }
    void TearDown() override {
        discovery.stop();
        networks.reset();
        cv_common::net_util::setAdapterSource({});
        AgentSingletons::TearDown();
    }
    void useNetworks(const std::string& value) {
        networks.reset();
        networks = std::make_unique<cv_test::ScopedEnv>(cv_common::net_util::kTestNetworksVariable, value);
        cv_common::net_util::setAdapterSource({});
    }
    std::vector<TeacherEndpoint> candidateList() {
        std::lock_guard<std::mutex> lock(candidates.mu);
        return candidates.list;
    }
    std::string found(const std::string& hp, const char* suffix) {
        return msgText("agent.tray.found.title") + "|" + msgText("agent.tray.found.prefix") + hp + msgText(suffix);
    }
};

DiscoverResult result(const std::string& host, int port, const std::string& name = "Li") {
    return DiscoverResult{host, port, name};
}

TEST_F(TeacherSelection, NothingAndSeveralAreReportedOnce) {
    loadIni("", 29333);
    onDiscoveryResult(context, {});
    onDiscoveryResult(context, {});
    std::string text = log();
    EXPECT_EQ(cv_test::countOf(text, "[Agent] no reachable teacher service found; the probe requires the teacher's "
                                     "/api/health (cv_mivo [httpserver] health_check_enabled=true) on port 29333"),
              1)
        << text;
    EXPECT_EQ(cv_test::countOf(text, "[Agent] discovery retry: still no reachable teacher service"), 1);
    EXPECT_EQ(tray.notices(),
              std::vector<std::string>{msgText("agent.tray.find.title") + "|" + msgText("agent.tray.noTeacher.body")});

    const std::vector<DiscoverResult> two{result("127.0.0.2", 29333), result("127.0.0.3", 29333, "")};
    onDiscoveryResult(context, two);
    onDiscoveryResult(context, two);
    text = log();
    EXPECT_EQ(cv_test::countOf(text, "[Agent] multiple teacher services found (2): 127.0.0.2:29333, 127.0.0.3:29333"), 1)
        << text;
    EXPECT_EQ(cv_test::countOf(text, "[Agent] multiple teacher services still found (2): 127.0.0.2:29333, 127.0.0.3:29333"),
              1);
    EXPECT_EQ(cv_test::countOf(text, "[tray] settings dialog requested"), 1) << "the dialog the first time only";
    ASSERT_EQ(tray.notices().size(), 2u);
    EXPECT_EQ(tray.notices()[1], msgText("agent.tray.foundMulti.title") + "|" + msgText("agent.tray.multi.body"));
    const std::vector<TeacherEndpoint> list = candidateList();
    ASSERT_EQ(list.size(), 2u) << "the last result's candidates only";
    EXPECT_EQ(list[0].host, "127.0.0.2");
    EXPECT_EQ(list[0].name, "Li");
    onDiscoveryResult(context, {});
    EXPECT_TRUE(candidateList().empty()) << "every result empties the candidates first";
}

TEST_F(TeacherSelection, OneTeacherInsideTheLocalNetworkIsSavedWhileNoneIsConfigured) {
    FakeConsole console("127.0.0.3");
    console.answer(200, kSuite);
    const int port = console.port();
    const std::string hp = "127.0.0.3:" + std::to_string(port);
    loadIni("", port);
    onDiscoveryResult(context, {result("127.0.0.3", port)});
    EXPECT_EQ(console.hits(), 1) << "re-confirmed before the switch";
    ConfigLoader& config = ConfigLoader::instance();
    EXPECT_EQ(config.teacherHost(), "127.0.0.3");
    EXPECT_EQ(config.teacherName(), "Li");
    EXPECT_NE(cv_test::readFile(iniPath()).find("127.0.0.3"), std::string::npos);
    EXPECT_EQ(tray.notices(), std::vector<std::string>{found(hp, "agent.tray.autoSwitchedSuffix")});
    EXPECT_NE(log().find("[Agent] auto-switched teacher endpoint: " + hp), std::string::npos) << log();
    ClientCfg::instance().joinRefresh();

    // Now it is the configured teacher: no switch.
    onDiscoveryResult(context, {result("127.0.0.3", port)});
    EXPECT_NE(log().find("[Agent] configured teacher reachable; no switch"), std::string::npos);
    EXPECT_EQ(console.hits(), 1);

    // A failed re-confirmation switches nothing.
    loadIni("", port);
    console.answer(404, "no");
    onDiscoveryResult(context, {result("127.0.0.3", port)});
    EXPECT_NE(log().find("[Agent] discovered teacher failed re-confirm: " + hp), std::string::npos);
    EXPECT_EQ(config.teacherHost(), "");
}

TEST_F(TeacherSelection, OneTeacherElsewhereOrBesideAConfiguredHostIsOfferedNotSaved) {
    // 127.0.0.9 lies outside 127.0.0.0/29.
    FakeConsole outside("127.0.0.9");
    outside.answer(200, kSuite);
    const int port = outside.port();
    const std::string hp = "127.0.0.9:" + std::to_string(port);
    loadIni("", port);
    onDiscoveryResult(context, {result("127.0.0.9", port)});
    onDiscoveryResult(context, {result("127.0.0.9", port)});
    std::string text = log();
    EXPECT_EQ(cv_test::countOf(text, "[Agent] discovered teacher " + hp +
                                         " is outside every local subnet; asking the user instead of auto-switching"),
              1)
        << text;
    EXPECT_EQ(cv_test::countOf(text, "[Agent] discovered teacher " + hp + " still outside every local subnet"), 1);
    EXPECT_EQ(cv_test::countOf(text, "[tray] settings dialog requested"), 2) << "notice and dialog on every pass";
    EXPECT_EQ(tray.notices(), (std::vector<std::string>{found(hp, "agent.tray.found.suffix"),
                                                        found(hp, "agent.tray.found.suffix")}));
    EXPECT_EQ(candidateList().size(), 1u);
    EXPECT_EQ(ConfigLoader::instance().teacherHost(), "");

    // A configured host (INI or command line) is never replaced by a health reply from elsewhere,
    // even inside the local network.
    FakeConsole inside("127.0.0.4", port);
    ASSERT_EQ(inside.port(), port) << "port taken on 127.0.0.4";
    inside.answer(200, kSuite);
    const std::string hp4 = "127.0.0.4:" + std::to_string(port);
    for (bool commandLine : {false, true}) {
        SCOPED_TRACE(commandLine);
        loadIni(commandLine ? "" : "teacher_host=127.0.0.5\n", port);
        if (commandLine) ConfigLoader::instance().applyCommandLine("127.0.0.5", 0, "", {});
        const std::string iniBefore = cv_test::readFile(iniPath());
        const size_t noticesBefore = tray.notices().size();
        onDiscoveryResult(context, {result("127.0.0.4", port)});
        EXPECT_EQ(ConfigLoader::instance().teacherHost(), "127.0.0.5");
        EXPECT_EQ(cv_test::readFile(iniPath()), iniBefore) << "nothing is saved";
        ASSERT_EQ(tray.notices().size(), noticesBefore + 1);
        EXPECT_EQ(tray.notices().back(), found(hp4, "agent.tray.found.suffix"));
        ASSERT_EQ(candidateList().size(), 1u);
        EXPECT_EQ(candidateList()[0].host, "127.0.0.4");
    }
    EXPECT_EQ(cv_test::countOf(log(), "[Agent] discovered teacher " + hp4 +
                                          " differs from the configured host; asking the user instead of auto-switching"),
              2);

    // Pinned: logged and left alone, no dialog.
    loadIni("teacher_host=127.0.0.5\n", port);
    ASSERT_TRUE(ConfigLoader::instance().pinTeacherHost("127.0.0.5", true));
    const int hits = inside.hits();
    const size_t dialogs = cv_test::countOf(log(), "[tray] settings dialog requested");
    onDiscoveryResult(context, {result("127.0.0.4", port)});
    EXPECT_NE(log().find("[Agent] teacher endpoint pinned (127.0.0.5); skip auto-switch to " + hp4), std::string::npos);
    EXPECT_EQ(inside.hits(), hits);
    EXPECT_EQ(static_cast<size_t>(cv_test::countOf(log(), "[tray] settings dialog requested")), dialogs);
}

TEST_F(TeacherSelection, HeadlessStillSwitchesWithoutNotices) {
    FakeConsole console("127.0.0.2");
    console.answer(200, kSuite);
    loadIni("", console.port());
    context.tray = nullptr;
    onDiscoveryResult(context, {});
    onDiscoveryResult(context, {result("127.0.0.2", console.port())});
    EXPECT_EQ(ConfigLoader::instance().teacherHost(), "127.0.0.2");
    EXPECT_TRUE(tray.notices().empty());
    ClientCfg::instance().joinRefresh();
}

TEST_F(TeacherSelection, TheSearchAlwaysAnswersOnce) {
    // Two consoles on 127.0.0.2 and .3, found by a full search as endpoints in order.
    useNetworks("127.0.0.1/29");
    FakeConsole a("127.0.0.2");
    const int port = a.port();
    FakeConsole b("127.0.0.3", port);
    ASSERT_EQ(b.port(), port) << "port taken on 127.0.0.3";
    a.answer(200, kSuite);
    b.answer(200, healthReply(suiteData("3.0.0")));
    loadIni("", port);
    std::mutex mu;
    std::condition_variable cv;
    std::vector<std::vector<TeacherEndpoint>> answers;
    const TeacherListCallback done = [&](const std::vector<TeacherEndpoint>& list) {
        std::lock_guard<std::mutex> lock(mu);
        answers.push_back(list);
        cv.notify_all();
    };
    onTrayFindTeacher(context, done);
    // A second search while the first runs gets an empty list at once.
    onTrayFindTeacher(context, done);
    {
        std::unique_lock<std::mutex> lock(mu);
        ASSERT_TRUE(cv.wait_for(lock, std::chrono::seconds(20), [&] { return answers.size() >= 2; }));
        EXPECT_TRUE(answers[0].empty());
        ASSERT_EQ(answers[1].size(), 2u);
        EXPECT_EQ(answers[1][0].host, "127.0.0.2") << "the .2 priority host first";
        EXPECT_EQ(answers[1][0].name, "Li");
        EXPECT_EQ(answers[1][1].host, "127.0.0.3");
        EXPECT_EQ(answers[1][1].port, port);
    }
    discovery.stop();
    EXPECT_EQ(answers.size(), 2u);

    // Without a discovery object it still answers.
    DiscoveryContext none;
    onTrayFindTeacher(none, done);
    EXPECT_EQ(answers.size(), 3u);

    // The conversion keeps the order and the names.
    std::vector<TeacherEndpoint> got;
    onDiscoverySearchResult([&](const std::vector<TeacherEndpoint>& l) { got = l; },
                            {result("127.0.0.7", 1, "A"), result("127.0.0.6", 2, "")});
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(got[0].host, "127.0.0.7");
    EXPECT_EQ(got[0].name, "A");
    EXPECT_EQ(got[1].port, 2);
}

TEST_F(TeacherSelection, RetryLoopCountsToTenOrEndsOnAConfiguredHost) {
    // Nothing to find: every pass answers at once (no candidates under 127.0.0.1/32).
    useNetworks("127.0.0.1/32");
    loadIni("", cv_test::freeLoopbackPort());
    discoveryRetryLoop(context, 1);
    std::string text = log();
    for (int i = 1; i <= 10; ++i)
        EXPECT_EQ(cv_test::countOf(text, "[Discovery] retry " + std::to_string(i) + "/10 (teacher host still unconfigured)"),
                  1)
            << i;
    EXPECT_EQ(cv_test::countOf(text, "[Discovery] retry 11/10"), 0);
    EXPECT_EQ(cv_test::countOf(text, "[Discovery] retry window finished; waiting for user input"), 1);

    // A host configured meanwhile ends it at the next check, without the closing line.
    std::thread t([&] { discoveryRetryLoop(context, 1); });
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    ConfigLoader::instance().applyCommandLine("127.0.0.5", 0, "", {});
    t.join();
    EXPECT_EQ(cv_test::countOf(log(), "[Discovery] retry window finished"), 1);

    // A stopped agent ends it mid-wait.
    loadIni("", 1);
    agentRunning = false;
    discoveryRetryLoop(context, 1);
    agentRunning = true;
    EXPECT_EQ(cv_test::countOf(log(), "[Discovery] retry window finished"), 2) << "the line at the top of the loop";
}

TEST_F(TeacherSelection, PageOpenPinsForShownPagesOnly) {
    struct Case {
        int outcome;
        bool commandLine;
        bool pinned;
        bool settingsOn;
    };
    const Case cases[] = {
        {cv_webpage::Reused, false, true, false},    {cv_webpage::Launched, false, true, false},
        {cv_webpage::SystemOpener, false, true, false}, {cv_webpage::Launched, true, true, true},
        {cv_webpage::Failed, false, false, true},    {cv_webpage::Blocked, false, false, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.outcome);
        cv_agent_test::ScriptedTray t;
        loadIni(c.commandLine ? "" : "teacher_host=127.0.0.5\n");
        ConfigLoader config(profile);
        config.load();
        if (c.commandLine) config.applyCommandLine("127.0.0.5", 0, "", {});
        cv_webpage::OpenResult r;
        r.outcome = c.outcome;
        pinTeacherOnPageOpen(&t, r, &config);
        EXPECT_EQ(config.isTeacherHostPinned(), c.pinned);
        EXPECT_EQ(config.isTeacherPinConfirmed(), c.pinned && !c.commandLine);
        EXPECT_EQ(t.settingsEnabled(), c.settingsOn);
    }
    // No configured host: nothing to pin.
    loadIni("");
    ConfigLoader config(profile);
    config.load();
    cv_webpage::OpenResult shown;
    shown.outcome = cv_webpage::Launched;
    pinTeacherOnPageOpen(&tray, shown, &config);
    EXPECT_FALSE(config.isTeacherHostPinned());
}

} // namespace
