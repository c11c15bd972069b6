#include "agent/tray/health_check.h"

#include "common/platform/net_util.h"
#include "tests/agent/tray/fake_consoles.h"
#include "tests/support/log_capture.h"
#include "tests/support/test_support.h"

#include <gtest/gtest.h>
#include <httplib.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <optional>
#include <thread>

using cv_agent::checkTeacherHealth;
using cv_agent::cleanTeacherName;
using cv_agent::HealthInfo;

namespace {

using Clock = std::chrono::steady_clock;

long long msSince(Clock::time_point start) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
}

using cv_discovery_test::FakeConsole;
using cv_discovery_test::RawPeer;

std::string reply(const std::string& data, const std::string& code = R"("0")") {
    return cv_discovery_test::healthReply(data, code);
}

std::string suite(const std::string& version, const std::string& extra = std::string()) {
    return cv_discovery_test::suiteData(version, extra);
}

} // namespace
TEST(HealthCheck, TeacherNameRules) {
    const std::string chinese30 = [] {
        std::string s;
        for (int i = 0; i < 30; ++i) s += "\xE6\x95\x99";   // 教
        return s;
    }();
    struct Case {
        std::string raw;
        std::string want;
    };
    const Case cases[] = {
        {"  Li Wang\r\n", "Li Wang"},
        {"\tLi\tWang\t", "Li Wang"},   // a tab inside becomes a space, at the ends it is trimmed
        {"Li\x01Wang\x7F", "Li Wang"},
        {std::string(70, 'a'), std::string(64, 'a')},
        {chinese30, chinese30.substr(0, 63)},
        {std::string(63, 'a') + "\xC3\xA9", std::string(63, 'a')},
        {std::string(62, 'a') + "\xC3\xA9" + "b", std::string(62, 'a') + "\xC3\xA9"},
        {"   \r\n\t", ""},
        {"", ""},
    };
    for (const Case& c : cases) EXPECT_EQ(cleanTeacherName(c.raw), c.want) << c.raw;
}

TEST(HealthCheck, AgainstFakeConsoles) {
    cv_test::ScopedEnv loopbackList(cv_common::net_util::kTestNetworksVariable, std::string("127.0.0.0/28"));
    FakeConsole console("127.0.0.2");
    const std::string chinese30 = [] {
        std::string s;
        for (int i = 0; i < 30; ++i) s += "\xE6\x95\x99";
        return s;
    }();
    struct Case {
        const char* what;
        int status;
        std::string body;
        std::string type;
        size_t chunked;
        bool ok;
        std::string name;
        bool warn;
    };
    const Case cases[] = {
        {"a suite console", 200, reply(suite("3.0.0", R"(,"teacherName":"Li")")), "application/json", 0, true, "Li", false},
        {"no name", 200, reply(suite("3.2.1")), "application/json", 0, true, "", false},
        {"name not a string", 200, reply(suite("3.0.0", R"(,"teacherName":7)")), "application/json", 0, true, "", false},
        {"name cleaned", 200, reply(suite("3.0.0", R"(,"teacherName":"  Li\tWang\r\n")")), "application/json", 0, true,
         "Li Wang", false},
        {"name of 30 Chinese characters", 200, reply(suite("3.0.0", ",\"teacherName\":\"" + chinese30 + "\"")),
         "application/json", 0, true, chinese30.substr(0, 63), false},
        {"version 3", 200, reply(suite("3")), "application/json", 0, true, "", false},
        {"version 3.0", 200, reply(suite("3.0")), "application/json", 0, true, "", false},
        {"version 2.9.9", 200, reply(suite("2.9.9")), "application/json", 0, false, "", true},
        {"version 3.0.0-beta", 200, reply(suite("3.0.0-beta")), "application/json", 0, false, "", false},
        {"version v3.0.0", 200, reply(suite("v3.0.0")), "application/json", 0, false, "", false},
        {"version a number", 200, reply(R"({"from":"corvelware","version":3})"), "application/json", 0, false, "", false},
        {"code a number", 200, reply(suite("3.0.0"), "0"), "application/json", 0, false, "", false},
        {"code other", 200, reply(suite("3.0.0"), R"("1")"), "application/json", 0, false, "", false},
        {"from other", 200, reply(R"({"from":"other","version":"3.0.0"})"), "application/json", 0, false, "", false},
        {"from missing", 200, reply(R"({"version":"3.0.0"})"), "application/json", 0, false, "", false},
        {"data not an object", 200, reply("[]"), "application/json", 0, false, "", false},
        {"top level not an object", 200, "[" + reply(suite("3.0.0")) + "]", "application/json", 0, false, "", false},
        {"HTML", 200, "<html><body>hello</body></html>", "text/html", 0, false, "", false},
        {"404", 404, reply(suite("3.0.0")), "application/json", 0, false, "", false},
        {"1 MiB", 200, reply(suite("3.0.0", ",\"pad\":\"" + std::string(1 << 20, 'x') + "\"")), "application/json", 0,
         false, "", false},
        {"1 MiB chunked", 200, "", "application/json", 1 << 20, false, "", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        console.answer(c.status, c.body, c.type, c.chunked);
        HealthInfo info;
        info.teacherName = "stale";
        cv_test::LogCapture log;
        EXPECT_EQ(checkTeacherHealth("127.0.0.2", console.port(), &info), c.ok);
        const std::string text = log.take();
        EXPECT_EQ(info.ok, c.ok);
        EXPECT_EQ(info.teacherName, c.name);
        const std::string warn = "[Discovery] teacher 127.0.0.2:" + std::to_string(console.port()) +
                                 " rejected: health version 2.9.9 < minimum 3.0.0";
        EXPECT_EQ(cv_test::countOf(text, warn), c.warn ? 1 : 0) << text;
        if (!c.warn) EXPECT_EQ(cv_test::countOf(text, "[Discovery]"), 0) << text;
    }
    // The form without a record.
    console.answer(200, reply(suite("3.0.0")));
    EXPECT_TRUE(checkTeacherHealth("127.0.0.2", console.port(), nullptr));
}

TEST(HealthCheck, PeersThatDoNotAnswer) {
    cv_test::ScopedEnv loopbackList(cv_common::net_util::kTestNetworksVariable, std::string("127.0.0.0/28"));
    const int refusedPort = cv_test::freeLoopbackPort();
    RawPeer silent("127.0.0.3", false);
    RawPeer trickle("127.0.0.4", true);
    struct Case {
        const char* what;
        std::string host;
        int port;
        long long minMs, maxMs;
    };
    const Case cases[] = {
        {"refused", "127.0.0.1", refusedPort, 0, 1000},
        {"silent", "127.0.0.3", silent.port(), 1800, 2700},
        {"trickled head", "127.0.0.4", trickle.port(), 2000, 2800},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        HealthInfo info;
        const auto start = Clock::now();
        EXPECT_FALSE(checkTeacherHealth(c.host, c.port, &info));
        const long long ms = msSince(start);
        EXPECT_GE(ms, c.minMs);
        EXPECT_LE(ms, c.maxMs);
        EXPECT_FALSE(info.ok);
    }
    EXPECT_GE(trickle.accepted(), 1);
}

TEST(HealthCheck, RefusedWithoutTraffic) {
    FakeConsole console("127.0.0.1");
    console.answer(200, reply(suite("3.0.0")));
    struct Case {
        const char* what;
        std::optional<std::string> testList;
        std::string host;
        int port;
        bool ok;
    };
    const Case cases[] = {
        {"empty host", std::string("127.0.0.1/32"), "", console.port(), false},
        {"port 0", std::string("127.0.0.1/32"), "127.0.0.1", 0, false},
        {"port too large", std::string("127.0.0.1/32"), "127.0.0.1", 65536, false},
        {"outside loopback under the test list", std::string("127.0.0.1/32"), "10.0.0.1", console.port(), false},
        {"a host name under the test list", std::string("127.0.0.1/32"), "localhost", console.port(), false},
        {"an empty test list still refuses", std::string(""), "localhost", console.port(), false},
        {"loopback under the test list", std::string("127.0.0.1/32"), "127.0.0.1", console.port(), true},
        {"a host name without the test list", std::nullopt, "localhost", console.port(), true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        cv_test::ScopedEnv env(cv_common::net_util::kTestNetworksVariable, c.testList);
        const int before = console.hits();
        const auto start = Clock::now();
        EXPECT_EQ(checkTeacherHealth(c.host, c.port, nullptr), c.ok);
        if (!c.ok) {
            EXPECT_LT(msSince(start), 100) << "no connection attempt";
            EXPECT_EQ(console.hits(), before);
        }
    }
}
