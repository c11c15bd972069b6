// The maintenance reset route on a temporary data root: the loopback gate on the socket's own
// peer, the teacher check, the mode and confirmation, a report that changes nothing and a purge
// that removes the data roots and keeps what it must, with every refusal's data.
#include "common/path_cfg.h"
#include "console/app/config/mivo_path_cfg.h"
#include "console/app/config/server_config.h"
#include "console/controller/maintenance_reset.h"
#include "console/controller/reply_writers.h"
#include "console/controller/teacher_controller.h"
#include "console/service/data_purge_service.h"
#include "console/service/service_lifecycle.h"

#include "tests/console/controller/controller_test_support.h"
#include "tests/support/qt_test_helpers.h"

#include <QDir>
#include <QFileInfo>
#include <QJsonArray>

namespace {

using ctltest::bodyOf;
using ctltest::json;
using ctltest::str;
using cv_mivo::MivoPathCfg;

using cv_test::dataOf;

class MaintenanceTest : public ctltest::ApiServerTest {
protected:
    // The handler called directly with a hand-built request from `peer`.
    QJsonObject direct(const QString& peer, const QJsonObject& body, const QMap<QString, QString>& headers = {}) {
        cv_httpsvr::HttpRequest request;
        request.method = QStringLiteral("POST");
        request.path = QStringLiteral("/maintenance/reset");
        request.peerAddress = peer;
        request.body = QByteArray::fromStdString(json(body));
        for (auto it = headers.begin(); it != headers.end(); ++it) request.headers.insert(it.key().toLower(), it.value());
        cv_httpsvr::HttpResponse response;
        controllers.teacher->handleMaintenanceReset(&request, &response);
        return bodyOf(response.body);
    }
    QJsonObject reset(QJsonObject more) { return post("/api/mivo/teacher/maintenance/reset", teacherBody(std::move(more))); }

    void expectRefusal(const QJsonObject& reply, const char* key, const QString& reason = QString()) {
        EXPECT_EQ(str(reply, "code"), "1") << json(reply);
        EXPECT_EQ(str(reply, "msgKey"), key) << json(reply);
        EXPECT_EQ(str(reply, "msg"), cv_mivo::msgTextOrKey(QString::fromLatin1(key)).toStdString());
        EXPECT_EQ(dataOf(reply).value("reason").toString(), reason) << json(reply);
    }
    static QStringList preservedWanted() {
        const cv_common::PathCfg& base = cv_common::PathCfg::instance();
        return {MivoPathCfg::instance().staticRoot(), QString::fromStdString(base.cfgDir()) + "/cv_mivo.ini",
                QString::fromStdString(base.updateDir()), QString::fromStdString(base.appRoot()) + "/logs"};
    }
    static QStringList texts(const QJsonValue& v) {
        QStringList out;
        for (const QJsonValue& e : v.toArray()) out << e.toString();
        return out;
    }
};

TEST(MaintenanceReason, TrimmedAndCutWithoutALoneSurrogate) {
    EXPECT_EQ(cv_mivo::cleanMaintenanceReason("  lab reset  "), "lab reset");
    EXPECT_EQ(cv_mivo::cleanMaintenanceReason(QString(300, 'r')), QString(200, 'r'));
    // 199 units and then a pair that the cut would split.
    const QString pair = QString::fromUtf8("\xF0\x9F\x98\x80");
    EXPECT_EQ(cv_mivo::cleanMaintenanceReason(QString(199, 'x') + pair + "tail"), QString(199, 'x'));
    EXPECT_EQ(cv_mivo::cleanMaintenanceReason(QString(198, 'x') + pair + "tail"), QString(198, 'x') + pair);
}

TEST_F(MaintenanceTest, OnlyTheSocketPeerCounts) {
    const QJsonObject body = teacherBody({{"mode", "report"}, {"reason", "from the lab"}});
    const QMap<QString, QString> forwarded{{"X-Forwarded-For", "127.0.0.1"},
                                           {"X-Real-IP", "127.0.0.1"},
                                           {"Forwarded", "for=127.0.0.1"}};
    for (const QString& peer : {QStringLiteral("192.168.5.20"), QString(), QStringLiteral("::ffff:10.0.0.7")}) {
        SCOPED_TRACE(peer.toStdString());
        expectRefusal(direct(peer, body, forwarded), "mivo.maintenance.notLocal", "from the lab");
    }
    // Refused before the token is looked at: a bad token still gets notLocal.
    expectRefusal(direct("192.168.5.20", QJsonObject{{"userCode", svc.userCode()}, {"token", "never-issued"}}),
                  "mivo.maintenance.notLocal");
    for (const QString& peer : {QStringLiteral("127.0.0.1"), QStringLiteral("::ffff:127.0.0.1"), QStringLiteral("::1")}) {
        SCOPED_TRACE(peer.toStdString());
        // Past the gate, the running demo service stops the report.
        expectRefusal(direct(peer, body), "mivo.maintenance.serviceRunning", "from the lab");
    }
}

// A lab machine over a real socket, when this machine has a LAN address: the console listens on
// it, and headers that name the loopback change nothing.
TEST_F(MaintenanceTest, ALabPeerIsRefusedWhateverItsHeadersSay) {
    const QStringList lan = cv_mivo::ServerConfig::lanIpv4List();
    if (lan.isEmpty()) GTEST_SKIP() << "no LAN address (the hand-built requests cover the check)";
    const std::string address = lan.first().toStdString();
    client.reset();
    server.reset();
    const std::string ini = "[httpserver]\nport=" + std::to_string(port) + "\nbind_address=" + address +
                            "\n[center]\nserver_addr=http://127.0.0.1:9/\n";
    ASSERT_TRUE(cv_test::writeFile(svc.root() + "/corvelware/cv_mivo/cv_cfg/cv_mivo.ini", ini));
    ASSERT_TRUE(config.initPhase1(QStringLiteral("cv_mivo"), 29292));
    ASSERT_TRUE(config.loadAppConfig());
    ASSERT_EQ(cv_mivo::httpServer(server, controllers, agentRelease, config, capability).code, 0);
    httplib::Client lab(address, port);
    lab.set_read_timeout(10, 0);
    const httplib::Headers forwarded{{"X-Forwarded-For", "127.0.0.1"}, {"X-Real-IP", "127.0.0.1"},
                                     {"Forwarded", "for=127.0.0.1"}};
    auto r = lab.Post("/api/mivo/teacher/maintenance/reset", forwarded,
                      json(teacherBody({{"mode", "report"}, {"reason", "lab"}})), "application/json");
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 200);
    expectRefusal(bodyOf(r->body), "mivo.maintenance.notLocal", "lab");
}

TEST_F(MaintenanceTest, GuardModeAndConfirmationRefusals) {
    const QString reason = QString(300, QLatin1Char('r'));
    const QString cut = QString(200, QLatin1Char('r'));
    QJsonObject reply = post("/api/mivo/teacher/maintenance/reset", QJsonObject{{"reason", reason}});
    expectRefusal(reply, "mivo.auth.userCodeAndTokenRequired", cut);
    reply = post("/api/mivo/teacher/maintenance/reset",
                 QJsonObject{{"userCode", svc.userCode()}, {"token", "never-issued"}, {"reason", "x"}});
    expectRefusal(reply, "mivo.auth.invalidToken", "x");

    struct Case {
        const char* title;
        QJsonObject more;
        const char* key;
    };
    const Case cases[] = {
        {"capital P", {{"mode", "Purge"}, {"confirm", cv_mivo::kMaintenanceConfirmPhrase}}, "mivo.maintenance.reset.modeInvalid"},
        {"unknown mode", {{"mode", "wipe"}}, "mivo.maintenance.reset.modeInvalid"},
        {"no confirm", {{"mode", "purge"}}, "mivo.maintenance.reset.confirmRequired"},
        {"trailing blank", {{"mode", "purge"}, {"confirm", "WIPE-EVERY-BIT "}}, "mivo.maintenance.reset.confirmRequired"},
        {"lower case", {{"mode", "purge"}, {"confirm", "wipe-every-bit"}}, "mivo.maintenance.reset.confirmRequired"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.title);
        QJsonObject more = c.more;
        more.insert("reason", reason);
        reply = reset(more);
        expectRefusal(reply, c.key, cut);
        EXPECT_EQ(dataOf(reply).keys(), QStringList{"reason"});
    }
    EXPECT_TRUE(QFileInfo::exists(svc.dbPath()));
}

TEST_F(MaintenanceTest, AReportChangesNothingAndAPurgeRemovesTheRoots) {
    // While the lifecycle tracks the running service: refused.
    ASSERT_TRUE(cv_mivo::ServiceLifecycle::resetNode(svc.serviceId(), cv_mivo::ServiceState::Running));
    expectRefusal(reset({{"reason", "busy"}}), "mivo.maintenance.serviceRunning", "busy");
    ASSERT_TRUE(cv_mivo::ServiceLifecycle::resetNode(QString(), cv_mivo::ServiceState::Finished));
    // A session file that says running: refused with the report, the user whose service runs named.
    QJsonObject reply = reset({{"reason", "end of term"}});
    expectRefusal(reply, "mivo.maintenance.serviceRunning", "end of term");
    QJsonObject d = dataOf(reply);
    EXPECT_TRUE(d.value("errorDetail").toString().contains(svc.userCode())) << json(reply);
    EXPECT_EQ(d.value("mode").toString(), "report");
    EXPECT_EQ(texts(d.value("preserved")), preservedWanted());

    ASSERT_TRUE(svc.writeSession("closed", QDateTime::currentSecsSinceEpoch()));
    const MivoPathCfg& paths = MivoPathCfg::instance();
    ASSERT_TRUE(QDir().mkpath(paths.statsRoot() + "/T2026001/26121501"));
    ASSERT_TRUE(QDir().mkpath(paths.archiveRoot() + "/T2026001/26121400"));
    ASSERT_TRUE(QDir().mkpath(paths.staticRoot() + "/urlfile/26121501"));
    ASSERT_TRUE(cv_test::writeFile(paths.staticRoot().toStdString() + "/urlfile/26121501/m.docx", "material"));
    ASSERT_TRUE(cv_test::writeFile(paths.staticRoot().toStdString() + "/web_teacher/index.html", "<html>"));

    // An empty mode is a report: measured, nothing removed.
    reply = reset({{"mode", ""}, {"reason", "  check  "}});
    ASSERT_EQ(str(reply, "code"), "0") << json(reply);
    d = dataOf(reply);
    EXPECT_EQ(d.value("mode").toString(), "report");
    EXPECT_EQ(d.value("reason").toString(), "check");
    EXPECT_FALSE(d.value("purged").toBool());
    EXPECT_EQ(texts(d.value("preserved")), preservedWanted());
    QStringList kinds;
    double sum = 0;
    for (const QJsonValue& t : d.value("targets").toArray()) {
        kinds << t.toObject().value("kind").toString();
        EXPECT_TRUE(t.toObject().value("exists").toBool());
        sum += t.toObject().value("bytes").toDouble();
    }
    EXPECT_EQ(kinds, (QStringList{"appDataRoot", "statsRoot", "archiveRoot", "staticUrlfile"}));
    EXPECT_EQ(d.value("totalBytes").toDouble(), sum);
    EXPECT_GT(sum, 0);
    EXPECT_TRUE(QFileInfo::exists(svc.dbPath()));

    reply = reset({{"mode", "purge"}, {"confirm", cv_mivo::kMaintenanceConfirmPhrase}, {"reason", "wipe"}});
    ASSERT_EQ(str(reply, "code"), "0") << json(reply);
    d = dataOf(reply);
    EXPECT_TRUE(d.value("purged").toBool());
    EXPECT_TRUE(d.value("restartRequired").toBool());
    EXPECT_TRUE(d.value("failures").toArray().isEmpty());
    EXPECT_EQ(texts(d.value("preserved")), preservedWanted());
    for (const QString& gone : {paths.appDataRoot(), paths.statsRoot(), paths.archiveRoot(), paths.staticRoot() + "/urlfile"})
        EXPECT_FALSE(QFileInfo::exists(gone)) << gone.toStdString();
    EXPECT_TRUE(QFileInfo::exists(paths.staticRoot() + "/web_teacher/index.html"));
    EXPECT_TRUE(QFileInfo::exists(QString::fromStdString(cv_common::PathCfg::instance().cfgDir()) + "/cv_mivo.ini"));
}

// A paper not yet delivered is named in the report, and a purge that would lose it needs its own
// confirmation.
TEST_F(MaintenanceTest, APurgeOverAnUndeliveredPaperNeedsItsOwnConfirmation) {
    ASSERT_TRUE(cv_mivo::ServiceLifecycle::resetNode(QString(), cv_mivo::ServiceState::Finished));
    ASSERT_TRUE(svc.writeSession("closed", QDateTime::currentSecsSinceEpoch()));
    ASSERT_TRUE(svc.exec("INSERT INTO upload_task (task_id, student_code, kind, payload, state, retry_count, "
                         "create_secs, update_secs) VALUES ('task_S2026001_1', 'S2026001', 'paper', '26121501', 0, 0, "
                         "1, 1)"));
    QJsonObject reply = reset({});
    ASSERT_EQ(str(reply, "code"), "0") << json(reply);
    EXPECT_EQ(dataOf(reply).value("undeliveredPapers").toInt(), 1);
    EXPECT_TRUE(texts(dataOf(reply).value("warnings")).contains("papers not delivered: T2026001/26121501: S2026001"))
        << json(reply);

    const QJsonObject purge{{"mode", "purge"}, {"confirm", cv_mivo::kMaintenanceConfirmPhrase}, {"reason", "wipe"}};
    expectRefusal(reset(purge), "mivo.maintenance.undeliveredPapers", "wipe");
    EXPECT_TRUE(QFileInfo::exists(svc.dbPath()));
    QJsonObject confirmed = purge;
    confirmed.insert("confirmUndelivered", true);
    reply = reset(confirmed);
    ASSERT_EQ(str(reply, "code"), "0") << json(reply);
    EXPECT_TRUE(dataOf(reply).value("purged").toBool());
    EXPECT_FALSE(QFileInfo::exists(svc.dbPath()));
}

TEST_F(MaintenanceTest, AnotherPurgeUnderWayIsBusy) {
    ASSERT_TRUE(svc.writeSession("closed", QDateTime::currentSecsSinceEpoch()));
    ASSERT_TRUE(cv_mivo::ServiceLifecycle::resetNode(QString(), cv_mivo::ServiceState::Finished));
    ASSERT_TRUE(cv_mivo::DataPurgeService::instance().beginPurging());
    const QJsonObject reply = reset({{"mode", "purge"}, {"confirm", cv_mivo::kMaintenanceConfirmPhrase}});
    cv_mivo::DataPurgeService::instance().endPurging();
    expectRefusal(reply, "mivo.maintenance.busy");
    EXPECT_EQ(texts(dataOf(reply).value("preserved")), preservedWanted());
    EXPECT_TRUE(QFileInfo::exists(svc.dbPath()));
}

TEST(MaintenanceError, BodyFromTheCatalogueWithTheDetail) {
    ctltest::ensureTexts();
    cv_httpsvr::HttpResponse response;
    cv_mivo::writeMaintenanceError(&response, "mivo.maintenance.busy", "purge running",
                                   QJsonObject{{"reason", "r"}, {"totalBytes", 5}});
    QJsonObject body = bodyOf(response.body);
    EXPECT_EQ(str(body, "code"), "1");
    EXPECT_EQ(str(body, "msgKey"), "mivo.maintenance.busy");
    EXPECT_EQ(str(body, "msg"), cv_mivo::msgTextOrKey("mivo.maintenance.busy").toStdString());
    EXPECT_EQ(dataOf(body), (QJsonObject{{"reason", "r"}, {"totalBytes", 5}, {"errorDetail", "purge running"}}));

    cv_mivo::writeMaintenanceError(&response, "no.such.key", QString(), QJsonObject());
    body = bodyOf(response.body);
    EXPECT_EQ(str(body, "msgKey"), "no.such.key");
    EXPECT_EQ(str(body, "msg"), "no.such.key");
    EXPECT_EQ(dataOf(body), QJsonObject());
}

} // namespace
