// The agent's HTTP facade: configuration, early refusals, retries and per-thread clients.
#include "common/cv_http.h"

#include "common/httplib_http_client.h"
#include "tests/common/loopback_servers.h"
#include "tests/support/test_support.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <atomic>
#include <condition_variable>
#include <future>
#include <mutex>
#include <thread>

using cv_common::Http;
using cv_common::HttpConfig;
using loopback::LocalServer;
using loopback::RawServer;

namespace {

void init(int maxRetries = 0, int intervalMs = 10) {
    HttpConfig c;
    c.maxRetries = maxRetries;
    c.intervalMs = intervalMs;
    ASSERT_TRUE(Http::initialize(c));
}

// Each facade-state check runs in a child process of its own, so that no other test has
// initialised the facade first.
struct FacadeState : ::testing::Test {
    void SetUp() override { GTEST_FLAG_SET(death_test_style, "threadsafe"); }
};

bool rejectedConfigurationLeavesCallsRefused() {
    RawServer peer("HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n");
    bool ok = !Http::isInitialized();
    HttpConfig bad;
    for (const char* backend : {"Httplib", "qt", ""}) {
        bad = HttpConfig();
        bad.backendType = backend;
        ok = ok && !bad.validate() && !Http::initialize(bad);
    }
    bad = HttpConfig();
    bad.defaultTimeoutMs = 0;
    ok = ok && !Http::initialize(bad);
    bad = HttpConfig();
    bad.maxRetries = -1;
    ok = ok && !Http::initialize(bad);
    bad = HttpConfig();
    bad.intervalMs = -1;
    ok = ok && !Http::initialize(bad);
    const Http::Response r = Http::Call::get(peer.url("/")).execute();
    ok = ok && !Http::isInitialized() && r.errorType == Http::InvalidConfig &&
         r.message == "Http not initialized, call Http::initialize() first" && peer.connections() == 0;
    HttpConfig good;
    ok = ok && good.validate() && Http::initialize(good) && Http::isInitialized() &&
         Http::config().backendType == "httplib";
    return ok;
}

bool threadsKeepTheConfigurationTheirClientWasMadeWith() {
    auto agentOf = [](const std::shared_ptr<cv_common::IHttpClient>& c) {
        auto h = std::dynamic_pointer_cast<cv_common::HttplibHttpClient>(c);
        return h ? h->config().userAgent : std::string("<none>");
    };
    std::string early, late;
    // A thread that asked for its client before initialize keeps the defaults...
    std::thread before([&] { early = agentOf(cv_common::HttpClientProvider::client()); });
    before.join();
    // ...one made before but first used after uses the initialised configuration.
    std::mutex mu;
    std::condition_variable cv;
    bool go = false;
    std::thread waiting([&] {
        std::unique_lock<std::mutex> lock(mu);
        cv.wait(lock, [&] { return go; });
        late = agentOf(cv_common::HttpClientProvider::client());
    });
    HttpConfig c;
    c.userAgent = "cv-agent/3";
    const bool ok = Http::initialize(c);
    {
        std::lock_guard<std::mutex> lock(mu);
        go = true;
    }
    cv.notify_all();
    waiting.join();
    const auto same = cv_common::HttpClientProvider::client();
    const bool sameClient = same == cv_common::HttpClientProvider::client();
    return ok && early.empty() && late == "cv-agent/3" && sameClient;
}

} // namespace

TEST_F(FacadeState, RejectedConfigurationLeavesCallsRefused) {
    EXPECT_EXIT(std::exit(rejectedConfigurationLeavesCallsRefused() ? 0 : 1), ::testing::ExitedWithCode(0),
                "Http::initialize failed: invalid config");
}

TEST_F(FacadeState, ThreadsKeepTheConfigurationTheirClientWasMadeWith) {
    EXPECT_EXIT(std::exit(threadsKeepTheConfigurationTheirClientWasMadeWith() ? 0 : 1), ::testing::ExitedWithCode(0),
                "HttpClientProvider: Http::initialize\\(\\) was never called, using default config");
}

TEST(HttpFacade, EarlyRefusalsMakeNoTraffic) {
    init();
    RawServer peer("HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n");
    struct Case {
        Http::Response r;
        Http::ErrorType type;
        std::string message;
    };
    const Case cases[] = {
        {Http::Call::get("").execute(), Http::InvalidUrl, "URL is empty"},
        {Http::Call::get(peer.url("/")).timeout(0).execute(), Http::InvalidConfig, "Timeout must be > 0"},
        {Http::Call::post(peer.url("/")).timeout(-5).execute(), Http::InvalidConfig, "Timeout must be > 0"},
        {Http::Call::post(peer.url("/")).jsonBody(nlohmann::json{{"bad", std::string("\xff\xfe")}}).execute(),
         Http::InvalidConfig, ""},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(c.r.httpStatus, 0);
        EXPECT_EQ(c.r.errorType, c.type);
        if (!c.message.empty()) EXPECT_EQ(c.r.message, c.message);
    }
    EXPECT_EQ(peer.connections(), 0);
}

TEST(HttpFacade, BuildersFillTheRequest) {
    Http::Call call = Http::Call::upload("http://h/u");
    call.header("A", "1").header("B", "2").formField("f", "v").formFile("file", "/tmp/x").timeout(1234).saveTo("/s");
    const Http::Request& r = call.request();
    EXPECT_EQ(call.kind(), Http::Call::Upload);
    ASSERT_EQ(r.headers.size(), 2u);
    EXPECT_EQ(r.headers[1].name, "B");
    ASSERT_EQ(r.parts.size(), 2u);
    EXPECT_FALSE(r.parts[0].isFile);
    EXPECT_TRUE(r.parts[1].isFile);
    EXPECT_EQ(r.timeoutMs, 1234);
    EXPECT_EQ(r.savePath, "/s");
    call.clearSavePath();
    EXPECT_TRUE(call.request().savePath.empty());

    Http::Call json = Http::Call::post("http://h/");
    json.jsonBody(nlohmann::json{{"b", "中文"}, {"a", 1}});
    EXPECT_EQ(json.request().body, "{\"a\":1,\"b\":\"中文\"}");
    EXPECT_EQ(json.request().contentType, "application/json");
    json.body("raw", "text/plain");
    EXPECT_EQ(json.request().body, "raw");
    const Http::Call fresh = Http::Call::download("http://h/");
    EXPECT_EQ(fresh.request().timeoutMs, 30000);
    EXPECT_TRUE(fresh.request().verifySsl);
    EXPECT_EQ(fresh.kind(), Http::Call::Download);
    EXPECT_EQ(Http::Call::get("x").kind(), Http::Call::Get);
}

TEST(HttpFacade, ErrorNames) {
    const std::pair<int, const char*> rows[] = {
        {0, "NoError"},          {1, "Timeout"},          {2, "DnsFailed"},         {3, "ConnectionRefused"},
        {4, "SslError"},         {5, "NetworkError"},     {6, "InvalidUrl"},        {7, "InvalidConfig"},
        {8, "Aborted"},          {9, "Unknown"},          {10, "BadRequest"},       {11, "Unauthorized"},
        {12, "Forbidden"},       {13, "NotFound"},        {14, "MethodNotAllowed"}, {15, "RequestTimeout"},
        {16, "Conflict"},        {17, "Unknown"},         {19, "ClientError"},      {20, "InternalError"},
        {21, "NotImplemented"},  {22, "BadGateway"},      {23, "ServiceUnavailable"}, {24, "GatewayTimeout"},
        {25, "Unknown"},         {29, "ServerError"},     {99, "Unknown"},          {-1, "Unknown"},
    };
    for (const auto& r : rows) EXPECT_EQ(Http::errorTypeName(r.first), r.second) << r.first;
}

TEST(HttpFacade, RetriesAreNumberedAndExhaustionIsReported) {
    init(2);
    LocalServer server;
    int unavailable = 0, missing = 0;
    server.server().Get("/busy", [&](const httplib::Request&, httplib::Response& res) {
        ++unavailable;
        res.status = 503;
        res.set_content("busy", "text/plain");
    });
    server.server().Get("/missing", [&](const httplib::Request&, httplib::Response& res) {
        ++missing;
        res.status = 404;
    });
    loopback::LogCapture logs;
    Http::Response r = Http::Call::get(server.url("/busy?token=SECRETVALUE99")).execute();
    const std::string text = logs.take();
    EXPECT_EQ(unavailable, 3);
    EXPECT_EQ(r.httpStatus, 503);
    EXPECT_EQ(r.errorType, Http::ServiceUnavailable);
    EXPECT_EQ(r.message, "retry exhausted after 3 attempts: busy");
    EXPECT_EQ(loopback::countOf(text, "HTTP request retry "), 2);
    EXPECT_NE(text.find("HTTP request retry  1 / 2  for"), std::string::npos) << text;
    EXPECT_NE(text.find("HTTP request retry  2 / 2  for"), std::string::npos) << text;
    EXPECT_NE(text.find("error:  ServiceUnavailable"), std::string::npos) << text;
    EXPECT_EQ(text.find("SECRETVALUE99"), std::string::npos) << text;

    r = Http::Call::get(server.url("/missing")).execute();
    EXPECT_EQ(missing, 1) << "a 404 is not retried";
    EXPECT_EQ(r.message, "retry exhausted after 3 attempts");
}

TEST(HttpFacade, RetryFlagsChooseWhatIsRetried) {
    HttpConfig c;
    c.maxRetries = 1;
    c.intervalMs = 0;
    c.retryOnNetworkError = false;
    ASSERT_TRUE(Http::initialize(c));
    LocalServer server;
    std::atomic<int> slowHits{0};
    // The answer comes only once the client has given up on every attempt (a minute at most, as
    // a guard), so each attempt surely times out.
    std::promise<void> clientDone;
    const std::shared_future<void> gaveUp = clientDone.get_future().share();
    server.server().Get("/slow", [&slowHits, gaveUp](const httplib::Request&, httplib::Response& res) {
        ++slowHits;
        gaveUp.wait_for(std::chrono::seconds(60));
        res.set_content("late", "text/plain");
    });
    loopback::LogCapture logs;
    Http::Response r = Http::Call::get(server.url("/slow")).timeout(1000).execute();
    clientDone.set_value();
    EXPECT_EQ(r.errorType, Http::Timeout);
    r = Http::Call::get("http://127.0.0.1:" + std::to_string(loopback::closedPort()) + "/").execute();
    EXPECT_EQ(r.errorType, Http::ConnectionRefused);
    EXPECT_EQ(r.message, "retry exhausted after 2 attempts: Connection");
    const std::string text = logs.take();
    // A loaded server may reach the handler of the last attempt only after the client gave up.
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (slowHits < 2 && std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_EQ(slowHits.load(), 2) << "the time-out was retried";
    EXPECT_EQ(loopback::countOf(text, "HTTP request retry "), 1) << "the refusal was not";
}

TEST(HttpFacade, DefaultsTryOnceAndKeepTheMessage) {
    init(0);
    LocalServer server;
    int hits = 0;
    server.server().Post("/busy", [&](const httplib::Request& req, httplib::Response& res) {
        ++hits;
        res.status = 503;
        res.set_content("busy:" + req.body, "text/plain");
    });
    server.server().Post("/ok", [&](const httplib::Request& req, httplib::Response& res) {
        res.status = 201;
        res.set_content(req.get_header_value("Content-Type") + " " + req.body, "text/plain");
    });
    Http::Response r = Http::Call::post(server.url("/busy")).body("x", "text/plain").execute();
    EXPECT_EQ(hits, 1);
    EXPECT_EQ(r.message, "busy:x");
    r = Http::Call::post(server.url("/ok")).jsonBody(nlohmann::json{{"k", true}}).execute();
    EXPECT_EQ(r.errorType, Http::NoError);
    EXPECT_EQ(r.httpStatus, 201);
    EXPECT_EQ(r.body, "application/json {\"k\":true}");
    EXPECT_TRUE(r.message.empty());
}

TEST(HttpFacade, UploadAndDownloadThroughTheFacade) {
    init();
    cv_test::TempDir t("cvfacade");
    LocalServer server;
    server.server().Post("/up", [](const httplib::Request& req, httplib::Response& res) {
        res.set_content(req.get_file_value("fileToUpload").content + "|" + req.get_file_value("sid").content,
                        "text/plain");
    });
    server.server().Get("/down", [](const httplib::Request&, httplib::Response& res) {
        res.set_content("payload", "application/octet-stream");
    });
    ASSERT_TRUE(cv_test::writeFile(t.file("a.txt"), "answer"));
    Http::Response r =
        Http::Call::upload(server.url("/up")).formField("sid", "s1").formFile("fileToUpload", t.file("a.txt")).execute();
    EXPECT_EQ(r.body, "answer|s1");
    r = Http::Call::download(server.url("/down")).saveTo(t.file("d/out.bin")).execute();
    EXPECT_EQ(r.errorType, Http::NoError) << r.message;
    EXPECT_EQ(r.savedPath, t.file("d/out.bin"));
    EXPECT_EQ(cv_test::readFile(t.file("d/out.bin")), "payload");
}
