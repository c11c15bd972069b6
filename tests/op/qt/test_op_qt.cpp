// The console's binding of the operation engine: the route controller (peer rule, request
// mapping, replies, gate and released engine) and the document transport over the Qt client.
#include "common/cv_file.h"
#include "common/qt/http.h"
#include "console/httpsvr/http_request.h"
#include "console/httpsvr/http_response.h"
#include "console/httpsvr/router.h"
#include "op/qt/op_route_controller.h"
#include "op/qt/qt_doc_transport.h"
#include "op/session/capability.h"
#include "tests/common/loopback_servers.h"
#include "tests/support/qt_test_app.h"
#include "tests/support/test_support.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <QFile>

namespace {

using nlohmann::json;
using cv_common_qt::Http;

json bodyOf(const cv_httpsvr::HttpResponse& r) { return json::parse(r.body.toStdString(), nullptr, false); }

TEST(OpRoutes, LoopbackPeerRule) {
    const std::pair<const char*, bool> cases[] = {
        {"127.0.0.1", true},      {"127.8.9.10", true},   {"::1", true},        {"::1%1", true},
        {"::FFFF:127.0.0.1", true}, {"::ffff:7f00:1", true}, {"localhost", true}, {"0:0:0:0:0:0:0:1", true},
        {"fe80::1%eth0", false},  {"LOCALHOST", false},   {"", false},          {"10.0.0.5", false},
        {"::ffff:10.0.0.5", false}, {"1127.0.0.1", false},
    };
    for (const auto& c : cases) EXPECT_EQ(cv_op_qt::isLoopbackPeer(QString::fromLatin1(c.first)), c.second) << c.first;
}

class RouteTest : public ::testing::Test {
protected:
    void SetUp() override {
        cv_test::ensureQtApp();
        cv_op::CapabilityConfig cfg;
        cfg.workRoot = work.path() + "/work/op";
        engine = std::make_shared<cv_op::Capability>(cfg);
    }
    cv_httpsvr::HttpRequest request(const char* method, const char* path, const char* peer = "127.0.0.1") {
        cv_httpsvr::HttpRequest r;
        r.method = QString::fromLatin1(method);
        r.path = QString::fromLatin1(path);
        r.peerAddress = QString::fromLatin1(peer);
        return r;
    }
    cv_test::TempDir work{"opqt"};
    std::shared_ptr<cv_op::Capability> engine;
};

TEST_F(RouteTest, RequestMapping) {
    cv_op_qt::OpRouteController c(nullptr, engine, QStringLiteral("/api/mivo/setques"), true, {});
    struct PathCase {
        const char* in;
        const char* out;
    };
    const PathCase paths[] = {{"/api/mivo/setques/ques/open", "/ques/open"},
                              {"/api/mivo/setques", "/"},
                              {"/api/mivo/setquesX/y", "/X/y"},
                              {"/other/ques/open", "/other/ques/open"},
                              {"/API/mivo/setques/ques/open", "/API/mivo/setques/ques/open"}};
    for (const PathCase& p : paths) {
        EXPECT_EQ(c.toOpRequest(request("get", p.in)).path, p.out) << p.in;
    }

    cv_httpsvr::HttpRequest r = request("post", "/api/mivo/setques/ques/status", "::1");
    r.params = {{"sid", "s1"}, {"other", "x"}};
    r.headers = {{"Origin", "http://127.0.0.1:29292"}, {"REFERER", "http://ref/"}, {"X-Op-Token", "t"},
                 {"authorization", "Bearer a"}, {"User-Agent", "ua"}, {"content-type", "application/json"},
                 {"cookie", "c=1"}, {"name", "header, not a parameter"}};
    r.body = "{\"a\":1}";
    const cv_op::OpHttpRequest op = c.toOpRequest(r);
    EXPECT_EQ(op.method, "POST");
    EXPECT_EQ(op.query, (std::map<std::string, std::string>{{"sid", "s1"}}));
    EXPECT_EQ(op.headers, (std::map<std::string, std::string>{{"authorization", "Bearer a"},
                                                               {"content-type", "application/json"},
                                                               {"origin", "http://127.0.0.1:29292"},
                                                               {"referer", "http://ref/"},
                                                               {"user-agent", "ua"},
                                                               {"x-op-token", "t"}}));
    EXPECT_EQ(op.origin, "http://127.0.0.1:29292");   // Origin before Referer
    EXPECT_EQ(op.body, "{\"a\":1}");
    EXPECT_EQ(op.remoteAddress, "::1");

    cv_httpsvr::HttpRequest onlyReferer = request("GET", "/api/mivo/setques/relay");
    onlyReferer.headers = {{"referer", "http://ref/page"}};
    onlyReferer.params = {{"name", "n"}};
    const cv_op::OpHttpRequest op2 = c.toOpRequest(onlyReferer);
    EXPECT_EQ(op2.origin, "http://ref/page");
    EXPECT_EQ(op2.query, (std::map<std::string, std::string>{{"name", "n"}}));

    // The status long poll in the query form: every parameter the engine reads is passed on.
    cv_httpsvr::HttpRequest poll = request("GET", "/api/mivo/setques/ques/status");
    poll.params = {{"sid", "s1"}, {"since", "4"}, {"waitMs", "30000"}, {"alive", "1"}, {"token", "t"}};
    EXPECT_EQ(c.toOpRequest(poll).query, (std::map<std::string, std::string>{
                                             {"alive", "1"}, {"sid", "s1"}, {"since", "4"}, {"waitMs", "30000"}}));
}

TEST_F(RouteTest, WriteReplyContentTypesAndStatus) {
    struct Case {
        std::string contentType;
        bool raw;
        int status;
        const char* expectedType;
    };
    const Case cases[] = {{"", false, 418, "application/json; charset=utf-8"},
                          {"", true, 200, "application/octet-stream"},
                          {"text/plain", true, 201, "text/plain"}};
    for (const Case& c : cases) {
        cv_op::OpHttpResponse reply;
        reply.contentType = c.contentType;
        reply.rawBytes = c.raw;
        reply.status = c.status;
        reply.body = "body";
        reply.headers = {{"X-Extra", "1"}};
        cv_httpsvr::HttpResponse resp;
        resp.setHeader(QStringLiteral("X-Extra"), QStringLiteral("old"));
        cv_op_qt::OpRouteController::writeReply(&resp, reply);
        EXPECT_EQ(resp.status, c.status);
        EXPECT_EQ(resp.headers.value(QStringLiteral("Content-Type")).toStdString(), c.expectedType);
        EXPECT_EQ(resp.headers.value(QStringLiteral("X-Extra")), QStringLiteral("1"));
        EXPECT_EQ(resp.body, QByteArray("body"));
    }
    cv_op_qt::OpRouteController::writeReply(nullptr, cv_op::OpHttpResponse());   // nothing to write to
}

TEST_F(RouteTest, PeerGateEngineAndReleasedEngine) {
    int gateCalls = 0;
    cv_op_qt::OpRouteController c(nullptr, engine, QStringLiteral("/api/mivo/setques"), true,
                                  [&gateCalls](cv_httpsvr::HttpRequest* req, cv_httpsvr::HttpResponse* resp) {
                                      ++gateCalls;
                                      if (req->params.value(QStringLiteral("token")) == QLatin1String("ok")) return true;
                                      resp->status = 401;
                                      resp->writeCodeMsg(QStringLiteral("1"), QStringLiteral("gate"));
                                      return false;
                                  });
    auto run = [&c](cv_httpsvr::HttpRequest r) {
        cv_httpsvr::HttpResponse resp;
        EXPECT_TRUE(c.router()->dispatch(r.method, r.path.mid(QStringLiteral("/api/mivo/setques").size()), &r, &resp));
        return resp;
    };
    cv_httpsvr::HttpResponse resp = run(request("GET", "/api/mivo/setques/capabilities", "10.0.0.5"));
    EXPECT_EQ(resp.status, 403);
    EXPECT_EQ(bodyOf(resp), json::parse(R"({"code":"1","data":{},"msg":"loopback only","msgKey":"apiOpInvalidRequest"})"));
    EXPECT_EQ(gateCalls, 0);

    resp = run(request("GET", "/api/mivo/setques/capabilities"));
    EXPECT_EQ(resp.status, 401);
    EXPECT_EQ(gateCalls, 1);

    cv_httpsvr::HttpRequest allowed = request("GET", "/api/mivo/setques/capabilities");
    allowed.params = {{"token", "ok"}};
    resp = run(allowed);
    EXPECT_EQ(resp.status, 200);
    EXPECT_EQ(bodyOf(resp)["data"]["role"], "author");

    engine.reset();
    for (const char* peer : {"127.0.0.1", "10.0.0.5"}) {
        resp = run(request("GET", "/api/mivo/setques/relay", peer));
        EXPECT_EQ(resp.status, 503) << peer;
        EXPECT_EQ(bodyOf(resp),
                  json::parse(R"({"code":"1","data":{},"msg":"capability released","msgKey":"apiOpInternal"})"));
    }
    EXPECT_EQ(gateCalls, 2);
}

// --- the document transport -------------------------------------------------------------------

class TransportTest : public ::testing::Test {
protected:
    void SetUp() override {
        cv_test::ensureQtApp();
        cv_common_qt::HttpConfig cfg;
        cfg.maxRetries = 0;
        ASSERT_TRUE(Http::initialize(cfg));
        server.server().Get("/doc", [](const httplib::Request&, httplib::Response& res) {
            res.set_content(std::string(100, 'd'), "application/octet-stream");
        });
        // Reads the multipart body part by part, so that the order of the parts is seen.
        server.server().Post("/up", [this](const httplib::Request& req, httplib::Response& res,
                                           const httplib::ContentReader& reader) {
            std::vector<std::pair<std::string, std::string>> parts;
            reader(
                [&parts](const httplib::MultipartFormData& file) {
                    parts.push_back({file.name, file.filename});
                    return true;
                },
                [&parts](const char* data, size_t n) {
                    parts.back().second += "|" + std::string(data, n);
                    return true;
                });
            std::lock_guard<std::mutex> g(mu);
            lastHeaders = req.headers;
            lastParts = parts;
            res.set_content(R"({"code":"0","data":{"url":"u"}})", "application/json");
        });
        server.server().Post("/json", [this](const httplib::Request& req, httplib::Response& res) {
            std::lock_guard<std::mutex> g(mu);
            lastUpload = req;
            res.set_content("{\"ok\":1}", "application/json");
        });
        server.server().Post("/broken", [](const httplib::Request&, httplib::Response& res) {
            res.status = 500;
            res.set_content("boom", "text/plain");
        });
    }
    std::string path(const std::string& name) const { return dir.path() + "/" + name; }

    loopback::LocalServer server;
    cv_test::TempDir dir{"opqtdl"};
    std::mutex mu;
    httplib::Request lastUpload;
    httplib::Headers lastHeaders;
    std::vector<std::pair<std::string, std::string>> lastParts;   // name, "filename|content"
};

TEST_F(TransportTest, DownloadsWithTheSizeCap) {
    cv_op_qt::QtDocTransport t;
    std::string err;
    EXPECT_FALSE(t.download("", path("a"), &err));
    EXPECT_EQ(err, "download: url or destPath is empty");
    ASSERT_TRUE(t.download(server.url("/doc"), path("a.docx"), &err)) << err;
    EXPECT_EQ(cv_common::CvFile::fileSize(path("a.docx")), 100);

    t.setMaxDownloadBytes(99);
    err.clear();
    EXPECT_FALSE(t.download(server.url("/doc"), path("b.docx"), &err));
    EXPECT_FALSE(err.empty());
    EXPECT_FALSE(cv_common::CvFile::exists(path("b.docx")));
    t.setMaxDownloadBytes(100);
    EXPECT_TRUE(t.download(server.url("/doc"), path("b.docx"), &err)) << err;
}

// A client that answers downloads by the script: saved elsewhere, saved nowhere.
class ScriptedClient : public cv_common_qt::IHttpClient {
public:
    bool configure(const cv_common_qt::HttpConfig&) override { return true; }
    Http::Response get(const Http::Request&) override { return Http::Response(); }
    Http::Response post(const Http::Request&) override { return Http::Response(); }
    Http::Response put(const Http::Request&) override { return Http::Response(); }
    Http::Response del(const Http::Request&) override { return Http::Response(); }
    Http::Response upload(const Http::Request&) override { return Http::Response::failure(Http::Timeout, QString()); }
    Http::Response download(const Http::Request&) override {
        if (!elsewhere.isEmpty()) cv_common::CvFile::writeFile(elsewhere.toStdString(), "new");
        return Http::Response::saved(elsewhere, 200);
    }
    QString elsewhere;
};

TEST_F(TransportTest, AFileSavedElsewhereReplacesTheDestinationAtomically) {
    auto client = std::make_shared<ScriptedClient>();
    cv_op_qt::QtDocTransport t([client] { return client; });
    std::string err;
    ASSERT_TRUE(cv_common::CvFile::writeFile(path("dest.docx"), "old"));
    client->elsewhere = QString::fromStdString(path("tmp.part"));
    ASSERT_TRUE(t.download("http://x/doc", path("dest.docx"), &err)) << err;
    std::string bytes;
    ASSERT_TRUE(cv_common::CvFile::readFile(path("dest.docx"), bytes));
    EXPECT_EQ(bytes, "new");
    EXPECT_FALSE(cv_common::CvFile::exists(path("tmp.part")));

    // A move that fails keeps the old destination.
    client->elsewhere = QString::fromStdString(path("gone/tmp.part"));
    err.clear();
    EXPECT_FALSE(t.download("http://x/doc", path("dest.docx"), &err));
    EXPECT_EQ(err, "download: failed to move '" + path("gone/tmp.part") + "' to '" + path("dest.docx") + "'");
    ASSERT_TRUE(cv_common::CvFile::readFile(path("dest.docx"), bytes));
    EXPECT_EQ(bytes, "new");

    // Reported as saved, but nothing at the destination.
    client->elsewhere.clear();
    EXPECT_FALSE(t.download("http://x/doc", path("never.docx"), &err));
    EXPECT_EQ(err, "download: destination missing after transfer: " + path("never.docx"));

    // A client error without a message names the error type.
    cv_op::UploadSpec upload;
    upload.url = "http://x/up";
    upload.filePath = path("dest.docx");
    EXPECT_FALSE(t.upload(upload, nullptr, &err));
    EXPECT_EQ(err, "upload failed: Timeout");
}

TEST_F(TransportTest, UploadsFieldsThenTheFileUnderItsDefaultField) {
    cv_op_qt::QtDocTransport t;
    ASSERT_TRUE(cv_common::CvFile::writeFile(path("answer_enz"), "encrypted"));
    cv_op::UploadSpec upload;
    upload.url = server.url("/up");
    upload.fields = {{"zeta", "z"}, {"alpha", "a"}, {"questionId", "q1"}};
    upload.filePath = path("answer_enz");
    upload.headers = {{"X-Trace", "7"}};
    std::string body, err;
    ASSERT_TRUE(t.upload(upload, &body, &err)) << err;
    EXPECT_EQ(body, R"({"code":"0","data":{"url":"u"}})");
    {
        std::lock_guard<std::mutex> g(mu);
        const auto trace = lastHeaders.find("X-Trace");
        ASSERT_NE(trace, lastHeaders.end());
        EXPECT_EQ(trace->second, "7");
        // Text parts in key order, the file last under the default field.
        const std::vector<std::pair<std::string, std::string>> want = {
            {"alpha", "|a"}, {"questionId", "|q1"}, {"zeta", "|z"}, {"fileToUpload", "answer_enz|encrypted"}};
        EXPECT_EQ(lastParts, want);
    }
    upload.fileField = "doc";
    ASSERT_TRUE(t.upload(upload, &body, &err)) << err;
    {
        std::lock_guard<std::mutex> g(mu);
        ASSERT_FALSE(lastParts.empty());
        EXPECT_EQ(lastParts.back().first, "doc");
    }
    upload.filePath = path("missing");
    EXPECT_FALSE(t.upload(upload, &body, &err));
    EXPECT_EQ(err, "upload: file not found: " + path("missing"));
    upload.url.clear();
    EXPECT_FALSE(t.upload(upload, &body, &err));
    EXPECT_EQ(err, "upload: url or filePath is empty");
}

TEST_F(TransportTest, PostsJsonAndReportsAnErrorStatus) {
    cv_op_qt::QtDocTransport t;
    std::string body = "untouched", err;
    ASSERT_TRUE(t.postJson(server.url("/json"), json{{"b", "报告"}, {"a", 1}}, {{"X-H", "v"}}, &body, &err)) << err;
    EXPECT_EQ(body, "{\"ok\":1}");
    {
        std::lock_guard<std::mutex> g(mu);
        EXPECT_EQ(lastUpload.body, "{\"a\":1,\"b\":\"报告\"}");
        EXPECT_EQ(lastUpload.get_header_value("Content-Type"), "application/json");
        EXPECT_EQ(lastUpload.get_header_value("X-H"), "v");
    }
    body = "untouched";
    EXPECT_FALSE(t.postJson(server.url("/broken"), json::object(), {}, &body, &err));
    EXPECT_FALSE(err.empty());
    EXPECT_EQ(body, "untouched");
    EXPECT_FALSE(t.postJson("", json::object(), {}, &body, &err));
    EXPECT_EQ(err, "postJson: url is empty");
}

} // namespace
