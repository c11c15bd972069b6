// The facade without the network: configuration rules, error names and classes, the retry
// decision, the result envelope and the checks that stop a call before anything is sent.
#include "common/qt/http.h"
#include "common/qt/result_json.h"

#include "tests/common/qt/http_test_support.h"
#include "tests/support/test_support.h"

#include <gtest/gtest.h>

#include <QJsonDocument>
#include <QJsonObject>

#include <string>
#include <thread>

using namespace cv_common_qt;
using http_test::LogCapture;
using http_test::LocalServer;

namespace {

std::string compact(const QJsonObject& o) {
    return QJsonDocument(o).toJson(QJsonDocument::Compact).toStdString();
}

// Runs first in its process under ctest; when the whole executable runs in one process another
// test may have initialised the facade already.
TEST(HttpFacade, ExecuteBeforeInitializeSendsNothing) {
    if (Http::isInitialized()) GTEST_SKIP() << "facade initialised by an earlier test in this process";
    http_test::ensureApp();
    LocalServer server;
    server.server().Get("/x", [&](const httplib::Request&, httplib::Response& res) { server.hit(); res.set_content("x", "text/plain"); });

    const Http::Response r = Http::Call::get(server.qurl("/x")).execute();
    EXPECT_EQ(r.errorType, Http::InvalidConfig);
    EXPECT_EQ(r.message.toStdString(), "Http not initialized, call Http::initialize() first");
    EXPECT_EQ(r.httpStatus, 0);
    EXPECT_EQ(server.hits(), 0);
}

TEST(HttpFacade, InitializeRejectsInvalidConfigurationsAndKeepsTheStoredOne) {
    http_test::initHttp(0, 10);
    struct Case {
        const char* name;
        std::function<void(HttpConfig&)> change;
        std::string line;
    };
    const Case cases[] = {
        {"timeout", [](HttpConfig& c) { c.defaultTimeoutMs = 0; }, "HttpConfig: defaultTimeoutMs must be > 0, got  0"},
        {"emptyBackend", [](HttpConfig& c) { c.backendType.clear(); }, "HttpConfig: backendType must not be empty"},
        {"retries", [](HttpConfig& c) { c.maxRetries = -1; }, "HttpConfig: maxRetries must be >= 0"},
        {"interval", [](HttpConfig& c) { c.intervalMs = -1; }, "HttpConfig: intervalMs must be >= 0"},
        {"backend", [](HttpConfig& c) { c.backendType = QStringLiteral("curl"); }, "HttpConfig: unknown backendType:  curl"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        HttpConfig bad;
        bad.maxRetries = 7;
        c.change(bad);
        LogCapture cap;
        EXPECT_FALSE(Http::initialize(bad));
        const std::string log = cap.take();
        EXPECT_NE(log.find(c.line), std::string::npos) << log;
        EXPECT_NE(log.find("Http::initialize failed: invalid config"), std::string::npos) << log;
        EXPECT_EQ(Http::config().maxRetries, 0);
        EXPECT_EQ(Http::config().intervalMs, 10);
    }

    LogCapture cap;
    EXPECT_TRUE(Http::initialize(HttpConfig()));
    EXPECT_NE(cap.take().find("Http initialized with backend:  qt"), std::string::npos);
    EXPECT_TRUE(Http::isInitialized());
    EXPECT_EQ(Http::config().intervalMs, 1000);
}

TEST(HttpFacade, ErrorNamesAndClasses) {
    const struct {
        int value;
        const char* name;
        bool transient;
    } table[] = {
        {0, "NoError", false}, {1, "Timeout", true}, {2, "DnsFailed", true}, {3, "ConnectionRefused", true},
        {4, "SslError", false}, {5, "NetworkError", true}, {6, "InvalidUrl", false}, {7, "InvalidConfig", false},
        {8, "Aborted", false}, {9, "FileTooLarge", false}, {10, "BadRequest", false}, {11, "Unauthorized", false},
        {12, "Forbidden", false}, {13, "NotFound", false}, {14, "MethodNotAllowed", false},
        {15, "RequestTimeout", false}, {16, "Conflict", false}, {17, "Unknown", false}, {18, "Unknown", false},
        {19, "ClientError", false}, {20, "InternalError", true}, {21, "NotImplemented", true},
        {22, "BadGateway", true}, {23, "ServiceUnavailable", true}, {24, "GatewayTimeout", true},
        {25, "Unknown", false}, {28, "Unknown", false}, {29, "ServerError", true}, {99, "Unknown", false},
        {-1, "Unknown", false},
    };
    for (const auto& row : table) {
        SCOPED_TRACE(row.value);
        EXPECT_EQ(Http::errorTypeName(row.value).toStdString(), row.name);
        EXPECT_EQ(Http::isTransientError(static_cast<Http::ErrorType>(row.value)), row.transient);
    }
    EXPECT_EQ(Http::errorText(Http::NotFound, QString()).toStdString(), "NotFound");
    EXPECT_EQ(Http::errorText(Http::NotFound, QStringLiteral("HTTP 404")).toStdString(), "NotFound: HTTP 404");
}

TEST(HttpFacade, RetryDecisionFollowsTheFlags) {
    using P = Http::RetryPolicy;
    const P all{2, 0, true, true, true};
    for (Http::ErrorType t : {Http::Timeout, Http::DnsFailed, Http::ConnectionRefused, Http::NetworkError,
                              Http::InternalError, Http::NotImplemented, Http::BadGateway,
                              Http::ServiceUnavailable, Http::GatewayTimeout, Http::ServerError})
        EXPECT_TRUE(P::shouldRetry(t, all)) << t;
    for (Http::ErrorType t : {Http::NoError, Http::SslError, Http::InvalidUrl, Http::InvalidConfig, Http::Aborted,
                              Http::FileTooLarge, Http::BadRequest, Http::Unauthorized, Http::NotFound,
                              Http::RequestTimeout, Http::Conflict, Http::ClientError})
        EXPECT_FALSE(P::shouldRetry(t, all)) << t;

    EXPECT_FALSE(P::shouldRetry(Http::Timeout, P{0, 0, true, true, true}));
    // A time-out counts as a network error too.
    EXPECT_TRUE(P::shouldRetry(Http::Timeout, P{1, 0, false, true, false}));
    EXPECT_TRUE(P::shouldRetry(Http::Timeout, P{1, 0, true, false, false}));
    EXPECT_FALSE(P::shouldRetry(Http::ConnectionRefused, P{1, 0, true, false, true}));
    EXPECT_FALSE(P::shouldRetry(Http::ServiceUnavailable, P{1, 0, true, true, false}));
}

TEST(HttpFacade, CallBuildersFillTheRequest) {
    Http::Call c = Http::Call::post(QStringLiteral("http://h/x"));
    EXPECT_EQ(c.type, Http::Call::Post);
    EXPECT_EQ(c.request.timeoutMs, 30000);
    EXPECT_TRUE(c.request.verifySsl);
    EXPECT_FALSE(c.hasRetry);
    c.header(QStringLiteral("A"), QStringLiteral("1")).header(QStringLiteral("B"), QStringLiteral("2"))
        .formField(QStringLiteral("f"), QStringLiteral("v")).formFile(QStringLiteral("file"), QStringLiteral("/p/a.bin"))
        .jsonBody(QJsonObject{{QStringLiteral("b"), 1}, {QStringLiteral("a"), QStringLiteral("x")}})
        .timeout(500).verifySsl(false).saveTo(QStringLiteral("/tmp/o")).retry(3, 20);
    ASSERT_EQ(c.request.headers.size(), 2);
    EXPECT_EQ(c.request.headers[1].first.toStdString(), "B");
    ASSERT_EQ(c.request.formParts.size(), 2);
    EXPECT_FALSE(c.request.formParts[0].isFile);
    EXPECT_TRUE(c.request.formParts[1].isFile);
    EXPECT_EQ(c.request.body.toStdString(), R"({"a":"x","b":1})");
    EXPECT_EQ(c.request.contentType.toStdString(), "application/json");
    EXPECT_EQ(c.request.timeoutMs, 500);
    EXPECT_FALSE(c.request.verifySsl);
    EXPECT_EQ(c.request.savePath.toStdString(), "/tmp/o");
    EXPECT_TRUE(c.hasRetry);
    EXPECT_EQ(c.retryPolicy.maxRetries, 3);
    EXPECT_EQ(c.retryPolicy.intervalMs, 20);
    c.noRetry();
    EXPECT_EQ(c.retryPolicy.maxRetries, 0);
    EXPECT_EQ(c.retryPolicy.intervalMs, 1000);
    EXPECT_TRUE(c.hasRetry);
    EXPECT_EQ(Http::Call(Http::Call::Put, QStringLiteral("http://h")).type, 2);
    EXPECT_EQ(Http::Call::del(QStringLiteral("http://h")).type, 3);
}

TEST(HttpFacade, CallChecksComeBeforeTheNetwork) {
    http_test::initHttp();
    LocalServer server;
    server.server().Get("/x", [&](const httplib::Request&, httplib::Response& res) { server.hit(); res.set_content("x", "text/plain"); });

    Http::Response r = Http::Call::get(QString()).execute();
    EXPECT_EQ(r.errorType, Http::InvalidUrl);
    EXPECT_EQ(r.message.toStdString(), "URL is empty");
    r = Http::Call::get(server.qurl("/x")).timeout(0).execute();
    EXPECT_EQ(r.errorType, Http::InvalidConfig);
    EXPECT_EQ(r.message.toStdString(), "Timeout must be > 0");
    EXPECT_EQ(r.httpStatus, 0);
    EXPECT_EQ(server.hits(), 0);
}

TEST(HttpFacade, ResultEnvelope) {
    EXPECT_EQ(compact(Http::Response::success(200, "body").toResultJson()), R"({"code":"0","data":{},"msg":"ok"})");
    EXPECT_EQ(compact(Http::Response::saved(QStringLiteral("/d/f"), 200).toResultJson()),
              R"({"code":"0","data":{"savedPath":"/d/f"},"msg":"ok"})");
    EXPECT_EQ(compact(Http::Response::failure(Http::NotFound, QStringLiteral("HTTP 404 Not Found"), 404).toResultJson()),
              R"({"code":"1","data":{"errorName":"NotFound","errorType":13,"httpStatus":404},"msg":"HTTP 404 Not Found"})");

    const QJsonObject d{{QStringLiteral("k"), 1}};
    EXPECT_EQ(compact(ResultJson::make(QStringLiteral("7"), d, QStringLiteral("m"))), R"({"code":"7","data":{"k":1},"msg":"m"})");
    EXPECT_EQ(compact(ResultJson::ok(d)), R"({"code":"0","data":{"k":1},"msg":"ok"})");
    EXPECT_EQ(compact(ResultJson::okMsg(QStringLiteral("done"))), R"({"code":"0","data":{},"msg":"done"})");
    EXPECT_EQ(compact(ResultJson::error(d)), R"({"code":"1","data":{"k":1},"msg":"error"})");
    EXPECT_EQ(compact(ResultJson::errorWithData(d, QStringLiteral("bad"))), R"({"code":"1","data":{"k":1},"msg":"bad"})");
    EXPECT_EQ(compact(ResultJson::errorMsg(QStringLiteral("bad"))), R"({"code":"1","data":{},"msg":"bad"})");
}

// Each thread has its own client, configured when it is made: a later initialize reaches only
// threads that make their client afterwards. The User-Agent shows which configuration a client has.
TEST(HttpFacade, ThreadClientKeepsTheConfigurationItWasMadeWith) {
    http_test::ensureApp();
    LocalServer server;
    server.server().Get("/ua", [](const httplib::Request& req, httplib::Response& res) {
        res.set_content(req.get_header_value("User-Agent"), "text/plain");
    });
    const QString url = server.qurl("/ua");
    auto uaOf = [&] { return Http::Call::get(url).timeout(cv_test::kHangGuardMs).execute().body.toStdString(); };

    HttpConfig a;
    a.userAgent = QStringLiteral("agent-A");
    ASSERT_TRUE(Http::initialize(a));

    std::mutex m;
    std::condition_variable cv;
    int step = 0;
    std::string first, second;
    std::thread early([&] {
        first = uaOf();
        std::unique_lock<std::mutex> lock(m);
        step = 1;
        cv.notify_all();
        cv.wait(lock, [&] { return step == 2; });
        lock.unlock();
        second = uaOf();
    });
    {
        std::unique_lock<std::mutex> lock(m);
        cv.wait(lock, [&] { return step == 1; });
    }
    HttpConfig b;
    b.userAgent = QStringLiteral("agent-B");
    ASSERT_TRUE(Http::initialize(b));
    {
        std::lock_guard<std::mutex> lock(m);
        step = 2;
        cv.notify_all();
    }
    early.join();
    std::string late;
    std::thread([&] { late = uaOf(); }).join();

    EXPECT_EQ(first, "agent-A");
    EXPECT_EQ(second, "agent-A");
    EXPECT_EQ(late, "agent-B");
    ASSERT_TRUE(Http::initialize(HttpConfig()));
}

} // namespace
