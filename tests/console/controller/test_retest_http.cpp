// The retest routes over the console's HTTP server with the simulated platform: the application
// sent and the student marked pending, the platform's decisions carried out by the query, the
// immediate reset, their refusals, and an application racing a reset.
#include "console/app/config/mivo_path_cfg.h"
#include "console/cloud/server_api_client.h"
#include "console/cloud/sync_service.h"
#include "console/cloud/upload_service.h"
#include "tests/console/cloud/upload_service_double.h"
#include "console/controller/json_whole_int.h"
#include "console/controller/reply_writers.h"
#include "console/db/db_manager.h"
#include "console/db/db_scope_guards.h"
#include "console/db/service_db_schema.h"
#include "console/db/student_state_dao.h"
#include "console/service/exam_service.h"
#include "console/service/paper_service.h"
#include "console/service/service_runtime.h"

#include "tests/console/controller/sim_api_server_test.h"
#include "tests/support/qt_test_helpers.h"

#include <nlohmann/json.hpp>

#include <QJsonArray>

#include <fstream>
#include <future>
#include <limits>

namespace {

using ctltest::json;
using ctltest::str;
using json_t = nlohmann::json;
using cv_mivo::ExamService;

using cv_test::q;

const QString kRunning = QStringLiteral("26121501");   // the fixture's running service
const QString kRetest = QStringLiteral("26121502");    // created with examFrom 21
const QString kPlain = QStringLiteral("26121503");     // created with examFrom 1
const char* const kS1 = "S2026001";
const char* const kS2 = "S2026002";
const char* const kS3 = "S2026003";
const char* const kS4 = "S2026004";

using cv_test::dataOf;

class RetestTest : public ctltest::SimApiServerTest {
protected:
    void SetUp() override {
        ctltest::SimApiServerTest::SetUp();
        if (HasFatalFailure()) return;
        cv_mivo::SyncService::instance().reset();
        useTeacherSession();
        for (const QString& id : {kRetest, kPlain}) ASSERT_NO_FATAL_FAILURE(serveDemoExam(id));
        ASSERT_NO_FATAL_FAILURE(create(kRetest, 21));
    }

    void TearDown() override {
        cv_test::clearUploadScript();
        ctltest::SimApiServerTest::TearDown();
        for (const QString& id : {kRunning, kRetest, kPlain}) ExamService::instance().forgetHeldConnections(id);
        for (const QString& n : cv_mivo::DbManager::instance().connectionNames())
            if (n.contains(kRetest) || n.contains(kPlain)) cv_mivo::DbManager::instance().forceClose(n);
    }

    void create(const QString& id, int examFrom) {
        const QJsonObject reply =
            post("/api/mivo/teacher/service/create", teacherBody({{"serviceId", id}, {"examFrom", examFrom}}));
        ASSERT_EQ(str(reply, "code"), "0") << json(reply);
        ASSERT_EQ(cv_mivo::ServiceRuntime::instance().serviceId(), id);
        service = id;
    }
    cv_mivo::StudentStateDao dao() const { return cv_mivo::StudentStateDao(svc.userCode(), service); }

    void start(const char* code) {
        const cv_mivo::RuntimeServiceConfig cfg = cv_mivo::ServiceRuntime::instance().serviceConfig();
        ASSERT_EQ(cv_mivo::PaperService::instance().assemble(svc.userCode(), service, cfg.paperId, code).code, 0);
    }
    void submit(const char* code) {
        ASSERT_NO_FATAL_FAILURE(start(code));
        ASSERT_TRUE(ExamService::instance().submitPaper(svc.userCode(), service, code));
    }
    // Submitted, and the upload pass has marked the paper uploaded.
    void submitUploaded(std::initializer_list<const char*> codes) {
        for (const char* c : codes) ASSERT_NO_FATAL_FAILURE(submit(c));
        cv_test::scriptUploads(
            [](const QString&, const QString&, const QString&, const cv_mivo::UploadTask&, QString*,
               cv_mivo::UploadFailureClass*) { return true; });
        ExamService::instance().runUploader(svc.userCode(), service);
        cv_test::scriptUploads(nullptr);
        for (const char* c : codes) {
            bool uploaded = false;
            for (const cv_mivo::StudentStateRow& row : dao().listByExamState(cv_mivo::ExamState::Submitted))
                if (row.studentCode == c) uploaded = row.upState == 1;
            ASSERT_TRUE(uploaded) << c;
        }
    }

    QJsonObject route(const char* name, QJsonObject more) {
        if (!more.contains("serviceId")) more.insert("serviceId", service);
        return post(std::string("/api/mivo/teacher/retest/") + name, teacherBody(std::move(more)));
    }
    QJsonObject apply(const char* code, const char* reason = "absent ill") {
        return route("apply", {{"studentCode", code}, {"reason", reason}});
    }
    void decide(const char* code, const json_t& audit, const json_t& status) {
        control("POST", "/__sim/retests", {{"examId", service.toStdString()}, {"studentCode", code},
                                          {"restAuditStatus", audit}, {"status", status}});
    }
    void expectKey(const QJsonObject& reply, const char* key) {
        EXPECT_EQ(str(reply, "code"), "1") << json(reply);
        EXPECT_EQ(str(reply, "msgKey"), key) << json(reply);
    }
    size_t journalCount(const char* path) {
        return control("GET", std::string("/__sim/journal?path=") + path).value("entries", json_t::array()).size();
    }
    // (exam_state, up_state, re_state)
    std::tuple<int, int, int> states(const char* code) {
        cv_mivo::StudentStateDao d = dao();
        int up = -1;
        const auto examState = static_cast<cv_mivo::ExamState>(d.examStateOf(code));
        for (const cv_mivo::StudentStateRow& row : d.listByExamState(examState))
            if (row.studentCode == code) up = row.upState;
        return {d.examStateOf(code), up, d.reStateOf(code)};
    }

    // The roster's central id of a student, in the service database and the snapshot.
    void setStudentId(const char* code, const QString& id) {
        cv_mivo::DbManager& db = cv_mivo::DbManager::instance();
        const QString path = cv_mivo::MivoPathCfg::instance().serviceDbPath(svc.userCode(), service);
        cv_mivo::DbConnectionGuard conn(QStringLiteral("retest_test_roster"), path, cv_mivo::serviceDbSchema(), false, db);
        ASSERT_TRUE(conn.ok()) << db.lastError().toStdString();
        ASSERT_TRUE(db.execute(QStringLiteral("retest_test_roster"),
                               QStringLiteral("UPDATE student_base SET student_id = ? WHERE student_code = ?"),
                               {id, QString::fromLatin1(code)}));
        cv_mivo::ServiceRuntime::instance().refresh(svc.userCode());
        cv_mivo::RuntimeStudent s;
        ASSERT_TRUE(cv_mivo::ServiceRuntime::instance().findStudent(code, &s));
        ASSERT_EQ(s.studentId, id);
    }

    QString service;
};

TEST(JsonIntOrTest, NumbersAndDecimalTextsInsideThirtyTwoBits) {
    struct Case {
        const char* name;
        QJsonValue value;
        int32_t expected;
    };
    const Case cases[] = {
        {"number", QJsonValue(6), 6},
        {"text", QJsonValue(QStringLiteral("6")), 6},
        {"padded text", QJsonValue(QStringLiteral(" 5 ")), 5},
        {"negative text", QJsonValue(QStringLiteral("-1")), -1},
        {"int32 max text", QJsonValue(QStringLiteral("2147483647")), 2147483647},
        {"wraps to 6 as a number", QJsonValue(4294967302.0), -9},
        {"wraps to 6 as a text", QJsonValue(QStringLiteral("4294967302")), -9},
        {"fraction", QJsonValue(6.5), -9},
        {"fraction text", QJsonValue(QStringLiteral("6.0")), -9},
        {"hex text", QJsonValue(QStringLiteral("0x6")), -9},
        {"empty text", QJsonValue(QString()), -9},
        {"boolean", QJsonValue(true), -9},
        {"null", QJsonValue(QJsonValue::Null), -9},
        {"missing", QJsonValue(QJsonValue::Undefined), -9},
    };
    for (const Case& c : cases) EXPECT_EQ(cv_mivo::jsonIntOr(c.value, -9), c.expected) << c.name;
}

TEST_F(RetestTest, ApplySendsTheRecordAndMarksThePending) {
    ASSERT_NO_FATAL_FAILURE(submitUploaded({kS1}));
    control("DELETE", "/__sim/journal");
    QJsonObject reply = apply(kS1, "was ill");
    ASSERT_EQ(str(reply, "code"), "0") << json(reply);
    EXPECT_EQ(dataOf(reply), (QJsonObject{{"studentCode", kS1}, {"status", "applied"}, {"re_state", 1}}));
    EXPECT_EQ(states(kS1), std::make_tuple(2, 1, 1));

    const json_t entries = control("GET", "/__sim/journal?path=/restRecord/createRestRecord")["entries"];
    ASSERT_EQ(entries.size(), 1u);
    EXPECT_EQ(entries[0]["decoded"]["jsonStr"],
              (json_t{{"examId", kRetest.toStdString()}, {"info", "was ill"}, {"status", 4}, {"studentCode", kS1},
                      {"studentId", "3001"}, {"studentName", "李明"}}));
    const json_t kept = control("GET", "/__sim/retests")["retests"];
    ASSERT_EQ(kept.size(), 1u);
    EXPECT_EQ(kept[0]["restAuditStatus"], 1);

    // The student list shows the pending application.
    expectKey(apply(kS1), "mivo.teacher.retest.pendingAudit");
    EXPECT_EQ(journalCount("/restRecord/createRestRecord"), 1u);
}

TEST_F(RetestTest, ApplyRefusals) {
    ASSERT_NO_FATAL_FAILURE(submitUploaded({kS1}));
    ASSERT_NO_FATAL_FAILURE(submit(kS2));      // submitted, not uploaded
    ASSERT_NO_FATAL_FAILURE(start(kS3));       // in the exam
    struct Case {
        const char* title;
        QJsonObject more;
        const char* key;
    };
    const Case cases[] = {
        {"no studentCode", {{"reason", "r"}}, "mivo.teacher.codeAndServiceRequired"},
        {"no serviceId", {{"serviceId", ""}, {"studentCode", kS1}}, "mivo.teacher.codeAndServiceRequired"},
        {"not among the running services", {{"serviceId", "26129999"}, {"studentCode", kS1}}, "mivo.common.serviceNotFound"},
        {"unknown student", {{"studentCode", "S2026999"}}, "mivo.common.studentNotFound"},
        {"not started", {{"studentCode", kS4}}, "mivo.teacher.retest.studentNotStarted"},
        {"in the exam", {{"studentCode", kS3}}, "mivo.teacher.retest.studentInExam"},
        {"not uploaded", {{"studentCode", kS2}}, "mivo.teacher.retest.submittedNotUploaded"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.title);
        expectKey(route("apply", c.more), c.key);
    }
    expectKey(post("/api/mivo/teacher/retest/apply", QJsonObject{{"serviceId", service}, {"studentCode", kS1}}),
              "mivo.auth.userCodeAndTokenRequired");

    // The platform refuses: its reason in the message, nothing marked.
    control("POST", "/__sim/faults", {{"path", "/restRecord/createRestRecord"}, {"status", 500}});
    QJsonObject reply = apply(kS1);
    expectKey(reply, "mivo.teacher.retest.applySubmitFailed");
    EXPECT_NE(str(reply, "msg"), cv_mivo::msgTextOrKey("mivo.teacher.retest.applySubmitFailed").toStdString());
    EXPECT_EQ(states(kS1), std::make_tuple(2, 1, 0));
    // Once the fault is used up the same application goes through.
    EXPECT_EQ(str(apply(kS1), "code"), "0");
}

TEST_F(RetestTest, ApplyNeedsAnExamOfKind21BeforeAnyStateIsRead) {
    ASSERT_NO_FATAL_FAILURE(create(kPlain, 1));
    expectKey(apply(kS4), "mivo.teacher.retest.typeNotSupported");
    // Another service is running now: the first is no longer among the teacher's running ones.
    expectKey(route("apply", {{"serviceId", kRetest}, {"studentCode", kS1}}), "mivo.common.serviceNotFound");
}

TEST_F(RetestTest, QueryCarriesOutTheDecisions) {
    // Nobody pending: answered without the platform.
    control("DELETE", "/__sim/journal");
    QJsonObject reply = route("query", {});
    EXPECT_EQ(str(reply, "code"), "0") << json(reply);
    EXPECT_EQ(str(reply, "msgKey"), "mivo.teacher.retest.nonePending");
    EXPECT_EQ(str(reply, "msg"), cv_mivo::msgTextOrKey("mivo.teacher.retest.nonePending").toStdString());
    EXPECT_EQ(dataOf(reply), (QJsonObject{{"serviceId", service}, {"total", 0}, {"items", QJsonArray()}}));
    EXPECT_EQ(journalCount("/examCheckStudent/getStudents"), 0u);

    ASSERT_NO_FATAL_FAILURE(submitUploaded({kS1, kS2, kS3, kS4}));
    for (const char* c : {kS1, kS2, kS3, kS4}) ASSERT_EQ(str(apply(c), "code"), "0") << c;
    decide(kS1, "6", 0);                   // approved, the audit as a text
    decide(kS2, 5, 0);                     // rejected
    decide(kS3, 6, 1);                     // approved but not released: no decision
    decide(kS4, 4294967302.0, "0");        // out of range: no decision, never "6"

    reply = route("query", {});
    ASSERT_EQ(str(reply, "code"), "0") << json(reply);
    QJsonObject d = dataOf(reply);
    EXPECT_EQ(d.value("total").toInt(), 4);
    EXPECT_EQ(d.value("ignored").toInt(), 0);
    const QJsonArray items = d.value("items").toArray();
    ASSERT_EQ(items.size(), 4);
    const char* results[] = {"reset", "rejected", "waiting", "waiting"};
    const char* codes[] = {kS1, kS2, kS3, kS4};
    for (int i = 0; i < 4; ++i) {
        EXPECT_EQ(items[i].toObject().value("code").toString(), codes[i]);
        EXPECT_EQ(items[i].toObject().value("result").toString(), results[i]) << codes[i];
        EXPECT_FALSE(items[i].toObject().contains("reason")) << codes[i];
    }
    EXPECT_EQ(items[0].toObject().value("name").toString(), "李明");
    EXPECT_EQ(states(kS1), std::make_tuple(0, 0, 0));
    EXPECT_EQ(states(kS2), std::make_tuple(2, 1, 0));
    EXPECT_EQ(states(kS3), std::make_tuple(2, 1, 1));
    EXPECT_EQ(states(kS4), std::make_tuple(2, 1, 1));
    const json_t asked = control("GET", "/__sim/journal?path=/examCheckStudent/getStudents")["entries"];
    ASSERT_FALSE(asked.empty());
    EXPECT_EQ(asked.back()["form"].dump().find("3001,3002,3003,3004") != std::string::npos, true) << asked.back()["form"];
}

TEST_F(RetestTest, QueryReportsInvalidStudentsIgnoredRowsAndPlatformFaults) {
    ASSERT_NO_FATAL_FAILURE(submitUploaded({kS1, kS2}));
    for (const char* c : {kS1, kS2}) ASSERT_EQ(str(apply(c), "code"), "0") << c;

    // S1 loses its central id in the roster snapshot: asked about S2 only, S1 "invalid".
    ASSERT_NO_FATAL_FAILURE(setStudentId(kS1, QString()));
    control("POST", "/__sim/faults",
            {{"path", "/examCheckStudent/getStudents"},
             {"reply", "arrayData"},
             {"data", json_t::array({{{"code", kS2}, {"restAuditStatus", 5}, {"status", 0}},
                                     {{"code", "S2026009"}, {"restAuditStatus", 6}, {"status", 0}},
                                     {{"code", 2026010}, {"restAuditStatus", 6}, {"status", 0}},
                                     {{"code", ""}, {"restAuditStatus", 6}}})}});
    QJsonObject reply = route("query", {});
    ASSERT_EQ(str(reply, "code"), "0") << json(reply);
    QJsonObject d = dataOf(reply);
    EXPECT_EQ(d.value("ignored").toInt(), 2);
    const QJsonArray items = d.value("items").toArray();
    ASSERT_EQ(items.size(), 2);
    EXPECT_EQ(items[0].toObject().value("result").toString(), "invalid");
    EXPECT_EQ(items[0].toObject().value("reason").toString(),
              cv_mivo::msgTextOrKey("mivo.teacher.retest.studentInfoMissingShort"));
    EXPECT_EQ(items[1].toObject().value("result").toString(), "rejected");
    const json_t asked = control("GET", "/__sim/journal?path=/examCheckStudent/getStudents")["entries"];
    ASSERT_FALSE(asked.empty());
    EXPECT_NE(asked.back()["form"].dump().find("3002"), std::string::npos);
    EXPECT_EQ(asked.back()["form"].dump().find("3001"), std::string::npos);

    // Only S1 pending, without an id: the platform is not asked.
    expectKey(route("query", {}), "mivo.teacher.retest.queryStudentInfoMissing");
    ASSERT_NO_FATAL_FAILURE(setStudentId(kS1, QStringLiteral("3001")));

    control("POST", "/__sim/faults", {{"path", "/examCheckStudent/getStudents"}, {"status", 500}});
    reply = route("query", {});
    expectKey(reply, "mivo.teacher.retest.queryFailed");
    EXPECT_NE(str(reply, "msg"), cv_mivo::msgTextOrKey("mivo.teacher.retest.queryFailed").toStdString());
    expectKey(route("query", {{"serviceId", ""}}), "mivo.teacher.serviceIdRequired");
}

TEST_F(RetestTest, ResetNeedsNoApplication) {
    ASSERT_NO_FATAL_FAILURE(submit(kS1));      // not even uploaded
    ASSERT_NO_FATAL_FAILURE(start(kS2));
    QJsonObject reply = route("reset", {{"studentCode", kS1}});
    ASSERT_EQ(str(reply, "code"), "0") << json(reply);
    EXPECT_EQ(dataOf(reply), (QJsonObject{{"studentCode", kS1}, {"status", "reset"}}));
    EXPECT_EQ(dao().examStateOf(kS1), 0);
    expectKey(route("reset", {{"studentCode", kS2}}), "mivo.teacher.retest.studentInExamCannotReset");
    expectKey(route("reset", {{"studentCode", kS1}}), "mivo.teacher.retest.studentNotStartedNoReset");
    expectKey(route("reset", {{"studentCode", "S2026999"}}), "mivo.common.studentNotFound");
    expectKey(route("reset", {{"serviceId", kRunning}, {"studentCode", kS1}}), "mivo.common.serviceNotFound");
    expectKey(route("reset", {}), "mivo.teacher.codeAndServiceRequired");
}

TEST_F(RetestTest, AnApplyRacingAResetEndsResetAndRefused) {
    ASSERT_NO_FATAL_FAILURE(submitUploaded({kS1}));
    // The platform takes its time; the reset lands meanwhile.
    control("POST", "/__sim/faults", {{"path", "/restRecord/createRestRecord"}, {"delayMs", 1500}});
    auto applying = std::async(std::launch::async, [this] {
        httplib::Client c("127.0.0.1", port);
        c.set_read_timeout(20, 0);
        auto r = c.Post("/api/mivo/teacher/retest/apply",
                        json(teacherBody({{"serviceId", service}, {"studentCode", kS1}, {"reason", "r"}})),
                        "application/json");
        return r ? ctltest::bodyOf(r->body) : QJsonObject();
    });
    for (int i = 0; i < 100 && journalCount("/restRecord/createRestRecord") == 0; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    ASSERT_EQ(str(route("reset", {{"studentCode", kS1}}), "code"), "0");
    const QJsonObject reply = applying.get();
    expectKey(reply, "mivo.teacher.retest.applySubmitFailed");
    EXPECT_NE(QString::fromStdString(str(reply, "msg")).indexOf(cv_mivo::msgTextOrKey("mivo.teacher.retest.applyStateChanged")),
              -1)
        << json(reply);
    EXPECT_EQ(states(kS1), std::make_tuple(0, 0, 0));
}

} // namespace
