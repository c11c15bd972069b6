// The student login over the console's HTTP server: the refusals in their order, the reply, the
// stored token, address and machine name, the machine guard by peer address, and a pending
// add-time that follows a new login.
#include "console/cloud/svr_time_service.h"
#include "console/controller/reply_writers.h"
#include "console/db/student_state_dao.h"
#include "console/service/command_service.h"
#include "console/service/exam_service.h"
#include "console/service/service_monitor_policy.h"

#include <QFile>
#include <QJsonDocument>

#include <cstdio>

#include "tests/console/controller/controller_test_support.h"
#include "tests/support/log_capture.h"

#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QRegularExpression>

#include <functional>

namespace {

using ctltest::json;
using ctltest::str;
using cv_mivo::StudentStateDao;

const QString kLoginCode = QStringLiteral("S2026002");
const QString kPassword = QStringLiteral("zh2026");

class StudentLoginTest : public ctltest::ApiServerTest {
protected:
    void TearDown() override {
        cv_mivo::CommandService::instance().clearAll();
        cv_mivo::SvrTimeService::instance().setLocalClock({});
        cv_mivo::SvrTimeService::instance().reset();
        ctltest::ApiServerTest::TearDown();
    }

    StudentStateDao dao() const { return StudentStateDao(svc.userCode(), svc.serviceId()); }

    // A login from `peer` (a loopback address of its own, so the console sees another machine).
    QJsonObject login(QJsonObject body, const std::string& peer = "127.0.0.1") {
        httplib::Client c("127.0.0.1", port);
        c.set_interface(peer);
        auto r = c.Post("/api/mivo/student/login", json(body), "application/json");
        EXPECT_TRUE(r) << peer;
        if (!r) return QJsonObject();
        EXPECT_EQ(r->status, 200);
        return ctltest::bodyOf(r->body);
    }
    static QJsonObject credentials(const QString& code = kLoginCode, const QString& password = kPassword,
                                   QJsonObject more = QJsonObject()) {
        more.insert("studentCode", code);
        more.insert("password", password);
        return more;
    }
    static QJsonObject data(const QJsonObject& r) { return r.value("data").toObject(); }
    // Shifts the console's clock by `seconds` from now.
    static void clockAt(int64_t seconds) {
        cv_mivo::SvrTimeService::instance().reset();
        cv_mivo::SvrTimeService::instance().setLocalClock(
            [seconds] { return QDateTime::currentSecsSinceEpoch() + seconds; });
    }
};

// The refusals in their order: each case breaks only the first check it names.
TEST_F(StudentLoginTest, RefusalsInTheirOrder) {
    struct Case {
        const char* name;
        QJsonObject body;
        std::function<void()> arrange;
        const char* key;
    };
    const Case cases[] = {
        {"no code", credentials("", kPassword), {}, "mivo.student.login.codeAndPasswordRequired"},
        {"no password", credentials(kLoginCode, ""), {}, "mivo.student.login.codeAndPasswordRequired"},
        {"no teacher", credentials(), [] { auth().clearAllSessions(); }, "mivo.auth.noTeacherLoggedIn"},
        {"no running service", credentials(), [] { cv_mivo::ServiceRuntime::instance().clear(); },
         "mivo.common.noRunningService"},
        {"finishing (the password is wrong too)", credentials(kLoginCode, "ZH2026"),
         [this] { cv_mivo::ExamService::instance().setFinishing(svc.serviceId()); }, "mivo.service.finishing"},
        {"wrong password", credentials(kLoginCode, "ZH2026"), {}, "mivo.student.login.codeNotExistOrPasswordError"},
        {"unknown code", credentials("S9999999", kPassword), {}, "mivo.student.login.codeNotExistOrPasswordError"},
        {"submitted", credentials(), [this] { ASSERT_TRUE(svc.setExamState(kLoginCode, 2)); },
         "mivo.student.login.alreadySubmittedCannotRelogin"},
        {"before the start", credentials(), [] { clockAt(-7200); }, "mivo.student.service.notStarted"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.arrange) c.arrange();
        const QJsonObject r = login(c.body);
        EXPECT_EQ(str(r, "code"), "1") << json(r);
        EXPECT_EQ(str(r, "msgKey"), c.key) << json(r);
        // Back to the fixture's state.
        cv_mivo::ExamService::instance().clearFinishing(svc.serviceId());
        cv_mivo::SvrTimeService::instance().setLocalClock({});
        cv_mivo::SvrTimeService::instance().reset();
        ASSERT_TRUE(svc.exec("DELETE FROM student_state WHERE student_code = ?", {kLoginCode}));
        if (auth().currentTeacher().isEmpty()) {
            cv_mivo::UserRecord record;
            ASSERT_TRUE(auth().login(svc.userCode(), "teacher", "web-session-1", &record));
            teacherToken = record.token.toStdString();
        }
        cv_mivo::ServiceRuntime::instance().refresh(svc.userCode());
    }
    EXPECT_TRUE(dao().tokenOf(kLoginCode).isEmpty());

    // After the end a login is still accepted.
    clockAt(700000);
    EXPECT_EQ(str(login(credentials()), "code"), "0");
}

TEST_F(StudentLoginTest, SuccessIssuesATokenAndDescribesTheService) {
    const QString longName(200, QLatin1Char('p'));
    const QJsonObject r = login(credentials(kLoginCode, kPassword, {{"pcName", longName}, {"ip", "10.9.9.9"}}), "127.0.0.3");
    ASSERT_EQ(str(r, "code"), "0") << json(r);
    const QJsonObject d = data(r);
    const QString token = d.value("token").toString();
    EXPECT_TRUE(QRegularExpression("^[0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12}$")
                    .match(token)
                    .hasMatch())
        << token.toStdString();
    EXPECT_TRUE(cv_mivo::studentTokenMatches(token, dao().tokenOf(kLoginCode)));
    const cv_mivo::StudentLoginState state = dao().loginStateOf(kLoginCode);
    EXPECT_EQ(state.ip, "127.0.0.3");   // the peer, not the body's ip
    EXPECT_EQ(state.pcName, longName.left(128));

    const QJsonObject info = d.value("serviceInfo").toObject();
    EXPECT_EQ(info.value("id").toString(), svc.serviceId());
    EXPECT_EQ(info.value("name").toString(), svc.fixture().serviceName);
    EXPECT_EQ(info.value("startTime").toVariant().toLongLong(), svc.fixture().startTime);
    const QJsonObject config = d.value("serviceConfig").toObject();
    EXPECT_EQ(config.value("id").toString(), svc.serviceId());
    EXPECT_EQ(config.value("durationSeconds").toInt(), 3600);
    EXPECT_EQ(config.value("paperId").toString(), svc.fixture().paperId);
    EXPECT_TRUE(config.value("envQuesTypes").isArray());
    EXPECT_EQ(config.value("monitor").toObject(), cv_mivo::ServiceMonitorPolicy::toJson(cv_mivo::MonitorPolicy()))
        << "no policy file: the defaults, whole";
    for (const char* key : {"examFrom", "planType", "type", "typeCaption", "showAnalysis", "showResult", "manualType",
                            "schemaVersion"})
        EXPECT_TRUE(config.contains(key)) << key;
    const QJsonObject student = d.value("studentInfo").toObject();
    EXPECT_EQ(student.value("studentCode").toString(), kLoginCode);
    EXPECT_EQ(student.value("studentId").toString(), "3002");
    EXPECT_EQ(student.value("sex").toInt(), 1);
    EXPECT_EQ(student.value("className").toString(), QStringLiteral("高一(1)班"));
    EXPECT_FALSE(student.contains("password"));

    // The page's requests run on the token; a new login ends it.
    const QJsonObject auth{{"serviceId", svc.serviceId()}, {"studentCode", kLoginCode}, {"token", token}};
    const QJsonObject again = login(credentials(kLoginCode, kPassword, {{"pcName", "PC-02"}}), "127.0.0.3");
    ASSERT_EQ(str(again, "code"), "0");
    EXPECT_NE(data(again).value("token").toString(), token);
    EXPECT_FALSE(cv_mivo::studentTokenMatches(token, dao().tokenOf(kLoginCode)));
    EXPECT_EQ(str(post("/api/mivo/student/countdown/get", auth), "msgKey"), "mivo.auth.tokenMismatch");
}

// The agent lays the login's policy over the one it holds: the console always sends the whole
// policy, the service's own or the defaults, so that no earlier exam's settings stay in force.
TEST_F(StudentLoginTest, MonitorPolicyIsAlwaysDeliveredWhole) {
    const auto delivered = [&] {
        const QJsonObject r = login(credentials());
        EXPECT_EQ(str(r, "code"), "0") << json(r);
        return data(r).value("serviceConfig").toObject().value("monitor").toObject();
    };
    const QJsonObject defaults = cv_mivo::ServiceMonitorPolicy::toJson(cv_mivo::MonitorPolicy());
    for (const char* key : {"enabled", "screenshot", "record", "shortcuts"}) EXPECT_TRUE(defaults.contains(key)) << key;

    // No policy file: the defaults, whole.
    const QString path = cv_mivo::ServiceMonitorPolicy::policyPath(svc.userCode(), svc.serviceId());
    ASSERT_FALSE(QFileInfo::exists(path));
    EXPECT_EQ(delivered(), defaults);

    // The service's own policy.
    cv_mivo::MonitorPolicy policy;
    policy.enabled = true;
    policy.screenshotEnabled = true;
    policy.intervalSecs = 120;
    policy.shortcutsEnabled = true;
    policy.shortcutList = QStringList{QStringLiteral("Alt+Tab")};
    QString error;
    ASSERT_TRUE(cv_mivo::ServiceMonitorPolicy::save(policy, svc.userCode(), svc.serviceId(), &error))
        << error.toStdString();
    EXPECT_EQ(delivered(), cv_mivo::ServiceMonitorPolicy::toJson(policy));

    // Read once for a lab of logins and kept in step with what changes it: the teacher's save, a
    // file written beside the console.
    policy.intervalSecs = 30;
    ASSERT_TRUE(cv_mivo::ServiceMonitorPolicy::save(policy, svc.userCode(), svc.serviceId(), &error));
    EXPECT_EQ(delivered(), cv_mivo::ServiceMonitorPolicy::toJson(policy));
    policy.intervalSecs = 45;
    const QByteArray text = QJsonDocument(cv_mivo::ServiceMonitorPolicy::toJson(policy)).toJson(QJsonDocument::Compact);
    ASSERT_TRUE(cv_test::writeFile(path.toStdString() + ".new", text.toStdString()));
    ASSERT_EQ(::rename((path + ".new").toLocal8Bit().constData(), path.toLocal8Bit().constData()), 0);
    EXPECT_EQ(delivered(), cv_mivo::ServiceMonitorPolicy::toJson(policy));

    // A policy file that cannot be read: the defaults again, monitoring off.
    QFile file(path);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
    file.write("{not json");
    file.close();
    EXPECT_EQ(delivered(), defaults);
    // No file any more: the defaults.
    ASSERT_TRUE(QFile::remove(path));
    EXPECT_EQ(delivered(), defaults);
}

// The machine guard of a student in the exam: the machine is the peer address stored when his
// login was accepted; the body's ip and pcName count for nothing. Only the teacher's change-pc
// lets another machine in.
TEST_F(StudentLoginTest, MachineGuardUsesThePeerAddress) {
    ASSERT_EQ(str(login(credentials(kLoginCode, kPassword, {{"pcName", "PC-01"}}), "127.0.0.1"), "code"), "0");
    ASSERT_TRUE(svc.exec("UPDATE student_state SET exam_state = 1 WHERE student_code = ?", {kLoginCode}));

    struct Case {
        const char* name;
        bool changePc;      // the teacher's change-pc before the login
        const char* peer;
        const char* bodyIp;
        const char* pcName;
        const char* key;    // empty: accepted
    };
    const Case cases[] = {
        {"the same peer", false, "127.0.0.1", "", "PC-01", ""},
        {"the same peer, another name", false, "127.0.0.1", "", "PC-77", ""},
        {"another peer with the stored ip and name", false, "127.0.0.2", "127.0.0.1", "PC-77",
         "mivo.student.login.alreadyExamining"},
        {"another peer, no claims", false, "127.0.0.4", "", "", "mivo.student.login.alreadyExamining"},
        {"another peer after change-pc", true, "127.0.0.2", "", "PC-02", ""},
        {"the first peer after the move", false, "127.0.0.1", "127.0.0.2", "PC-02",
         "mivo.student.login.alreadyExamining"},
        {"the new peer again", false, "127.0.0.2", "", "", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.changePc) {
            const QJsonObject r = post("/api/mivo/teacher/change-pc",
                                       teacherBody({{"serviceId", svc.serviceId()}, {"studentCode", kLoginCode}}));
            ASSERT_EQ(str(r, "code"), "0") << json(r);
        }
        QJsonObject more;
        if (*c.pcName) more.insert("pcName", c.pcName);
        if (*c.bodyIp) more.insert("ip", c.bodyIp);
        cv_test::LogCapture log;
        const QJsonObject r = login(credentials(kLoginCode, kPassword, more), c.peer);
        const std::string text = log.take();
        EXPECT_EQ(str(r, "code"), *c.key ? "1" : "0") << json(r);
        EXPECT_EQ(str(r, "msgKey"), c.key) << json(r);
        if (*c.key) {
            EXPECT_EQ(cv_test::countOf(text, "handleLogin: rejected, exam in progress on another machine"), 1) << text;
            EXPECT_NE(text.find(std::string("peer=") + c.peer), std::string::npos) << text;
            EXPECT_NE(text.find("storedPeer=127.0.0."), std::string::npos) << text;
        }
    }
    const cv_mivo::StudentLoginState state = dao().loginStateOf(kLoginCode);
    EXPECT_EQ(state.ip, "127.0.0.2");
    EXPECT_EQ(state.pcName, "PC-02");
}

// An add-time the teacher issued before the page logged in again follows the new token.
TEST_F(StudentLoginTest, PendingAddTimeFollowsTheNewLogin) {
    const QString first = data(login(credentials())).value("token").toString();
    ASSERT_FALSE(first.isEmpty());
    ASSERT_TRUE(svc.exec("UPDATE student_state SET exam_state = 1, remaining = 600 WHERE student_code = ?", {kLoginCode}));
    QString error;
    const QString id = cv_mivo::CommandService::instance().issue(cv_mivo::CommandType::AddTime, svc.serviceId(), kLoginCode,
                                                                 QJsonObject{{"seconds", 300}}, &error);
    ASSERT_FALSE(id.isEmpty()) << error.toStdString();
    const QString second = data(login(credentials())).value("token").toString();
    ASSERT_FALSE(second.isEmpty());
    EXPECT_TRUE(cv_mivo::CommandService::instance().pollFor(svc.serviceId(), kLoginCode, first).isEmpty());
    EXPECT_EQ(cv_mivo::CommandService::instance().pollFor(svc.serviceId(), kLoginCode, second).value("commandId").toString(),
              id);
}

} // namespace
