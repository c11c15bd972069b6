// The teacher's service routes over the console's HTTP server: create from the simulated
// platform, list, activate, close and finish, with their refusals.
#include "console/app/config/mivo_path_cfg.h"
#include "console/app/config/server_config.h"
#include "console/cloud/cloud_config_resolver.h"
#include "console/cloud/server_api_client.h"
#include "console/cloud/svr_time_service.h"
#include "console/cloud/sync_service.h"
#include "console/controller/json_whole_int.h"
#include "console/controller/reply_writers.h"
#include "console/db/db_manager.h"
#include "console/service/exam_service.h"
#include "console/service/session_service.h"
#include "console/db/service_db_schema.h"
#include "console/stats/statistics_service.h"

#include "common/qt/http.h"
#include "tests/console/controller/controller_test_support.h"
#include "tests/console/controller/sim_api_server_test.h"
#include "tests/support/log_capture.h"
#include "tools/central-sim/sim_server.h"
#include "tests/support/qt_test_helpers.h"

#include <nlohmann/json.hpp>

#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <fstream>
#include <limits>

namespace {

using ctltest::json;
using ctltest::str;
using json_t = nlohmann::json;
using cv_mivo::ExamService;
using cv_mivo::MivoPathCfg;

using cv_test::q;

const QString kRoutesRunning = QStringLiteral("26121501");   // the fixture's running service
const QString kNew = QStringLiteral("26121502");
const QString kRoutesOther = QStringLiteral("26121503");

// The console's HTTP server over the running demo service, its platform client logged in to the
// simulator, which serves the demo exam under further ids as well.
class ServiceRoutesTest : public ctltest::SimApiServerTest {
protected:
    void SetUp() override {
        ctltest::SimApiServerTest::SetUp();
        if (HasFatalFailure()) return;
        cv_mivo::SyncService::instance().reset();
        useTeacherSession();
        for (const QString& id : {kNew, kRoutesOther}) serveDemoExam(id);
    }

    void TearDown() override {
        ctltest::SimApiServerTest::TearDown();   // the console's connection threads end first
        for (const QString& id : {kRoutesRunning, kNew, kRoutesOther})
            ExamService::instance().forgetHeldConnections(id);
        for (const QString& n : cv_mivo::DbManager::instance().connectionNames())
            if (n.contains(kNew) || n.contains(kRoutesOther)) cv_mivo::DbManager::instance().forceClose(n);
    }


    QJsonObject call(const char* route, QJsonObject more = QJsonObject()) {
        return post(std::string("/api/mivo/teacher/service/") + route, teacherBody(std::move(more)));
    }
    QJsonObject create(const QString& id, const QJsonValue& examFrom = 21) {
        QJsonObject more{{"serviceId", id}};
        if (!examFrom.isUndefined()) more.insert("examFrom", examFrom);
        return call("create", more);
    }
    QString sessionState(const QString& id) {
        cv_mivo::SessionInfo info;
        return cv_mivo::SessionService::instance().read(MivoPathCfg::instance().sessionJsonPath(svc.userCode(), id),
                                                         info)
                   ? info.state
                   : QStringLiteral("(none)");
    }
    static QJsonObject data(const QJsonObject& reply) { return reply.value("data").toObject(); }

};

TEST(JsonWholeIntTest, OnlyWholeNumbersInsideThirtyTwoBits) {
    struct Case {
        const char* name;
        QJsonValue value;
        int32_t expected;
    };
    const Case cases[] = {
        {"whole", QJsonValue(21), 21},
        {"negative", QJsonValue(-7), -7},
        {"int32 max", QJsonValue(2147483647.0), 2147483647},
        {"int32 min", QJsonValue(-2147483648.0), std::numeric_limits<int32_t>::min()},
        {"wraps to 21 as uint32", QJsonValue(4294967317.0), -1},
        {"just past int32", QJsonValue(2147483648.0), -1},
        {"fraction", QJsonValue(21.5), -1},
        {"text", QJsonValue(QStringLiteral("21")), -1},
        {"boolean", QJsonValue(true), -1},
        {"null", QJsonValue(QJsonValue::Null), -1},
        {"missing", QJsonValue(QJsonValue::Undefined), -1},
    };
    for (const Case& c : cases) EXPECT_EQ(cv_mivo::jsonWholeIntOr(c.value, -1), c.expected) << c.name;
}

// examFrom: only a whole JSON number of the five kinds counts; refusals touch nothing.
TEST_F(ServiceRoutesTest, CreateChecksExamFromAndServiceId) {
    struct Case {
        const char* name;
        QJsonValue examFrom;
    };
    const Case refused[] = {
        {"text", QJsonValue(QStringLiteral("21"))}, {"2", QJsonValue(2)},           {"22", QJsonValue(22)},
        {"fraction", QJsonValue(21.5)},             {"wraps", QJsonValue(4294967317.0)}, {"missing", QJsonValue()},
        {"null", QJsonValue(QJsonValue::Null)},
    };
    for (const Case& c : refused) {
        SCOPED_TRACE(c.name);
        const QJsonObject r = create(kNew, c.examFrom);
        EXPECT_EQ(str(r, "code"), "1") << json(r);
        EXPECT_EQ(str(r, "msgKey"), "mivo.service.create.examFromRequired") << json(r);
    }
    EXPECT_FALSE(QFileInfo::exists(MivoPathCfg::instance().serviceDir(svc.userCode(), kNew)));

    QJsonObject r = call("create", QJsonObject{{"examFrom", 21}});
    EXPECT_EQ(str(r, "msgKey"), "mivo.service.create.serviceIdRequired") << json(r);
    // The running id again.
    r = create(kRoutesRunning, 21);
    EXPECT_EQ(str(r, "msgKey"), "mivo.service.create.alreadyExists") << json(r);
    EXPECT_EQ(sessionState(kRoutesRunning), "running");
    // No teacher token: the guard's refusal.
    r = post("/api/mivo/teacher/service/create", QJsonObject{{"serviceId", kNew}, {"examFrom", 21}});
    EXPECT_EQ(str(r, "msgKey"), "mivo.auth.userCodeAndTokenRequired") << json(r);
}

// Kinds 1 and 21 are built; each create closes the running service and says so.
TEST_F(ServiceRoutesTest, CreateClosesTheRunningServiceAndDescribesTheNewOne) {
    QJsonObject r = create(kNew, 21);
    ASSERT_EQ(str(r, "code"), "0") << json(r);
    QJsonObject d = data(r);
    EXPECT_EQ(d.value("serviceId").toString(), kNew);
    EXPECT_EQ(d.value("status").toString(), "created");
    EXPECT_EQ(d.value("warning").toString(), "previous running service closed");
    EXPECT_EQ(d.value("closedServices").toArray(), QJsonArray{kRoutesRunning});
    EXPECT_TRUE(d.value("localIp").isArray());
    EXPECT_TRUE(d.value("recommendedIp").isString());
    const QJsonObject info = d.value("serviceInfo").toObject();
    EXPECT_EQ(info.value("id").toString(), kNew);
    EXPECT_EQ(info.value("name").toString().toStdString(), "信息技术期末演示考试");
    EXPECT_GT(info.value("endTime").toDouble(), info.value("startTime").toDouble());
    EXPECT_TRUE(info.value("state").isDouble());
    EXPECT_EQ(sessionState(kRoutesRunning), "closed");
    EXPECT_EQ(sessionState(kNew), "running");
    cv_mivo::SessionInfo session;
    ASSERT_TRUE(cv_mivo::SessionService::instance().read(
        MivoPathCfg::instance().sessionJsonPath(svc.userCode(), kNew), session));
    EXPECT_EQ(session.examFrom, 21);

    r = create(kRoutesOther, 1);
    ASSERT_EQ(str(r, "code"), "0") << json(r);
    EXPECT_EQ(data(r).value("closedServices").toArray(), QJsonArray{kNew});
    EXPECT_EQ(sessionState(kNew), "closed");
    r = create(kRoutesOther, 1);
    EXPECT_EQ(str(r, "msgKey"), "mivo.service.create.alreadyExists") << json(r);
}

// A folder left without session.json is warned about and rebuilt.
TEST_F(ServiceRoutesTest, CreateRebuildsAnOrphanFolder) {
    const QString dir = MivoPathCfg::instance().serviceDir(svc.userCode(), kNew);
    ASSERT_TRUE(QDir().mkpath(dir + "/leftover"));
    cv_test::LogCapture log;
    const QJsonObject r = create(kNew, 21);
    const std::string lines = log.take();
    ASSERT_EQ(str(r, "code"), "0") << json(r);
    EXPECT_EQ(cv_test::countOf(lines, "handleServiceCreate: orphan service dir without valid session.json"), 1)
        << lines;
    EXPECT_EQ(sessionState(kNew), "running");
}

// A material the platform cannot deliver: the scoped key and the text that names no step.
TEST_F(ServiceRoutesTest, CreateWithAMissingMaterialAnswersTheScopedText) {
    serveDemoExam(kNew, [](json_t& doc) {
        std::function<void(json_t&)> walk = [&](json_t& v) {
            if (v.is_object()) {
                for (auto it = v.begin(); it != v.end(); ++it) {
                    if (it.key() == "pathUrl" && it.value().is_string())
                        it.value() = "{{SIM_BASE}}/materials/nobody-provides-this.docx";
                    else
                        walk(it.value());
                }
            } else if (v.is_array()) {
                for (json_t& e : v) walk(e);
            }
        };
        walk(doc);
    });
    const QJsonObject r = create(kNew, 21);
    EXPECT_EQ(str(r, "code"), "1") << json(r);
    EXPECT_EQ(str(r, "msgKey"), "mivo.service.create.localizeFailed") << json(r);
    EXPECT_EQ(str(r, "msg"), "客户端同步数据出错") << json(r);
    EXPECT_EQ(sessionState(kRoutesRunning), "running");
    EXPECT_EQ(sessionState(kNew), "(none)");
}

// Valid folders with a session are rows; one without is an orphan warned about once; a folder
// with an invalid name is neither.
TEST_F(ServiceRoutesTest, ListShowsSessionsAndCountsOrphans) {
    ASSERT_TRUE(svc.writeSession("closed", 1700000000, kNew));
    const QString services = MivoPathCfg::instance().servicesDir(svc.userCode());
    ASSERT_TRUE(QDir().mkpath(services + "/" + kRoutesOther));
    ASSERT_TRUE(QDir().mkpath(services + "/bad.name"));
    ASSERT_TRUE(cv_test::writeFile((services + "/bad.name/session.json").toStdString(), "{\"state\":\"running\"}"));

    cv_test::LogCapture log;
    QJsonObject first = call("list");
    QJsonObject second = call("list");
    const std::string lines = log.take();
    for (const QJsonObject& r : {first, second}) {
        ASSERT_EQ(str(r, "code"), "0") << json(r);
        const QJsonObject d = data(r);
        EXPECT_EQ(d.value("service_count").toInt(), 2);
        EXPECT_EQ(d.value("orphanCount").toInt(), 1);
        const QJsonArray rows = d.value("services").toArray();
        ASSERT_EQ(rows.size(), 2);
        EXPECT_EQ(rows[0].toObject().value("serviceId").toString(), kRoutesRunning);
        EXPECT_EQ(rows[0].toObject().value("state").toString(), "running");
        const QJsonObject closed = rows[1].toObject();
        EXPECT_EQ(closed.value("serviceId").toString(), kNew);
        EXPECT_EQ(closed.value("state").toString(), "closed");
        EXPECT_EQ(closed.value("lastActiveAt").toDouble(), 1700000000.0);
        EXPECT_TRUE(closed.value("passingScore").isNull());
        EXPECT_TRUE(closed.value("totalScore").isNull());
        for (const char* key : {"name", "examFrom", "classnames", "showAnalysis", "showResult"})
            EXPECT_TRUE(closed.contains(key)) << key;
    }
    EXPECT_EQ(cv_test::countOf(lines, "orphan service dir without session.json: "), 1) << lines;
    EXPECT_EQ(cv_test::countOf(lines, "bad.name"), 0) << lines;
}

// Finished services (no folder under the services any more) whose statistics report is kept are
// listed apart, newest report first, with the name the report's meta.json keeps; a live service
// with a report is a row of the services only, and a meta.json that does not read names nothing.
TEST_F(ServiceRoutesTest, ListShowsFinishedServicesThatKeepAReport) {
    const MivoPathCfg& paths = MivoPathCfg::instance();
    const auto writeMeta = [&](const QString& id, const std::string& content) {
        ASSERT_TRUE(QDir().mkpath(paths.statsDir(svc.userCode(), id)));
        ASSERT_TRUE(cv_test::writeFile(paths.statsMetaPath(svc.userCode(), id).toStdString(), content));
    };
    writeMeta(kRoutesRunning, R"({"serviceId":"26121501","serviceName":"运行中","generatedAt":1700000300})");
    writeMeta(kNew, R"({"serviceId":"26121502","serviceName":"期末考试","generatedAt":1700000100})");
    writeMeta(QStringLiteral("26121504"), R"({"serviceId":"26121504","generatedAt":1700000200})");
    writeMeta(kRoutesOther, "{trunc");
    ASSERT_TRUE(QDir().mkpath(paths.statsRoot() + "/" + svc.userCode() + "/bad.name"));

    const QJsonObject r = call("list");
    ASSERT_EQ(str(r, "code"), "0") << json(r);
    const QJsonObject d = data(r);
    EXPECT_EQ(d.value("service_count").toInt(), 1);
    EXPECT_EQ(d.value("finished").toArray(),
              (QJsonArray{QJsonObject{{"serviceId", "26121504"}, {"name", ""}, {"state", "finished"},
                                      {"generatedAt", 1700000200.0}},
                          QJsonObject{{"serviceId", kNew}, {"name", QStringLiteral("期末考试")}, {"state", "finished"},
                                      {"generatedAt", 1700000100.0}}}))
        << json(r);
}

// The id checks of activate, close and finish, in their order.
TEST_F(ServiceRoutesTest, ManagementRefusalsAsATable) {
    struct Case {
        const char* route;
        QJsonValue serviceId;
        const char* code;
        const char* key;   // empty: success
    };
    const Case cases[] = {
        {"activate", QJsonValue(), "1", "mivo.teacher.serviceIdRequired"},
        {"close", QJsonValue(""), "1", "mivo.teacher.serviceIdRequired"},
        {"finish", QJsonValue(), "1", "mivo.teacher.serviceIdRequired"},
        {"activate", QJsonValue("../x"), "1", "mivo.teacher.invalidServiceId"},
        {"close", QJsonValue("a b"), "1", "mivo.teacher.invalidServiceId"},
        {"finish", QJsonValue("x/y"), "1", "mivo.teacher.invalidServiceId"},
        {"activate", QJsonValue(kNew), "1", "mivo.common.serviceNotFound"},
        {"close", QJsonValue(kNew), "1", "mivo.common.serviceNotFound"},
        {"finish", QJsonValue(kNew), "0", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.route) + " " + c.serviceId.toString().toStdString());
        QJsonObject more;
        if (!c.serviceId.isUndefined()) more.insert("serviceId", c.serviceId);
        const QJsonObject r = call(c.route, more);
        EXPECT_EQ(str(r, "code"), c.code) << json(r);
        EXPECT_EQ(str(r, "msgKey"), c.key) << json(r);
        if (*c.key == '\0') {
            EXPECT_EQ(data(r).value("status").toString(), "finished");
            EXPECT_EQ(data(r).value("serviceId").toString(), kNew);
        }
    }
    EXPECT_EQ(sessionState(kRoutesRunning), "running");
    EXPECT_FALSE(QFileInfo::exists(MivoPathCfg::instance().serviceDir(svc.userCode(), kNew)));
}

// Close, a finish refused while closed, activate, and finish.
TEST_F(ServiceRoutesTest, CloseActivateAndFinishMoveTheService) {
    ASSERT_EQ(str(create(kNew, 21), "code"), "0");
    QJsonObject r = call("close", QJsonObject{{"serviceId", kNew}});
    ASSERT_EQ(str(r, "code"), "0") << json(r);
    EXPECT_EQ(data(r), (QJsonObject{{"serviceId", kNew}, {"status", "closed"}}));
    EXPECT_EQ(sessionState(kNew), "closed");
    r = call("close", QJsonObject{{"serviceId", kNew}});   // already closed
    EXPECT_EQ(str(r, "code"), "0") << json(r);

    r = call("finish", QJsonObject{{"serviceId", kNew}});
    EXPECT_EQ(str(r, "code"), "1") << json(r);
    EXPECT_EQ(str(r, "msgKey"), "mivo.common.serviceNotRunning") << json(r);
    EXPECT_EQ(sessionState(kNew), "closed");

    r = call("activate", QJsonObject{{"serviceId", kNew}});
    ASSERT_EQ(str(r, "code"), "0") << json(r);
    EXPECT_EQ(data(r), (QJsonObject{{"serviceId", kNew}, {"status", "activated"}}));
    EXPECT_EQ(sessionState(kNew), "running");

    r = call("finish", QJsonObject{{"serviceId", kNew}});
    ASSERT_EQ(str(r, "code"), "0") << json(r);
    EXPECT_EQ(data(r), (QJsonObject{{"serviceId", kNew},
                                    {"status", "finished"},
                                    {"handedIn", 0},
                                    {"notDelivered", 0},
                                    {"notDeliveredCodes", QJsonArray()}}));
    EXPECT_NE(sessionState(kNew), "running");
}

} // namespace

namespace {

// A finish whose statistics fail (submitted papers of two paper ids) archives the service and
// answers the service's error; the service is no longer running and a later finish finds
// nothing to do.
TEST_F(ServiceRoutesTest, FinishFailingOnItsStatisticsAnswersTheServiceError) {
    ASSERT_EQ(str(create(kNew, 21), "code"), "0");
    {
        cv_mivo::DbManager& db = cv_mivo::DbManager::instance();
        const QString conn = QStringLiteral("test_two_paper_ids");
        ASSERT_TRUE(db.registerConnection(conn, MivoPathCfg::instance().serviceDbPath(svc.userCode(), kNew),
                                          cv_mivo::serviceDbSchema(), false));
        int i = 0;
        for (const char* code : {"S2026001", "S2026002"}) {
            ++i;
            EXPECT_TRUE(db.execute(conn, "INSERT OR REPLACE INTO student_state (student_code, exam_state, update_secs) "
                                         "VALUES (?, 2, 0)", {QString::fromLatin1(code)}));
            EXPECT_TRUE(db.execute(conn, "INSERT INTO student_paper (student_code, paper_id, paper, create_secs, "
                                         "update_secs) VALUES (?, ?, '{}', 0, 0)",
                                   {QString::fromLatin1(code), QStringLiteral("P%1").arg(i)}));
        }
        db.releaseConnection(conn);
    }
    const QJsonObject r = call("finish", QJsonObject{{"serviceId", kNew}});
    EXPECT_EQ(str(r, "code"), "1") << json(r);
    EXPECT_EQ(str(r, "msgKey"), "mivo.service.finish.archived") << json(r);
    EXPECT_EQ(str(r, "msg"), "服务已结束；考试数据未能删除，已归档保存，统计可能没有生成") << json(r);
    EXPECT_FALSE(QFileInfo::exists(MivoPathCfg::instance().serviceDir(svc.userCode(), kNew)));
    EXPECT_TRUE(QFileInfo::exists(MivoPathCfg::instance().archiveServiceDir(svc.userCode(), kNew)));
    EXPECT_TRUE(cv_mivo::ServiceRuntime::instance().serviceId().isEmpty());

    const QJsonObject again = call("finish", QJsonObject{{"serviceId", kNew}});
    EXPECT_EQ(str(again, "code"), "0") << json(again);
}

} // namespace
