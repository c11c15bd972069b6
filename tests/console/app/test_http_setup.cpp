#include "tests/console/app/app_test_support.h"
#include "console/app/http_setup.h"

#include "common/qt/msg_catalog.h"
#include "console/app/config/mivo_config.h"
#include "console/app/mivo_message_texts.h"
#include "console/update/agent_release/agent_release_controller.h"
#include "console/app/startup_steps_late.h"
#include "console/cloud/mivo_doc_transport.h"
#include "console/httpsvr/http_server.h"
#include "console/httpsvr/router.h"
#include "console/service/auth_service.h"
#include "op/driver/web_driver.h"
#include "op/driver/wps_driver.h"
#include "op/qt/op_route_controller.h"
#include "op/session/capability.h"
#include "tests/support/test_support.h"

#include <gtest/gtest.h>
#include <httplib.h>

#include <QApplication>
#include <QJsonDocument>
#include <QJsonObject>
#include <QTcpServer>

#include <atomic>
#include <memory>
#include <string>

using cv_mivo::hostOfUrl;
using cv_mivo::parentDomainWildcard;

namespace {

using namespace cv_app_test;


void ensureTexts() {
    static const bool once = [] {
        cv_mivo::registerMivoMessageTexts();
        return true;
    }();
    (void)once;
}

QJsonObject bodyOf(const QByteArray& bytes) { return QJsonDocument::fromJson(bytes).object(); }
QJsonObject bodyOf(const std::string& bytes) { return bodyOf(QByteArray::fromStdString(bytes)); }

TEST(HttpSetup, HostOfUrl) {
    const std::pair<const char*, const char*> cases[] = {
        {"https://User:Secret@Platform.Example.EDU.cn:8443/api/mivo?x=1", "platform.example.edu.cn"},
        {"http://a.b.c.d:9000/path", "a.b.c.d"},
        {"platform.example.com/mivo", "platform.example.com"},
        {"http://10.0.0.1", "10.0.0.1"},
        {"http://[::1]:29292/x", "[::1]"},
        {"", ""},
    };
    for (const auto& c : cases) EXPECT_EQ(hostOfUrl(c.first), c.second) << c.first;
}

TEST(HttpSetup, ParentDomainWildcard) {
    const std::pair<const char*, const char*> cases[] = {
        {"a.b.c.d", "*.c.d"},
        {"platform.example.com", "*.example.com"},
        {"b.c", ""},
        {"10.0.0.1", ""},
        {"1..b.c", ""},          // an empty label before the first name label
        {"a..b.c", "*.b.c"},     // the first label decides
        {"1.2.b.c", "*.b.c"},
        {"[::1]", ""},
        {"", ""},
        // Never widen to a country's generic second level.
        {"www.school.edu.cn", "*.school.edu.cn"},
        {"school.edu.cn", "*.school.edu.cn"},
        {"cdn.exam.co.uk", "*.exam.co.uk"},
        {"a.b.AC.JP", "*.b.AC.JP"},
        {"www.school.edu.com", "*.edu.com"},   // not a country code: the plain rule
        {"www.school.cn", "*.school.cn"},
    };
    for (const auto& c : cases) EXPECT_EQ(parentDomainWildcard(c.first), c.second) << c.first;
}

TEST(HttpSetup, OperationDownloadHosts) {
    const QStringList configured{QStringLiteral("*.cdn.example.org"), QStringLiteral("127.0.0.1")};
    struct Case {
        QString serverAddr;
        QStringList expected;
    };
    const Case cases[] = {
        {"http://a.b.c.d:8080/mivo/api",
         {"a.b.c.d", "*.c.d", "127.0.0.1", "localhost", "*.cdn.example.org", "127.0.0.1"}},
        {"https://b.c", {"b.c", "127.0.0.1", "localhost", "*.cdn.example.org", "127.0.0.1"}},
        {"http://192.168.1.10:29400", {"192.168.1.10", "127.0.0.1", "localhost", "*.cdn.example.org", "127.0.0.1"}},
        {"http://[fe80::1]:80/x", {"[fe80::1]", "127.0.0.1", "localhost", "*.cdn.example.org", "127.0.0.1"}},
        {"", {"127.0.0.1", "localhost", "*.cdn.example.org", "127.0.0.1"}},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(cv_mivo::opDownloadHosts(c.serverAddr, configured), c.expected) << c.serverAddr.toStdString();
    }
}

TEST(HttpSetup, OperationRoutesAreLoopbackOnly) {
    ensureApp();
    ensureTexts();
    int hookCalls = 0;
    cv_test::TempDir work("opctl");
    cv_op::CapabilityConfig settings;
    settings.workRoot = work.path() + "/work/op";
    auto engine = std::make_shared<cv_op::Capability>(settings);
    cv_op_qt::OpRouteController controller(nullptr, engine, QStringLiteral("/api/mivo/setques"), true,
                                           [&hookCalls](cv_httpsvr::HttpRequest*, cv_httpsvr::HttpResponse* r) {
                                               ++hookCalls;
                                               r->writeCodeMsg(QStringLiteral("1"), QStringLiteral("hook"));
                                               return false;
                                           });
    struct Case {
        const char* peer;
        bool loopback;
    };
    const Case cases[] = {
        {"127.0.0.1", true}, {"::ffff:127.0.0.1", true}, {"::1", true}, {"127.0.0.2", true},
        {"10.0.0.5", false}, {"::ffff:10.0.0.5", false}, {"192.168.1.20", false}, {"", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.peer);
        cv_httpsvr::HttpRequest request;
        request.method = QStringLiteral("POST");
        request.path = QStringLiteral("/ques/open");
        request.peerAddress = QString::fromLatin1(c.peer);
        cv_httpsvr::HttpResponse response;
        const int before = hookCalls;
        ASSERT_TRUE(controller.router()->dispatch(request.method, request.path, &request, &response));
        const QJsonObject body = bodyOf(response.body);
        if (c.loopback) {
            EXPECT_EQ(hookCalls, before + 1);
            EXPECT_EQ(body.value("msg").toString(), "hook");
        } else {
            EXPECT_EQ(hookCalls, before);   // refused before the authorisation hook
            EXPECT_EQ(body.value("code").toString(), "1");
            EXPECT_EQ(body.value("msg").toString(), "loopback only");
            EXPECT_EQ(body.value("msgKey").toString(), "apiOpInvalidRequest");
        }
    }
}

TEST(HttpSetup, OperationAuthHookTakesMissingCredentialsFromTheRequest) {
    ensureApp();
    ensureTexts();
    const auto hook = cv_mivo::makeOpAuthHook();
    // No session exists, so the teacher gate answers "invalidToken" once it got both fields and
    // "userCodeAndTokenRequired" otherwise: which one shows what reached it.
    cv_mivo::AuthService::instance().clearAllSessions();
    struct Case {
        const char* title;
        QByteArray body;
        QMap<QString, QString> headers;
        QMap<QString, QString> params;
        const char* expectedKey;
    };
    const Case cases[] = {
        {"both in the body", R"({"userCode":"T1","token":"abc"})", {}, {}, "mivo.auth.invalidToken"},
        {"token from the header", R"({"userCode":"T1"})", {{"token", "abc"}}, {}, "mivo.auth.invalidToken"},
        {"empty body values from a parameter and a header", R"({"userCode":"","token":""})", {{"token", "abc"}},
         {{"userCode", "T1"}}, "mivo.auth.invalidToken"},
        {"no body at all (GET)", "", {{"usercode", "T1"}, {"token", "abc"}}, {}, "mivo.auth.invalidToken"},
        {"token nowhere", R"({"userCode":"T1"})", {}, {}, "mivo.auth.userCodeAndTokenRequired"},
        {"body not an object", "[1,2]", {}, {}, "mivo.auth.userCodeAndTokenRequired"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.title);
        cv_httpsvr::HttpRequest request;
        request.method = QStringLiteral("POST");
        request.body = c.body;
        request.headers = c.headers;
        request.params = c.params;
        cv_httpsvr::HttpResponse response;
        EXPECT_FALSE(hook(&request, &response));
        EXPECT_EQ(bodyOf(response.body).value("msgKey").toString(), c.expectedKey);
    }

    // The logged-in teacher's token from a query or form parameter passes.
    cv_mivo::UserRecord record;
    ASSERT_TRUE(cv_mivo::AuthService::instance().login("T1", "teacher", "web-1", &record));
    cv_httpsvr::HttpRequest request;
    request.method = QStringLiteral("POST");
    request.body = R"({"userCode":"T1"})";
    request.params = {{"token", record.token}};
    cv_httpsvr::HttpResponse response;
    EXPECT_TRUE(hook(&request, &response));
    EXPECT_TRUE(response.body.isEmpty());
    cv_mivo::AuthService::instance().clearAllSessions();
}

TEST(HttpSetup, HealthProviderNamesTheTeacherAndReadsEachIdentityFileOnce) {
    ensureApp();
    QString loggedIn;
    QString running;
    std::atomic<int> loads{0};
    QMap<QString, QString> files{{"T1", "王老师"}, {"T2", "李老师"}};   // T3 has no readable file
    cv_mivo::TeacherNameSources sources;
    sources.currentTeacherName = [&] { return loggedIn; };
    sources.runningServiceTeacher = [&] { return running; };
    sources.loadUserName = [&](const QString& code, QString* name) {
        ++loads;
        if (!files.contains(code)) return false;
        *name = files.value(code);
        return true;
    };
    const auto provider = cv_mivo::makeTeacherNameHealthProvider(sources);
    const auto name = [&] { return provider().value("teacherName").toString().toStdString(); };

    EXPECT_EQ(provider().value("version").toString(), "3.0.0");
    EXPECT_FALSE(provider().contains("teacherName"));   // nobody logged in, no service running

    running = "T1";
    EXPECT_EQ(name(), "王老师");
    EXPECT_EQ(name(), "王老师");
    EXPECT_EQ(loads.load(), 1);

    loggedIn = "张老师";   // a logged-in teacher wins and needs no file
    EXPECT_EQ(name(), "张老师");
    EXPECT_EQ(loads.load(), 1);
    loggedIn.clear();

    running = "T2";   // another teacher's service: read again
    EXPECT_EQ(name(), "李老师");
    EXPECT_EQ(loads.load(), 2);

    running = "T3";   // unreadable: no name, and no second attempt
    EXPECT_FALSE(provider().contains("teacherName"));
    EXPECT_FALSE(provider().contains("teacherName"));
    EXPECT_EQ(loads.load(), 3);
}

// Stage 18 on a real listener, configured through the user INI.
class HttpServerStepTest : public ::testing::Test {
protected:
    HttpServerStepTest() : env_("LOCALAPPDATA", tmp_.path()) {}

    void SetUp() override {
        ensureApp();
        ensureTexts();
        cv_agent_release::agentReleaseAuthHook() = nullptr;
    }

    void configure(int port, const std::string& extra) {
        const std::string ini = "[httpserver]\nport=" + std::to_string(port) +
                                "\nbind_address=127.0.0.1\n[center]\nserver_addr=http://www.school.edu.cn:8080/mivo/\n" +
                                extra;
        ASSERT_TRUE(cv_test::writeFile(tmp_.path() + "/corvelware/cv_mivo/cv_cfg/cv_mivo.ini", ini));
        ASSERT_TRUE(config_.initPhase1(QStringLiteral("cv_mivo"), 29292));
        ASSERT_TRUE(config_.loadAppConfig());
    }

    cv_mivo::StartupResult run() {
        cv_mivo::controllers(controllers_);
        return cv_mivo::httpServer(server_, controllers_, agentRelease_, config_, capability_);
    }

    QStringList mountPrefixes() const {
        QStringList out;
        for (const auto& m : server_->rootRouter()->mounts()) out.append(m.prefix);
        return out;
    }

    cv_test::TempDir tmp_;
    cv_test::ScopedEnv env_;
    cv_mivo::MivoConfig config_;
    cv_mivo::ControllerHolders controllers_;
    cv_agent_release::AgentReleaseConfig agentRelease_;
    std::shared_ptr<cv_op::Capability> capability_;
    std::unique_ptr<cv_httpsvr::HttpServer> server_;
};

TEST_F(HttpServerStepTest, ServesHealthAndTheOperationEngineWithReleaseRoutesOff) {
    const int port = cv_test::freeLoopbackPort();
    configure(port, "[op]\ndownload_hosts=*.cdn.example.org\n");
    ASSERT_EQ(run().code, 0);
    ASSERT_TRUE(server_->isListening());

    EXPECT_EQ(mountPrefixes(), (QStringList{"/api/mivo/teacher", "/api/mivo/student", "/api/mivo/family",
                                            "/api/mivo/common", "/api/mivo/teacher", "/api/agent",
                                            "/api/mivo/teacher", "/api/mivo/setques"}));
    EXPECT_TRUE(static_cast<bool>(cv_agent_release::agentReleaseAuthHook()));
    EXPECT_FALSE(agentRelease_.releaseEnabled);

    ASSERT_TRUE(capability_);
    const cv_op::CapabilityConfig op = capability_->config();
    EXPECT_EQ(op.role, cv_op::kRoleAuthor);
    EXPECT_EQ(op.appId, "cv_mivo");
    EXPECT_EQ(op.pluginName, "ZozEdedazu");
    EXPECT_EQ(op.uploadField, "fileToUpload");
    EXPECT_FALSE(op.requireOpToken);
    EXPECT_EQ(op.downloadHosts, (std::vector<std::string>{"www.school.edu.cn", "*.school.edu.cn", "127.0.0.1",
                                                          "localhost", "*.cdn.example.org"}));
    EXPECT_EQ(op.pluginUrl, "http://127.0.0.1:" + std::to_string(port) + "/web_wps");
    EXPECT_EQ(op.authorUploadUrl, "http://www.school.edu.cn:8080/mivo/question/uploadMaterial");
    EXPECT_TRUE(QString::fromStdString(op.workRoot).endsWith("/corvelware/cv_mivo/work/op"));
    EXPECT_EQ(op.vdiskRoot, op.workRoot + "/vdisk");
    ASSERT_TRUE(op.transport);
    const auto* transport = dynamic_cast<const cv_mivo::MivoDocTransport*>(op.transport.get());
    ASSERT_NE(transport, nullptr);
    EXPECT_EQ(transport->maxDownloadBytes(), op.maxFileBytes);
    // The office driver serves 21 to 23, the web driver 51 to 59.
    EXPECT_EQ(capability_->registeredTypes(),
              (std::vector<int32_t>{21, 22, 23, 51, 52, 53, 54, 55, 56, 57, 58, 59}));
    auto wps = std::dynamic_pointer_cast<cv_op::WpsDriver>(capability_->driverFor(21));
    ASSERT_TRUE(wps);
    EXPECT_TRUE(wps->hasEventHandler());
    EXPECT_EQ(wps->describe().modes, (std::vector<int32_t>{0, 1, 2}));
    cv_op::OpHttpRequest caps;
    caps.method = "GET";
    caps.path = "/capabilities";
    const auto capsBody = nlohmann::json::parse(capability_->dispatch(caps).body);
    EXPECT_EQ(capsBody["data"]["role"], "author");
    EXPECT_EQ(capsBody["data"]["drivers"][0]["name"], "wps");
    // No office suite is installed under the test's data root.
    EXPECT_EQ(capsBody["data"]["drivers"][0]["ready"], false);
    EXPECT_EQ(capsBody["data"]["drivers"][0]["reason"], "wps_not_installed");
    EXPECT_EQ(capsBody["data"]["drivers"][1]["name"], "web");
    EXPECT_EQ(capsBody["data"]["drivers"][1]["ready"], true);

    httplib::Client client("127.0.0.1", port);
    auto health = client.Get("/api/health");
    ASSERT_TRUE(health);
    EXPECT_EQ(health->body, R"({"code":"0","data":{"from":"corvelware","version":"3.0.0"},"msg":"ok"})");

    auto release = client.Get("/api/mivo/agent/release/manifest");
    ASSERT_TRUE(release);
    EXPECT_EQ(release->status, 404);

    auto op1 = client.Post("/api/mivo/setques/ques/open", R"({"userCode":"T1"})", "application/json");
    ASSERT_TRUE(op1);
    EXPECT_EQ(bodyOf(op1->body).value("msgKey").toString(), "mivo.auth.userCodeAndTokenRequired");
}

TEST_F(HttpServerStepTest, ReleaseAndReportRoutesWhenEnabled) {
    configure(cv_test::freeLoopbackPort(),
              "[agent_release]\nrelease_enabled=true\nreport_enabled=true\nauto_refresh_on_start=false\n");
    ASSERT_EQ(run().code, 0);
    EXPECT_TRUE(agentRelease_.releaseEnabled);
    EXPECT_TRUE(agentRelease_.reportEnabled);
    const QStringList prefixes = mountPrefixes();
    EXPECT_TRUE(prefixes.contains("/api/mivo/agent/release"));
    EXPECT_TRUE(prefixes.contains("/api/mivo/agent/report"));
    EXPECT_EQ(prefixes.last(), "/api/mivo/setques");
}

TEST_F(HttpServerStepTest, APortInUseFailsWithCodeOne) {
    QTcpServer holder;
    ASSERT_TRUE(holder.listen(QHostAddress::LocalHost, 0));
    configure(holder.serverPort(), "");
    const cv_mivo::StartupResult r = run();
    EXPECT_EQ(r.code, 1);
    EXPECT_FALSE(r.stop);
    EXPECT_TRUE(r.message.empty());
    EXPECT_TRUE(capability_);   // what was built before stays
}

} // namespace
