#include "console/httpsvr/server_filters.h"

#include <gtest/gtest.h>

#include <map>

using cv_httpsvr::HttpRequest;
using cv_httpsvr::HttpResponse;
using cv_httpsvr::RateLimiter;

namespace {

HttpRequest makeRequest(const QString& method, const QString& peer,
                        const std::map<QString, QString>& headers = {}) {
    HttpRequest request;
    request.method = method;
    request.path = "/api/x";
    request.peerAddress = peer;
    for (const auto& h : headers) request.headers.insert(h.first, h.second);
    return request;
}

} // namespace

TEST(RateLimiter, CountsAdmittedRequestsWithinSixtySeconds) {
    int64_t now = 1000;
    RateLimiter limiter(2, [&] { return now; });
    EXPECT_TRUE(limiter.allow("a"));
    now = 1010;
    EXPECT_TRUE(limiter.allow("a"));
    EXPECT_FALSE(limiter.allow("a"));      // third within the minute
    EXPECT_TRUE(limiter.allow("b"));       // another key is counted apart
    now = 1060;
    EXPECT_FALSE(limiter.allow("a"));      // the first one still counts at exactly 60 s
    now = 1061;
    EXPECT_TRUE(limiter.allow("a"));       // 61 s after the first admitted request
    EXPECT_FALSE(limiter.allow("a"));      // a refused request was not counted, but two are in
    now = 2000;
    EXPECT_TRUE(limiter.allow("c"));
    EXPECT_EQ(limiter.trackedKeys(), 1);   // expired keys are pruned on every call
}

TEST(RateLimiter, ZeroOrLessIsUnlimited) {
    for (int limit : {0, -3}) {
        RateLimiter limiter(limit, [] { return int64_t(5); });
        for (int i = 0; i < 100; ++i) ASSERT_TRUE(limiter.allow("k"));
    }
}

TEST(RateLimitFilter, KeysOnThePeerAndTrustsProxyHeadersOnlyFromTrustedPeers) {
    const QStringList trusted = {"10.0.0.1"};
    struct Case {
        const char* peer;
        std::map<QString, QString> headers;
        const char* key;
    } cases[] = {
        {"192.168.1.7", {}, "192.168.1.7"},
        {"192.168.1.7", {{"x-forwarded-for", "1.1.1.1"}}, "192.168.1.7"},   // untrusted peer
        {"10.0.0.1", {{"x-forwarded-for", "1.1.1.1, 2.2.2.2"}, {"x-real-ip", "3.3.3.3"}},
         "1.1.1.1, 2.2.2.2"},
        {"10.0.0.1", {{"x-real-ip", "3.3.3.3"}}, "3.3.3.3"},
        {"10.0.0.1", {}, "10.0.0.1"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(cv_httpsvr::rateLimitClientKey(makeRequest("GET", c.peer, c.headers), trusted),
                  c.key)
            << c.peer;
    }
    EXPECT_EQ(cv_httpsvr::rateLimitClientKey(
                  makeRequest("GET", "10.0.0.1", {{"x-forwarded-for", "1.1.1.1"}}), {}),
              "10.0.0.1");   // no trusted proxy by default
}

TEST(RateLimitFilter, RefusesWith429AndTheCatalogueBody) {
    RateLimiter limiter(1, [] { return int64_t(100); });
    const auto filter = cv_httpsvr::makeRateLimitFilter(&limiter, {});
    HttpRequest request = makeRequest("GET", "10.9.9.9");
    HttpResponse first;
    EXPECT_TRUE(filter(request, first));
    HttpResponse second;
    EXPECT_FALSE(filter(request, second));
    EXPECT_EQ(second.status, 429);
    EXPECT_EQ(second.body.toStdString(),
              R"({"code":"1","data":{},"msg":"请求过于频繁，请稍后重试","msgKey":"common.http.rateLimited"})");
}

TEST(CorsFilter, AllowedOriginAndCredentials) {
    struct Case {
        QStringList allowed;
        const char* origin;       // empty: no Origin header
        const char* allowOrigin;
        bool credentials;
    } cases[] = {
        {{"*"}, "http://lab.example", "*", false},
        {{"*"}, "", "*", false},
        {{"http://center.example"}, "http://center.example", "http://center.example", true},
        {{"http://center.example"}, "http://other.example", "http://center.example", true},
        {{"*", "http://center.example"}, "http://center.example", "http://center.example", true},
        {{"http://a.example", "*"}, "http://b.example", "*", false},
        {{"http://a.example", "http://b.example"}, "", "http://a.example", true},
    };
    for (const Case& c : cases) {
        HttpRequest request = makeRequest("GET", "10.0.0.9");
        if (*c.origin) request.headers.insert("origin", c.origin);
        HttpResponse response;
        EXPECT_TRUE(cv_httpsvr::makeCorsFilter(c.allowed)(request, response));
        const QString tag = c.allowed.join(",") + " / " + c.origin;
        EXPECT_EQ(response.headers.value("Access-Control-Allow-Origin"), c.allowOrigin) << tag.toStdString();
        EXPECT_EQ(response.headers.contains("Access-Control-Allow-Credentials"), c.credentials)
            << tag.toStdString();
        EXPECT_EQ(response.headers.value("Access-Control-Allow-Methods"),
                  "GET, POST, PUT, DELETE, OPTIONS");
        EXPECT_EQ(response.headers.value("Access-Control-Allow-Headers"), "Content-Type, Authorization");
        EXPECT_EQ(response.headers.value("Access-Control-Expose-Headers"), "Content-Disposition");
        EXPECT_EQ(response.headers.value("Access-Control-Max-Age"), "86400");
        EXPECT_FALSE(response.headers.contains("Access-Control-Allow-Private-Network"));
    }
}

TEST(CorsFilter, PreflightEndsWith200AndEchoesRequestedHeaders) {
    HttpRequest request = makeRequest("OPTIONS", "10.0.0.9",
                                      {{"origin", "http://center.example"},
                                       {"access-control-request-headers", "X-Token,\r\nX-Trace"},
                                       {"access-control-request-private-network", "true"}});
    HttpResponse response;
    EXPECT_FALSE(cv_httpsvr::makeCorsFilter({"*"})(request, response));
    EXPECT_EQ(response.status, 200);
    EXPECT_TRUE(response.body.isEmpty());
    EXPECT_EQ(response.headers.value("Access-Control-Allow-Headers"), "X-Token,X-Trace");
    EXPECT_EQ(response.headers.value("Access-Control-Allow-Private-Network"), "true");

    HttpRequest longHeaders = makeRequest("OPTIONS", "10.0.0.9",
                                          {{"access-control-request-headers", QString(600, 'h')},
                                           {"access-control-request-private-network", "TRUE"}});
    HttpResponse limited;
    cv_httpsvr::makeCorsFilter({"*"})(longHeaders, limited);
    EXPECT_EQ(limited.headers.value("Access-Control-Allow-Headers").size(), 512);
    EXPECT_FALSE(limited.headers.contains("Access-Control-Allow-Private-Network"));
}

TEST(DrainGate, RefusesModifyingRequestsOnlyWhileDraining) {
    std::atomic<bool> flag {false};
    const auto gate = cv_httpsvr::makeDrainGate(&flag);
    HttpResponse open;
    EXPECT_FALSE(gate(makeRequest("POST", "10.0.0.2"), open));

    flag = true;
    const std::pair<const char*, bool> cases[] = {
        {"GET", false}, {"get", false}, {"HEAD", false},
        {"POST", true}, {"PUT", true},  {"DELETE", true}, {"OPTIONS", true}, {"PATCH", true},
    };
    for (const auto& c : cases) {
        HttpResponse response;
        EXPECT_EQ(gate(makeRequest(c.first, "10.0.0.2"), response), c.second) << c.first;
        if (!c.second) continue;
        EXPECT_EQ(response.status, 503) << c.first;
        EXPECT_EQ(response.headers.value("Retry-After"), "5");
        EXPECT_EQ(response.body.toStdString(),
                  R"({"code":"1","data":{},"msg":"服务正在更新中，请稍后重试","msgKey":"common.http.serviceDraining"})");
    }
}

TEST(DrainGate, ProcessFlagStartsFalse) {
    ASSERT_NE(cv_httpsvr::drainFlag(), nullptr);
    EXPECT_FALSE(cv_httpsvr::drainFlag()->load());
}
