// The agent's MAC: what it covers, its counter, and the HTTP facade signing each attempt over the
// bytes it really sends.
#include "common/agent_mac.h"
#include "common/cv_http.h"

#include "tests/common/loopback_servers.h"
#include "tests/support/test_support.h"

#include <gtest/gtest.h>

#include <mutex>
#include <vector>

namespace mac = cv_common::agent_mac;
using cv_common::Http;

namespace {

const std::string kMacKey(32, '\x11');

TEST(AgentMac, CoversMethodTargetBodyTokenAndCounter) {
    const std::string digest = mac::bodyDigestHex("{\"a\":1}");
    const std::string base = mac::macHex(kMacKey, "POST", "/api/x?y=1", digest, "tok", 42);
    ASSERT_EQ(base.size(), 64u);
    EXPECT_EQ(base, mac::macHex(kMacKey, "POST", "/api/x?y=1", digest, "tok", 42));
    struct Case {
        const char* name;
        std::string mac;
    };
    const Case changed[] = {
        {"key", mac::macHex(std::string(32, '\x12'), "POST", "/api/x?y=1", digest, "tok", 42)},
        {"method", mac::macHex(kMacKey, "PUT", "/api/x?y=1", digest, "tok", 42)},
        {"path", mac::macHex(kMacKey, "POST", "/api/z?y=1", digest, "tok", 42)},
        {"query", mac::macHex(kMacKey, "POST", "/api/x?y=2", digest, "tok", 42)},
        {"body", mac::macHex(kMacKey, "POST", "/api/x?y=1", mac::bodyDigestHex("{\"a\":2}"), "tok", 42)},
        {"token", mac::macHex(kMacKey, "POST", "/api/x?y=1", digest, "tok2", 42)},
        {"counter", mac::macHex(kMacKey, "POST", "/api/x?y=1", digest, "tok", 43)},
    };
    for (const Case& c : changed) {
        EXPECT_EQ(c.mac.size(), 64u) << c.name;
        EXPECT_FALSE(mac::sameMac(base, c.mac)) << c.name;
    }
    EXPECT_TRUE(mac::macHex("", "POST", "/", digest, "t", 1).empty()) << "no key, no MAC";

    const auto headers = mac::sign(kMacKey, "POST", "/api/x?y=1", "{\"a\":1}", "tok", 42);
    ASSERT_EQ(headers.size(), 2u);
    EXPECT_EQ(headers[0], (std::pair<std::string, std::string>{mac::kCounterHeader, "42"}));
    EXPECT_EQ(headers[1], (std::pair<std::string, std::string>{mac::kMacHeader, base}));
}

TEST(AgentMac, BodyDigestInPiecesIsTheWholeBodys) {
    const std::string body = "--B\r\nContent-Disposition: form-data; name=\"f\"\r\n\r\n" + std::string(70000, 'x');
    mac::BodyDigest d;
    for (size_t at = 0; at < body.size(); at += 4093) d.update(body.data() + at, std::min<size_t>(4093, body.size() - at));
    EXPECT_EQ(d.finishHex(), mac::bodyDigestHex(body));
    mac::BodyDigest empty;
    EXPECT_EQ(empty.finishHex(), mac::bodyDigestHex(""));
}

TEST(AgentMac, CounterTexts) {
    const std::pair<const char*, bool> cases[] = {
        {"1", true}, {"1765000000000", true}, {"18446744073709551615", true}, {"18446744073709551616", false},
        {"0", false}, {"", false}, {"-5", false}, {"+5", false}, {"12a", false}, {" 12", false},
        {"000000000000000000001", false},
    };
    for (const auto& c : cases) EXPECT_EQ(mac::parseCounter(c.first, nullptr), c.second) << c.first;
    uint64_t v = 0;
    ASSERT_TRUE(mac::parseCounter("1765000000000", &v));
    EXPECT_EQ(v, 1765000000000u);
}

// The counter starts from the clock and never goes back, whatever the clock does; a counter
// started anew (a restarted agent) begins from its clock again.
TEST(AgentMac, CounterFollowsTheClockAndNeverGoesBack) {
    int64_t now = 1765000000000;
    mac::MacCounter counter;
    counter.setClock([&now] { return now; });
    EXPECT_EQ(counter.next(), 1765000000000u);
    EXPECT_EQ(counter.next(), 1765000000001u) << "within one millisecond";
    now -= 600000;   // set back ten minutes
    EXPECT_EQ(counter.next(), 1765000000002u);
    now += 1200000;  // ten minutes ahead of the start
    EXPECT_EQ(counter.next(), 1765000600000u);
    mac::MacCounter restarted;
    restarted.setClock([] { return int64_t(1764999400000); });
    EXPECT_LT(restarted.next(), 1765000600000u) << "a clock set back before a restart gives lower counters";
    restarted.setClock([] { return int64_t(-5); });
    EXPECT_GT(restarted.next(), 0u);
}

// A signed POST: every attempt (the facade's retries too) gets headers of its own, and the
// signature holds for the exact target and body bytes the server received. (A signed upload's
// bytes are checked by the console's own reader, tests/console/controller/test_op_files.cpp.)
TEST(AgentMac, TheFacadeSignsEachAttemptOverTheBytesSent) {
    cv_common::HttpConfig config;
    ASSERT_TRUE(Http::initialize(config));
    loopback::LocalServer server;
    struct Seen {
        std::string counter, mac, target, body;
    };
    std::mutex mu;
    std::vector<Seen> seen;
    auto record = [&](const httplib::Request& req, httplib::Response& res) {
        std::lock_guard<std::mutex> lock(mu);
        seen.push_back({req.get_header_value(mac::kCounterHeader), req.get_header_value(mac::kMacHeader), req.target,
                        req.body});
        res.status = seen.size() % 2 == 1 ? 503 : 200;   // the first of each pair is retried
        res.set_content("{}", "application/json");
    };
    server.server().Post("/sign", record);
    uint64_t next = 1000;
    auto signer = [&](const std::string& method, const std::string& target, const std::string& body) {
        std::vector<Http::Header> out;
        for (auto& h : mac::sign(kMacKey, method, target, body, "tok", ++next)) out.push_back({h.first, h.second});
        return out;
    };
    Http::RetryPolicy retry;
    retry.maxRetries = 1;
    retry.intervalMs = 0;

    Http::Call post = Http::Call::post(server.url("/sign?x=1"));
    post.jsonBody(nlohmann::json{{"token", "tok"}}).sign(signer);
    post.setRetryPolicy(retry);
    EXPECT_EQ(post.execute().httpStatus, 200);
    // A second call: counters go on.
    EXPECT_EQ(post.execute().httpStatus, 200);

    ASSERT_EQ(seen.size(), 4u);
    for (size_t i = 0; i < seen.size(); ++i) {
        SCOPED_TRACE(i);
        uint64_t counter = 0;
        ASSERT_TRUE(mac::parseCounter(seen[i].counter, &counter));
        EXPECT_EQ(counter, 1001 + i) << "a counter of its own";
        EXPECT_TRUE(mac::sameMac(seen[i].mac, mac::macHex(kMacKey, "POST", seen[i].target, mac::bodyDigestHex(seen[i].body),
                                                          "tok", counter)));
    }
    EXPECT_EQ(seen[0].target, "/sign?x=1");
    EXPECT_EQ(seen[0].body, "{\"token\":\"tok\"}");
}

} // namespace
