// Agent::run in this test process against a loopback console on its teacher port: one status
// report at start in tray mode and in headless mode alike, and none when the agent stops; in tray
// mode a report every interval, with the thread's wait shortened.
#include "agent/agent_run.h"
#include "agent/agent_threads.h"
#include "agent/core/config_loader.h"
#include "tests/agent/scripted_tray.h"
#include "tests/agent/update/update_test_support.h"

#include <gtest/gtest.h>
#include <httplib.h>

#include <sys/stat.h>

namespace {

using nlohmann::json;

struct InProcessReports : ::testing::Test {
    cv_test::TempDir tmp{"cvagentrep"};
    std::string data = tmp.file("data");
    cv_test::ScopedEnv local{"LOCALAPPDATA", data};
    cv_test::ScopedEnv xdgRuntime{"XDG_RUNTIME_DIR", tmp.file("run")};
    cv_test::ScopedEnv tmpdir{"TMPDIR", tmp.file("tmp")};
    cv_test::ScopedEnv display{"DISPLAY", std::nullopt};
    updatetest::FakeReleaseConsole console;
    int port = cv_test::freeLoopbackPort();

    void SetUp() override {
        std::filesystem::create_directories(data + "/corvelware/cv_agent_mivo/cv_cfg");
        std::filesystem::create_directories(tmp.file("run"));
        std::filesystem::create_directories(tmp.file("tmp"));
        ::chmod(tmp.file("run").c_str(), 0700);
        ASSERT_TRUE(cv_test::writeFile(data + "/corvelware/cv_agent_mivo/cv_cfg/cv_agent_mivo.ini",
                                       "[agent]\nteacher_host=127.0.0.1\n"));
    }

    void TearDown() override { cv_agent::reportLoopStep = nullptr; }

    // Runs the agent until the console has seen `reports` more reports, then quits it over HTTP.
    int run(bool tray, size_t reports = 1) {
        std::string why;
        if (!cv_test::agentNetworksLoopbackOnly(&why)) {
            ADD_FAILURE() << "agent not started: " << why;
            return -1;
        }
        cv_agent::AgentProfile profile = cv_agent::defaultAgentProfile();
        profile.version = "3.0.0";
        profile.build = "20261123144859";
        profile.teacherPort = console.port();
        std::vector<std::string> args{"cv_agent_mivo", "--port", std::to_string(port)};
        if (!tray) args.push_back("--no-tray");
        std::vector<char*> argv;
        for (std::string& a : args) argv.push_back(&a[0]);
        argv.push_back(nullptr);
        int rc = -1;
        const size_t before = console.requestsTo("/api/mivo/agent/report").size();
        std::thread agent([&] { rc = cv_agent::Agent::run(profile, static_cast<int>(args.size()), argv.data()); });
        for (int i = 0; i < 1000 && console.requestsTo("/api/mivo/agent/report").size() < before + reports; ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        httplib::Client client("127.0.0.1", port);
        auto quit = client.Post("/local/quit", "", "application/json");
        EXPECT_TRUE(quit && quit->status == 200);
        agent.join();
        return rc;
    }
};

TEST_F(InProcessReports, OneReportAtStartInBothModes) {
    {
        cv_agent_test::ScriptedTrayFactory factory;
        EXPECT_EQ(run(true), 0);
        ASSERT_NE(factory.tray(), nullptr);
    }
    EXPECT_EQ(run(false), 0);
    const auto reports = console.requestsTo("/api/mivo/agent/report");
    ASSERT_EQ(reports.size(), 2u);
    const std::string id = cv_agent::ConfigLoader::instance().agentId();
    EXPECT_FALSE(id.empty());
    for (const auto& r : reports)
        EXPECT_EQ(r.body, R"({"agentId":")" + id + R"(","app":"cv_agent_mivo","build":"20261123144859","os":"linux",)"
                          R"("version":"3.0.0"})");
}

TEST_F(InProcessReports, ReportsEveryIntervalInTrayMode) {
    // A minute between reports, each of its sixty steps a few milliseconds long.
    ASSERT_TRUE(cv_test::writeFile(data + "/corvelware/cv_agent_mivo/cv_cfg/cv_agent_mivo.ini",
                                   "[agent]\nteacher_host=127.0.0.1\n[update]\nreport_interval=1\n"));
    std::atomic<int> steps{0};
    cv_agent::reportLoopStep = [&steps] {
        ++steps;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    };
    const auto started = std::chrono::steady_clock::now();
    {
        cv_agent_test::ScriptedTrayFactory factory;
        EXPECT_EQ(run(true, 3), 0);
        ASSERT_NE(factory.tray(), nullptr);
    }
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(30));
    const auto reports = console.requestsTo("/api/mivo/agent/report");
    ASSERT_GE(reports.size(), 3u) << "the one at start and two after an interval each";
    EXPECT_GE(steps.load(), 2 * 60);
    EXPECT_LE(steps.load(), static_cast<int>(reports.size()) * 60) << "no report before its interval";
    for (const auto& r : reports) EXPECT_EQ(r.body, reports[0].body);
    EXPECT_NE(reports[0].body.find(R"("version":"3.0.0")"), std::string::npos);

    // Stopped with the agent: nothing more arrives.
    const size_t after = reports.size();
    std::this_thread::sleep_for(std::chrono::milliseconds(600));
    EXPECT_EQ(console.requestsTo("/api/mivo/agent/report").size(), after);
}

} // namespace
