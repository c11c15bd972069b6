// Agent reports: the stored form and its snapshot, admission per peer and calendar minute on a
// fake clock, the bounds on input and store, and the list route over real HTTP.
#include "tests/console/update/agent_release/agent_release_test_support.h"

#include "console/app/config/mivo_config.h"
#include "console/app/http_setup.h"
#include "console/app/mivo_message_texts.h"
#include "console/app/startup_steps_late.h"
#include "console/httpsvr/http_server.h"
#include "console/service/auth_service.h"
#include "console/update/agent_release/agent_release_controller.h"
#include "console/update/agent_release/agent_report.h"
#include "op/session/capability.h"
#include "tests/support/log_capture.h"
#include "tests/support/qt_test_helpers.h"

#include <QJsonDocument>

namespace {

using namespace artest;
using cv_agent_release::AgentReportController;
using cv_agent_release::AgentReportService;
using cv_test::countOf;

constexpr int64_t kTen = 1765792800;   // a calendar minute's first second

using cv_test::bodyOf;

class ReportTest : public ReleaseEnvTest {
protected:
    void SetUp() override {
        ReleaseEnvTest::SetUp();
        store().setStoragePathOverride(QString());
        store().unload();
    }
    void TearDown() override {
        store().setStoragePathOverride(QString());
        store().unload();
        ReleaseEnvTest::TearDown();
    }

    static AgentReportService& store() { return AgentReportService::instance(); }
    std::string snapshot() const { return cv_test::readFile(cv_common::PathCfg::instance().dataDir() + "/agent_report.json"); }

    // One POST to the report route of `controller` from `peer`.
    cv_httpsvr::HttpResponse report(AgentReportController& controller, const QByteArray& body,
                                    const QString& peer = QStringLiteral("10.0.0.5")) {
        cv_httpsvr::HttpRequest request;
        request.method = QStringLiteral("POST");
        request.path = QStringLiteral("/");
        request.body = body;
        request.peerAddress = peer;
        cv_httpsvr::HttpResponse response;
        controller.handleReport(&request, &response);
        return response;
    }

    int64_t now = kTen;
    std::function<int64_t()> clock = [this] { return now; };
};

TEST_F(ReportTest, StoresTheReportAsReceivedAndMirrorsItInNameOrder) {
    AgentReportController controller(12);
    controller.setAppId(kApp);
    controller.setClock(clock);

    cv_httpsvr::HttpResponse r = report(controller, R"({"agentId":"  a1b2c3d4 ","app":"x","version":"3.0.0",)"
                                                    R"("build":"20261123144859","os":"win-x86","token":"t"})");
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body.toStdString(), R"({"code":"0","data":{"agentId":"a1b2c3d4","app":"cv_agent_mivo"},"msg":"success"})");
    EXPECT_EQ(snapshot(), std::string(R"({"cv_agent_mivo:a1b2c3d4":{"app":"cv_agent_mivo","build":"20261123144859",)") +
                              R"("last_seen":1765792800,"os":"win-x86","studentId":"","version":"3.0.0"}})");

    // The same agent again replaces its report whole; values are kept as sent, untrimmed; a
    // member that is no string is stored empty.
    now += 30;
    r = report(controller, R"({"agentId":"a1b2c3d4","version":3,"os":" uos ","studentId":"S2026001"})");
    EXPECT_EQ(r.status, 200);
    const QJsonObject stored = store().list().value("cv_agent_mivo:a1b2c3d4").toObject();
    EXPECT_EQ(QJsonDocument(stored).toJson(QJsonDocument::Compact).toStdString(),
              R"({"app":"cv_agent_mivo","build":"","last_seen":1765792830,"os":" uos ","studentId":"S2026001","version":""})");
    EXPECT_EQ(store().list().size(), 1);

    // Without an application id the key is the agent id and "app" is left out.
    AgentReportController bare(12);
    bare.setClock(clock);
    r = report(bare, R"({"agentId":"ffff0000"})");
    EXPECT_EQ(r.body.toStdString(), R"({"code":"0","data":{"agentId":"ffff0000"},"msg":"success"})");
    EXPECT_FALSE(store().list().value("ffff0000").toObject().contains("app"));

    for (const char* body : {R"({"agentId":42})", R"({"agentId":"   "})", "[1,2]", "not json", ""}) {
        r = report(controller, body);
        EXPECT_EQ(r.status, 400) << body;
        EXPECT_EQ(r.body.toStdString(), R"({"code":"1","data":{},"msg":"agentId required"})") << body;
    }
}

TEST_F(ReportTest, AdmitsTwelvePerPeerAndCalendarMinute) {
    AgentReportController controller(12);
    controller.setAppId(kApp);
    controller.setClock(clock);
    const QByteArray body = R"({"agentId":"a1"})";
    const QByteArray other = R"({"agentId":"a2"})";   // a second agent behind the same address

    for (int i = 0; i < 12; ++i) EXPECT_EQ(report(controller, i % 2 ? body : other).status, 200) << i;
    cv_httpsvr::HttpResponse refused = report(controller, body);
    EXPECT_EQ(refused.status, 429);
    EXPECT_EQ(refused.headers.value("Retry-After"), "60");
    EXPECT_EQ(refused.body.toStdString(), R"({"code":"1","data":{},"msg":"report rate limit exceeded"})");
    EXPECT_EQ(report(controller, body, "10.0.0.6").status, 200);   // another address has its own count
    // Refused requests count too, whatever their body.
    now = kTen + 59;
    refused = report(controller, "garbage");
    EXPECT_EQ(refused.status, 429);
    EXPECT_EQ(refused.headers.value("Retry-After"), "1");

    now = kTen + 61;   // the next minute starts afresh and forgets the last one
    EXPECT_EQ(controller.admissionEntries(), 2);
    EXPECT_EQ(report(controller, body).status, 200);
    EXPECT_EQ(controller.admissionEntries(), 1);

    // The admission key of an empty peer is "unknown"; a limit of 0 admits everything.
    for (int i = 0; i < 12; ++i) EXPECT_TRUE(controller.allowReport(QString()));
    EXPECT_FALSE(controller.allowReport(QStringLiteral("unknown")));
    AgentReportController open(0);
    for (int i = 0; i < 50; ++i) EXPECT_TRUE(open.allowReport(QStringLiteral("p")));
}

TEST_F(ReportTest, BoundsFieldsBodyAndStore) {
    AgentReportController controller(100000);
    controller.setAppId(kApp);
    controller.setClock(clock);
    const auto body = [](const QString& agentId, const char* member, const QString& value) {
        QJsonObject o{{"agentId", agentId}};
        if (member) o.insert(QLatin1String(member), value);
        return QJsonDocument(o).toJson(QJsonDocument::Compact);
    };
    const QString id64(64, QLatin1Char('a'));
    const QString hanzi43 = QString(43, QChar(0x5b66));   // 129 bytes in UTF-8
    struct Case {
        QByteArray body;
        int status;
        const char* msg;
    };
    const Case cases[] = {
        {body(id64, nullptr, QString()), 200, nullptr},
        {body("  " + id64 + "  ", nullptr, QString()), 200, nullptr},
        {body(id64 + "a", nullptr, QString()), 400, "report field too long"},
        {body("a1", "version", QString(128, 'v')), 200, nullptr},
        {body("a1", "version", QString(129, 'v')), 400, "report field too long"},
        {body("a1", "build", QString(129, '1')), 400, "report field too long"},
        {body("a1", "os", QString(129, 'o')), 400, "report field too long"},
        {body("a1", "studentId", hanzi43), 400, "report field too long"},
        {body("a1", "studentId", QString(42, QChar(0x5b66))), 200, nullptr},
    };
    for (const Case& c : cases) {
        const cv_httpsvr::HttpResponse r = report(controller, c.body);
        EXPECT_EQ(r.status, c.status) << c.body.toStdString();
        if (c.msg) {
            EXPECT_EQ(bodyOf(r.body).value("msg").toString().toStdString(), c.msg) << c.body.toStdString();
        }
    }

    // A body over 8 KiB is refused before it is read; 8 KiB itself is read.
    for (const int size : {8192, 8193}) {
        QByteArray big = R"({"agentId":"big","notes":")";
        big += QByteArray(size - big.size() - 2, 'n');
        big += "\"}";
        ASSERT_EQ(big.size(), size);
        const cv_httpsvr::HttpResponse r = report(controller, big);
        EXPECT_EQ(r.status, size == 8192 ? 200 : 400) << size;
        if (size == 8193) {
            EXPECT_EQ(r.body.toStdString(), R"({"code":"1","data":{},"msg":"report too large"})");
        }
    }
    EXPECT_EQ(cv_agent_release::readReportBody(QByteArray(9000, '{'), nullptr), cv_agent_release::ReportBodyError::TooLarge);

    // At most 2000 agents: a new one replaces the agent seen longest ago. (Saving is made to fail
    // so that the 2000 reports do not each rewrite a growing file; the store is in memory.)
    ASSERT_TRUE(cv_test::writeFile(root_.file("a-file"), "x"));
    store().setStoragePathOverride(q(root_.file("a-file/agent_report.json")));
    store().unload();
    {
        cv_test::LogCapture quiet;
        for (int i = 0; i < 2000; ++i) {
            const int64_t seen = i == 1234 ? 5 : 1000 + i;   // agent 1234 was seen longest ago
            EXPECT_FALSE(store().upsert("k" + QString::number(i), QJsonObject{{"last_seen", static_cast<double>(seen)}}));
        }
        ASSERT_EQ(store().list().size(), 2000);
        store().upsert("k0", QJsonObject{{"last_seen", 9999.0}});   // a known agent replaces itself
        EXPECT_EQ(store().list().size(), 2000);
        store().upsert("new", QJsonObject{{"last_seen", 10000.0}});
        EXPECT_EQ(countOf(quiet.take(), "AgentReportService: cannot create dir:"), 2002);
    }
    const QJsonObject all = store().list();
    EXPECT_EQ(all.size(), 2000);
    EXPECT_TRUE(all.contains("new"));
    EXPECT_FALSE(all.contains("k1234"));
    EXPECT_TRUE(all.contains("k0"));
}

TEST_F(ReportTest, SnapshotIsReadBackOnceAndACorruptOneIsReplaced) {
    ASSERT_TRUE(cv_test::writeFile(cv_common::PathCfg::instance().dataDir() + "/agent_report.json", "[1,2,3]"));
    AgentReportController controller(12);
    controller.setAppId(kApp);
    controller.setClock(clock);
    {
        cv_test::LogCapture capture;
        EXPECT_TRUE(store().list().isEmpty());
        EXPECT_EQ(countOf(capture.take(), "AgentReportService: corrupt snapshot ignored:"), 1);
    }
    EXPECT_EQ(snapshot(), "[1,2,3]");   // left in place until the next save
    EXPECT_EQ(report(controller, R"({"agentId":"a1"})").status, 200);
    EXPECT_EQ(bodyOf(snapshot()).keys(), QStringList{"cv_agent_mivo:a1"});

    store().unload();   // as a new process starts
    EXPECT_EQ(store().list().keys(), QStringList{"cv_agent_mivo:a1"});
}

// The report routes behind the console's HTTP set-up, with the real teacher check.
class ReportRoutesTest : public ReportTest {
protected:
    void SetUp() override {
        ReportTest::SetUp();
        static const bool texts = [] {
            cv_httpsvr::registerHttpMessageTexts();
            cv_mivo::registerMivoMessageTexts();
            return true;
        }();
        (void)texts;
    }
    void TearDown() override {
        stop();
        cv_mivo::AuthService::instance().clearAllSessions();
        ReportTest::TearDown();
    }
    void start() {
        port = cv_test::freeLoopbackPort();
        const std::string ini = "[httpserver]\nport=" + std::to_string(port) +
                                "\nbind_address=127.0.0.1\n[center]\nserver_addr=http://127.0.0.1:9/\n"
                                "[agent_release]\nreport_enabled=true\nreport_rate_limit_per_min=5\n";
        ASSERT_TRUE(cv_test::writeFile(root_.path() + "/corvelware/cv_mivo/cv_cfg/cv_mivo.ini", ini));
        ASSERT_TRUE(mivo.initPhase1(QStringLiteral("cv_mivo"), 29292));
        ASSERT_TRUE(mivo.loadAppConfig());
        ASSERT_EQ(cv_mivo::controllers(controllers).code, 0);
        ASSERT_EQ(cv_mivo::httpServer(server, controllers, settings, mivo, capability).code, 0);
        client = std::make_unique<httplib::Client>("127.0.0.1", port);
    }
    void stop() {
        client.reset();
        server.reset();
        capability.reset();
        controllers.reset();
    }

    int port = 0;
    cv_mivo::MivoConfig mivo;
    cv_mivo::ControllerHolders controllers;
    cv_agent_release::AgentReleaseConfig settings;
    std::shared_ptr<cv_op::Capability> capability;
    std::unique_ptr<cv_httpsvr::HttpServer> server;
    std::unique_ptr<httplib::Client> client;
};

TEST_F(ReportRoutesTest, ListsBehindTheTeacherCheckAndSurvivesARestart) {
    cv_test::LogCapture capture;
    start();
    EXPECT_FALSE(settings.releaseEnabled);
    for (const char* path : {"/api/mivo/agent/report", "/api/mivo/agent/report/"}) {
        auto r = client->Post(path, R"({"agentId":"0badf00d","version":"3.0.0","build":"1","os":"win-x86"})",
                              "application/json");
        ASSERT_TRUE(r);
        EXPECT_EQ(r->status, 200) << path;
    }
    auto wrongMethod = client->Get("/api/mivo/agent/report");
    ASSERT_TRUE(wrongMethod);
    EXPECT_EQ(wrongMethod->status, 405);

    cv_mivo::UserRecord record;
    ASSERT_TRUE(cv_mivo::AuthService::instance().login("T2026001", "teacher", "web-session-77", &record));
    const std::string token = s(record.token);
    const std::string creds = R"({"userCode":"T2026001","token":")" + token + R"("})";

    auto none = client->Get("/api/mivo/agent/report/list");
    ASSERT_TRUE(none);
    EXPECT_EQ(bodyOf(none->body).value("msgKey").toString(), "mivo.auth.userCodeAndTokenRequired");
    auto byBody = client->Post("/api/mivo/agent/report/list", creds, "application/json");
    ASSERT_TRUE(byBody);
    QJsonObject reply = bodyOf(byBody->body);
    EXPECT_EQ(reply.value("code").toString(), "0");
    EXPECT_EQ(reply.value("data").toObject().keys(), QStringList{"cv_agent_mivo:0badf00d"});
    auto byQuery = client->Get(("/api/mivo/agent/report/list?userCode=T2026001&token=" + token).c_str());
    ASSERT_TRUE(byQuery);
    EXPECT_EQ(bodyOf(byQuery->body).value("data").toObject().keys(), QStringList{"cv_agent_mivo:0badf00d"});
    // A non-empty body is used as it is: the query's credentials are not consulted.
    auto mixed = client->Post(("/api/mivo/agent/report/list?userCode=T2026001&token=" + token).c_str(),
                              R"({"userCode":"T2026001"})", "application/json");
    ASSERT_TRUE(mixed);
    EXPECT_EQ(bodyOf(mixed->body).value("msgKey").toString(), "mivo.auth.userCodeAndTokenRequired");

    // A restart: a new server, a store that reads the snapshot again.
    stop();
    store().unload();
    start();
    auto after = client->Post("/api/mivo/agent/report/list", creds, "application/json");
    ASSERT_TRUE(after);
    const QJsonObject entry = bodyOf(after->body).value("data").toObject().value("cv_agent_mivo:0badf00d").toObject();
    EXPECT_EQ(entry.value("os").toString(), "win-x86");
    EXPECT_EQ(entry.value("app").toString(), "cv_agent_mivo");
    stop();

    const std::string log = capture.take();
    EXPECT_EQ(countOf(log, "agent_report enabled — /api/mivo/agent/report/* endpoints registered"), 2) << log;
    EXPECT_EQ(countOf(log, token), 0) << log;
}

} // namespace
