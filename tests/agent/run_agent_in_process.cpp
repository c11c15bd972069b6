// Agent::run in this test process, its profile's teacher port a loopback stand-in console: the
// start-up refresh writes the snapshot, the next start reads it back as "disk" and keeps it when
// the console is gone, and "/local/status" shows the client configuration's source, open mode and
// last error.
#include "agent/agent_run.h"

#include "agent/core/agent_profile.h"
#include "tests/agent/core/stand_in_console.h"
#include "tests/support/test_support.h"

#include <gtest/gtest.h>
#include <httplib.h>
#include <nlohmann/json.hpp>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>
#include <vector>

using nlohmann::json;

namespace {

struct InProcessAgent : ::testing::Test {
    cv_test::TempDir tmp{"cvagentrun"};
    std::string data = tmp.file("data");
    std::string runtime = tmp.file("run");
    std::string temp = tmp.file("tmp");
    cv_test::ScopedEnv local{"LOCALAPPDATA", data};
    cv_test::ScopedEnv xdgRuntime{"XDG_RUNTIME_DIR", runtime};
    cv_test::ScopedEnv tmpdir{"TMPDIR", temp};
    cv_test::ScopedEnv display{"DISPLAY", std::nullopt};
    cv_agent_test::StandInConsole console;
    int port = cv_test::freeLoopbackPort();

    void SetUp() override {
        std::filesystem::create_directories(cfgDir());
        std::filesystem::create_directories(runtime);
        std::filesystem::create_directories(temp);
        ::chmod(runtime.c_str(), 0700);
        ASSERT_TRUE(cv_test::writeFile(cfgDir() + "/cv_agent_mivo.ini", "[agent]\nteacher_host=127.0.0.1\n[service.processBlacklist]\nenabled=false\n"));
    }
    std::string cfgDir() const { return data + "/corvelware/cv_agent_mivo/cv_cfg"; }
    std::string snapshotPath() const { return cfgDir() + "/agent_client_config.json"; }

    // Runs the agent headless on its own port until `body` is done, then quits it over HTTP.
    int runAgent(const std::function<void(httplib::Client&)>& body) {
        std::string why;
        if (!cv_test::agentNetworksLoopbackOnly(&why)) {
            ADD_FAILURE() << "agent not started: " << why;
            return -1;
        }
        cv_agent::AgentProfile profile = cv_agent::defaultAgentProfile();
        profile.version = "3.0.0";
        profile.build = "20261123144859";
        profile.teacherPort = console.port();
        std::vector<std::string> args{"cv_agent_mivo", "--no-tray", "--port", std::to_string(port)};
        std::vector<char*> argv;
        for (std::string& a : args) argv.push_back(&a[0]);
        argv.push_back(nullptr);
        int rc = -1;
        std::thread agent([&] { rc = cv_agent::Agent::run(profile, static_cast<int>(args.size()), argv.data()); });
        httplib::Client client("127.0.0.1", port);
        client.set_read_timeout(5, 0);
        bool up = false;
        for (int i = 0; i < 500 && !up; ++i) {
            up = static_cast<bool>(client.Get("/local/status"));
            if (!up) std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        EXPECT_TRUE(up);
        if (up) body(client);
        auto quit = client.Post("/local/quit", "", "application/json");
        EXPECT_TRUE(quit && quit->status == 200);
        agent.join();
        return rc;
    }
    // The status's clientConfig once `done` holds for it (or after 5 s).
    static json clientConfigWhen(httplib::Client& client, const std::function<bool(const json&)>& done) {
        json cc;
        for (int i = 0; i < 250; ++i) {
            auto r = client.Get("/local/status");
            if (r) cc = json::parse(r->body)["data"]["clientConfig"];
            if (done(cc)) break;
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        return cc;
    }
};

TEST_F(InProcessAgent, TheStartRefreshWritesTheSnapshotAndTheNextStartReadsItFromDisk) {
    console.config(R"({"webpage":{"open_mode":"kiosk"},"service":{"shortcutKeyBlacklist":{"enabled":false}},"x":1})");
    json first;
    json services;
    EXPECT_EQ(runAgent([&](httplib::Client& client) {
                  first = clientConfigWhen(client, [](const json& cc) { return cc.value("source", "") == "remote"; });
                  services = json::parse(client.Get("/local/status")->body)["data"]["services"];
              }),
              0);
    EXPECT_EQ(first["source"], "remote");
    EXPECT_EQ(first["openMode"], "kiosk");
    EXPECT_EQ(first["lastError"], "");
    EXPECT_GT(first["fetchedAt"].get<int64_t>(), 0);
    EXPECT_EQ(services["shortcutKeyBlacklist"]["enabled"], false) << "switched off remotely";
    const std::string snapshot = cv_test::readFile(snapshotPath());
    EXPECT_EQ(snapshot, R"({"config":{"service":{"shortcutKeyBlacklist":{"enabled":false}},"webpage":{"open_mode":"kiosk"}},)"
                        R"("fetchedAt":)" + std::to_string(first["fetchedAt"].get<int64_t>()) +
                            R"(,"source":"127.0.0.1:)" + std::to_string(console.port()) + "\"}");

    // The console is gone: the next start keeps the stored values and says why nothing is new.
    const int consolePort = console.port();
    console.stop();
    json second;
    EXPECT_EQ(runAgent([&](httplib::Client& client) {
                  second = clientConfigWhen(client, [](const json& cc) { return !cc.value("lastError", "").empty(); });
              }),
              0);
    EXPECT_EQ(second["source"], "disk");
    EXPECT_EQ(second["openMode"], "kiosk");
    EXPECT_EQ(second["fetchedAt"], first["fetchedAt"]);
    EXPECT_EQ(second["lastError"], "connect failed (127.0.0.1:" + std::to_string(consolePort) + ")");
    EXPECT_EQ(cv_test::readFile(snapshotPath()), snapshot);
}

} // namespace
