// The origin texts, the refusal limiter and the origin policy with its pins, driven through
// AgentServer with injected networks, health check and clock.
#include "agent/core/agent_server.h"
#include "agent/core/origin_policy.h"
#include "common/platform/net_util.h"
#include "tests/agent/core/agent_core_fixture.h"

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>

using cv_agent::AgentServer;

namespace {

const std::string kOriginId = "0123456789abcdef0123456789abcdef";

TEST(ParseOrigin, Table) {
    struct Case {
        std::string origin;
        bool ok;
        std::string host;
        int port;
    };
    const Case cases[] = {
        {"http://[::1]:29295", true, "::1", 29295},
        {"http://user:pw@127.0.0.1", true, "127.0.0.1", 0},
        {"http://a@b@127.0.0.1:80/x", true, "127.0.0.1", 80},
        {"http://192.168.1.10:80x0", true, "192.168.1.10", 0},
        {"http://192.168.1.10:65535", true, "192.168.1.10", 65535},
        {"http://192.168.1.10:65536", true, "192.168.1.10", 0},
        {"http://192.168.1.10:", true, "192.168.1.10", 0},
        {"https://h.example/path?q#f", true, "h.example", 0},
        {"http://h:8080?x", true, "h", 8080},
        {"http://[::1]", true, "::1", 0},
        {"http://[::1]x", false, "", 0},
        {"http://[::1", false, "", 0},
        {"http://:80", false, "", 0},
        {"http://   ", false, "", 0},
        {"null", false, "", 0},
        {"a:", false, "", 0},
        {"", false, "", 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.origin);
        std::string host = "stale";
        int port = 7;
        EXPECT_EQ(cv_agent::parseOrigin(c.origin, &host, &port), c.ok);
        EXPECT_EQ(host, c.host);
        EXPECT_EQ(port, c.port);
    }
}

TEST(LoopbackOrigin, Table) {
    struct Case {
        std::string origin;
        int port;
        bool requirePort;
        bool loopback;
    };
    const Case cases[] = {
        {"http://127.0.0.1:29295", 29295, true, true},  {"http://localhost", 29295, true, false},
        {"http://localhost", 29295, false, true},       {"http://[::1]:29295", 29295, true, true},
        {"http://127.0.0.1:29292", 29295, true, false}, {"http://127.0.0.1:1234", 0, true, true},
        {"http://127.0.0.2:29295", 29295, false, false}, {"http://LOCALHOST:29295", 29295, false, false},
        {"null", 0, false, false},
    };
    for (const Case& c : cases)
        EXPECT_EQ(cv_agent::isLoopbackOrigin(c.origin, c.port, c.requirePort), c.loopback) << c.origin;
}

TEST(OriginDeniedLimiter, OncePerThirtySecondsPerOriginAndReason) {
    cv_agent::resetOriginTables();
    EXPECT_TRUE(cv_agent::shouldLogOriginDenied("http://a", "r1", 1000));
    EXPECT_FALSE(cv_agent::shouldLogOriginDenied("http://a", "r1", 30999));
    EXPECT_TRUE(cv_agent::shouldLogOriginDenied("http://a", "r2", 2000)) << "another reason";
    EXPECT_TRUE(cv_agent::shouldLogOriginDenied("http://b", "r1", 2000)) << "another origin";
    EXPECT_TRUE(cv_agent::shouldLogOriginDenied("http://a", "r1", 31000));
    // Past 64 keys the table starts over: a quiet key speaks again.
    for (int i = 0; i < 70; ++i) cv_agent::shouldLogOriginDenied("http://n" + std::to_string(i), "r", 40000);
    EXPECT_TRUE(cv_agent::shouldLogOriginDenied("http://a", "r1", 40000));
    cv_agent::resetOriginTables();
}

// One local network 192.168.1.0/24, a health check that answers as told, a clock under control.
struct PolicyTest : cv_agent_test::AgentCoreFixture {
    AgentServer server;
    int64_t clock = 100000;
    std::atomic<int> probes{0};
    std::atomic<bool> probeOk{false};
    std::atomic<int> pinnedCalls{0};
    std::vector<cv_common::net_util::LocalNetwork> networks{{"192.168.1.37", 24, "eth0", false},
                                                            {"172.17.0.1", 16, "docker0", true}};

    void SetUp() override {
        AgentCoreFixture::SetUp();
        cv_agent::resetOriginTables();
        server.m_port = 29295;
        server.setAllowedPorts({29292, 29291, 29293, 29294});
        server.setTeacherPort(29292);
        server.setClock([this] { return clock; });
        server.setLocalSubnetTest(
            [this](const std::string& host) { return cv_common::net_util::isInLocalSubnet(host, networks); });
        server.setHealthCheck([this](const std::string&, int port, cv_agent::TeacherEndpoint*) {
            ++probes;
            EXPECT_EQ(port, 29292) << "the console's port, whatever the origin's";
            return probeOk.load();
        });
        server.setOnTeacherPinned([this] { ++pinnedCalls; });
    }
    void TearDown() override {
        cv_agent::resetOriginTables();
        AgentCoreFixture::TearDown();
    }
    void configure(const std::string& iniHost, const std::string& cliHost, const std::vector<std::string>& origins) {
        loadIni("[agent]\nid=" + kOriginId + "\nteacher_host=" + iniHost + "\n");
        cfg->applyCommandLine(cliHost, 0, "", {});
        server.setConfig(cfg.get());
        cv_agent::CorsOptions cors;
        cors.allowedOrigins = origins;
        server.setAllowedOrigins(cors);
    }
    std::string iniHostLine() {
        const std::string text = cv_test::readFile(ini());
        const size_t at = text.find("teacher_host=");
        return at == std::string::npos ? std::string("<none>") : text.substr(at, text.find('\n', at) - at);
    }
};

TEST_F(PolicyTest, PolicyTable) {
    struct Step {
        std::string origin;
        bool allowed;
    };
    struct Case {
        std::string name;
        std::string iniHost, cliHost;
        std::vector<std::string> origins;
        bool probeOk;
        std::vector<Step> steps;
        std::string pinnedHost;   // empty: nothing pinned
        bool confirmed;
        std::string iniLine;      // the INI's teacher_host line afterwards
        std::string logNeedle;
    };
    const Case cases[] = {
        {"loopback passes and never pins", "", "", {}, false,
         {{"http://localhost:5173", true}, {"http://127.0.0.1:1", true}, {"http://[::1]:29295", true}, {"null", false}},
         "", false, "teacher_host=", ""},
        {"exactly listed origin pins and is saved", "", "", {"http://10.1.1.5:8080"}, false,
         {{"http://10.1.1.5:8080", true}, {"http://10.1.1.6:8080", false}, {"http://10.1.1.5:29292", true}},
         "10.1.1.5", true, "teacher_host=10.1.1.5", "(reason=whitelist, origin=http://10.1.1.5:8080, ini <empty> -> 10.1.1.5)"},
        {"a star pins for this run only", "", "", {"*"}, false,
         {{"http://10.1.1.5:29292", true}, {"http://10.1.1.6:29292", false}},
         "10.1.1.5", false, "teacher_host=", "origin denied: http://10.1.1.6:29292 (pinned 10.1.1.5)"},
        {"the INI's host on a teacher port pins with ini", "192.168.1.10", "", {}, false,
         {{"http://192.168.1.10:29292", true}, {"http://192.168.1.11:29292", false}},
         "192.168.1.10", true, "teacher_host=192.168.1.10", "(reason=ini, origin=http://192.168.1.10:29292)"},
        {"a configured host admits nothing else, listed or not", "192.168.1.10", "",
         {"*", "http://192.168.1.11:29292"}, true,
         {{"http://192.168.1.11:29292", false}, {"http://192.168.1.10:8080", false}, {"http://192.168.1.12:1", false}},
         "", false, "teacher_host=192.168.1.10", "origin denied: http://192.168.1.11:29292 (configured 192.168.1.10)"},
        {"a host given only on the command line pins for this run only", "", "192.168.1.20", {}, false,
         {{"http://192.168.1.20:29291", true}, {"http://192.168.1.10:29292", false}},
         "192.168.1.20", false, "teacher_host=", "(reason=ini, origin=http://192.168.1.20:29291"},
        {"a console that answers the probe pins for this run only", "", "", {}, true,
         {{"http://192.168.1.30:5173", true}, {"http://192.168.1.31:5173", false}},
         "192.168.1.30", false, "teacher_host=", "(reason=probe, origin=http://192.168.1.30:5173"},
        {"outside every local subnet", "", "", {}, true,
         {{"http://8.8.8.8:29292", false}, {"http://exam.example:29292", false}, {"http://172.17.0.5:29292", false}},
         "", false, "teacher_host=", "origin denied: http://8.8.8.8:29292 (outside every local subnet)"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        cv_agent::resetOriginTables();
        configure(c.iniHost, c.cliHost, c.origins);
        probeOk = c.probeOk;
        pinnedCalls = 0;
        for (const Step& s : c.steps) EXPECT_EQ(server.isOriginAllowed(s.origin), s.allowed) << s.origin;
        EXPECT_EQ(cfg->isTeacherHostPinned(), !c.pinnedHost.empty());
        if (!c.pinnedHost.empty()) {
            EXPECT_EQ(cfg->teacherHost(), c.pinnedHost);
            EXPECT_EQ(pinnedCalls.load(), 1) << "the callback runs once per pin";
        }
        EXPECT_EQ(cfg->isTeacherPinConfirmed(), c.confirmed);
        EXPECT_EQ(iniHostLine(), c.iniLine);
        if (!c.logNeedle.empty()) EXPECT_NE(log().find(c.logNeedle), std::string::npos) << log();
    }
    EXPECT_EQ(log().find("origin denied: null"), std::string::npos) << "an unparsable origin is refused quietly";
}

TEST_F(PolicyTest, RunOnlyPinIsSavedOnceTheSettingsConfirmIt) {
    configure("", "", {"*"});
    ASSERT_TRUE(server.isOriginAllowed("http://10.1.1.5:29292"));
    EXPECT_EQ(iniHostLine(), "teacher_host=");
    EXPECT_FALSE(cfg->setTeacherHost("10.1.1.6", "Other")) << "still pinned to the first host";
    EXPECT_TRUE(cfg->setTeacherHost("10.1.1.5", "Teacher"));
    EXPECT_TRUE(cfg->isTeacherPinConfirmed());
    EXPECT_EQ(iniHostLine(), "teacher_host=10.1.1.5");
}

TEST_F(PolicyTest, FailedProbeIsSuppressedForThirtySeconds) {
    configure("", "", {});
    probeOk = false;
    EXPECT_FALSE(server.isOriginAllowed("http://192.168.1.40:5173"));
    EXPECT_FALSE(server.isOriginAllowed("http://192.168.1.40:8080")) << "same host, another port";
    EXPECT_EQ(probes.load(), 1);
    clock += 29999;
    EXPECT_FALSE(server.isOriginAllowed("http://192.168.1.40:5173"));
    EXPECT_EQ(probes.load(), 1);
    EXPECT_FALSE(server.isOriginAllowed("http://192.168.1.41:5173")) << "another host is probed";
    EXPECT_EQ(probes.load(), 2);
    clock += 1;
    probeOk = true;
    EXPECT_TRUE(server.isOriginAllowed("http://192.168.1.40:5173"));
    EXPECT_EQ(probes.load(), 3);
    EXPECT_EQ(count(log(), "(health probe failed: 192.168.1.40:29292, retry suppressed for 30s)"), 1u) << log();
    EXPECT_EQ(cfg->teacherHost(), "192.168.1.40");
}

TEST_F(PolicyTest, RefusalsAreLoggedOncePerThirtySeconds) {
    configure("", "", {});
    for (int i = 0; i < 3; ++i) EXPECT_FALSE(server.isOriginAllowed("http://8.8.8.8:1"));
    clock += 30000;
    EXPECT_FALSE(server.isOriginAllowed("http://8.8.8.8:1"));
    EXPECT_EQ(count(log(), "origin denied: http://8.8.8.8:1 (outside every local subnet)"), 2u);
    EXPECT_EQ(probes.load(), 0) << "no probe outside the local networks";
}

TEST_F(PolicyTest, RacingProbePinsLetOneHostWin) {
    configure("", "", {});
    probeOk = true;
    std::mutex mu;
    std::condition_variable cv;
    int inside = 0;
    std::atomic<int> callbackRuns{0};
    server.setOnTeacherPinned([] {});
    server.setHealthCheck([&](const std::string&, int, cv_agent::TeacherEndpoint*) {
        std::unique_lock<std::mutex> lock(mu);
        ++inside;
        cv.notify_all();
        cv.wait(lock, [&] { return inside == 2; });
        // The owner replaces the callback while the probes are under way: the new one runs.
        server.setOnTeacherPinned([&] { ++callbackRuns; });
        return true;
    });
    bool a = false, b = false;
    std::thread ta([&] { a = server.isOriginAllowed("http://192.168.1.50:1"); });
    std::thread tb([&] { b = server.isOriginAllowed("http://192.168.1.51:1"); });
    ta.join();
    tb.join();
    EXPECT_NE(a, b) << "exactly one probe pins; the loser is refused";
    EXPECT_EQ(cfg->teacherHost(), a ? "192.168.1.50" : "192.168.1.51");
    EXPECT_EQ(callbackRuns.load(), 1);
}

TEST_F(PolicyTest, RacingListedPinsAllowBoth) {
    configure("", "", {"*"});
    bool a = false, b = false;
    std::thread ta([&] { a = server.isOriginAllowed("http://10.0.0.1:1"); });
    std::thread tb([&] { b = server.isOriginAllowed("http://10.0.0.2:1"); });
    ta.join();
    tb.join();
    // One host is pinned; the other passed only if it was checked before the pin landed.
    EXPECT_TRUE(a || b);
    EXPECT_EQ(pinnedCalls.load(), 1);
    EXPECT_TRUE(cfg->teacherHost() == "10.0.0.1" ? a : b) << "the pinned host's own request passed";
    EXPECT_FALSE(server.isOriginAllowed(cfg->teacherHost() == "10.0.0.1" ? "http://10.0.0.2:1" : "http://10.0.0.1:1"));
}

TEST_F(PolicyTest, ListCheckAndCorsEcho) {
    configure("192.168.1.10", "", {"http://listed.example:1"});
    struct Case {
        std::string origin;
        bool listed;
    };
    const Case cases[] = {
        {"http://localhost:9", true},           {"http://listed.example:1", true},
        {"http://listed.example:2", false},     {"http://192.168.1.10:29294", true},
        {"http://192.168.1.10:80", false},      {"http://192.168.1.100:29292", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.origin);
        EXPECT_EQ(server.isOriginListed(c.origin), c.listed);
        httplib::Request req;
        req.set_header("Origin", c.origin);
        httplib::Response res;
        server.applyCors(req, res);
        EXPECT_EQ(res.has_header("Access-Control-Allow-Origin"), c.listed);
        if (c.listed) EXPECT_EQ(res.get_header_value("Access-Control-Allow-Origin"), c.origin);
        EXPECT_EQ(res.get_header_value("Access-Control-Allow-Credentials"), "true");
    }
    server.setAllowedPorts({});
    EXPECT_FALSE(server.isOriginListed("http://192.168.1.10:29292")) << "an empty port list lists nothing";
}

} // namespace
