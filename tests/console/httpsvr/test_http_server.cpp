// End-to-end tests of the frame: a real server on a free loopback port with a temporary static
// folder, test routes and a download prefix handler, spoken to over plain sockets.
//
// Two behaviours of cpp-httplib differ from the listener the frame was designed on, and the
// tests state them: a method the parser does not know (also a lower-case "get") is answered 400
// before the frame sees the request (and the connection ends), and a reply to HEAD carries the
// headers without the body.
#include "console/httpsvr/byte_range.h"
#include "console/httpsvr/http_server.h"
#include "console/httpsvr/request_mapper.h"
#include "console/httpsvr/router.h"
#include "console/httpsvr/server_filters.h"
#include "tests/console/httpsvr/test_env.h"
#include "tests/console/httpsvr/wire_client.h"
#include "tests/support/test_support.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonDocument>
#include <QJsonObject>
#include <QMutex>

#include <gtest/gtest.h>

#include <functional>
#include <stdexcept>

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

using cv_httpsvr::HttpRequest;
using cv_httpsvr::HttpResponse;
using cv_httpsvr::HttpServer;
using cv_httpsvr::RawResponse;
using cv_httpsvr::Router;
using wire::request;

namespace {

using httpsvr_test::sig;

class TestApi : public QObject {
    Q_OBJECT
public:
    std::atomic<int> calls {0};
    QMutex mutex;
    QString lastTempPath;
    int lastCut = -1;

public slots:
    void handleEcho(cv_httpsvr::HttpRequest* request, cv_httpsvr::HttpResponse* response) {
        ++calls;
        QJsonObject params;
        for (auto it = request->params.constBegin(); it != request->params.constEnd(); ++it) {
            params.insert(it.key(), it.value());
        }
        response->success(QJsonObject{
            {"method", request->method},
            {"path", request->path},
            {"params", params},
            {"body", QString::fromUtf8(request->body)},
            {"peer", request->peerAddress},
            {"range", request->header("Range")},
            {"acceptEncoding", request->header("Accept-Encoding")},
            {"hidden", request->header("Cv-Hidden-Range")},
        });
    }
    // The uploaded file as the handler sees it; the temporary file's name and whether it existed
    // are kept for the test.
    void handleUpload(cv_httpsvr::HttpRequest* request, cv_httpsvr::HttpResponse* response) {
        ++calls;
        const cv_httpsvr::UploadedFile file = request->uploadedFile("file");
        QByteArray head = file.data.left(4);
        {
            QMutexLocker lock(&mutex);
            lastTempPath = file.tempPath;
            lastCut = int(request->multipartCut());
        }
        if (!file.tempPath.isEmpty()) {
            QFile f(file.tempPath);
            if (f.open(QIODevice::ReadOnly)) head = f.read(4);
        }
        response->success(QJsonObject{{"fileName", file.fileName},
                                      {"size", file.length()},
                                      {"head", QString::fromLatin1(head)},
                                      {"note", request->param("note")}});
    }
    void handleThrow(cv_httpsvr::HttpRequest*, cv_httpsvr::HttpResponse* response) {
        response->setHeader("X-Before", "1");
        throw std::runtime_error("boom");
    }
    void handleJson(cv_httpsvr::HttpRequest* request, cv_httpsvr::HttpResponse* response) {
        QJsonParseError err {};
        const QJsonDocument doc = request->jsonBody(&err);
        response->success(QJsonObject{{"parseError", int(err.error)}, {"object", doc.isObject()}});
    }
    void handleClose(cv_httpsvr::HttpRequest*, cv_httpsvr::HttpResponse* response) {
        response->setHeader("Connection", "close");
        response->success(QJsonObject{{"closing", true}});
    }
};

QJsonObject json(const wire::Reply& reply) {
    return QJsonDocument::fromJson(QByteArray::fromStdString(reply.body)).object();
}

QJsonObject data(const wire::Reply& reply) {
    return json(reply).value("data").toObject();
}

const std::string kNotFound =
    R"({"code":"1","data":{},"msg":"接口不存在","msgKey":"common.http.notFound"})";
const std::string kInternal =
    R"({"code":"1","data":{},"msg":"服务器内部错误，请稍后重试","msgKey":"common.http.internalError"})";

std::string releaseBytes() {
    std::string bytes(1000, '\0');
    for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>('a' + i % 26);
    return bytes;
}

class HttpServerTest : public ::testing::Test {
protected:
    void SetUp() override {
        staticDir_ = QString::fromStdString(dir_.file("static"));
        for (const char* sub : {"static/web_student/assets", "static/web_teacher", "static/urlfile",
                                "static/update", "static/web_tools", "outside"}) {
            ASSERT_TRUE(QDir().mkpath(QString::fromStdString(dir_.file(sub))));
        }
        ASSERT_TRUE(cv_test::writeFile(dir_.file("static/web_student/index.html"), "<html>student</html>"));
        ASSERT_TRUE(cv_test::writeFile(dir_.file("static/web_student/assets/app.js"), "run();"));
        ASSERT_TRUE(cv_test::writeFile(dir_.file("static/web_teacher/index.html"), "<html>teacher</html>"));
        ASSERT_TRUE(cv_test::writeFile(dir_.file("static/urlfile/a b.txt"), "material"));
        ASSERT_TRUE(cv_test::writeFile(dir_.file("static/update/release.bin"), releaseBytes()));
        ASSERT_TRUE(cv_test::writeFile(dir_.file("outside/secret.txt"), "secret"));
        ASSERT_EQ(::symlink(dir_.file("outside").c_str(), dir_.file("static/web_tools/out").c_str()), 0);
        ASSERT_EQ(::symlink(dir_.file("outside/secret.txt").c_str(),
                            dir_.file("static/web_tools/secret.txt").c_str()), 0);
        ASSERT_EQ(::symlink(dir_.file("static/urlfile").c_str(),
                            dir_.file("static/web_tools/inside").c_str()), 0);

        api_.addRoute("GET", "/echo", &handlers_, sig("handleEcho").c_str());
        api_.addRoute("POST", "/echo", &handlers_, sig("handleEcho").c_str());
        api_.addRoute("PUT", "/echo", &handlers_, sig("handleEcho").c_str());
        api_.addRoute("POST", "/upload", &handlers_, sig("handleUpload").c_str());
        api_.addRoute("GET", "/throw", &handlers_, sig("handleThrow").c_str());
        api_.addRoute("GET", "/close", &handlers_, sig("handleClose").c_str());
        api_.addRoute("POST", "/json", &handlers_, sig("handleJson").c_str());
    }

    // Starts a server with the test routes; `adjust` changes the configuration first.
    bool start(const std::function<void(HttpServer&)>& adjust = {}) {
        server_ = std::make_unique<HttpServer>();
        port_ = cv_test::freeLoopbackPort();
        HttpServer::Config& cfg = server_->config();
        cfg.port = port_;
        cfg.bindAddress = "127.0.0.1";
        cfg.staticDir = staticDir_;
        cfg.spaFallbackPrefixes = QStringList{"/web_student"};
        server_->mount("/api/test", &api_);
        server_->preRouteHook = cv_httpsvr::makeDrainGate(&drain_);
        const QString updateDir = staticDir_ + "/update/";
        server_->addPrefixHandler("/api/pass", [](const HttpRequest&, RawResponse&) { return false; });
        server_->addPrefixHandler("/api/download/", [updateDir](const HttpRequest& q, RawResponse& res) {
            const QString file = updateDir + q.path.mid(int(strlen("/api/download/")));
            const qint64 size = QFileInfo(file).size();
            qint64 start = 0, length = -1;
            switch (cv_httpsvr::parseByteRange(q.header("Range"), size, &start, &length)) {
            case cv_httpsvr::ByteRangeResult::Invalid:
                cv_httpsvr::writeRangeNotSatisfiable(res, size);
                return true;
            case cv_httpsvr::ByteRangeResult::Satisfiable:
                return cv_httpsvr::serveFileWithRange(file, res, nullptr, start, length);
            case cv_httpsvr::ByteRangeResult::NoRange:
                break;
            }
            return cv_httpsvr::serveFileWithRange(file, res, nullptr, 0, -1);
        });
        if (adjust) adjust(*server_);
        return server_->start();
    }

    wire::Reply get(const std::string& target,
                    std::vector<std::pair<std::string, std::string>> headers = {}) {
        return wire::exchange(port_, request("GET", target, std::move(headers)));
    }

    cv_test::TempDir dir_;
    QString staticDir_;
    TestApi handlers_;
    Router api_;
    std::atomic<bool> drain_ {false};
    std::unique_ptr<HttpServer> server_;
    int port_ = 0;
};

} // namespace

TEST_F(HttpServerTest, HealthAnswersEveryMethodBeforeAnythingElse) {
    ASSERT_TRUE(start([](HttpServer& s) {
        s.healthExtraProvider = [] {
            return QJsonObject{{"teacherName", QString::fromUtf8("王老师")}, {"version", "9.9.9"}};
        };
    }));
    drain_ = true;   // the drain gate comes after the health check
    for (const char* method : {"GET", "POST", "PUT", "DELETE", "PATCH", "OPTIONS"}) {
        const wire::Reply r = wire::exchange(port_, request(method, "/api/health?x=1"));
        ASSERT_TRUE(r.ok) << method;
        EXPECT_EQ(r.status, 200) << method;
        EXPECT_TRUE(r.chunked) << method;
        EXPECT_EQ(r.header("Content-Type"), "application/json; charset=utf-8");
        EXPECT_EQ(r.body, R"({"code":"0","data":{"from":"corvelware","teacherName":"王老师","version":"9.9.9"},"msg":"ok"})")
            << method;
        EXPECT_FALSE(r.has("Access-Control-Allow-Origin"));
    }
}

TEST_F(HttpServerTest, HealthWithoutOrWithAFailingProvider) {
    ASSERT_TRUE(start([](HttpServer& s) {
        s.healthExtraProvider = []() -> QJsonObject { throw std::runtime_error("no teacher"); };
    }));
    const wire::Reply r = get("/api/health");
    EXPECT_EQ(r.body, R"({"code":"0","data":{"from":"corvelware","version":"3.0.0"},"msg":"ok"})");
    EXPECT_NE(httpsvr_test::systemLog().find("[httpserver] health extra provider threw: no teacher"),
              std::string::npos);

    ASSERT_TRUE(start([](HttpServer& s) { s.config().healthCheckEnabled = false; }));
    const wire::Reply off = get("/api/health");
    EXPECT_EQ(off.status, 404);
    EXPECT_EQ(off.body, kNotFound);
}

TEST_F(HttpServerTest, PrefixHandlersRunBeforeTheGateAndMayDecline) {
    ASSERT_TRUE(start());
    drain_ = true;
    const wire::Reply download =
        wire::exchange(port_, request("POST", "/api/download/release.bin", {}, "x"));
    EXPECT_EQ(download.status, 200);
    EXPECT_EQ(download.body, releaseBytes());

    // A declining prefix handler leaves the request to the later stages.
    drain_ = false;
    EXPECT_EQ(get("/api/pass/x").body, kNotFound);
}

TEST_F(HttpServerTest, DrainGateRefusesModifyingRequestsOnly) {
    ASSERT_TRUE(start());
    drain_ = true;
    for (const char* target : {"/api/test/echo", "/web_teacher/index.html"}) {
        const wire::Reply r = wire::exchange(port_, request("POST", target, {}, "{}"));
        EXPECT_EQ(r.status, 503) << target;
        EXPECT_EQ(r.header("Retry-After"), "5");
        EXPECT_EQ(r.body, R"({"code":"1","data":{},"msg":"服务正在更新中，请稍后重试","msgKey":"common.http.serviceDraining"})");
    }
    EXPECT_EQ(get("/api/test/echo").status, 200);
    EXPECT_EQ(get("/web_teacher/index.html").status, 200);
}

TEST_F(HttpServerTest, StaticFilesAndSinglePageApps) {
    ASSERT_TRUE(start());
    struct Case {
        const char* target;
        int status;
        const char* body;          // nullptr: not checked
        const char* contentType;   // nullptr: not checked
        const char* cacheControl;  // nullptr: not checked
    } cases[] = {
        {"/web_student/exam/42", 200, "<html>student</html>", "text/html; charset=utf-8", "no-cache"},
        {"/web_student/", 200, "<html>student</html>", "text/html; charset=utf-8", "max-age=60"},
        {"/web_student/assets/app.js", 200, "run();", "text/javascript; charset=utf-8", "max-age=60"},
        {"/web_student/assets/missing.js", 404, nullptr, nullptr, nullptr},
        {"/web_student/app.JS", 404, nullptr, nullptr, nullptr},
        {"/web_teacher", 200, "<html>teacher</html>", nullptr, "max-age=60"},   // folder: its index
        {"/urlfile/a%20b.txt", 200, "material", "text/plain; charset=utf-8", nullptr},
        {"/web_tools/inside/a%20b.txt", 200, "material", nullptr, nullptr},     // link inside
        {"/update/api/v1", 404, nullptr, nullptr, nullptr},   // a static prefix shadows the API
        {"/web_teacherX", 404, nullptr, nullptr, nullptr},
        // Refused paths.
        {"/web_teacher/../outside/secret.txt", 403, nullptr, nullptr, nullptr},
        {"/web_teacher/%2e%2e/%2e%2e/outside/secret.txt", 403, nullptr, nullptr, nullptr},
        {"/web_teacher/a%5Cb", 403, nullptr, nullptr, nullptr},
        {"/web_teacher/a%00b", 403, nullptr, nullptr, nullptr},
        {"/web_tools/out/secret.txt", 403, nullptr, nullptr, nullptr},   // link out of the folder
        {"/web_tools/secret.txt", 403, nullptr, nullptr, nullptr},
    };
    for (const Case& c : cases) {
        const wire::Reply r = get(c.target);
        ASSERT_TRUE(r.ok) << c.target;
        EXPECT_EQ(r.status, c.status) << c.target;
        if (c.body) EXPECT_EQ(r.body, c.body) << c.target;
        if (c.contentType) EXPECT_EQ(r.header("Content-Type"), c.contentType) << c.target;
        if (c.cacheControl) EXPECT_EQ(r.header("Cache-Control"), c.cacheControl) << c.target;
        EXPECT_EQ(r.body.find("secret"), std::string::npos) << c.target;
    }

    const wire::Reply redirect = get("/web_student?tab=1");
    EXPECT_EQ(redirect.status, 302);
    EXPECT_EQ(redirect.header("Location"), "/web_student/");
    EXPECT_EQ(redirect.header("Cache-Control"), "no-cache");
    EXPECT_EQ(redirect.header("Content-Length"), "0");
}

// Small files are served from memory once read, yet a file that changes, goes, becomes a link out
// of the folder or is new is seen at the next request.
TEST_F(HttpServerTest, RememberedStaticFilesFollowTheFolder) {
    ASSERT_TRUE(start());
    const std::string file = dir_.file("static/web_teacher/page.css");
    ASSERT_TRUE(cv_test::writeFile(file, "a{}"));
    for (int i = 0; i < 3; ++i) {
        const wire::Reply r = get("/web_teacher/page.css");
        EXPECT_EQ(r.status, 200);
        EXPECT_EQ(r.body, "a{}");
        EXPECT_EQ(r.header("Content-Type"), "text/css; charset=utf-8");
        EXPECT_EQ(r.header("Cache-Control"), "max-age=60");
    }
    struct Step {
        const char* what;
        std::function<void()> change;
        int status;
        const char* body;
    } steps[] = {
        {"rewritten, longer", [&] { ASSERT_TRUE(cv_test::writeFile(file, "b{color:red}")); }, 200, "b{color:red}"},
        {"rewritten, same size", [&] {
             ASSERT_TRUE(cv_test::writeFile(file + ".new", "c{color:red}"));
             ASSERT_EQ(::rename((file + ".new").c_str(), file.c_str()), 0);
         }, 200, "c{color:red}"},
        {"removed", [&] { ASSERT_EQ(::unlink(file.c_str()), 0); }, 404, nullptr},
        {"a link out of the folder", [&] {
             ASSERT_EQ(::symlink(dir_.file("outside/secret.txt").c_str(), file.c_str()), 0);
         }, 403, nullptr},
        {"a file again", [&] {
             ASSERT_EQ(::unlink(file.c_str()), 0);
             ASSERT_TRUE(cv_test::writeFile(file, "d{}"));
         }, 200, "d{}"},
    };
    for (const Step& step : steps) {
        step.change();
        const wire::Reply r = get("/web_teacher/page.css");
        EXPECT_EQ(r.status, step.status) << step.what;
        if (step.body) EXPECT_EQ(r.body, step.body) << step.what;
        EXPECT_EQ(r.body.find("secret"), std::string::npos) << step.what;
    }
}

TEST_F(HttpServerTest, StaticPrefixesWithoutAFolderAnswerNotConfigured) {
    ASSERT_TRUE(start([](HttpServer& s) {
        s.config().staticDir.clear();
        s.config().staticPrefixes = QStringList{" /web_teacher/ ", "/", "", "/web_teacher"};
    }));
    const wire::Reply r = get("/web_teacher/index.html");
    EXPECT_EQ(r.status, 404);
    EXPECT_EQ(r.body, R"({"code":"1","data":{},"msg":"静态资源未配置","msgKey":"common.http.staticNotConfigured"})");
    EXPECT_EQ(get("/web_student/x").body, kNotFound);   // no longer a static prefix
    ASSERT_NE(server_->requestMapper(), nullptr);
    EXPECT_EQ(server_->requestMapper()->staticPrefixes(), QStringList{"/web_teacher"});
    EXPECT_FALSE(server_->requestMapper()->spaSettings().enabled());
}

TEST_F(HttpServerTest, CorsPreflightAndHeadersOnApiRepliesOnly) {
    ASSERT_TRUE(start([](HttpServer& s) { s.config().corsAllowedOrigins = QStringList{"*"}; }));
    const wire::Reply preflight = wire::exchange(
        port_, request("OPTIONS", "/api/test/echo",
                       {{"Origin", "http://center.example"},
                        {"Access-Control-Request-Method", "POST"},
                        {"Access-Control-Request-Headers", "content-type,x-token"},
                        {"Access-Control-Request-Private-Network", "true"}}));
    EXPECT_EQ(preflight.status, 200);
    EXPECT_EQ(preflight.body, "");
    EXPECT_EQ(preflight.header("Access-Control-Allow-Origin"), "*");
    EXPECT_FALSE(preflight.has("Access-Control-Allow-Credentials"));
    EXPECT_EQ(preflight.header("Access-Control-Allow-Methods"), "GET, POST, PUT, DELETE, OPTIONS");
    EXPECT_EQ(preflight.header("Access-Control-Allow-Headers"), "content-type,x-token");
    EXPECT_EQ(preflight.header("Access-Control-Allow-Private-Network"), "true");
    EXPECT_EQ(preflight.header("Access-Control-Max-Age"), "86400");
    EXPECT_FALSE(preflight.has("Allow"));   // never routed

    const wire::Reply api = get("/api/test/echo", {{"Origin", "http://center.example"}});
    EXPECT_EQ(api.header("Access-Control-Allow-Origin"), "*");
    EXPECT_EQ(api.header("Access-Control-Expose-Headers"), "Content-Disposition");
    EXPECT_FALSE(get("/web_teacher/index.html", {{"Origin", "http://x"}}).has("Access-Control-Allow-Origin"));
}

TEST_F(HttpServerTest, RateLimitRefusesTheThirdRequestOfAPeer) {
    ASSERT_TRUE(start([](HttpServer& s) { s.config().rateLimitPerMinute = 2; }));
    EXPECT_EQ(get("/api/test/echo").status, 200);
    EXPECT_EQ(get("/api/test/echo", {{"X-Forwarded-For", "1.2.3.4"}}).status, 200);
    const wire::Reply third = get("/api/test/echo", {{"X-Forwarded-For", "5.6.7.8"}});
    EXPECT_EQ(third.status, 429);
    EXPECT_EQ(third.body, R"({"code":"1","data":{},"msg":"请求过于频繁，请稍后重试","msgKey":"common.http.rateLimited"})");
    EXPECT_EQ(get("/api/health").status, 200);          // not rate limited
    EXPECT_EQ(get("/web_teacher/index.html").status, 200);
}

TEST_F(HttpServerTest, RouterAnswers404And405AndOptions) {
    ASSERT_TRUE(start());
    const wire::Reply missing = get("/api/nothing/here");
    EXPECT_EQ(missing.status, 404);
    EXPECT_EQ(missing.body, kNotFound);

    const wire::Reply wrong = get("/api/test/upload");
    EXPECT_EQ(wrong.status, 405);
    EXPECT_EQ(wrong.header("Allow"), "POST, OPTIONS");
    EXPECT_EQ(wrong.body, R"({"code":"1","data":{},"msg":"请求方法不被支持","msgKey":"common.http.methodNotAllowed"})");

    const wire::Reply options = wire::exchange(port_, request("OPTIONS", "/api/test/echo"));
    EXPECT_EQ(options.status, 200);
    EXPECT_EQ(options.header("Allow"), "GET, POST, PUT, OPTIONS");
    EXPECT_EQ(options.body, "");

    // No implied HEAD for a GET route; the library sends a HEAD reply without its body.
    const wire::Reply head = wire::exchange(port_, request("HEAD", "/api/test/close"), true);
    EXPECT_EQ(head.status, 405);
    EXPECT_EQ(head.header("Allow"), "GET, OPTIONS");

    // The library's parser answers a lower-case method itself, and the connection ends.
    wire::Connection lower(port_);
    ASSERT_TRUE(lower.send(request("get", "/api/test/echo")));
    const wire::Reply refused = lower.read();
    EXPECT_EQ(refused.status, 400);
    EXPECT_EQ(refused.header("Connection"), "close");
    EXPECT_TRUE(lower.closedByPeer());
}

TEST_F(HttpServerTest, HandlerExceptionGives500AndKeepsEarlierHeaders) {
    ASSERT_TRUE(start([](HttpServer& s) { s.config().corsAllowedOrigins = QStringList{"http://center.example"}; }));
    const wire::Reply r = get("/api/test/throw", {{"Origin", "http://center.example"}});
    EXPECT_EQ(r.status, 500);
    EXPECT_EQ(r.body, kInternal);
    EXPECT_EQ(r.header("X-Before"), "1");
    EXPECT_EQ(r.header("Access-Control-Allow-Origin"), "http://center.example");
    EXPECT_EQ(r.header("Access-Control-Allow-Credentials"), "true");
    EXPECT_NE(httpsvr_test::httpserverLog().find(
                  "[RequestMapper] unhandled exception in request processing:  boom  path= /api/test/throw"),
              std::string::npos);
}

TEST_F(HttpServerTest, RequestReachesHandlersWhole) {
    ASSERT_TRUE(start());
    const wire::Reply q = get("/api/test/echo?name=%E5%BC%A0&x=1+2&name=second",
                              {{"Range", "bytes=0-1"}, {"Accept-Encoding", "gzip, br"},
                               {"Cv-Hidden-Range", "raw"}});
    ASSERT_EQ(q.status, 200);
    EXPECT_EQ(data(q).value("params").toObject(), (QJsonObject{{"name", QString::fromUtf8("张")}, {"x", "1 2"}}));
    EXPECT_EQ(data(q).value("peer").toString(), "127.0.0.1");
    EXPECT_EQ(data(q).value("range").toString(), "bytes=0-1");
    EXPECT_EQ(data(q).value("acceptEncoding").toString(), "gzip, br");
    EXPECT_EQ(data(q).value("hidden").toString(), "raw");
    EXPECT_FALSE(q.has("Content-Encoding"));   // replies are never compressed

    const wire::Reply form = wire::exchange(
        port_, request("POST", "/api/test/echo?q=1",
                       {{"Content-Type", "application/x-www-form-urlencoded"}},
                       "a=" + std::string(9000, 'x') + "&b=%E4%B8%AD"));
    ASSERT_EQ(form.status, 200);
    const QJsonObject formParams = data(form).value("params").toObject();
    EXPECT_EQ(formParams.value("q").toString(), "1");
    EXPECT_EQ(formParams.value("a").toString().size(), 9000);
    EXPECT_EQ(formParams.value("b").toString(), QString::fromUtf8("中"));

    const wire::Reply path = get("/api/test/%65cho");
    EXPECT_EQ(data(path).value("path").toString(), "/api/test/echo");

    const wire::Reply getBody = wire::exchange(port_, request("GET", "/api/test/echo", {}, "abc"));
    EXPECT_EQ(data(getBody).value("body").toString(), "abc");

    const wire::Reply chunkedPut = wire::exchange(
        port_, request("PUT", "/api/test/echo", {{"Transfer-Encoding", "chunked"}},
                       "3\r\nabc\r\n2\r\nde\r\n0\r\n\r\n"));
    EXPECT_EQ(data(chunkedPut).value("body").toString(), "abcde");

    const wire::Reply noLength = wire::exchange(port_, request("POST", "/api/test/echo"));
    EXPECT_EQ(noLength.status, 200);   // no body, answered at once
}

TEST_F(HttpServerTest, JsonBodiesNestedPastTheLimitAreParseErrors) {
    ASSERT_TRUE(start());
    struct Case {
        const char* name;
        std::string body;
        int parseError;
        bool object;
    } cases[] = {
        {"deeply nested", std::string(100000, '[') + std::string(100000, ']'), QJsonParseError::DeepNesting, false},
        {"65 deep", "{\"a\":" + std::string(64, '[') + std::string(64, ']') + "}", QJsonParseError::DeepNesting, false},
        {"64 deep", "{\"a\":" + std::string(63, '[') + std::string(63, ']') + "}", QJsonParseError::NoError, true},
    };
    for (const Case& c : cases) {
        const wire::Reply r = wire::exchange(
            port_, request("POST", "/api/test/json", {{"Content-Type", "application/json"}}, c.body));
        ASSERT_EQ(r.status, 200) << c.name;
        EXPECT_EQ(data(r).value("parseError").toInt(), c.parseError) << c.name;
        EXPECT_EQ(data(r).value("object").toBool(), c.object) << c.name;
    }
}

TEST_F(HttpServerTest, MultipartFieldsAndFiles) {
    ASSERT_TRUE(start());
    const std::string content = "PK\x03\x04" + std::string(5000, 'z');
    const std::string body = "--XyZ\r\n"
                             "Content-Disposition: form-data; name=\"note\"\r\n\r\n"
                             "备注\r\n"
                             "--XyZ\r\n"
                             "Content-Disposition: form-data; name=\"file\"; filename=\"答卷.docx\"\r\n"
                             "Content-Type: application/octet-stream\r\n\r\n" +
                             content + "\r\n--XyZ--\r\n";
    const wire::Reply r = wire::exchange(
        port_, request("POST", "/api/test/upload", {{"Content-Type", "multipart/form-data; boundary=XyZ"}}, body));
    ASSERT_EQ(r.status, 200);
    EXPECT_EQ(data(r), (QJsonObject{{"fileName", QString::fromUtf8("答卷.docx")},
                                    {"size", int(content.size())},
                                    {"head", "PK\x03\x04"},
                                    {"note", QString::fromUtf8("备注")}}));
}

// The multipart reader's bounds: parts, part heads, text fields, the closing delimiter; a file
// part goes to a temporary file in the provider's folder, asked with the fields before it, and
// the file is gone once the reply is out.
TEST_F(HttpServerTest, MultipartBoundsAndTemporaryFiles) {
    const std::string spool = dir_.file("spool");
    ASSERT_TRUE(QDir().mkpath(QString::fromStdString(spool)));
    std::atomic<int> asked {0};
    ASSERT_TRUE(start([&](HttpServer& s) {
        s.uploadFolderProvider = [&](const HttpRequest& q) {
            ++asked;
            return q.param("token") == "ok" ? QString::fromStdString(spool) : QString();
        };
    }));
    auto field = [](const std::string& name, const std::string& value) {
        return "--B\r\nContent-Disposition: form-data; name=\"" + name + "\"\r\n\r\n" + value + "\r\n";
    };
    const std::string file = "--B\r\nContent-Disposition: form-data; name=\"file\"; filename=\"a.zip\"\r\n"
                             "Content-Type: application/zip\r\n\r\nPK\x03\x04" + std::string(70000, 'z') + "\r\n";
    std::string manyFields;
    for (int i = 0; i < 62; ++i) manyFields += field("f" + std::to_string(i), "v");
    std::string tooMany;
    for (int i = 0; i < 65; ++i) tooMany += field("f" + std::to_string(i), "");
    const std::string end = "--B--\r\n";
    struct Case {
        const char* what;
        std::string body;
        int status;
        int size;        // the file's size as the handler sees it; -1: no handler runs
        int cut;         // the handler's MultipartCut
        bool closes;
    };
    const Case cases[] = {
        {"token before the file", field("token", "ok") + field("note", "n") + file + end, 200, 70004, 0, false},
        {"64 parts", field("token", "ok") + manyFields + file + end, 200, 70004, 0, false},
        {"65 parts", tooMany + file + end, 200, 0, 1, true},
        {"wrong token", field("token", "bad") + file + end, 200, 0, 2, true},
        {"token after the file", file + field("token", "ok") + end, 200, 0, 2, true},
        {"part head line past 8 KiB",
         "--B\r\nContent-Disposition: form-data; name=\"" + std::string(9000, 'n') + "\"\r\n\r\nx\r\n" + end, 400,
         -1, 0, true},
        {"101 part head lines", "--B\r\n" + [] {
             std::string h;
             for (int i = 0; i < 101; ++i) h += "X-A: 1\r\n";
             return h;
         }() + "\r\nx\r\n" + end, 400, -1, 0, true},
        {"text field past 64 KiB", field("note", std::string(70000, 't')) + end, 400, -1, 0, true},
        {"no closing delimiter", field("token", "ok") + file, 400, -1, 0, true},
        {"garbage after a delimiter", "--Bxx\r\n" + end, 400, -1, 0, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const int callsBefore = handlers_.calls;
        {
            QMutexLocker lock(&handlers_.mutex);
            handlers_.lastTempPath.clear();
            handlers_.lastCut = -1;
        }
        wire::Connection conn(port_);
        ASSERT_TRUE(conn.send(request("POST", "/api/test/upload",
                                      {{"Content-Type", "multipart/form-data; boundary=B"}}, c.body)));
        const wire::Reply r = conn.read();
        EXPECT_EQ(r.status, c.status);
        if (c.size == -1) {
            EXPECT_EQ(handlers_.calls, callsBefore) << "no handler ran";
        } else {
            EXPECT_EQ(handlers_.calls, callsBefore + 1);
            EXPECT_EQ(data(r).value("size").toInt(), c.size);
            QMutexLocker lock(&handlers_.mutex);
            EXPECT_EQ(handlers_.lastCut, c.cut);
            if (data(r).value("size").toInt() > 0) {
                EXPECT_EQ(data(r).value("head").toString(), "PK\x03\x04");
                EXPECT_TRUE(handlers_.lastTempPath.startsWith(QString::fromStdString(spool) + "/"));
                EXPECT_FALSE(QFileInfo::exists(handlers_.lastTempPath)) << "removed after the reply";
            }
        }
        if (c.closes) EXPECT_TRUE(conn.closedByPeer(3000));
    }
    EXPECT_TRUE(QDir(QString::fromStdString(spool)).entryList(QDir::Files | QDir::Hidden).isEmpty());
    EXPECT_GE(asked.load(), 4);
}

TEST_F(HttpServerTest, BodiesAboveTheLimitsGet413) {
    ASSERT_TRUE(start([](HttpServer& s) {
        s.config().maxRequestSize = 1000;
        s.config().maxMultipartSize = 20000;
        // A route's own limit below the outer bound; one above it never lifts the bound.
        s.config().bodyLimits = {{"/api/test/json", 200, false}, {"/api/test/echo", 50000, false}};
    }));
    const std::string multipart = "--B\r\nContent-Disposition: form-data; name=\"file\"; filename=\"f\"\r\n\r\n" +
                                  std::string(5000, 'm') + "\r\n--B--\r\n";
    // A multipart body between the two limits is accepted.
    EXPECT_EQ(wire::exchange(port_, request("POST", "/api/test/upload",
                                            {{"Content-Type", "multipart/form-data; boundary=B"}}, multipart))
                  .status,
              200);

    const int callsBefore = handlers_.calls;
    struct Case {
        const char* what;
        std::string bytes;
    } cases[] = {
        {"declared body", "POST /api/test/echo HTTP/1.1\r\nHost: x\r\nContent-Length: 1001\r\n\r\n"},
        {"declared multipart",
         "POST /api/test/upload HTTP/1.1\r\nHost: x\r\nContent-Type: multipart/form-data; boundary=B\r\n"
         "Content-Length: 20001\r\n\r\n"},
        {"chunked body", request("PUT", "/api/test/echo", {{"Transfer-Encoding", "chunked"}},
                                 "400\r\n" + std::string(1024, 'c') + "\r\n0\r\n\r\n")},
        {"route limit", request("POST", "/api/test/json", {{"Content-Type", "application/json"}},
                                "[" + std::string(250, ' ') + "]")},
    };
    for (const Case& c : cases) {
        wire::Connection conn(port_);
        ASSERT_TRUE(conn.send(c.bytes)) << c.what;
        const wire::Reply r = conn.read();
        EXPECT_EQ(r.status, 413) << c.what;
        EXPECT_EQ(r.header("Connection"), "close") << c.what;
        // The API envelope, so that a page shows the refusal of what it sent.
        const QJsonObject envelope = QJsonDocument::fromJson(QByteArray::fromStdString(r.body)).object();
        EXPECT_EQ(envelope.value("code").toString(), "1") << c.what << " " << r.body;
        EXPECT_EQ(envelope.value("msgKey").toString(), "mivo.common.bodyTooLarge") << c.what;
        EXPECT_EQ(envelope.value("msg").toString(), QString::fromUtf8("提交的内容过大")) << c.what;
        EXPECT_TRUE(conn.closedByPeer(3000)) << c.what;
    }
    EXPECT_EQ(handlers_.calls, callsBefore);   // no handler ran
}

TEST_F(HttpServerTest, RepliesAreChunkedUnlessTheHandlerCloses) {
    ASSERT_TRUE(start());
    wire::Connection conn(port_);
    ASSERT_TRUE(conn.send(request("GET", "/api/test/echo")));
    const wire::Reply first = conn.read();
    EXPECT_TRUE(first.chunked);
    EXPECT_FALSE(first.has("Content-Length"));
    EXPECT_NE(first.header("Connection"), "close");

    // The same connection carries the next request.
    ASSERT_TRUE(conn.send(request("GET", "/api/test/close")));
    const wire::Reply closing = conn.read();
    EXPECT_EQ(closing.status, 200);
    EXPECT_FALSE(closing.chunked);
    EXPECT_EQ(closing.header("Content-Length"), std::to_string(closing.body.size()));
    EXPECT_EQ(closing.count("Connection"), 1);
    EXPECT_EQ(closing.header("Connection"), "close");
    EXPECT_FALSE(closing.has("Keep-Alive"));
    EXPECT_EQ(closing.body, R"({"code":"0","data":{"closing":true},"msg":"success"})");
    EXPECT_TRUE(conn.closedByPeer());
}

TEST_F(HttpServerTest, ByteRangesOfADownload) {
    ASSERT_TRUE(start());
    const std::string bytes = releaseBytes();

    const wire::Reply whole = get("/api/download/release.bin");
    EXPECT_EQ(whole.status, 200);
    EXPECT_EQ(whole.header("Content-Length"), "1000");
    EXPECT_EQ(whole.header("Accept-Ranges"), "bytes");
    EXPECT_EQ(whole.header("Content-Type"), "application/octet-stream");
    EXPECT_EQ(whole.header("Connection"), "close");
    EXPECT_FALSE(whole.has("Content-Range"));
    EXPECT_EQ(whole.body, bytes);

    struct Case {
        const char* range;
        const char* contentRange;
        size_t from;
        size_t count;
    } partial[] = {
        {"bytes=0-99", "bytes 0-99/1000", 0, 100},
        {"BYTES=0-99", "bytes 0-99/1000", 0, 100},
        {"bytes=900-", "bytes 900-999/1000", 900, 100},
        {"bytes=900-5000", "bytes 900-999/1000", 900, 100},
        {"bytes=-100", "bytes 900-999/1000", 900, 100},
        {"bytes=-5000", "bytes 0-999/1000", 0, 1000},
        {"bytes=0-", "bytes 0-999/1000", 0, 1000},
    };
    for (const Case& c : partial) {
        const wire::Reply r = get("/api/download/release.bin", {{"Range", c.range}});
        EXPECT_EQ(r.status, 206) << c.range;
        EXPECT_EQ(r.header("Content-Range"), c.contentRange) << c.range;
        EXPECT_EQ(r.header("Content-Length"), std::to_string(c.count)) << c.range;
        EXPECT_EQ(r.body, bytes.substr(c.from, c.count)) << c.range;
    }

    for (const char* range : {"bytes=0-99,200-299", "bytes=abc", "bytes=100-50", "bytes=-0", "bytes=1000-"}) {
        const wire::Reply r = get("/api/download/release.bin", {{"Range", range}});
        EXPECT_EQ(r.status, 416) << range;
        EXPECT_EQ(r.header("Content-Range"), "bytes */1000") << range;
        EXPECT_EQ(r.body, "") << range;
    }
}

TEST_F(HttpServerTest, AccessLogSeesEveryFinishedRequest) {
    QMutex mutex;
    QList<cv_httpsvr::AccessLogEntry> entries;
    ASSERT_TRUE(start([&](HttpServer& s) {
        s.accessLogHandler = [&](const cv_httpsvr::AccessLogEntry& e) {
            QMutexLocker lock(&mutex);
            entries.append(e);
        };
    }));
    wire::exchange(port_, request("POST", "/api/test/echo", {}, "12345"));
    get("/api/download/release.bin");
    QMutexLocker lock(&mutex);
    ASSERT_EQ(entries.size(), 2);
    EXPECT_EQ(entries[0].method, "POST");
    EXPECT_EQ(entries[0].path, "/api/test/echo");
    EXPECT_EQ(entries[0].peer, "127.0.0.1");
    EXPECT_EQ(entries[0].status, 200);
    EXPECT_EQ(entries[0].requestBytes, 5);
    EXPECT_EQ(entries[0].responseBytes, 0);   // chunked
    EXPECT_EQ(entries[1].responseBytes, 1000);
}

TEST_F(HttpServerTest, EveryAddressListenerReportsIpv4PeersPlainly) {
    QString accessPeer;
    ASSERT_TRUE(start([&](HttpServer& s) {
        s.config().bindAddress.clear();
        s.accessLogHandler = [&](const cv_httpsvr::AccessLogEntry& e) { accessPeer = e.peer; };
    }));
    const wire::Reply r = get("/api/test/echo");
    EXPECT_EQ(data(r).value("peer").toString(), "127.0.0.1");
    // Through a dual-stack socket the library's text keeps the mapped form.
    EXPECT_TRUE(accessPeer == "::ffff:127.0.0.1" || accessPeer == "127.0.0.1") << accessPeer.toStdString();
}

TEST_F(HttpServerTest, StartChecksPortApplicationAndRepeats) {
    HttpServer unconfigured;
    EXPECT_FALSE(unconfigured.start());
    EXPECT_NE(httpsvr_test::httpserverLog().find(
                  "[HttpServer] port not configured —  caller must set server.config().port before start()"),
              std::string::npos);

    ASSERT_TRUE(start());
    EXPECT_TRUE(server_->start());
    EXPECT_NE(httpsvr_test::httpserverLog().find("[HttpServer] already listening"), std::string::npos);
    EXPECT_EQ(get("/api/test/echo").status, 200);   // mounted once, still served
}

TEST_F(HttpServerTest, TakenPortMakesStartFail) {
    // Another process's socket that allows port sharing must not let the server share the port.
    const int holder = ::socket(AF_INET, SOCK_STREAM, 0);
    const int yes = 1;
    ::setsockopt(holder, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof(yes));
    ::setsockopt(holder, SOL_SOCKET, SO_REUSEPORT, &yes, sizeof(yes));
    sockaddr_in addr {};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    const int port = cv_test::freeLoopbackPort();
    addr.sin_port = htons(static_cast<uint16_t>(port));
    ASSERT_EQ(::bind(holder, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)), 0);
    ASSERT_EQ(::listen(holder, 4), 0);

    HttpServer server;
    server.config().port = port;
    server.config().bindAddress = "127.0.0.1";
    EXPECT_FALSE(server.start());
    EXPECT_FALSE(server.isListening());
    EXPECT_NE(httpsvr_test::httpserverLog().find("[HttpServer] start failed on port " + std::to_string(port)),
              std::string::npos);
    ::close(holder);
}

#include "test_http_server.moc"
