// Http::Call::execute's retry policy against a server on 127.0.0.1: which errors are tried again,
// how often, the pauses, the warnings and the retry-exhausted text.
#include "common/qt/http.h"

#include "tests/common/qt/http_test_support.h"
#include "tests/support/test_support.h"

#include <gtest/gtest.h>

#include <QElapsedTimer>

#include <atomic>
#include <string>

using namespace cv_common_qt;
using http_test::LocalServer;
using http_test::LogCapture;
using http_test::countOf;
using http_test::q;

namespace {

class HttpRetryTest : public ::testing::Test {
protected:
    void SetUp() override {
        http_test::ensureApp();
        server.server().Get("/slow", [this](const httplib::Request&, httplib::Response& res) {
            server.hit();
            server.holdUntilReleased();
            res.set_content("late", "text/plain");
        });
        server.server().Get("/missing", [this](const httplib::Request&, httplib::Response& res) {
            server.hit();
            res.status = 404;
        });
        // Answers 503 until `failures` answers were given, then 200.
        server.server().Get("/flaky", [this](const httplib::Request&, httplib::Response& res) {
            server.hit();
            if (failures-- > 0) {
                res.status = 503;
                return;
            }
            res.set_content("fine", "text/plain");
        });
    }
    void TearDown() override { ASSERT_TRUE(Http::initialize(HttpConfig())); }

    LocalServer server;
    std::atomic<int> failures{1000};
};

TEST_F(HttpRetryTest, TimeOutsAreRetriedThenReportedAsExhausted) {
    // Long enough for each attempt to reach the server on a loaded machine (the server holds every
    // attempt, so the test takes the time-outs and no more).
    constexpr int kTimeoutMs = 1000;
    http_test::initHttp(0);
    // With the default policy: one attempt, the backend's text unchanged.
    Http::Response r = Http::Call::get(server.qurl("/slow")).timeout(kTimeoutMs).execute();
    EXPECT_EQ(r.errorType, Http::Timeout);
    EXPECT_EQ(r.message.toStdString(), "Request timeout after " + std::to_string(kTimeoutMs) + "ms");
    EXPECT_EQ(server.hits(), 1);

    http_test::initHttp(2, 30);
    LogCapture cap;
    QElapsedTimer clock;
    clock.start();
    r = Http::Call::get(server.qurl("/slow")).timeout(kTimeoutMs).execute();
    const qint64 elapsed = clock.elapsed();
    const std::string log = cap.take();

    EXPECT_EQ(r.errorType, Http::Timeout);
    EXPECT_EQ(r.httpStatus, 0);
    EXPECT_EQ(r.message.toStdString(),
              "retry exhausted after 3 attempts: Request timeout after " + std::to_string(kTimeoutMs) + "ms");
    EXPECT_EQ(server.hits(), 1 + 3);
    EXPECT_GE(elapsed, 3 * kTimeoutMs + 2 * 30);
    EXPECT_NE(log.find("HTTP request retry  1 / 2  for  " + server.url("/slow") + "  error:  Timeout  detail:  Request timeout after " +
                               std::to_string(kTimeoutMs) + "ms"),
              std::string::npos) << log;
    EXPECT_NE(log.find("HTTP request retry  2 / 2 "), std::string::npos) << log;
    EXPECT_EQ(countOf(log, "HTTP request retry "), 2);
}

TEST_F(HttpRetryTest, ClientErrorsAreNotRetriedButStillCarryThePrefix) {
    http_test::initHttp(2, 10);
    LogCapture cap;
    const Http::Response r = Http::Call::get(server.qurl("/missing")).timeout(cv_test::kHangGuardMs).execute();
    EXPECT_EQ(r.errorType, Http::NotFound);
    EXPECT_EQ(r.httpStatus, 404);
    EXPECT_EQ(r.message.toStdString(), "retry exhausted after 3 attempts: HTTP 404 Not Found");
    EXPECT_EQ(server.hits(), 1);
    EXPECT_EQ(countOf(cap.take(), "HTTP request retry "), 0);
}

TEST_F(HttpRetryTest, ServerErrorsAreRetriedUntilSuccess) {
    http_test::initHttp(3, 5);
    failures = 2;
    const Http::Response r = Http::Call::get(server.qurl("/flaky")).timeout(cv_test::kHangGuardMs).execute();
    EXPECT_EQ(r.errorType, Http::NoError);
    EXPECT_EQ(r.httpStatus, 200);
    EXPECT_EQ(r.body.toStdString(), "fine");
    EXPECT_TRUE(r.message.isEmpty());
    EXPECT_EQ(server.hits(), 3);
}

TEST_F(HttpRetryTest, TheCallsOwnPolicyOverridesTheConfiguration) {
    http_test::initHttp(5, 5);
    Http::Response r = Http::Call::get(server.qurl("/flaky")).noRetry().timeout(cv_test::kHangGuardMs).execute();
    EXPECT_EQ(r.errorType, Http::ServiceUnavailable);
    EXPECT_EQ(r.message.toStdString(), "HTTP 503 Service Unavailable");
    EXPECT_EQ(server.hits(), 1);

    http_test::initHttp(0);
    r = Http::Call::get(server.qurl("/flaky")).retry(1, 5).timeout(cv_test::kHangGuardMs).execute();
    EXPECT_EQ(r.message.toStdString(), "retry exhausted after 2 attempts: HTTP 503 Service Unavailable");
    EXPECT_EQ(server.hits(), 3);
}

TEST_F(HttpRetryTest, FlagsOfTheConfigurationChooseWhatIsRetried) {
    int closedPort = 0;
    {
        LocalServer gone;
        closedPort = gone.port();
    }
    HttpConfig c;
    c.maxRetries = 1;
    c.intervalMs = 5;
    c.retryOnNetworkError = false;
    c.retryOnServerError = false;
    ASSERT_TRUE(Http::initialize(c));

    LogCapture cap;
    Http::Response r = Http::Call::get(q("http://127.0.0.1:" + std::to_string(closedPort) + "/x")).timeout(cv_test::kHangGuardMs).execute();
    EXPECT_EQ(r.errorType, Http::ConnectionRefused);
    r = Http::Call::get(server.qurl("/flaky")).timeout(cv_test::kHangGuardMs).execute();
    EXPECT_EQ(r.errorType, Http::ServiceUnavailable);
    EXPECT_EQ(server.hits(), 1);
    // Long enough for both attempts to reach the server on a loaded machine (it holds each one).
    r = Http::Call::get(server.qurl("/slow")).timeout(1000).execute();
    EXPECT_EQ(r.errorType, Http::Timeout);
    EXPECT_EQ(server.hits(), 1 + 2);
    EXPECT_EQ(countOf(cap.take(), "HTTP request retry "), 1);
}

} // namespace
