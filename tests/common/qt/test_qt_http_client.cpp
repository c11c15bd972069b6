// The Qt backend against servers on 127.0.0.1: how requests are sent, how answers and failures
// map onto error types and texts, redirects.
#include "common/qt/qt_http_client.h"

#include "tests/common/qt/http_test_support.h"
#include "tests/support/test_support.h"

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QNetworkReply>

#include <atomic>
#include <string>

using namespace cv_common_qt;
using http_test::LocalServer;
using http_test::LogCapture;
using http_test::RawServer;
using http_test::q;

namespace {

Http::Request requestFor(const QString& url, int timeoutMs = cv_test::kHangGuardMs) {
    Http::Request r;
    r.url = url;
    r.timeoutMs = timeoutMs;
    return r;
}

// Echoes what arrived: method, content type, user agent, header X-Test and body.
void addEcho(LocalServer& s) {
    auto echo = [](const httplib::Request& req, httplib::Response& res) {
        res.set_content(req.method + "|" + req.get_header_value("Content-Type") + "|" +
                            req.get_header_value("User-Agent") + "|" + req.get_header_value("X-Test") + "|" + req.body,
                        "text/plain");
    };
    s.server().Get("/echo", echo);
    s.server().Post("/echo", echo);
    s.server().Put("/echo", echo);
    s.server().Delete("/echo", echo);
}

class QtHttpClientTest : public ::testing::Test {
protected:
    void SetUp() override {
        http_test::ensureApp();
        addEcho(server);
    }
    LocalServer server;
    QtHttpClient client;
};

TEST_F(QtHttpClientTest, MethodsBodiesAndContentTypes) {
    Http::Request r = requestFor(server.qurl("/echo"));
    r.body = "payload";
    r.headers = {{QStringLiteral("X-Test"), QStringLiteral("one")}};

    Http::Response res = client.get(requestFor(server.qurl("/echo")));
    EXPECT_EQ(res.errorType, Http::NoError);
    EXPECT_EQ(res.httpStatus, 200);
    EXPECT_TRUE(res.message.isEmpty());
    EXPECT_EQ(res.body.split('|').value(0).toStdString(), "GET");

    res = client.post(r);
    EXPECT_EQ(res.body.toStdString().substr(0, 30), "POST|application/octet-stream|");
    EXPECT_TRUE(res.body.endsWith("|one|payload")) << res.body.toStdString();

    r.contentType = QStringLiteral("text/csv");
    res = client.put(r);
    EXPECT_EQ(res.body.split('|').value(0).toStdString(), "PUT");
    EXPECT_EQ(res.body.split('|').value(1).toStdString(), "text/csv");

    res = client.del(r);
    EXPECT_EQ(res.body.split('|').value(0).toStdString(), "DELETE");
    EXPECT_TRUE(res.body.endsWith("|payload"));

    // Through the facade: a JSON body goes out as application/json.
    http_test::initHttp();
    res = Http::Call::post(server.qurl("/echo")).jsonBody(QJsonObject{{QStringLiteral("a"), 1}}).timeout(cv_test::kHangGuardMs).execute();
    EXPECT_EQ(res.body.toStdString().substr(0, 22), "POST|application/json|");
    EXPECT_TRUE(res.body.endsWith(R"(|{"a":1})"));
}

TEST_F(QtHttpClientTest, HeadSendsTheHeadersAndReturnsTheStatusWithoutABody) {
    std::string seenMethod, seenHeader;
    // httplib answers HEAD with the GET handler and leaves the body out.
    server.server().Get(R"(/head/(\d+))", [&](const httplib::Request& req, httplib::Response& res) {
        seenMethod = req.method;
        seenHeader = req.get_header_value("X-Amz-Date");
        res.status = std::stoi(req.matches[1]);
        res.set_content("not for a HEAD", "text/plain");
    });
    Http::Request r = requestFor(server.qurl("/head/200"));
    r.headers = {{QStringLiteral("X-Amz-Date"), QStringLiteral("20260101T000000Z")}};
    Http::Response res = client.head(r);
    EXPECT_EQ(res.errorType, Http::NoError);
    EXPECT_EQ(res.httpStatus, 200);
    EXPECT_TRUE(res.body.isEmpty());
    EXPECT_EQ(seenMethod, "HEAD");
    EXPECT_EQ(seenHeader, "20260101T000000Z");

    // Through the facade, a refusal maps like any other status, under the call's retry policy.
    http_test::initHttp();
    LogCapture cap;
    res = Http::Call::head(server.qurl("/head/404")).timeout(cv_test::kHangGuardMs).execute();
    EXPECT_EQ(res.errorType, Http::NotFound);
    EXPECT_EQ(res.httpStatus, 404);
    EXPECT_TRUE(res.body.isEmpty());
    EXPECT_EQ(Http::Call::head(QStringLiteral("http://h")).type, Http::Call::Head);
}

TEST_F(QtHttpClientTest, UserAgentFromTheVersionTableTheConfigurationOrAHeader) {
    const QString savedName = QCoreApplication::applicationName();
    auto agent = [&](QtHttpClient& c, const Http::Request& r) {
        return c.get(r).body.split('|').value(2).toStdString();
    };
    const Http::Request plain = requestFor(server.qurl("/echo"));

    QCoreApplication::setApplicationName(QStringLiteral("cv_mivo"));
    EXPECT_EQ(agent(client, plain), "ZO-Razuzo/3.0.0");
    QCoreApplication::setApplicationName(QStringLiteral("no_such_app"));
    EXPECT_EQ(agent(client, plain), "ZO-Razuzo/0");
    QCoreApplication::setApplicationName(savedName);

    HttpConfig c;
    c.userAgent = QStringLiteral("probe/1");
    client.configure(c);
    EXPECT_EQ(agent(client, plain), "probe/1");
    Http::Request withHeader = plain;
    withHeader.headers = {{QStringLiteral("User-Agent"), QStringLiteral("own/2")}};
    EXPECT_EQ(agent(client, withHeader), "own/2");
}

TEST_F(QtHttpClientTest, HttpStatusesMapToErrorTypesWithTheirReason) {
    server.server().Get(R"(/status/(\d+))", [](const httplib::Request& req, httplib::Response& res) {
        res.status = std::stoi(req.matches[1]);
        res.set_content("error body", "text/plain");
    });
    const struct {
        int status;
        Http::ErrorType type;
        const char* message;
    } table[] = {
        {400, Http::BadRequest, "HTTP 400 Bad Request"},
        {401, Http::Unauthorized, "HTTP 401 Unauthorized"},
        {403, Http::Forbidden, "HTTP 403 Forbidden"},
        {404, Http::NotFound, "HTTP 404 Not Found"},
        {405, Http::MethodNotAllowed, "HTTP 405 Method Not Allowed"},
        {408, Http::RequestTimeout, "HTTP 408 Request Timeout"},
        {409, Http::Conflict, "HTTP 409 Conflict"},
        {418, Http::ClientError, "HTTP 418 I'm a teapot"},
        {500, Http::InternalError, "HTTP 500 Internal Server Error"},
        {501, Http::NotImplemented, "HTTP 501 Not Implemented"},
        {502, Http::BadGateway, "HTTP 502 Bad Gateway"},
        {503, Http::ServiceUnavailable, "HTTP 503 Service Unavailable"},
        {504, Http::GatewayTimeout, "HTTP 504 Gateway Timeout"},
        {507, Http::ServerError, "HTTP 507 Insufficient Storage"},
    };
    for (const auto& row : table) {
        SCOPED_TRACE(row.status);
        LogCapture cap;
        const Http::Response r = client.get(requestFor(server.qurl("/status/" + std::to_string(row.status))));
        EXPECT_EQ(r.errorType, row.type);
        EXPECT_EQ(r.httpStatus, row.status);
        EXPECT_EQ(r.message.toStdString(), row.message);
        EXPECT_TRUE(r.body.isEmpty());
        EXPECT_NE(cap.take().find("QtHttpClient http error: status= " + std::to_string(row.status)), std::string::npos);
    }

    // Statuses the server cannot name come without a reason phrase.
    RawServer raw("HTTP/1.1 404 \r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
    const Http::Response r = client.get(requestFor(raw.qurl("/x")));
    EXPECT_EQ(r.errorType, Http::NotFound);
    EXPECT_EQ(r.message.toStdString(), "HTTP 404");
}

TEST_F(QtHttpClientTest, TransportFailures) {
    // Time-out: the server holds the answer back.
    server.server().Get("/slow", [&](const httplib::Request&, httplib::Response& res) {
        server.holdUntilReleased();
        res.set_content("late", "text/plain");
    });
    {
        LogCapture cap;
        const Http::Response r = client.get(requestFor(server.qurl("/slow"), 100));
        EXPECT_EQ(r.errorType, Http::Timeout);
        EXPECT_EQ(r.message.toStdString(), "Request timeout after 100ms");
        EXPECT_EQ(r.httpStatus, 0);
        EXPECT_NE(cap.take().find("QtHttpClient request timeout: after= 100 ms  url="), std::string::npos);
    }
    server.release();

    // Refused: nothing listens on the port any more.
    int closedPort = 0;
    {
        LocalServer gone;
        closedPort = gone.port();
    }
    {
        LogCapture cap;
        const Http::Response r = client.get(requestFor(q("http://127.0.0.1:" + std::to_string(closedPort) + "/x")));
        EXPECT_EQ(r.errorType, Http::ConnectionRefused);
        EXPECT_EQ(r.httpStatus, 0);
        EXPECT_NE(cap.take().find("name= ConnectionRefusedError"), std::string::npos);
    }

    // The peer closes without answering.
    RawServer closer("");
    EXPECT_EQ(client.get(requestFor(closer.qurl("/x"))).errorType, Http::ConnectionRefused);

    // TLS spoken to a plain HTTP server: the handshake fails.
    const Http::Response tls = client.get(requestFor(q("https://127.0.0.1:" + std::to_string(server.port()) + "/echo")));
    EXPECT_EQ(tls.errorType, Http::SslError) << tls.message.toStdString();

    // URLs.
    Http::Response r = client.get(requestFor(QStringLiteral("http://exa mple.com/")));
    EXPECT_EQ(r.errorType, Http::InvalidUrl);
    EXPECT_EQ(r.message.toStdString(), "Invalid URL: http://exa mple.com/");
    r = client.get(requestFor(QStringLiteral("gopher://127.0.0.1/x")));
    EXPECT_EQ(r.errorType, Http::InvalidUrl);
}

TEST(QtHttpClientMapping, NetworkErrorCodes) {
    const struct {
        int code;
        Http::ErrorType type;
    } table[] = {
        {QNetworkReply::NoError, Http::NoError},
        {QNetworkReply::ConnectionRefusedError, Http::ConnectionRefused},
        {QNetworkReply::RemoteHostClosedError, Http::ConnectionRefused},
        {QNetworkReply::HostNotFoundError, Http::DnsFailed},
        {QNetworkReply::TimeoutError, Http::Timeout},
        {QNetworkReply::OperationCanceledError, Http::Aborted},
        {QNetworkReply::SslHandshakeFailedError, Http::SslError},
        {QNetworkReply::ProtocolUnknownError, Http::InvalidUrl},
        {QNetworkReply::TooManyRedirectsError, Http::NetworkError},
        {QNetworkReply::InsecureRedirectError, Http::NetworkError},
        {QNetworkReply::UnknownNetworkError, Http::NetworkError},
    };
    for (const auto& row : table) EXPECT_EQ(QtHttpClient::networkErrorToErrorType(row.code), row.type) << row.code;
    EXPECT_EQ(QtHttpClient::statusToErrorType(499), Http::ClientError);
    EXPECT_EQ(QtHttpClient::statusToErrorType(599), Http::ServerError);
}

// Redirects are followed when no less safe, at most kMaxRedirects hops; a 3xx that is left over
// is an error, never a success.
TEST_F(QtHttpClientTest, Redirects) {
    server.server().Get("/old", [](const httplib::Request&, httplib::Response& res) { res.set_redirect("/echo"); });
    // /loop/<n> sends on to /loop/<n+1>; the highest n seen counts the hops followed.
    std::atomic<int> deepest{0};
    server.server().Get(R"(/loop/(\d+))", [&](const httplib::Request& req, httplib::Response& res) {
        const int n = std::stoi(req.matches[1]);
        if (n > deepest) deepest = n;
        res.set_redirect("/loop/" + std::to_string(n + 1));
    });
    server.server().Get("/stuck", [](const httplib::Request&, httplib::Response& res) {
        res.status = 302;   // no Location: nothing to follow
        res.set_content("not the answer", "text/plain");
    });
    server.server().Get("/unchanged", [](const httplib::Request&, httplib::Response& res) { res.status = 304; });

    Http::Response r = client.get(requestFor(server.qurl("/old")));
    EXPECT_EQ(r.errorType, Http::NoError);
    EXPECT_EQ(r.httpStatus, 200);
    EXPECT_TRUE(r.body.startsWith("GET|"));

    r = client.get(requestFor(server.qurl("/stuck")));
    EXPECT_NE(r.errorType, Http::NoError);
    EXPECT_EQ(r.httpStatus, 302);
    EXPECT_TRUE(r.body.isEmpty());

    r = client.get(requestFor(server.qurl("/unchanged")));
    EXPECT_EQ(r.errorType, Http::NetworkError);
    EXPECT_EQ(r.httpStatus, 304);
    EXPECT_EQ(r.message.toStdString(), "HTTP 304 Not Modified");

    r = client.get(requestFor(server.qurl("/loop/0")));
    EXPECT_EQ(r.errorType, Http::NetworkError);
    EXPECT_EQ(r.message.toStdString(), "Too many redirects");
    EXPECT_EQ(deepest, QtHttpClient::kMaxRedirects);
}

} // namespace
