// Start, heartbeat, countdown and the information routes of a logged-in student over the
// console's HTTP server, on the demo service (3600 s, paper T-100).
#include "console/cloud/svr_time_service.h"
#include "console/controller/student_paper_view.h"
#include "console/db/student_state_dao.h"
#include "console/service/command_service.h"
#include "console/service/exam_service.h"
#include "console/service/service_runtime.h"

#include "tests/console/controller/controller_test_support.h"
#include "tests/support/log_capture.h"

#include <QDateTime>
#include <QJsonArray>

#include <functional>

namespace {

using ctltest::json;
using ctltest::str;

using ctltest::kStudentCode;
const QString kPaper = QStringLiteral("T-100");

class StudentSessionTest : public ctltest::ApiServerTest {
protected:
    void TearDown() override {
        cv_mivo::CommandService::instance().clearAll();
        cv_mivo::SvrTimeService::instance().setLocalClock({});
        cv_mivo::SvrTimeService::instance().reset();
        ctltest::ApiServerTest::TearDown();
    }
    QJsonObject student(const char* route, QJsonObject more = QJsonObject()) {
        QJsonObject body = studentBody();
        for (auto it = more.begin(); it != more.end(); ++it) body.insert(it.key(), it.value());
        return post(std::string("/api/mivo/student/") + route, body);
    }
    QJsonObject start(const QString& paperId = kPaper) { return student("start", {{"paperId", paperId}}); }
    QJsonObject beat(const QJsonValue& remaining, QJsonObject more = QJsonObject()) {
        if (!remaining.isUndefined()) more.insert("remainingSecs", remaining);
        return student("heartbeat", more);
    }
    static QJsonObject data(const QJsonObject& r) { return r.value("data").toObject(); }
    int stored() { return svc.scalar("SELECT remaining FROM student_state WHERE student_code = ?", {kStudentCode}).toInt(); }
    int snapshots() { return svc.scalar("SELECT COUNT(*) FROM student_paper WHERE student_code = ?", {kStudentCode}).toInt(); }
    static void clockAt(int64_t seconds) {
        cv_mivo::SvrTimeService::instance().reset();
        cv_mivo::SvrTimeService::instance().setLocalClock(
            [seconds] { return QDateTime::currentSecsSinceEpoch() + seconds; });
    }
    static void clockNow() {
        cv_mivo::SvrTimeService::instance().setLocalClock({});
        cv_mivo::SvrTimeService::instance().reset();
    }
};

TEST_F(StudentSessionTest, FirstStartAssemblesAndAResumeBuildsNothing) {
    EXPECT_EQ(str(start(""), "msgKey"), "mivo.student.paper.paperIdRequired");
    QJsonObject r = start();
    ASSERT_EQ(str(r, "code"), "0") << json(r);
    EXPECT_EQ(svc.scalar("SELECT exam_state FROM student_state WHERE student_code = ?", {kStudentCode}).toInt(), 1);
    EXPECT_EQ(data(r).value("remainingSecs").toInt(), 3600);
    EXPECT_EQ(data(r).value("durationSeconds").toInt(), 3600);
    EXPECT_FALSE(data(r).value("paper").toObject().isEmpty());
    EXPECT_EQ(snapshots(), 1);
    // The first start answers with what it stored, a resume with what it reads back: the same.
    const std::string first = json(data(r));
    EXPECT_EQ(json(cv_mivo::buildStartData(svc.userCode(), svc.serviceId(), kStudentCode)), first);

    r = start();
    ASSERT_EQ(str(r, "code"), "0") << json(r);
    EXPECT_EQ(snapshots(), 1);
    EXPECT_EQ(json(data(r)), first);
    EXPECT_EQ(str(start("T-999"), "msgKey"), "mivo.student.paper.paperMismatch");

    // After the end a resume still goes on.
    clockAt(700000);
    EXPECT_EQ(str(start(), "code"), "0");
    clockNow();

    ASSERT_TRUE(svc.exec("UPDATE student_state SET exam_state = 2 WHERE student_code = ?", {kStudentCode}));
    EXPECT_EQ(str(start(), "msgKey"), "mivo.student.paper.alreadySubmittedCannotRestart");
}

TEST_F(StudentSessionTest, FirstStartAfterTheEndIsRefused) {
    clockAt(700000);
    EXPECT_EQ(str(start(), "msgKey"), "mivo.student.service.ended");
    EXPECT_EQ(snapshots(), 0);
    clockAt(-7200);
    EXPECT_EQ(str(start(), "msgKey"), "mivo.student.service.notStarted");
}

// The stored remaining time on a 3600 s service only goes down through heartbeats.
TEST_F(StudentSessionTest, HeartbeatRemainingTimeRules) {
    ASSERT_EQ(str(start(), "code"), "0");
    struct Case {
        const char* name;
        int before;
        QJsonValue reported;
        int after;
    };
    const Case cases[] = {
        {"lower", 1200, QJsonValue(600), 600},
        {"above the stored value", 1200, QJsonValue(99999), 1200},
        {"above the duration", 3600, QJsonValue(99999), 3600},
        {"negative", 1200, QJsonValue(-5), 0},
        {"fraction cut", 1200, QJsonValue(100.9), 100},
        {"stored negative counts as 0", -3, QJsonValue(50), 0},
        {"beyond 32 bits", 1200, QJsonValue(1e12), 1200},
        {"text", 1200, QJsonValue("120"), 1200},
        {"missing", 1200, QJsonValue(), 1200},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_TRUE(svc.exec("UPDATE student_state SET remaining = ? WHERE student_code = ?", {c.before, kStudentCode}));
        const QJsonObject r = beat(c.reported);
        ASSERT_EQ(str(r, "code"), "0") << json(r);
        EXPECT_EQ(stored(), c.after);
        EXPECT_EQ(data(r).value("serverRemainingSecs").toInt(), std::max(c.after, 0));
        EXPECT_EQ(data(r).value("commands").toArray(), QJsonArray());
    }
    cv_test::LogCapture log;
    beat(QJsonValue("120"));
    EXPECT_EQ(cv_test::countOf(log.take(), "invalid/missing remainingSecs"), 1);

    // Submitted: nothing is stored.
    ASSERT_TRUE(svc.exec("UPDATE student_state SET exam_state = 2, remaining = 900 WHERE student_code = ?", {kStudentCode}));
    beat(QJsonValue(10));
    EXPECT_EQ(stored(), 900);

    const QJsonObject countdown = student("countdown/get");
    ASSERT_EQ(str(countdown, "code"), "0") << json(countdown);
    EXPECT_EQ(data(countdown).value("remainingSecs").toInt(), 900);
    EXPECT_EQ(data(countdown).value("durationSeconds").toInt(), 3600);
}

// A beat that changes nothing stored writes nothing; one that lowers the time writes once.
TEST_F(StudentSessionTest, HeartbeatsWriteOnlyWhatChanges) {
    ASSERT_EQ(str(start(), "code"), "0");
    ASSERT_TRUE(svc.holdConnection(svc.connectionName()));
    cv_mivo::DbManager& db = cv_mivo::DbManager::instance();
    ASSERT_TRUE(svc.exec("UPDATE student_state SET remaining = 900 WHERE student_code = ?", {kStudentCode}));
    ASSERT_EQ(str(beat(QJsonValue(900)), "code"), "0");   // reads the row again after the update
    const uint64_t before = db.committedWrites(svc.connectionName());
    for (int i = 0; i < 5; ++i) {
        const QJsonObject r = beat(QJsonValue(i % 2 ? 900 : 1000));   // the stored time, or above it
        ASSERT_EQ(str(r, "code"), "0") << json(r);
        EXPECT_EQ(data(r).value("serverRemainingSecs").toInt(), 900);
    }
    EXPECT_EQ(db.committedWrites(svc.connectionName()), before);
    // The same address again at a start is not written again either.
    ASSERT_EQ(str(start(), "code"), "0");
    EXPECT_EQ(db.committedWrites(svc.connectionName()), before);

    const QJsonObject lowered = beat(QJsonValue(880));
    EXPECT_EQ(data(lowered).value("serverRemainingSecs").toInt(), 880);
    EXPECT_EQ(db.committedWrites(svc.connectionName()), before + 1);
    EXPECT_EQ(stored(), 880);
}

// An add-time is delivered once; its acknowledgement skips that beat's update; later beats
// lower from the raised value.
TEST_F(StudentSessionTest, AddTimeIsDeliveredOnceAndSettledByItsAck) {
    ASSERT_EQ(str(start(), "code"), "0");
    ASSERT_TRUE(svc.exec("UPDATE student_state SET remaining = 1200 WHERE student_code = ?", {kStudentCode}));
    QString error;
    const QString id = cv_mivo::CommandService::instance().issue(cv_mivo::CommandType::AddTime, svc.serviceId(), kStudentCode,
                                                                 QJsonObject{{"seconds", 300}}, &error);
    ASSERT_FALSE(id.isEmpty()) << error.toStdString();
    EXPECT_EQ(stored(), 1500);

    QJsonObject r = beat(QJsonValue(1100));   // unacknowledged: no update
    const QJsonArray commands = data(r).value("commands").toArray();
    ASSERT_EQ(commands.size(), 1) << json(r);
    EXPECT_EQ(commands[0].toObject().value("commandId").toString(), id);
    EXPECT_EQ(stored(), 1500);
    r = beat(QJsonValue(1100));
    EXPECT_EQ(data(r).value("commands").toArray(), QJsonArray()) << json(r);
    EXPECT_EQ(stored(), 1500);

    r = beat(QJsonValue(1100), {{"ack", QJsonObject{{"commandId", id}, {"result", true}}}});
    EXPECT_EQ(stored(), 1500);   // the beat that acknowledges stores nothing
    EXPECT_FALSE(cv_mivo::CommandService::instance().hasUnackedAddTime(svc.serviceId(), kStudentCode));
    beat(QJsonValue(1390));
    EXPECT_EQ(stored(), 1390);
}

class UnlimitedSessionTest : public StudentSessionTest {
protected:
    UnlimitedSessionTest() : StudentSessionTest() {}
    void SetUp() override {
        StudentSessionTest::SetUp();
        if (HasFatalFailure()) return;
        ASSERT_TRUE(svc.exec("UPDATE service_config SET duration_seconds = 0"));
        cv_mivo::ServiceRuntime::instance().refresh(svc.userCode());
        ASSERT_EQ(cv_mivo::ServiceRuntime::instance().serviceConfig().durationSeconds, 0);
        ASSERT_TRUE(svc.exec("UPDATE student_state SET exam_state = 1, remaining = 0 WHERE student_code = ?", {kStudentCode}));
    }
};

TEST_F(UnlimitedSessionTest, HeartbeatStoresWhatThePageReports) {
    beat(QJsonValue(99999));
    EXPECT_EQ(stored(), 99999);
    beat(QJsonValue(-5));
    EXPECT_EQ(stored(), 0);
    cv_test::LogCapture log;
    beat(QJsonValue("120"));
    const std::string lines = log.take();
    EXPECT_EQ(cv_test::countOf(lines, "unlimited-time service"), 1) << lines;
    EXPECT_EQ(cv_test::countOf(lines, "invalid/missing remainingSecs"), 0) << lines;
}

TEST_F(StudentSessionTest, InfoPaperManualAndAnalysis) {
    EXPECT_EQ(str(student("info/paper"), "msgKey"), "mivo.student.paper.notFound");
    EXPECT_EQ(str(student("info/analysis"), "msgKey"), "mivo.student.analysis.notAvailable");
    QJsonObject manual = student("info/manual");
    ASSERT_EQ(str(manual, "code"), "0") << json(manual);
    EXPECT_EQ(data(manual).value("studentState").toInt(), 0);
    EXPECT_EQ(data(manual).value("manualInfo").toObject(), (QJsonObject{{"manualType", 0}}));

    ASSERT_EQ(str(start(), "code"), "0");
    // Saved answers of a plain question and of a sub-question both reach the view.
    const QString plain = svc.scalar("SELECT question_id FROM answer_dynamic WHERE student_code = ? AND sub_id = '' "
                                     "ORDER BY rowid",
                                     {kStudentCode})
                              .toString();
    const auto subRows = svc.rows("SELECT question_id, sub_id FROM answer_dynamic WHERE student_code = ? AND "
                                  "sub_id <> '' ORDER BY rowid",
                                  {kStudentCode});
    ASSERT_FALSE(plain.isEmpty());
    ASSERT_FALSE(subRows.isEmpty());
    ASSERT_TRUE(svc.exec("UPDATE answer_dynamic SET student_answer = 'PLAIN-ANSWER-1' WHERE student_code = ? AND "
                         "question_id = ? AND sub_id = ''",
                         {kStudentCode, plain}));
    ASSERT_TRUE(svc.exec("UPDATE answer_dynamic SET student_answer = 'SUB-ANSWER-2' WHERE student_code = ? AND "
                         "question_id = ? AND sub_id = ?",
                         {kStudentCode, subRows[0][0], subRows[0][1]}));
    QJsonObject r = student("info/paper");
    ASSERT_EQ(str(r, "code"), "0") << json(r);
    const std::string view = json(data(r).value("paper").toObject());
    EXPECT_NE(view.find("PLAIN-ANSWER-1"), std::string::npos);
    EXPECT_NE(view.find("SUB-ANSWER-2"), std::string::npos);
    EXPECT_EQ(data(r).value("paper").toObject(),
              cv_mivo::buildStudentPaperView(svc.userCode(), svc.serviceId(), kStudentCode));

    // After the end the paper is still shown; before the start it is not.
    clockAt(700000);
    EXPECT_EQ(str(student("info/paper"), "code"), "0");
    clockAt(-7200);
    EXPECT_EQ(str(student("info/paper"), "msgKey"), "mivo.student.service.notStarted");
    clockNow();

    // Submitted: the paper only with analysis shown.
    ASSERT_TRUE(svc.exec("UPDATE student_state SET exam_state = 2 WHERE student_code = ?", {kStudentCode}));
    EXPECT_EQ(str(student("info/paper"), "code"), "0");   // the demo shows analysis
    ASSERT_TRUE(svc.exec("UPDATE service_config SET show_analysis = 0"));
    cv_mivo::ServiceRuntime::instance().refresh(svc.userCode());
    EXPECT_EQ(str(student("info/paper"), "msgKey"), "mivo.student.analysis.notAvailable");

    manual = student("info/manual");
    EXPECT_EQ(data(manual).value("studentState").toInt(), 2);

    // The analysis object is passed through as the paper service builds it (no final paper yet).
    const QJsonObject analysis = student("info/analysis");
    ASSERT_EQ(str(analysis, "code"), "0") << json(analysis);
    EXPECT_EQ(data(analysis).value("available").toBool(), false);
    EXPECT_EQ(data(analysis).value("reason").toString(), "not_submitted");
}

TEST_F(StudentSessionTest, ManualListsEveryPaperWithManualTypeOne) {
    ASSERT_TRUE(svc.exec("UPDATE service_config SET manual_type = 1"));
    cv_mivo::ServiceRuntime::instance().refresh(svc.userCode());
    const QJsonObject r = student("info/manual");
    ASSERT_EQ(str(r, "code"), "0") << json(r);
    const QJsonObject info = data(r).value("manualInfo").toObject();
    EXPECT_EQ(info.value("manualType").toInt(), 1);
    const QJsonArray list = info.value("manualList").toArray();
    ASSERT_EQ(list.size(), 2) << json(r);
    for (const QJsonValue& v : list) {
        EXPECT_EQ(v.toObject().keys(), (QStringList{"id", "title"}));
        EXPECT_FALSE(v.toObject().value("id").toString().isEmpty());
    }
}

} // namespace

namespace {

// While the running service is being finished, login, start and heartbeat are turned away
// before their other checks (nothing is stored); once the marker goes they are answered again.
TEST_F(StudentSessionTest, FinishingServiceRefusesLoginStartAndHeartbeat) {
    ASSERT_TRUE(svc.exec("UPDATE student_state SET remaining = 1200 WHERE student_code = ?", {kStudentCode}));
    const QJsonObject login{{"studentCode", kStudentCode}, {"password", "lm2026"}};
    cv_mivo::ExamService::instance().setFinishing(svc.serviceId());
    struct Case {
        const char* name;
        std::function<QJsonObject()> call;
    };
    const Case cases[] = {
        {"login", [&] { return post("/api/mivo/student/login", login); }},
        {"start (without a paper id too)", [&] { return start(""); }},
        {"heartbeat", [&] { return beat(QJsonValue(600)); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const QJsonObject r = c.call();
        EXPECT_EQ(str(r, "code"), "1") << json(r);
        EXPECT_EQ(str(r, "msgKey"), "mivo.service.finishing") << json(r);
    }
    EXPECT_EQ(snapshots(), 0);
    EXPECT_EQ(stored(), 1200);
    EXPECT_TRUE(cv_mivo::studentTokenMatches(QString::fromLatin1(ctltest::kStudentToken),
                                             cv_mivo::StudentStateDao(svc.userCode(), svc.serviceId()).tokenOf(kStudentCode)));
    // The countdown is read-only and still answered.
    EXPECT_EQ(str(student("countdown/get"), "code"), "0");

    cv_mivo::ExamService::instance().clearFinishing(svc.serviceId());
    EXPECT_EQ(str(start(), "code"), "0");
    EXPECT_EQ(str(beat(QJsonValue(600)), "code"), "0");
    EXPECT_EQ(stored(), 600);
    EXPECT_EQ(str(post("/api/mivo/student/login", login), "code"), "0");
}

} // namespace
