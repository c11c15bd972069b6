// The console's document transport of the operation engine, and an author session over real
// HTTP: the console's routes, the engine, a fake office driver and the simulated platform.
#include "tests/console/cloud/platform_test_support.h"

#include "console/cloud/mivo_doc_transport.h"
#include "console/httpsvr/http_request.h"
#include "console/httpsvr/http_response.h"
#include "console/httpsvr/http_server.h"
#include "op/qt/op_route_controller.h"
#include "op/session/capability.h"
#include "op/session/op_fs.h"
#include "op/session/vdisk.h"
#include "tests/common/loopback_servers.h"
#include "tests/op/op_test_support.h"

#include <QJsonDocument>

using namespace cloudtest;

namespace {

std::map<std::string, std::string> partsOf(const json& entry, std::string* fileField = nullptr) {
    std::map<std::string, std::string> out;
    for (const json& p : entry.value("parts", json::array())) {
        if (p.contains("filename")) {
            if (fileField) *fileField = p["name"];
            continue;
        }
        out[p["name"]] = p.value("value", "");
    }
    return out;
}

std::string cookieOf(const json& entry) {
    const json headers = entry.value("headers", json::object());
    if (headers.is_object()) {
        for (auto it = headers.begin(); it != headers.end(); ++it) {
            std::string k = it.key();
            for (char& c : k) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
            if (k == "cookie") return it->is_string() ? it->get<std::string>() : it->dump();
        }
    }
    return std::string();
}

class DocTransportTest : public CloudSimTest {
protected:
    std::string file(const std::string& name, const std::string& bytes) {
        const std::string p = work.path() + "/" + name;
        cv_op::fs::writeFile(p, bytes);
        return p;
    }
    cv_op::UploadSpec uploadOf(const std::string& url) {
        cv_op::UploadSpec s;
        s.url = url;
        s.fields = {{"fileType", "1"}, {"questionId", "q1"}};
        s.filePath = file("m_enz", "encrypted material");
        return s;
    }
    cv_test::TempDir work{"opdoc"};
};

TEST_F(DocTransportTest, PlatformUploadCarriesTheSession) {
    cv_mivo::MivoDocTransport t;
    std::string reply, err;
    onThread([&] { EXPECT_TRUE(t.upload(uploadOf(base() + "/question/uploadMaterial"), &reply, &err)) << err; });
    const json r = json::parse(reply);
    EXPECT_EQ(r["code"], "0");
    EXPECT_EQ(r["msg"], "ok");
    EXPECT_EQ(r["data"]["url"].get<std::string>().rfind(base() + "/uploads/", 0), 0u);
    const json calls = journal("/question/uploadMaterial");
    ASSERT_EQ(calls.size(), 1u);
    std::string fileField;
    EXPECT_EQ(partsOf(calls[0], &fileField), (std::map<std::string, std::string>{{"fileType", "1"}, {"questionId", "q1"}}));
    EXPECT_EQ(fileField, "fileToUpload");
    EXPECT_NE(cookieOf(calls[0]).find("JSESSIONID=" + session), std::string::npos) << calls[0].dump();
}

TEST_F(DocTransportTest, FallbackWithoutSessionOrToAnotherHostAndRefusal) {
    cv_mivo::MivoDocTransport t;
    std::string reply, err;
    // Another host than the platform: the inner transport, with or without a session.
    loopback::LocalServer other;
    other.server().Post("/up", [](const httplib::Request& req, httplib::Response& res) {
        res.set_content(req.has_header("Cookie") ? "cookie" : "plain", "text/plain");
    });
    {
        LogCapture log;
        onThread([&] { EXPECT_TRUE(t.upload(uploadOf(other.url("/up")), &reply, &err)) << err; });
        const std::string text = log.take();
        EXPECT_EQ(countOf(text, "[mivo_doc_transport] upload fallback: noSession=false"), 1);
    }
    EXPECT_EQ(reply, "plain");

    // No platform session: the same request through the inner transport, which the platform refuses.
    api().setSessionId(QString());
    {
        LogCapture log;
        onThread([&] { EXPECT_TRUE(t.upload(uploadOf(base() + "/question/uploadMaterial"), &reply, &err)) << err; });
        EXPECT_EQ(countOf(log.take(), "upload fallback: noSession=true base=" + base()), 1);
    }
    EXPECT_NE(json::parse(reply)["code"], "0");

    // With the session, a platform refusal is a failure with the platform's message.
    api().setSessionId(q(session));
    fault({{"path", "/question/uploadMaterial"}, {"reply", "raw"}, {"body", R"({"code":"500","data":{},"msg":"storage full"})"}});
    onThread([&] { EXPECT_FALSE(t.upload(uploadOf(base() + "/question/uploadMaterial"), &reply, &err)); });
    EXPECT_NE(err.find("storage full"), std::string::npos) << err;
}

// --- an author session over the console's routes -------------------------------------------

class AuthoringTest : public CloudSimTest {
protected:
    void SetUp() override {
        CloudSimTest::SetUp();
        runtimeEnv = std::make_unique<cv_test::ScopedEnv>("XDG_RUNTIME_DIR", runtime.path());
        port = cv_test::freeLoopbackPort();
        cv_op::CapabilityConfig cfg;
        cfg.role = cv_op::kRoleAuthor;
        cfg.workRoot = work.path() + "/work/op";
        cfg.vdiskRoot = cfg.workRoot + "/vdisk";
        cfg.downloadHosts = {"127.0.0.1", "localhost"};
        cfg.pluginUrl = "http://127.0.0.1:" + std::to_string(port) + "/web_wps";
        cfg.authorUploadUrl = base() + "/question/uploadMaterial";
        auto transport = std::make_shared<cv_mivo::MivoDocTransport>();
        transport->setMaxDownloadBytes(cfg.maxFileBytes);
        cfg.transport = transport;
        cfg.shellOpen = [this](const std::string& path, std::string*) {
            std::lock_guard<std::mutex> g(mu);
            opened.push_back(path);
            return true;
        };
        this->cfg = cfg;
        engine = std::make_shared<cv_op::Capability>(cfg);
        engine->registerDriver(driver);
        server = std::make_unique<cv_httpsvr::HttpServer>();
        server->config().port = port;
        server->config().bindAddress = QStringLiteral("127.0.0.1");
        controller = std::make_unique<cv_op_qt::OpRouteController>(server.get(), engine,
                                                                   QStringLiteral("/api/mivo/setques"), true, nullptr);
        ASSERT_TRUE(server->start());
        http = std::make_unique<httplib::Client>("127.0.0.1", port);
        http->set_read_timeout(30, 0);
    }
    void TearDown() override {
        cv_op::vdisk::unmount("X", nullptr);
        http.reset();
        server.reset();
        controller.reset();
        engine.reset();
        CloudSimTest::TearDown();
    }
    json post(const std::string& path, const json& body) {
        auto r = http->Post(("/api/mivo/setques" + path).c_str(), body.dump(), "application/json");
        EXPECT_TRUE(r) << path;
        return r ? json::parse(r->body, nullptr, false) : json();
    }
    json get(const std::string& path) {
        auto r = http->Get(("/api/mivo/setques" + path).c_str());
        EXPECT_TRUE(r) << path;
        return r ? json::parse(r->body, nullptr, false) : json();
    }
    json statusOf(const std::string& sid) { return get("/ques/status?sid=" + sid)["data"]; }
    std::vector<std::string> shellPaths() {
        std::lock_guard<std::mutex> g(mu);
        return opened;
    }
    // Until a status member reads the value (or 10 s pass).
    bool waitStatus(const std::string& sid, const char* key, const json& want) {
        return optest::waitFor([&] { return statusOf(sid).value(key, json()) == want; }, 10000);
    }

    cv_test::TempDir work{"opauthor"};
    cv_test::TempDir runtime{"opauthorrun"};
    std::unique_ptr<cv_test::ScopedEnv> runtimeEnv;
    int port = 0;
    cv_op::CapabilityConfig cfg;
    std::shared_ptr<optest::FakeDriver> driver = std::make_shared<optest::FakeDriver>(std::vector<int32_t>{21, 22, 23});
    std::shared_ptr<cv_op::Capability> engine;
    std::unique_ptr<cv_httpsvr::HttpServer> server;
    std::unique_ptr<cv_op_qt::OpRouteController> controller;
    std::unique_ptr<httplib::Client> http;
    std::mutex mu;
    std::vector<std::string> opened;
};

class ShowMsgDriver : public optest::FakeDriver {
public:
    using FakeDriver::FakeDriver;
    bool emitAction(const std::string&, const std::string& name, const json& params) override {
        std::lock_guard<std::mutex> g(mu);
        texts.push_back(name + ":" + params.value("msg", ""));
        return true;
    }
    std::vector<std::string> texts;
};

TEST_F(AuthoringTest, EditMaterialFromOpenToClose) {
    auto addin = std::make_shared<ShowMsgDriver>(std::vector<int32_t>{21, 22, 23});
    engine->registerDriver(addin);
    auto put = client->Put("/__sim/materials/m.docx", "the platform's material", "application/octet-stream");
    ASSERT_TRUE(put && put->status == 200);

    json open = post("/ques/open", json{{"sid", "s1"},
                                        {"mode", "edit_material"},
                                        {"questionType", 21},
                                        {"questionId", "q1"},
                                        {"questionName", "Report"},
                                        {"content", "text"},
                                        {"materialUrl", base() + "/materials/m.docx"}});
    ASSERT_EQ(open["code"], "0") << open.dump();
    auto s = engine->findSession("s1");
    ASSERT_TRUE(s);
    std::string runId;
    {
        std::lock_guard<std::mutex> g(s->lock);
        runId = s->runId;
    }
    const std::string sessionDir = cfg.workRoot + "/s1/" + runId;
    ASSERT_TRUE(optest::waitFor([&] { return addin->openCount() == 1; }, 10000));
    std::string bytes;
    ASSERT_TRUE(cv_op::fs::readFile(sessionDir + "/material/q1_Report_1.docx", &bytes));
    EXPECT_EQ(bytes, "the platform's material");

    // The add-in's reports arrive as the office driver's events.
    engine->notify("s1", "open-finished", json::object());
    ASSERT_TRUE(waitStatus("s1", "state", "ready"));

    ASSERT_TRUE(cv_op::fs::writeFile(sessionDir + "/resource/pic.png", "png"));
    engine->notify("s1", "material-saved", json::object());
    // The add-in's text comes after both uploads.
    ASSERT_TRUE(optest::waitFor([&] {
        std::lock_guard<std::mutex> g(addin->mu);
        return !addin->texts.empty();
    }, 20000));
    const json uploads = journal("/question/uploadMaterial");
    ASSERT_EQ(uploads.size(), 2u) << uploads.dump(1);
    EXPECT_EQ(partsOf(uploads[0]).at("fileType"), "2");   // the resource folder first
    EXPECT_EQ(partsOf(uploads[1]).at("fileType"), "1");
    EXPECT_EQ(partsOf(uploads[1]).at("questionId"), "q1");
    for (const json& u : uploads) EXPECT_NE(cookieOf(u).find("JSESSIONID=" + session), std::string::npos);
    const json st = statusOf("s1");
    json material;
    for (const json& a : st["assets"]) {
        if (a["role"] == "material") material = a;
    }
    EXPECT_EQ(material["uploadState"], "ok");
    EXPECT_EQ(material["url"].get<std::string>().rfind(base() + "/uploads/", 0), 0u) << st.dump();
    ASSERT_TRUE(optest::waitFor([&] {
        std::lock_guard<std::mutex> g(addin->mu);
        return !addin->texts.empty();
    }));
    {
        std::lock_guard<std::mutex> g(addin->mu);
        EXPECT_EQ(addin->texts, (std::vector<std::string>{"ShowMsg:素材文件及资源保存成功！"}));
    }

    // The resource folder opens under the drive letter, handed to the shell as the folder it maps.
    ASSERT_TRUE(cv_op::fs::makeDirs(cfg.vdiskRoot + "/wps/resource"));
    ASSERT_TRUE(cv_op::vdisk::mount("X", cfg.vdiskRoot + "/wps", nullptr));
    EXPECT_EQ(post("/ques/resource/open", json{{"sid", "s1"}})["data"], (json{{"opened", true}}));
    EXPECT_EQ(shellPaths(), (std::vector<std::string>{cfg.vdiskRoot + "/wps/resource"}));

    // The page's resource upload: the working copy is empty, the session's own folder is packed.
    json up = post("/ques/resource/upload", json{{"sid", "s1"}});
    EXPECT_EQ(up["code"], "0") << up.dump();
    EXPECT_EQ(up["data"]["uploaded"], true);
    ASSERT_TRUE(cv_op::fs::clearDir(sessionDir + "/resource"));
    up = post("/ques/resource/upload", json{{"sid", "s1"}});
    EXPECT_EQ(up["msgKey"], "apiOpInvalidRequest");
    EXPECT_EQ(up["data"], (json{{"reason", "empty"}}));

    engine->notify("s1", "user-closed", json::object());
    ASSERT_TRUE(waitStatus("s1", "state", "closed"));
    EXPECT_EQ(statusOf("s1")["closeReason"], "user");

    // Once the engine is gone every request gets 503, a non-loopback peer's too.
    engine.reset();
    auto gone = http->Get("/api/mivo/setques/capabilities");
    ASSERT_TRUE(gone);
    EXPECT_EQ(gone->status, 503);
    cv_httpsvr::HttpRequest remote;
    remote.method = QStringLiteral("GET");
    remote.path = QStringLiteral("/api/mivo/setques/relay");
    remote.peerAddress = QStringLiteral("10.1.2.3");
    cv_httpsvr::HttpResponse resp;
    controller->handle(&remote, &resp);
    EXPECT_EQ(resp.status, 503);
    EXPECT_EQ(json::parse(resp.body.toStdString())["msg"], "capability released");
}

} // namespace
