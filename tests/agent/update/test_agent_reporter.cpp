// The status reporter: its body and route against a loopback console, the 2xx rule, the skipped
// and refused cases with their log lines, and the report loop's timing.
#include "agent/agent_threads.h"
#include "agent/update/agent_reporter.h"
#include "tests/agent/update/update_test_support.h"

#include <gtest/gtest.h>

using namespace cv_agent;
using updatetest::FakeReleaseConsole;

namespace {

struct Reporter : updatetest::UpdateFixture {
    ReportConfig config() const {
        ReportConfig c;
        c.appId = "cv_agent_mivo";
        c.reportPath = "/api/mivo/agent/report";
        c.agentId = "0a1b2c3d";
        c.version = "3.0.0";
        c.build = "20261123144859";
        c.os = "linux";
        return c;
    }
};

TEST_F(Reporter, PostsTheCompactBodyToTheReportRoute) {
    FakeReleaseConsole console;
    AgentReporter reporter;
    reporter.setConfig(config());
    const std::string base = console.base();
    reporter.setTeacherBaseProvider([base] { return base; });
    EXPECT_TRUE(reporter.report());
    const auto seen = console.requestsTo("/api/mivo/agent/report");
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].method, "POST");
    EXPECT_EQ(seen[0].body,
              R"({"agentId":"0a1b2c3d","app":"cv_agent_mivo","build":"20261123144859","os":"linux","version":"3.0.0"})");

    // Refused by the console (reports off: 404; over its limit: 429): logged, false.
    for (int status : {404, 429, 500}) {
        console.set([status](FakeReleaseConsole& f) { f.reportStatus = status; });
        EXPECT_FALSE(reporter.report()) << status;
    }
    const std::string l = log();
    EXPECT_NE(l.find("failed what= report  status= 404"), std::string::npos) << l;
    EXPECT_NE(l.find("failed what= report  status= 429"), std::string::npos);
}

TEST_F(Reporter, StatusRuleAndSkips) {
    AgentReporter reporter;
    reporter.setConfig(config());
    reporter.setTeacherBaseProvider([] { return std::string("http://10.0.0.1:29292"); });
    std::vector<std::string> urls;
    int status = 200;
    reporter.setPostHook([&](const std::string& url, const std::string&) {
        urls.push_back(url);
        AgentReporter::PostReply r;
        r.ok = true;
        r.status = status;
        return r;
    });
    const std::pair<int, bool> statuses[] = {{200, true}, {204, true}, {299, true}, {300, false}, {199, false},
                                             {0, false}};
    for (const auto& s : statuses) {
        status = s.first;
        EXPECT_EQ(reporter.report(), s.second) << s.first;
    }
    EXPECT_EQ(urls.back(), "http://10.0.0.1:29292/api/mivo/agent/report");

    // A hook that throws.
    reporter.setPostHook([](const std::string&, const std::string&) -> AgentReporter::PostReply { throw 1; });
    EXPECT_FALSE(reporter.report());

    // No console known, no route, no hook: nothing sent.
    urls.clear();
    AgentReporter none;
    none.setConfig(config());
    none.setPostHook([&](const std::string& url, const std::string&) {
        urls.push_back(url);
        return AgentReporter::PostReply();
    });
    EXPECT_FALSE(none.report());
    ReportConfig noPath = config();
    noPath.reportPath.clear();
    none.setConfig(noPath);
    none.setTeacherBaseProvider([] { return std::string("http://10.0.0.1:29292"); });
    EXPECT_FALSE(none.report());
    none.setPostHook(nullptr);
    EXPECT_FALSE(none.report());
    EXPECT_TRUE(urls.empty());
    const std::string l = log();
    EXPECT_NE(l.find("[report] post threw; url= http://10.0.0.1:29292/api/mivo/agent/report"), std::string::npos);
    EXPECT_NE(l.find("[report] no teacher base configured; skip"), std::string::npos);
    EXPECT_NE(l.find("[report] reportPath not injected; skip"), std::string::npos);
}

TEST_F(Reporter, AbsentConsoleAndBadBodies) {
    const int port = cv_test::freeLoopbackPort();
    const AgentReporter::PostReply refused =
        AgentReporter::defaultPost("http://127.0.0.1:" + std::to_string(port) + "/api/mivo/agent/report", "{}");
    EXPECT_FALSE(refused.ok);
    EXPECT_EQ(refused.status, 0);
    EXPECT_FALSE(refused.error.empty());
    const AgentReporter::PostReply bad = AgentReporter::defaultPost("http://127.0.0.1:1/x", "{");
    EXPECT_EQ(bad.error, "invalid json body");

    AgentReporter reporter;
    reporter.setConfig(config());
    reporter.setTeacherBaseProvider([port] { return "http://127.0.0.1:" + std::to_string(port); });
    EXPECT_FALSE(reporter.report());
    EXPECT_NE(log().find("[report] transport error="), std::string::npos);
}

TEST(ReportLoop, WaitsThenReportsUntilStopped) {
    std::atomic<bool> running{true};
    int steps = 0, reports = 0;
    runReportLoop(running, 2, [&] { ++reports; }, [&] {
        if (++steps == 2 * 120 + 5) running = false;
    });
    EXPECT_EQ(reports, 2) << "one interval after start, then every interval; none after the stop";

    // Below 1: no loop at all; a week at most between reports.
    running = true;
    reports = 0;
    runReportLoop(running, 0, [&] { ++reports; }, [] {});
    EXPECT_EQ(reports, 0);
    steps = 0;
    runReportLoop(running, 2147483647, [&] {
        ++reports;
        running = false;
    }, [&] { ++steps; });
    EXPECT_EQ(steps, 10080 * 60);
    EXPECT_EQ(reports, 1);
}

} // namespace
