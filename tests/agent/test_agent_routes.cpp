// The agent core's own routes as their handlers answer: the environment check's types, the
// status, services and system-information replies, the update members, the relay's sample object,
// the monitor routes' refusals and the page close.
#include "agent/agent_routes.h"

#include "agent/monitor/monitor.h"
#include "agent/monitor/system_metrics.h"
#include "agent/relay/env_check.h"
#include "agent/update/update_wiring.h"
#include "tests/agent/agent_singletons_fixture.h"

#include <gtest/gtest.h>

using namespace cv_agent;
using nlohmann::json;

namespace {

struct AgentRoutes : cv_agent_test::AgentSingletons {
    void TearDown() override {
        setSystemSampleSource(nullptr);
        AgentUpdateStatus::instance().set(0, "", "");
        AgentUpdateStatus::instance().setInstallerTarget("");
        AgentSingletons::TearDown();
    }
};

TEST_F(AgentRoutes, EnvironmentCheckTypesTable) {
    struct Case {
        const char* label;
        bool present;
        std::string value;
        const char* code;
        const char* key;
        const char* types;
    };
    const Case cases[] = {
        {"absent", false, "", "1", "agent.env.typesMissing", "null"},
        {"empty", true, "", "1", "agent.env.typesEmpty", "[]"},
        {"plain", true, "1,2,4", "0", "agent.env.passed", "[1,2,4]"},
        {"leading zeros", true, "007,3", "0", "agent.env.passed", "[7,3]"},
        {"clamped", true, "99999999999", "0", "agent.env.passed", "[2147483647]"},
        {"double comma", true, "1,,2", "1", "agent.env.typesInvalid", "\"invalid\""},
        {"trailing comma", true, "1,2,", "1", "agent.env.typesInvalid", "\"invalid\""},
        {"sign", true, "-1", "1", "agent.env.typesInvalid", "\"invalid\""},
        {"decimal", true, "1.5", "1", "agent.env.typesInvalid", "\"invalid\""},
        {"blank", true, "1, 2", "1", "agent.env.typesInvalid", "\"invalid\""},
        {"office type", true, "3,21", "1", "agent.env.wpsMissing", "[3,21]"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        httplib::Params params;
        if (c.present) params.emplace("types", c.value);
        const json reply = call(handleEnvCheck, "", params);
        EXPECT_EQ(reply["code"], c.code);
        EXPECT_EQ(reply["msgKey"], c.key);
        EXPECT_EQ(reply["msg"], msgText(c.key));
        EXPECT_EQ(reply["data"]["types"].dump(), c.types);
        EXPECT_EQ(reply["data"].contains("wps"), std::string(c.label) == "office type");
    }
    const json wps = call(handleEnvCheck, "", {{"types", "22"}})["data"]["wps"];
    EXPECT_EQ(wps, json::parse(R"({"installed":false})"));

    // The verdicts with an installed suite.
    const json installed = {{"code", "0"}, {"data", {{"version", "12.1"}, {"path", "/opt/kingsoft/wps-office"}}}};
    EXPECT_TRUE(checkEnvironment(json::parse("[23]"), installed).ok);
    EXPECT_EQ(checkEnvironment(json::parse("[23]"), installed).msgKey, "agent.env.passed");
    EXPECT_EQ(checkEnvironment(json::parse("[1,-2]"), installed).msgKey, "agent.env.typesInvalid");
    EXPECT_EQ(checkEnvironment(json::parse("[1.5]"), installed).msgKey, "agent.env.typesInvalid");
    EXPECT_EQ(checkEnvironment(json::parse("{}"), installed).msgKey, "agent.env.typesInvalid");
}

TEST_F(AgentRoutes, StatusShowsTeacherServicesClientConfigurationAndUpdateState) {
    json data = call(handleStatus)["data"];
    EXPECT_EQ(data["status"], "running");
    EXPECT_EQ(data["agentId"], "0123456789abcdef0123456789abcdef");
    EXPECT_EQ(data["teacherHost"], "");
    EXPECT_EQ(data["teacherConfigured"], false);
    EXPECT_EQ(data["teacherHostEffective"], "");
    EXPECT_EQ(data["teacherEndpoint"], "");
    EXPECT_EQ(data["plugins"], json::parse(R"({"wps":{"enabled":true}})"));
    EXPECT_EQ(data["heartbeat"], json::parse(R"({"online":false})"));
    EXPECT_EQ(data["clientConfig"], json::parse(R"({"fetchedAt":0,"lastError":"","openMode":"","source":"ini"})"));
    EXPECT_EQ(data["updateState"], "idle");
    EXPECT_EQ(data["updateVersion"], "");
    EXPECT_EQ(data["pendingUpdate"], false);
    EXPECT_FALSE(data.contains("updateError"));

    loadIni("teacher_host=192.0.2.10\n[service.processBlacklist]\nenabled=false\n");
    ClientCfg::instance().apply(json::parse(R"({"webpage":{"open_mode":"kiosk"},)"
                                            R"("service":{"shortcutKeyBlacklist":{"enabled":false}}})"),
                                1700000000, "remote");
    ClientCfg::instance().setLastError("http 503");
    AgentUpdateStatus::instance().set(3, "3.1.0", "digest mismatch");
    data = call(handleStatus)["data"];
    EXPECT_EQ(data["teacherHost"], "192.0.2.10");
    EXPECT_EQ(data["teacherHostEffective"], "192.0.2.10");
    EXPECT_EQ(data["teacherConfigured"], true);
    EXPECT_EQ(data["teacherEndpoint"], "http://192.0.2.10:29292");
    EXPECT_EQ(data["services"], json::parse(R"({"hardwareMonitor":{"enabled":true},"processBlacklist":{"enabled":false},)"
                                            R"("shortcutKeyBlacklist":{"enabled":false}})"));
    EXPECT_EQ(data["clientConfig"],
              json::parse(R"({"fetchedAt":1700000000,"lastError":"http 503","openMode":"kiosk","source":"remote"})"));
    EXPECT_EQ(data["updateState"], "failed");
    EXPECT_EQ(data["updateVersion"], "3.1.0");
    EXPECT_EQ(data["updateError"], "digest mismatch");

    // A remote value for another service changes nothing.
    ClientCfg::instance().apply(json::parse(R"({"service":{"processBlacklist":{"enabled":true}}})"), 1, "remote");
    EXPECT_EQ(call(handleStatus)["data"]["services"]["processBlacklist"]["enabled"], false);
    EXPECT_EQ(call(handleStatus)["data"]["services"]["shortcutKeyBlacklist"]["enabled"], true);
}

TEST_F(AgentRoutes, UpdateSnapshotTable) {
    const std::string exe = root.file("bin/cv_agent_mivo");
    std::filesystem::create_directories(root.file("bin"));
    struct Case {
        const char* label;
        int state;
        const char* staged;   // nullptr: no staged file
        const char* digest;   // nullptr: no record of the staged file
        int wantState;
        bool pending;
    };
    const Case cases[] = {
        {"nothing staged", 2, nullptr, nullptr, 2, false},
        {"empty staged file", 0, "", "ab", 0, false},
        {"staged while failed", 3, "x", "ab", 3, true},
        // The download wrote the file, its record is not written yet: nothing to apply so far.
        {"staged without its record", 0, "x", nullptr, 0, false},
        {"staged with a record without digest", 0, "x", "", 0, false},
        {"staged while applying", 2, "x", "ab", 1, true},
        {"staged while idle", 0, "x", "ab", 1, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        std::filesystem::remove(exe + ".new");
        if (c.staged) ASSERT_TRUE(cv_test::writeFile(exe + ".new", c.staged));
        std::filesystem::remove(metaPathFor(exe));
        std::string metaError;
        if (c.digest)
            ASSERT_TRUE(writeStagedUpdateMeta(exe, "3.2.0", "20261201000000", c.digest, metaError)) << metaError;
        AgentUpdateStatus::instance().set(c.state, "3.2.0", "e");
        const UpdateStatusSnapshot s = snapshotUpdateStatus(exe);
        EXPECT_EQ(s.state, c.wantState);
        EXPECT_EQ(s.pendingUpdate, c.pending);
        EXPECT_EQ(s.version, "3.2.0");
        EXPECT_EQ(s.error, "e");
    }
    // The installer target stands in for an empty path; no target: the stored values only.
    AgentUpdateStatus::instance().set(0, "", "");
    AgentUpdateStatus::instance().setInstallerTarget(exe);
    EXPECT_TRUE(snapshotUpdateStatus("").pendingUpdate);
    EXPECT_EQ(call(handleStatus)["data"]["updateState"], "downloaded");
    AgentUpdateStatus::instance().setInstallerTarget("");
    EXPECT_FALSE(snapshotUpdateStatus("").pendingUpdate);
    for (const auto& n : std::vector<std::pair<int, const char*>>{{0, "idle"}, {1, "downloaded"}, {2, "applying"},
                                                                   {3, "failed"}, {7, "idle"}, {-1, "idle"}})
        EXPECT_EQ(updateStateName(n.first), n.second);
}

TEST_F(AgentRoutes, ServicesAndSystemInformation) {
    httplib::Request req;
    httplib::Response res;
    handleServices(req, res);
    const json services = json::parse(res.body);
    EXPECT_FALSE(services.contains("msg"));
    EXPECT_FALSE(services.contains("msgKey"));
    EXPECT_EQ(services["code"], "0");
    EXPECT_EQ(services["data"]["services"]["hardwareMonitor"], json::parse(R"({"enabled":true,"interval":30})"));
    EXPECT_EQ(services["data"]["services"]["processBlacklist"]["enabled"], true);

    SystemSample fixed;
    fixed.osName = "Debian GNU/Linux 12 x64";
    fixed.cpuModel = "CPU X";
    fixed.memoryTotalKb = 8388608;
    fixed.diskTotalKb = 500000000;
    fixed.cpuCores = 4;
    fixed.cpuPercent = 12.5;
    int measured = 0;
    setSystemSampleSource([&] {
        ++measured;
        return fixed;
    });
    loadIni("[service.hardwareMonitor]\nenabled=false\n");
    const json a = call(handleSysinfo);
    const json b = call(handleSysinfo);
    EXPECT_EQ(measured, 1) << "one sample within the cache time";
    EXPECT_EQ(a["data"]["enabled"], false);
    EXPECT_EQ(a["data"]["cpuModel"], "CPU X");
    EXPECT_EQ(a["data"]["cpuPercent"], 12.5);
    EXPECT_EQ(a["data"]["memoryTotal"], 8388608);
    EXPECT_EQ(a["data"]["sampledAt"].get<std::string>().size(), 19u) << "local time, YYYY-MM-DD HH:MM:SS";
    EXPECT_EQ(a["data"]["sampledAt"], b["data"]["sampledAt"]) << "one sample within the cache time";
    json sameA = a["data"], sameB = b["data"];
    sameA.erase("sampledAt");
    sameB.erase("sampledAt");
    EXPECT_EQ(sameA, sameB);
    EXPECT_EQ(sameA.size(), 16u) << "enabled and the fifteen sample members";

    const json relay = buildSysInfoSample(fixed);
    EXPECT_EQ(relay["MEMORY"], "8192MB");
    EXPECT_EQ(relay["DISK"], "476GB");
    EXPECT_EQ(relay["OS"], "Debian GNU/Linux 12 x64");
    EXPECT_EQ(relay["CPU"], "CPU X");
    EXPECT_FALSE(relay.contains("enabled"));
    EXPECT_FALSE(relay.contains("sampledAt"));
    EXPECT_EQ(relay.size(), 19u);
    fixed.memoryTotalKb = 1023;
    fixed.diskTotalKb = 1048575;
    EXPECT_EQ(buildSysInfoSample(fixed)["MEMORY"], "0MB");
    EXPECT_EQ(buildSysInfoSample(fixed)["DISK"], "0GB");

    // The real measurement fills what this machine has.
    const SystemSample real = collectSystemInfo();
    EXPECT_GT(real.cpuCores, 0u);
    EXPECT_GT(real.memoryTotalKb, 0);
    EXPECT_GE(real.memoryTotalKb, real.memoryAvailKb);
    EXPECT_GT(real.diskTotalKb, 0);
    EXPECT_FALSE(real.osName.empty());
}

TEST_F(AgentRoutes, MonitorRoutesAndPageClose) {
    struct Case {
        void (*handler)(const httplib::Request&, httplib::Response&);
        std::string body;
        const char* key;
        const char* data;
    };
    const Case cases[] = {
        {handleRecordStart, "", "agent.monitor.recordingDisabled", R"({"recording":false})"},
        {handleRecordStart, R"({"reason":5,"questionId":"q1"})", "agent.monitor.recordingDisabled", R"({"recording":false})"},
        {handleRecordStop, "not json", "agent.monitor.recordNotActive", "{}"},
        {handleRecordStop, "[1,2]", "agent.monitor.recordNotActive", "{}"},
        {handleScreenshot, R"({"reason":"teacher"})", "agent.monitor.disabled", R"({"error":"monitor disabled by policy"})"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.body);
        const json reply = call(c.handler, c.body);
        EXPECT_EQ(reply["code"], "1");
        EXPECT_EQ(reply["msgKey"], c.key);
        EXPECT_EQ(reply["msg"], msgText(c.key));
        EXPECT_EQ(reply["data"].dump(), c.data);
    }
    const json status = call(handleMonitorStatus);
    EXPECT_EQ(status["code"], "0");
    EXPECT_EQ(status["data"], Monitor::instance().statusJson());
    for (const char* member : {"enabled", "running", "armed", "recording", "capture", "policy", "policySource",
                               "heartbeat", "shortcuts", "lastCapture", "outbox", "upload", "credentials"})
        EXPECT_TRUE(status["data"].contains(member)) << member;
    EXPECT_EQ(status["data"]["credentials"], json::parse(R"({"hasToken":false,"paused":false,"serviceId":"","studentCode":""})"));
    EXPECT_EQ(status["data"]["policySource"], "ini");

    const json closed = call(pageClose);
    EXPECT_EQ(closed["code"], "0");
    EXPECT_EQ(closed["data"]["closed"], 0);
    EXPECT_TRUE(closed["data"]["detail"].is_string());
    EXPECT_NE(log().find("pageClose: closed pages=0"), std::string::npos) << log();
}

TEST(MonitorInstance, StatusOfTheShortcutProviderAndArming) {
    Monitor& m = Monitor::instance();
    AgentMonitorPolicy lockPolicy;
    lockPolicy.shortcut_block_enabled = true;
    m.applyPolicy(lockPolicy, "test");
    m.setShortcutStatusProvider(nullptr);
    json s = m.statusJson();
    EXPECT_EQ(s["shortcuts"], json::parse(R"({"applied":false,"coverage":"","keys":0,"lastError":"","mode":"","uncovered":[]})"));
    m.setShortcutStatusProvider([]() -> ShortcutStatus { throw std::runtime_error("x"); });
    s = m.statusJson();
    EXPECT_EQ(s["shortcuts"]["lastError"], "shortcut status provider threw");
    EXPECT_EQ(s["shortcuts"]["mode"], "");
    EXPECT_TRUE(s.contains("credentials")) << "the rest of the report is complete";
    std::vector<std::pair<bool, size_t>> hooked;
    m.setShortcutHook([&](bool on, const std::vector<std::string>& keys) { hooked.push_back({on, keys.size()}); });
    m.arm(true, "command", "test");
    EXPECT_TRUE(m.isArmed());
    EXPECT_GT(m.statusJson()["heartbeat"]["lastAt"].get<int64_t>(), 0);
    EXPECT_EQ(m.statusJson()["shortcutBlockApplied"], true);
    m.arm(false, "command", "quit");
    EXPECT_FALSE(m.isArmed());
    EXPECT_EQ(hooked, (std::vector<std::pair<bool, size_t>>{{true, 0}, {false, 0}}));
    m.setShortcutHook(nullptr);
    m.setShortcutStatusProvider(nullptr);
    m.applyPolicy(AgentMonitorPolicy(), "ini");
}

} // namespace
