// What the run function prepares: the allowed origins and ports, the update and report settings,
// the download folder, the thread plan, the ticker and report loops; and the stand-ins it wires
// (the tests' scripted tray, the callbacks, the local reply builders, the apply route).
#include "agent/agent_callbacks.h"
#include "agent/agent_threads.h"
#include "agent/core/agent_msg_catalog.h"
#include "agent/core/agent_state.h"
#include "agent/core/config_loader.h"
#include "agent/relay/local_api_reply.h"
#include "agent/relay/op_ctx.h"
#include "agent/relay/op_engine.h"
#include "agent/relay/relay_hooks.h"
#include "agent/tray/page_probe.h"
#include "agent/tray/teacher_selection.h"
#include "agent/tray/tray_icon.h"
#include "tests/agent/scripted_tray.h"
#include "agent/update/update_wiring.h"
#include "common/cv_log.h"
#include "common/path_cfg.h"
#include "tests/support/test_support.h"

#include <gtest/gtest.h>
#include <httplib.h>

#include <filesystem>
#include <thread>

using namespace cv_agent;
using nlohmann::json;

namespace {

const std::vector<int32_t> kPorts{29291, 29292, 29293, 29294};
const std::string kId = "0123456789abcdef0123456789abcdef";

TEST(AllowedOrigins, Table) {
    const std::vector<std::string> loopback{
        "http://127.0.0.1:29291", "http://localhost:29291", "http://127.0.0.1:29292", "http://localhost:29292",
        "http://127.0.0.1:29293", "http://localhost:29293", "http://127.0.0.1:29294", "http://localhost:29294"};
    std::vector<std::string> withHost{"http://10.0.0.5:29291", "http://10.0.0.5:29292", "http://10.0.0.5:29293",
                                      "http://10.0.0.5:29294"};
    withHost.insert(withHost.end(), loopback.begin(), loopback.end());
    std::vector<std::string> configured{"http://a:1", "http://localhost:29292", "", "http://a:1"};
    std::vector<std::string> configuredOut{"http://a:1", "http://localhost:29292", "http://127.0.0.1:29291",
                                           "http://localhost:29291", "http://127.0.0.1:29292", "http://127.0.0.1:29293",
                                           "http://localhost:29293", "http://127.0.0.1:29294", "http://localhost:29294"};
    struct Case {
        std::vector<std::string> configured;
        std::string host;
        std::vector<std::string> out;
    };
    const Case cases[] = {{{}, "10.0.0.5", withHost}, {{}, "", loopback}, {configured, "", configuredOut}};
    for (const Case& c : cases) EXPECT_EQ(buildAllowedOrigins(c.configured, c.host, kPorts), c.out) << c.host;
    EXPECT_EQ(buildAllowedOrigins({}, "10.0.0.5", kPorts).size(), 12u);
    EXPECT_TRUE(assembleAllowedOrigins("", kPorts).empty());
}

TEST(AllowedPorts, TeacherPortFirst) {
    AgentProfile p = defaultAgentProfile();
    EXPECT_EQ(buildAllowedPorts(p), (std::vector<int32_t>{29292, 29291, 29293, 29294}));
    p.teacherPort = 29294;
    EXPECT_EQ(buildAllowedPorts(p), (std::vector<int32_t>{29294, 29291, 29292, 29293}));
    p.teacherPort = 8080;
    EXPECT_EQ(buildAllowedPorts(p), (std::vector<int32_t>{8080, 29291, 29292, 29293, 29294}));
}

TEST(DownloadDir, Table) {
    struct Case {
        std::string dir, path, out;
    };
    const Case cases[] = {
        {"/opt/agent", "", "/opt/agent"},           {"/opt/agent", "dl", "/opt/agent/dl"},
        {"/opt/agent", "/var/dl", "/var/dl"},       {"/opt/agent", "D:/dl", "D:/dl"},
        {"", "dl", "dl"},                           {"/opt/agent", "a/b", "/opt/agent/a/b"},
        {"", "", ""},
    };
    for (const Case& c : cases) EXPECT_EQ(resolveDownloadDir(c.dir, c.path), c.out) << c.dir << " + " << c.path;
}

TEST(MonitorApiPrefix, Table) {
    const std::pair<std::string, std::string> cases[] = {
        {"/api/mivo/student/", "/api/mivo"}, {"/api/exam/", "/api/exam"}, {"student/", "/api/mivo"},
        {"/", "/api/mivo"},                  {"", "/api/mivo"},           {"/x//", "/x"}};
    for (const auto& c : cases) EXPECT_EQ(monitorApiPrefix(c.first), c.second) << c.first;
}

TEST(ThreadPlan, Table) {
    struct Case {
        bool tray, hostEmpty, wired;
        int check, report;
        bool retry, update, rep;
    };
    const Case cases[] = {
        {true, true, true, 360, 30, true, true, true},    {true, false, true, 360, 30, false, true, true},
        {true, true, false, 360, 30, true, false, true},  {true, false, true, 0, 30, false, false, true},
        {true, false, true, 360, 0, false, true, false},  {false, true, true, 360, 30, false, false, false},
        {true, false, false, -1, -5, false, false, false},
    };
    for (const Case& c : cases) {
        const ThreadPlan p = planThreads(c.tray, c.hostEmpty, c.wired, c.check, c.report);
        EXPECT_EQ(p.discoveryRetry, c.retry);
        EXPECT_EQ(p.updateCheck, c.update);
        EXPECT_EQ(p.report, c.rep);
    }
}

TEST(OpTicker, TicksEverySecondAndSweepsEveryThirtieth) {
    std::atomic<bool> running{true};
    int ticks = 0, sweeps = 0, sleeps = 0;
    std::vector<int> sweepAfterTick;
    runOpTicker(
        running, [&] { ++ticks; }, [&] { ++sweeps; sweepAfterTick.push_back(ticks); },
        [&](std::chrono::steady_clock::time_point until) {
            const auto ahead = until - std::chrono::steady_clock::now();
            EXPECT_GT(ahead, std::chrono::milliseconds(900));
            EXPECT_LE(ahead, std::chrono::seconds(1));
            if (++sleeps == 95) running = false;   // the 95th sleep ends with the agent stopping
        });
    EXPECT_EQ(ticks, 94) << "no tick after the flag dropped during the sleep";
    EXPECT_EQ(sweepAfterTick, (std::vector<int>{30, 60, 90}));
}

TEST(OpTicker, WithTheSessionSweep) {
    std::atomic<bool> running{true};
    int sleeps = 0, sweeps = 0;
    runOpTicker(running, [] {}, [&] { ++sweeps; sweepOpSessions(); }, [&](std::chrono::steady_clock::time_point) {
        if (++sleeps > 60) running = false;
    });
    EXPECT_EQ(sweeps, 2);
}

TEST(ReportLoop, WaitsTheIntervalFirstAndStopsMidWait) {
    std::atomic<bool> running{true};
    int steps = 0, reports = 0;
    runReportLoop(running, 2, [&] { ++reports; }, [&] {
        if (++steps == 120 * 3 + 7) running = false;
    });
    EXPECT_EQ(reports, 3) << "a report after each full wait of 2 x 60 steps";
    EXPECT_EQ(steps, 367) << "a quit mid wait ends the loop at once";

    // A real quit during a 30-minute wait ends the thread within about a second.
    std::atomic<bool> live{true};
    std::thread t([&] { runReportLoop(live, 30, [] {}, [] { std::this_thread::sleep_for(std::chrono::seconds(1)); }); });
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    const auto quitAt = std::chrono::steady_clock::now();
    live = false;
    t.join();
    EXPECT_LT(std::chrono::steady_clock::now() - quitAt, std::chrono::milliseconds(1500));
}

struct ConfigFixture : ::testing::Test {
    cv_test::TempDir root{"cvagentwire"};
    cv_test::ScopedEnv local{"LOCALAPPDATA", root.path()};
    std::unique_ptr<ConfigLoader> cfg;
    std::string logDir = root.file("logs");

    void SetUp() override {
        ASSERT_TRUE(cv_common::PathCfg::instance().init("corvelware", "cv_agent_mivo"));
        ASSERT_TRUE(cv_common::CvLog::instance().init(logDir, "t.log", logDir, 5, 5, 10, 20, 10));
        registerAgentMessages(defaultAgentProfile());
    }
    void TearDown() override { cv_common::CvLog::instance().shutdown(); }
    void load(const std::string& extra) {
        const std::string dir = root.path() + "/corvelware/cv_agent_mivo/cv_cfg";
        std::filesystem::create_directories(dir);
        ASSERT_TRUE(cv_test::writeFile(dir + "/cv_agent_mivo.ini", "[agent]\nid=" + kId + "\n" + extra));
        cfg = std::make_unique<ConfigLoader>(defaultAgentProfile());
        cfg->load();
    }
};

TEST_F(ConfigFixture, UpdateConfigFromTheUpdateSection) {
    struct Case {
        std::string ini;
        bool enabled;
        int check, report;
        std::string policy, manifest, download;
    };
    const std::string route = "/api/mivo/agent/release/manifest";
    const Case cases[] = {
        {"", true, 360, 30, "none", route, ""},
        {"[update]\nenabled=false\ncheck_interval=5\nreport_interval=0\npolicy_override=force\n"
         "manifest_path=/m\ndownload_path=dl\n",
         false, 5, 30, "force", "/m", "dl"},   // an INI 0 leaves the default
        {"[update]\ncheck_interval=-3\nreport_interval=1.5\nenabled=yes\n", true, 360, 30, "none", route, ""},
        {"[update]\ncheck_interval=true\nreport_interval=false\n", true, 1, 0, "none", route, ""},
        {"[update]\npolicy_override=1\nmanifest_path=a,b\n", true, 360, 30, "none", route, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.ini);
        load(c.ini);
        const UpdateConfig u = buildUpdateConfig(*cfg, defaultAgentProfile());
        EXPECT_EQ(u.enabled, c.enabled);
        EXPECT_EQ(u.check_interval, c.check);
        EXPECT_EQ(u.report_interval, c.report);
        EXPECT_EQ(u.policy_override, c.policy);
        EXPECT_EQ(u.manifest_path, c.manifest);
        EXPECT_EQ(u.appId, "cv_agent_mivo");
        EXPECT_EQ(u.download_path, c.download);
    }
    const UpdateConfig fresh;
    EXPECT_TRUE(fresh.enabled);
    EXPECT_EQ(fresh.check_interval, 360);
    EXPECT_EQ(fresh.report_interval, 30);
    EXPECT_EQ(fresh.policy_override, "none");
    EXPECT_EQ(fresh.manifest_path, "");
}

TEST_F(ConfigFixture, ReportConfigAlwaysCarriesOsAndAgentId) {
    for (const std::string ini : {"", "[update]\nenabled=false\n"}) {
        load(ini);
        AgentProfile p = defaultAgentProfile();
        p.version = "3.0.0";
        p.build = "20261123144859";
        const ReportConfig r = buildReportConfig(*cfg, p);
        EXPECT_EQ(r.appId, "cv_agent_mivo");
        EXPECT_EQ(r.reportPath, "/api/mivo/agent/report");
        EXPECT_EQ(r.agentId, kId);
        EXPECT_EQ(r.version, "3.0.0");
        EXPECT_EQ(r.build, "20261123144859");
        EXPECT_EQ(r.os, "linux");
    }
    const StudentRelayConfig relay = buildRelayConfig(defaultAgentProfile());
    EXPECT_EQ(relay.teacherPort, 29292);
    EXPECT_EQ(relay.localPrefix, "/local/mivo/student/");
    EXPECT_EQ(relay.apiPrefix, "/api/mivo/student/");
    EXPECT_FALSE(relay.allowGet);
    EXPECT_TRUE(relay.tailWhitelist.empty());
}

TEST_F(ConfigFixture, LocalRepliesAndTheInactiveApplyRoute) {
    EXPECT_EQ(makeOkReply(nullptr), R"({"code":"0","data":{},"msg":"成功","msgKey":"agent.api.success"})");
    EXPECT_EQ(makeOkReply(json{{"b", 1}, {"a", 2}}), R"({"code":"0","data":{"a":2,"b":1},"msg":"成功","msgKey":"agent.api.success"})");
    EXPECT_EQ(makeErrorReply("no.such.key", nullptr), R"({"code":"1","data":{},"msg":"no.such.key","msgKey":"no.such.key"})");
    EXPECT_EQ(makeErrorReply("agent.api.invalidJson", json{{"bad", std::string("\xff")}}),
              R"({"code":"1","data":{},"msg":"服务内部错误","msgKey":"agent.api.internalError"})")
        << "invalid UTF-8 is never replaced";

    httplib::Response res;
    res.status = 500;
    res.set_header("Content-Type", "text/plain");
    UpdateInstaller installer;
    handleUpdateApply(installer, false)(httplib::Request(), res);
    EXPECT_EQ(res.status, 409);
    EXPECT_EQ(res.get_header_value_count("Content-Type"), 1u);
    EXPECT_EQ(res.get_header_value("Content-Type"), "application/json");
    EXPECT_EQ(json::parse(res.body)["msgKey"], "agent.api.update.notActive");
    EXPECT_EQ(json::parse(res.body)["code"], "1");
}

TEST(PlatformFacts, Table) {
    EXPECT_EQ(platformName(), "linux");
    EXPECT_EQ(stagingPathFor(""), "");
    EXPECT_EQ(stagingPathFor("/opt/a/cv_agent_mivo"), "/opt/a/cv_agent_mivo.new");
    const std::string exe = currentExePath();
    EXPECT_FALSE(exe.empty());
    EXPECT_TRUE(std::filesystem::exists(exe));
    UpdateInstaller installer;
    EXPECT_EQ(installer.exePath(), exe);
    installer.setExePath("/x/y");
    EXPECT_EQ(installer.stagedPath(), "/x/y.new");
}

TEST(ScriptedTrayWiring, NoticesAnswersAndQuit) {
    cv_agent_test::ScriptedTray tray("mivo_student");
    EXPECT_TRUE(tray.init("", TrayCallbacks()));
    tray.queueConfirmAnswer(true);
    EXPECT_TRUE(tray.confirm("t", "q"));
    EXPECT_FALSE(tray.confirm("t", "q")) << "no answer queued: no";
    TeacherEndpoint e{"10.0.0.1", 29292, "old"};
    tray.queueSettingsAnswer(true, {"10.0.0.2", 29292, "new"});
    EXPECT_TRUE(tray.showSettingsDialog(e, {}));
    EXPECT_EQ(e.host, "10.0.0.2");
    EXPECT_FALSE(tray.showSettingsDialog(e, {}));
    EXPECT_EQ(e.host, "10.0.0.2");

    onTeacherPinnedTray(&tray);
    EXPECT_TRUE(tray.settingsEnabled()) << "no confirmed pin: the item stays (a confirmed one: tray callback tests)";
    onTeacherPinnedTray(nullptr);

    registerAgentMessages(defaultAgentProfile());
    std::thread second([&] { onSecondInstance(&tray); });
    second.join();
    ASSERT_EQ(tray.notices().size(), 1u);
    EXPECT_EQ(tray.notices()[0], msgText("agent.tray.appTitle") + "|" + msgText("agent.tray.alreadyRunning"));

    // requestAgentQuit from another thread ends the loop.
    agentRunning = true;
    activeTray = &tray;
    std::thread quitter([] {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        requestAgentQuit();
    });
    tray.run();
    quitter.join();
    EXPECT_FALSE(agentRunning.load());
    activeTray = nullptr;
    agentRunning = true;
}

TEST(RelayHooks, AllFourSlotsAreFilled) {
    setRelayResponseObserver(nullptr);
    EXPECT_FALSE(relayHooksInstalled().responseObserver);
    setRelayResponseObserver([](const std::string&, const std::string&, const std::string&) {});
    setPreSubmitChainHook([](const std::string&, const std::string&) {});
    setPreSubmitBeginHook([](const std::string&, const std::string&) {});
    setOpSessionHook([](const std::string&, const std::string&, int, bool) {});
    const RelayHooksInstalled h = relayHooksInstalled();
    EXPECT_TRUE(h.responseObserver && h.preSubmitChain && h.preSubmitBegin && h.opSession);
}

TEST(DiscoveryRetry, LoopEndsOnConfiguredHostOrAfterTenRetries) {
    ConfigLoader config(defaultAgentProfile());
    Discovery discovery;
    TeacherCandidateList candidates;
    DiscoveryContext ctx;
    ctx.discovery = &discovery;
    ctx.config = &config;
    ctx.candidates = &candidates;
    agentRunning = true;
    std::thread t([&] { discoveryRetryLoop(ctx, 1); });
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    config.applyCommandLine("10.0.0.9", 0, "", {});
    t.join();   // a configured host ends it

    // Ten passes of 60 steps, then the loop gives up by itself.
    ConfigLoader empty(defaultAgentProfile());
    ctx.config = &empty;
    const auto started = std::chrono::steady_clock::now();
    discoveryRetryLoop(ctx, 0);
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(5));
}

} // namespace

namespace {

TEST(HealthCheck, SuiteReplyTable) {
    struct Case {
        int status;
        std::string body;
        bool ok;
        std::string name;
    };
    const Case cases[] = {
        {200, R"({"code":"0","data":{"from":"corvelware","version":"3.0.0","teacherName":"Li"}})", true, "Li"},
        {200, R"({"code":"0","data":{"from":"corvelware","version":"3.1","name":"Room 2"}})", true, ""},
        {200, R"({"code":"0","data":{"from":"corvelware","version":"10.0.0"}})", true, ""},
        {200, R"({"code":"0","data":{"from":"corvelware","version":"2.9.9"}})", false, ""},
        {200, R"({"code":0,"data":{"from":"corvelware","version":"3.0.0"}})", false, ""},
        {200, R"({"code":"0","data":{"from":"other","version":"3.0.0"}})", false, ""},
        {200, R"({"code":"0","data":{"from":"corvelware","version":3}})", false, ""},
        {200, R"({"code":"0","data":[]})", false, ""},
        {500, R"({"code":"0","data":{"from":"corvelware","version":"3.0.0"}})", false, ""},
        {200, "not json", false, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.body);
        HealthInfo found;
        EXPECT_EQ(readHealthReply(c.status, c.body, "127.0.0.1", 29292, &found), c.ok);
        EXPECT_EQ(found.teacherName, c.name) << "only teacherName names the teacher";
    }
    HealthInfo none;
    EXPECT_FALSE(Discovery::checkHealth("127.0.0.1", cv_test::freeLoopbackPort(), &none)) << "nobody listens";
    EXPECT_FALSE(Discovery::checkHealth("", 29292, &none));
}

} // namespace
