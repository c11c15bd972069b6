// The teacher's exam control over the console's HTTP server on the demo service (3600 s): add
// time, force the end, change machine and the command list.
#include "console/service/command_service.h"
#include "console/service/exam_service.h"
#include "console/service/service_lifecycle.h"
#include "console/service/service_runtime.h"

#include "tests/console/controller/controller_test_support.h"

#include <QDateTime>
#include <QFile>

namespace {

using ctltest::json;
using ctltest::str;

using ctltest::kStudentCode;

class ExamControlTest : public ctltest::ApiServerTest {
protected:
    void TearDown() override {
        cv_mivo::CommandService::instance().clearAll();
        cv_mivo::ExamService::instance().clearFinishing(svc.serviceId());
        ctltest::ApiServerTest::TearDown();
    }
    QJsonObject teacher(const char* route, QJsonObject more) {
        return post(std::string("/api/mivo/teacher/") + route, teacherBody(std::move(more)));
    }
    QJsonObject target(QJsonObject more = QJsonObject(), const QString& code = kStudentCode) const {
        more.insert("serviceId", svc.serviceId());
        more.insert("studentCode", code);
        return more;
    }
    QJsonObject startPaper() {
        QJsonObject b = studentBody();
        b.insert("paperId", "T-100");
        return post("/api/mivo/student/start", b);
    }
    int remaining() { return svc.scalar("SELECT remaining FROM student_state WHERE student_code = ?", {kStudentCode}).toInt(); }
    int examState() { return svc.scalar("SELECT exam_state FROM student_state WHERE student_code = ?", {kStudentCode}).toInt(); }
    static QJsonObject data(const QJsonObject& r) { return r.value("data").toObject(); }
};

TEST_F(ExamControlTest, AddTimeRefusals) {
    ASSERT_EQ(str(startPaper(), "code"), "0");
    struct Case {
        const char* label;
        QJsonObject body;
        const char* key;
    };
    const QJsonObject none;
    const Case cases[] = {
        {"no student", QJsonObject{{"serviceId", svc.serviceId()}, {"seconds", 60}},
         "mivo.teacher.codeServiceSecondsRequired"},
        {"no seconds", target(), "mivo.teacher.codeServiceSecondsRequired"},
        {"zero", target({{"seconds", 0}}), "mivo.teacher.codeServiceSecondsRequired"},
        {"negative", target({{"seconds", -5}}), "mivo.teacher.codeServiceSecondsRequired"},
        {"text", target({{"seconds", "300"}}), "mivo.teacher.codeServiceSecondsRequired"},
        {"fraction", target({{"seconds", 300.5}}), "mivo.teacher.codeServiceSecondsRequired"},
        {"too large", target({{"seconds", 1801}}), "mivo.teacher.secondsTooLarge"},
        {"2^32 + 300", target({{"seconds", 4294967596.0}}), "mivo.teacher.secondsTooLarge"},
        {"1e300", target({{"seconds", 1e300}}), "mivo.teacher.secondsTooLarge"},
        {"unknown service", QJsonObject{{"serviceId", "26121599"}, {"studentCode", kStudentCode}, {"seconds", 60}},
         "mivo.common.serviceNotFound"},
        {"unknown student", target({{"seconds", 60}}, "S2099999"), "mivo.common.studentNotFound"},
    };
    for (const Case& c : cases) {
        const QJsonObject r = teacher("add-time", c.body);
        EXPECT_EQ(str(r, "msgKey"), c.key) << c.label << " " << json(r);
    }
    EXPECT_EQ(remaining(), 3600);

    // Another running service that is not the loaded one.
    ASSERT_TRUE(svc.writeSession("running", QDateTime::currentSecsSinceEpoch() - 100, "26121502"));
    EXPECT_EQ(str(teacher("add-time", QJsonObject{{"serviceId", "26121502"}, {"studentCode", kStudentCode}, {"seconds", 60}}),
                  "msgKey"),
              "mivo.common.serviceNotRunning");

    ASSERT_TRUE(cv_mivo::ServiceLifecycle::resetNode(svc.serviceId(), cv_mivo::ServiceState::Closed));
    EXPECT_EQ(str(teacher("add-time", target({{"seconds", 60}})), "msgKey"), "mivo.common.serviceBusy");
    EXPECT_EQ(str(teacher("force-end", target()), "msgKey"), "mivo.common.serviceBusy");
    EXPECT_EQ(str(teacher("change-pc", target()), "msgKey"), "mivo.common.serviceBusy");
    ASSERT_TRUE(cv_mivo::ServiceLifecycle::resetNode(svc.serviceId(), cv_mivo::ServiceState::Running));

    cv_mivo::ExamService::instance().setFinishing(svc.serviceId());
    EXPECT_EQ(str(teacher("add-time", target({{"seconds", 60}})), "msgKey"), "mivo.service.finishing");
    cv_mivo::ExamService::instance().clearFinishing(svc.serviceId());

    ASSERT_TRUE(svc.exec("UPDATE student_state SET exam_state = 0 WHERE student_code = ?", {kStudentCode}));
    EXPECT_EQ(str(teacher("add-time", target({{"seconds", 60}})), "msgKey"), "mivo.teacher.service.studentNotStarted");
    ASSERT_TRUE(svc.exec("UPDATE student_state SET exam_state = 2 WHERE student_code = ?", {kStudentCode}));
    EXPECT_EQ(str(teacher("add-time", target({{"seconds", 60}})), "msgKey"),
              "mivo.teacher.service.studentAlreadySubmitted");
    ASSERT_TRUE(svc.exec("UPDATE student_state SET exam_state = 1 WHERE student_code = ?", {kStudentCode}));

    // Without a time limit.
    ASSERT_TRUE(svc.exec("UPDATE service_config SET duration_seconds = 0"));
    cv_mivo::ServiceRuntime::instance().refresh(svc.userCode());
    EXPECT_EQ(str(teacher("add-time", target({{"seconds", 60}})), "msgKey"),
              "mivo.teacher.service.unlimitedTimeNoAdd");
    EXPECT_EQ(remaining(), 3600);
}

// The database cannot be read: every route that reads the student says so.
TEST_F(ExamControlTest, UnreadableDatabase) {
    ASSERT_EQ(str(startPaper(), "code"), "0");
    for (const QString& n : dbtest::manager().connectionNames()) dbtest::manager().forceClose(n);
    ASSERT_TRUE(QFile::rename(svc.dbPath(), svc.dbPath() + ".away"));
    EXPECT_EQ(str(teacher("add-time", target({{"seconds", 60}})), "msgKey"), "mivo.common.dbOpenFailed");
    EXPECT_EQ(str(teacher("force-end", target()), "msgKey"), "mivo.common.dbOpenFailed");
    EXPECT_EQ(str(teacher("change-pc", target()), "msgKey"), "mivo.common.dbOpenFailed");
    ASSERT_TRUE(QFile::rename(svc.dbPath() + ".away", svc.dbPath()));
}

TEST_F(ExamControlTest, AddTimeReachesTheHeartbeatAndTurnsDelivered) {
    ASSERT_EQ(str(startPaper(), "code"), "0");
    EXPECT_EQ(data(teacher("command/list", target())).value("command").toObject(), QJsonObject());

    QJsonObject r = teacher("add-time", target({{"seconds", 1800}}));
    ASSERT_EQ(str(r, "code"), "0") << json(r);
    const QString id = data(r).value("commandId").toString();
    EXPECT_EQ(id.size(), 36);
    EXPECT_EQ(data(r).value("addedSeconds").toInt(), 1800);
    EXPECT_EQ(remaining(), 5400);

    QJsonObject cmd = data(teacher("command/list", target())).value("command").toObject();
    EXPECT_EQ(str(cmd, "commandId"), id.toStdString());
    EXPECT_EQ(str(cmd, "type"), "add-time");
    EXPECT_EQ(cmd.value("state").toInt(), 0);
    EXPECT_EQ(cmd.value("addedSeconds").toInt(), 1800);
    EXPECT_TRUE(cmd.value("serverExecuted").toBool());

    QJsonObject beat = studentBody();
    beat.insert("remainingSecs", 3500);
    r = post("/api/mivo/student/heartbeat", beat);
    ASSERT_EQ(str(r, "code"), "0") << json(r);
    EXPECT_EQ(json(data(r)).find(id.toStdString()) != std::string::npos, true) << json(r);
    cmd = data(teacher("command/list", target())).value("command").toObject();
    EXPECT_EQ(cmd.value("state").toInt(), 1);

    EXPECT_EQ(str(teacher("command/list", QJsonObject{{"serviceId", svc.serviceId()}}), "msgKey"),
              "mivo.teacher.codeAndServiceRequired");
    EXPECT_EQ(str(post("/api/mivo/teacher/command/list", target()), "msgKey"), "mivo.auth.userCodeAndTokenRequired");
}

TEST_F(ExamControlTest, ForceEndSubmitsThePaper) {
    ASSERT_EQ(str(startPaper(), "code"), "0");
    QJsonObject r = teacher("force-end", target());
    ASSERT_EQ(str(r, "code"), "0") << json(r);
    EXPECT_EQ(data(r).value("commandId").toString().size(), 36);
    EXPECT_TRUE(data(r).value("serverExecuted").toBool());
    EXPECT_EQ(str(data(r), "state"), "pending");
    EXPECT_EQ(str(data(r), "studentCode"), ctltest::kStudent);
    EXPECT_EQ(examState(), 2);
    EXPECT_EQ(str(data(teacher("command/list", target())).value("command").toObject(), "type"), "force-end");
    EXPECT_EQ(str(teacher("force-end", target()), "msgKey"), "mivo.teacher.service.studentAlreadySubmitted");

    EXPECT_EQ(str(teacher("force-end", QJsonObject{{"studentCode", kStudentCode}}), "msgKey"),
              "mivo.teacher.codeAndServiceRequired");
    EXPECT_EQ(str(teacher("force-end", target({}, "S2099999")), "msgKey"), "mivo.common.studentNotFound");
    // A student who has not started is not refused by the route itself.
    ASSERT_TRUE(svc.setExamState("S2026002", 0));
    r = teacher("force-end", target({}, "S2026002"));
    EXPECT_NE(str(r, "msgKey"), "mivo.teacher.service.studentNotStarted") << json(r);
}

TEST_F(ExamControlTest, ChangePcLetsTheStudentLogInElsewhere) {
    auto login = [this](const char* peer, const char* pcName) {
        httplib::Client c("127.0.0.1", port);
        c.set_interface(peer);
        auto r = c.Post("/api/mivo/student/login",
                        json(QJsonObject{{"studentCode", kStudentCode}, {"password", "lm2026"}, {"pcName", pcName}}),
                        "application/json");
        EXPECT_TRUE(r);
        return r ? ctltest::bodyOf(r->body) : QJsonObject();
    };
    ASSERT_EQ(str(login("127.0.0.1", "PC-01"), "code"), "0");
    ASSERT_TRUE(svc.exec("UPDATE student_state SET exam_state = 1 WHERE student_code = ?", {kStudentCode}));
    EXPECT_EQ(str(login("127.0.0.2", "PC-02"), "msgKey"), "mivo.student.login.alreadyExamining");

    QJsonObject r = teacher("change-pc", target());
    ASSERT_EQ(str(r, "code"), "0") << json(r);
    EXPECT_EQ(str(data(r), "status"), "changed");
    EXPECT_EQ(str(data(r), "studentCode"), ctltest::kStudent);
    EXPECT_EQ(str(login("127.0.0.2", "PC-02"), "code"), "0");

    EXPECT_EQ(str(teacher("change-pc", QJsonObject{{"serviceId", svc.serviceId()}}), "msgKey"),
              "mivo.teacher.codeAndServiceRequired");
    EXPECT_EQ(str(teacher("change-pc", target({}, "S2099999")), "msgKey"), "mivo.common.studentNotFound");
    ASSERT_TRUE(svc.exec("UPDATE student_state SET exam_state = 2 WHERE student_code = ?", {kStudentCode}));
    EXPECT_EQ(str(teacher("change-pc", target()), "msgKey"), "mivo.teacher.changePc.alreadySubmitted");
}

} // namespace
