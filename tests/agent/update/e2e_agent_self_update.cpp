// The built agent, copied out of the build tree into a folder of its own, against a real console
// (cv_mivo) that mirrors a signed agent release from the simulator's release bucket: the start-up
// check stages the release, the status shows it, the apply route refuses without force and
// applies with it, the new executable starts with --after-update and removes the previous one,
// and every start reports to the console.
#include "agent/update/update_checker.h"
#include "common/update/manifest.h"
#include "tests/agent/program_runner.h"
#include "tests/agent/update/update_test_support.h"
#include "tests/support/log_capture.h"
#include "tests/support/loopback_ports.h"

#include <gtest/gtest.h>
#include <httplib.h>
#include <nlohmann/json.hpp>

#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <thread>

#if defined(CV_MIVO_BIN) && defined(CV_CENTRAL_SIM_BIN) && defined(CV_AGENT_BIN)

namespace {

using nlohmann::json;
using std::chrono::milliseconds;

bool waitUntil(const std::function<bool()>& done, int ms) {
    const auto until = std::chrono::steady_clock::now() + milliseconds(ms);
    while (std::chrono::steady_clock::now() < until) {
        if (done()) return true;
        std::this_thread::sleep_for(milliseconds(250));
    }
    return done();
}

struct SelfUpdate : ::testing::Test {
    cv_test::TempDir tmp{"cvselfupd"};
    cv_test::ReleaseFixture release;
    std::string bucket = tmp.file("bucket");
    std::string consoleRoot = tmp.file("console");
    std::string agentRoot = tmp.file("agent");
    std::string appDir = tmp.file("app");
    std::string exe = appDir + "/cv_agent_mivo";
    // The console on a loopback address of its own, on the agent's teacher port (the released
    // agent's own, 29292), so another run, a demo or another user's console never meets it.
    std::string host = cv_test::loopbackAddressWithFreePort(29292);
    int agentPort = cv_test::freeLoopbackPort();

    // A relaunched agent is no child of this test: whatever still runs on the port is asked to quit.
    void TearDown() override {
        httplib::Client c("127.0.0.1", agentPort);
        c.set_connection_timeout(0, 200000);
        waitUntil([&] { return !c.Post("/local/quit", "", "application/json"); }, 10000);
    }

    std::map<std::string, std::string> envFor(const std::string& root) const {
        std::filesystem::create_directories(root + "/run");
        std::filesystem::create_directories(root + "/tmp");
        ::chmod((root + "/run").c_str(), 0700);
        return {{"LOCALAPPDATA", root}, {"XDG_RUNTIME_DIR", root + "/run"}, {"TMPDIR", root + "/tmp"},
                {"DISPLAY", ""}, {"QT_QPA_PLATFORM", "offscreen"}};
    }
    // The agent's: its start-up download follows at once instead of after a pause of up to a
    // minute (nothing here depends on the pause).
    std::map<std::string, std::string> agentEnv() const {
        std::map<std::string, std::string> env = envFor(agentRoot);
        env[cv_agent::kUpdatePauseLimitVariable] = "0";
        return env;
    }
    std::string agentLog() const {
        return cv_test::readFile(agentRoot + "/corvelware/cv_agent_mivo/logs/agent_mivo.log");
    }
    json local(httplib::Client& c, const std::string& method, const std::string& target, const std::string& body,
               int* status) {
        auto r = method == "GET" ? c.Get(target) : c.Post(target, body, "application/json");
        *status = r ? r->status : 0;
        return r ? json::parse(r->body, nullptr, false) : json();
    }
};

TEST_F(SelfUpdate, StagesAppliesRelaunchesAndReports) {
    ASSERT_TRUE(release.ok()) << release.error();
    std::string why;
    ASSERT_TRUE(cv_test::agentNetworksLoopbackOnly(&why)) << why;
    ASSERT_FALSE(host.empty()) << "no loopback address with a free port 29292";

    // The release: the built agent itself as version 3.0.1.
    const std::string payload = cv_test::readFile(CV_AGENT_BIN);
    ASSERT_FALSE(payload.empty());
    // A sanitizer build's agent is larger than a release file may be.
    if (static_cast<int64_t>(payload.size()) > cv_update::kMaxReleaseFileSize)
        GTEST_SKIP() << "cv_agent_mivo of this build is larger than a release file may be";
    cv_release::ReleaseInput input;
    input.app = "cv_agent_mivo";
    input.channel = "beta";
    input.version = "3.0.1";
    input.build = "20261201000000";
    input.osArch = cv_update::currentPlatform();
    input.files.push_back({CV_AGENT_BIN, "cv_agent_mivo", 0755});
    std::string error;
    ASSERT_TRUE(release.publishRelease(bucket, input, nullptr, &error)) << error;

    // The simulator serving the bucket, the console mirroring it with releases and reports on.
    cv_test::Program sim;
    const int simPort = cv_test::freeLoopbackPort();
    ASSERT_TRUE(sim.start(CV_CENTRAL_SIM_BIN, {"--port", std::to_string(simPort), "--bucket-root", bucket}, {}));
    ASSERT_TRUE(sim.waitForOutput("[central-sim] listening on", 10000));
    cv_test::Drained simOut(sim);
    const std::string simBase = "http://127.0.0.1:" + std::to_string(simPort);
    const std::string consoleCfg = consoleRoot + "/corvelware/cv_mivo/cv_cfg";
    ASSERT_TRUE(release.installPublicKey(consoleCfg, &error)) << error;
    ASSERT_TRUE(cv_test::writeFile(consoleCfg + "/cv_mivo.ini",
                                   "[center]\nserver_addr=" + simBase + "\nweb_teacher_url=\n[httpserver]\nport=29292\n"
                                   "bind_address=" + host + "\n[update]\nupdate_base=" + simBase +
                                   "\n[agent_release]\nrelease_enabled=true\nreport_enabled=true\n"
                                   "auto_refresh_on_start=true\nplatforms=" + cv_update::currentPlatform() + "\n"));
    cv_test::Program console;
    ASSERT_TRUE(console.start(CV_MIVO_BIN, {"--no-update"}, envFor(consoleRoot)));
    cv_test::Drained consoleOut(console);
    httplib::Client teacher(host, 29292);
    teacher.set_connection_timeout(0, 300000);
    const std::string manifestTarget = "/api/mivo/agent/release/manifest?platform=" + cv_update::currentPlatform();
    ASSERT_TRUE(waitUntil(
        [&] {
            auto r = teacher.Get(manifestTarget);
            return r && r->status == 200;
        },
        90000))
        << cv_test::readFile(consoleRoot + "/corvelware/cv_mivo/logs/mivo_system.log");

    // The agent in a folder of its own, with the same release key.
    std::filesystem::create_directories(appDir);
    ASSERT_TRUE(cv_test::writeFile(exe, payload));
    ::chmod(exe.c_str(), 0755);
    ASSERT_TRUE(release.installPublicKey(agentRoot + "/corvelware/cv_agent_mivo/cv_cfg", &error)) << error;
    // Its port on the command line only: the relaunched executable must get the same command line
    // (and --after-update) to listen there again.
    const int port = agentPort;
    ASSERT_TRUE(cv_test::writeFile(agentRoot + "/corvelware/cv_agent_mivo/cv_cfg/cv_agent_mivo.ini",
                                   "[agent]\nteacher_host=" + host + "\n"));
    cv_test::Program agent;
    ASSERT_TRUE(agent.start(exe, {"--port", std::to_string(port), "--no-tray"}, agentEnv()));
    cv_test::Drained agentOut(agent);

    // The start-up check stages the release beside the executable.
    ASSERT_TRUE(waitUntil([&] { return agentLog().find("[update] new version 3.0.1") != std::string::npos; }, 120000))
        << agentLog();
    const std::string digest = updatetest::sha256Hex(payload);
    EXPECT_TRUE(cv_test::readFile(exe + ".new") == payload);
    EXPECT_EQ(cv_test::readFile(exe + ".new.meta"), "3.0.1\n20261201000000\n" + digest + "\n");
    httplib::Client c("127.0.0.1", port);
    int status = 0;
    ASSERT_TRUE(waitUntil([&] { return local(c, "GET", "/local/status", "", &status).is_object(); }, 10000));
    json s = local(c, "GET", "/local/status", "", &status)["data"];
    EXPECT_EQ(s["updateState"], "downloaded");
    EXPECT_EQ(s["updateVersion"], "3.0.1");
    EXPECT_EQ(s["pendingUpdate"], true);
    const std::string agentId = s.value("agentId", "");

    // The start-up report is stored under the agent's id.
    EXPECT_TRUE(waitUntil(
        [&] {
            return cv_test::readFile(consoleRoot + "/corvelware/cv_mivo/cv_data/agent_report.json").find(agentId) !=
                   std::string::npos;
        },
        10000))
        << agentLog();

    // Without force: refused, nothing moves.
    json r = local(c, "POST", "/local/update/apply", "", &status);
    EXPECT_EQ(status, 409);
    EXPECT_EQ(r["msgKey"], "agent.api.update.applyFailed");
    EXPECT_EQ(r["data"], (json{{"restart", false}, {"updateState", "failed"}}));
    EXPECT_TRUE(cv_test::fileExists(exe + ".new"));

    // Forced in the query: applied, the agent ends, the new executable runs with --after-update.
    r = local(c, "POST", "/local/update/apply?force=true", "", &status);
    EXPECT_EQ(status, 200);
    EXPECT_EQ(r["msgKey"], "agent.api.update.restarting");
    EXPECT_EQ(r["data"], (json{{"restart", true}, {"updateState", "idle"}}));
    EXPECT_EQ(agent.wait(20000), 0);
    EXPECT_TRUE(cv_test::readFile(exe) == payload);
    EXPECT_EQ(updatetest::sha256Hex(cv_test::readFile(exe)), digest);
    EXPECT_TRUE(waitUntil([&] { return agentLog().find("[update] started as post-update instance") != std::string::npos; },
                          20000))
        << agentLog();
    EXPECT_TRUE(waitUntil([&] { return !cv_test::fileExists(exe + ".old"); }, 20000));
    EXPECT_NE(agentLog().find("[update] relaunched new instance: " + exe + " --port " + std::to_string(port) +
                              " --no-tray --after-update"),
              std::string::npos)
        << agentLog();

    // The new instance (3.0.0 again, as built) stages the release once more; forced in the body.
    ASSERT_TRUE(waitUntil(
        [&] {
            const json st = local(c, "GET", "/local/status", "", &status);
            return st.is_object() && st["data"].value("pendingUpdate", false);
        },
        120000))
        << agentLog();
    r = local(c, "POST", "/local/update/apply", R"({"force":true})", &status);
    EXPECT_EQ(status, 200);
    EXPECT_EQ(r["data"]["restart"], true);
    EXPECT_TRUE(waitUntil([&] { return cv_test::countOf(agentLog(), "[update] started as post-update instance") == 2; },
                          20000));
    // The third instance is asked to quit by a local tool.
    EXPECT_TRUE(waitUntil(
        [&] {
            auto q = c.Post("/local/quit", "", "application/json");
            return q && q->status == 200;
        },
        20000));
    // It ends once its start-up check (the download) is over.
    EXPECT_TRUE(waitUntil([&] { return cv_test::countOf(agentLog(), "=== cv_agent_mivo stopped ===") == 3; }, 150000))
        << agentLog();

    console.kill(SIGTERM);
    console.wait(20000);
    sim.kill(SIGTERM);
    sim.wait(10000);
}

TEST_F(SelfUpdate, DisabledAgentRefusesToApply) {
    std::string why;
    ASSERT_TRUE(cv_test::agentNetworksLoopbackOnly(&why)) << why;
    std::filesystem::create_directories(appDir);
    ASSERT_TRUE(cv_test::writeFile(exe, cv_test::readFile(CV_AGENT_BIN)));
    ::chmod(exe.c_str(), 0755);
    ASSERT_TRUE(cv_test::writeFile(agentRoot + "/corvelware/cv_agent_mivo/cv_cfg/cv_agent_mivo.ini",
                                   "[update]\nenabled=false\n"));
    const int port = agentPort;
    cv_test::Program agent;
    ASSERT_TRUE(agent.start(exe, {"--no-tray", "--port", std::to_string(port)}, envFor(agentRoot)));
    cv_test::Drained agentOut(agent);
    httplib::Client c("127.0.0.1", port);
    int status = 0;
    ASSERT_TRUE(waitUntil([&] { return local(c, "GET", "/local/status", "", &status).is_object(); }, 20000));
    const json r = local(c, "POST", "/local/update/apply?force=true", "", &status);
    EXPECT_EQ(status, 409);
    EXPECT_EQ(r, (json{{"code", "1"}, {"msg", "当前环境不支持自更新（开发树或已关闭更新）"}, {"msgKey", "agent.api.update.notActive"}}));
    agent.kill(SIGTERM);
    EXPECT_EQ(agent.wait(20000), 0);
}

} // namespace

#endif
