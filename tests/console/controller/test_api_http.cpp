// The controllers behind the console's HTTP server: routing by method and prefix, the envelope of
// every reply, and each guard's refusals from a request to a route that applies it.
#include "console/controller/client_config_controller.h"
#include "console/controller/common_controller.h"
#include "console/controller/family_controller.h"
#include "console/controller/monitor_controller.h"
#include "console/controller/reply_writers.h"
#include "console/controller/student_controller.h"
#include "console/controller/teacher_controller.h"
#include "console/httpsvr/router.h"
#include "console/service/finished_services.h"

#include "common/cv_log.h"
#include "tests/console/controller/controller_test_support.h"

#include <QDirIterator>
#include <QFile>
#include <QUrl>

#include <set>

#include <sys/stat.h>

namespace {

using ctltest::bodyOf;
using ctltest::json;
using ctltest::str;

std::string urlEncoded(const QList<QPair<QString, QString>>& fields) {
    QByteArray out;
    for (const auto& f : fields) {
        if (!out.isEmpty()) out += '&';
        out += QUrl::toPercentEncoding(f.first) + '=' + QUrl::toPercentEncoding(f.second);
    }
    return out.toStdString();
}

class ApiHttpTest : public ctltest::ApiServerTest {
protected:
    // Any method, with a body and headers.
    httplib::Result send(const std::string& method, const std::string& target, const std::string& body = std::string(),
                         httplib::Headers headers = {}, const std::string& contentType = "application/json") {
        httplib::Request req;
        req.method = method;
        req.path = target;
        req.headers = std::move(headers);
        if (!body.empty()) {
            req.body = body;
            req.headers.emplace("Content-Type", contentType);
        }
        return client->send(req);
    }

    QJsonObject expectRefusal(httplib::Result r, const char* key) {
        EXPECT_TRUE(r);
        if (!r) return QJsonObject();
        EXPECT_EQ(r->status, 200);
        const QJsonObject body = bodyOf(r->body);
        EXPECT_EQ(str(body, "code"), "1") << r->body;
        EXPECT_EQ(str(body, "msgKey"), key) << r->body;
        EXPECT_EQ(str(body, "msg"), cv_mivo::msgTextOrKey(QString::fromLatin1(key)).toStdString());
        EXPECT_EQ(body.value("data").toObject(), QJsonObject()) << r->body;
        return body;
    }

    // Past the route's guards: a reply in the envelope from the handler itself, whose refusal
    // (if it is one) is not an authentication key.
    void expectPassed(httplib::Result r) {
        ASSERT_TRUE(r);
        EXPECT_EQ(r->status, 200);
        const QJsonObject body = bodyOf(r->body);
        const std::string code = str(body, "code");
        EXPECT_TRUE(code == "0" || code == "1") << r->body;
        EXPECT_TRUE(body.value("data").isObject()) << r->body;
        EXPECT_NE(str(body, "msgKey").rfind("mivo.auth.", 0), 0u) << r->body;
    }

    std::string familyLogin(const char* userCode) {
        cv_mivo::UserRecord record;
        EXPECT_TRUE(auth().login(QString::fromLatin1(userCode), QStringLiteral("family"), QStringLiteral("web-f"), &record));
        return record.token.toStdString();
    }

    std::string studentQuery(const QString& token = QString::fromLatin1(ctltest::kStudentToken)) const {
        return urlEncoded({{"serviceId", svc.serviceId()}, {"studentCode", QString::fromLatin1(ctltest::kStudent)},
                           {"token", token}});
    }
};

TEST_F(ApiHttpTest, MethodsPathsAndPrefixesResolveAsTheTablesSay) {
    struct Case {
        const char* method;
        const char* path;
        const char* allow;
    };
    const Case postOnly[] = {
        {"GET", "/api/mivo/student/op/ques/info", "POST, OPTIONS"},
        {"GET", "/api/mivo/student/paper/selectques", "POST, OPTIONS"},
        {"GET", "/api/mivo/teacher/file/parse", "POST, OPTIONS"},
        {"GET", "/api/mivo/teacher/maintenance/reset", "POST, OPTIONS"},
        {"POST", "/api/agent/config", "GET, OPTIONS"},
    };
    for (const Case& c : postOnly) {
        SCOPED_TRACE(std::string(c.method) + " " + c.path);
        auto r = send(c.method, c.path, c.method == std::string("POST") ? "{}" : "");
        ASSERT_TRUE(r);
        EXPECT_EQ(r->status, 405);
        EXPECT_EQ(r->get_header_value("Allow"), c.allow);
        EXPECT_EQ(str(bodyOf(r->body), "msgKey"), "common.http.methodNotAllowed");
        auto options = send("OPTIONS", c.path);
        ASSERT_TRUE(options);
        EXPECT_EQ(options->status, 200);
    }

    auto unknown = send("POST", "/api/mivo/teacher/no/such/route", "{}");
    ASSERT_TRUE(unknown);
    EXPECT_EQ(unknown->status, 404);
    EXPECT_EQ(str(bodyOf(unknown->body), "msgKey"), "common.http.notFound");

    // The monitor and client-configuration tables behind the teacher table on the same prefix:
    // the credentials in the query string count there only.
    const std::string credentials =
        urlEncoded({{"userCode", svc.userCode()}, {"token", QString::fromStdString(teacherToken)}});
    expectPassed(send("GET", "/api/mivo/teacher/monitor/policy?" + credentials + "&serviceId=" +
                                 svc.serviceId().toStdString()));
    expectPassed(send("POST", "/api/mivo/teacher/monitor/policy?" + credentials, "{}"));
    expectPassed(send("GET", "/api/mivo/teacher/client/config?" + credentials));
    expectPassed(send("POST", "/api/mivo/teacher/client/config", credentials, {},
                      "application/x-www-form-urlencoded"));
    expectRefusal(send("POST", "/api/mivo/teacher/service/list?" + credentials, "{}"),
                  "mivo.auth.userCodeAndTokenRequired");
    expectRefusal(send("GET", "/api/mivo/teacher/service/list?" + credentials), "mivo.auth.userCodeAndTokenRequired");

    // Both answer routes reach the one slot: its student check, then its reply.
    for (const char* path : {"/api/mivo/student/submit/answer", "/api/mivo/student/op/ques/answer"}) {
        SCOPED_TRACE(path);
        expectRefusal(send("POST", path, json(studentBody())), "mivo.student.answer.questionIdRequired");
        expectRefusal(send("POST", path, json(studentBody("wrong"))), "mivo.auth.tokenMismatch");
    }
}

// Every registered route, without credentials and with the right ones: HTTP 200 and the
// envelope; a guard's refusal carries its key, past its guards the handler answers.
TEST_F(ApiHttpTest, EverySlotAnswersInTheEnvelope) {
    const std::string family = familyLogin("F2026001");
    struct Table {
        const char* prefix;
        const cv_httpsvr::Router* router;
        const char* kind;
    };
    const Table tables[] = {
        {"/api/mivo/teacher", controllers.teacher->router(), "teacher"},
        {"/api/mivo/student", controllers.student->router(), "student"},
        {"/api/mivo/family", controllers.family->router(), "family"},
        {"/api/mivo/common", controllers.common->router(), "none"},
        {"/api/mivo/teacher", controllers.monitor->router(), "teacher"},
        {"/api/agent", controllers.clientConfig->agentRouter(), "none"},
        {"/api/mivo/teacher", controllers.clientConfig->teacherRouter(), "teacher"},
    };
    const QStringList queryOnly{"/upload/video", "/upload/trace", "/upload/screen", "/op/ques/upload"};
    // Routes whose handlers exist have tests of their own.
    const std::set<std::string> handled{"/api/mivo/common/login",           "/api/mivo/common/logout",
                                        "/api/mivo/teacher/service/create", "/api/mivo/teacher/service/list",
                                        "/api/mivo/teacher/service/activate", "/api/mivo/teacher/service/close",
                                        "/api/mivo/teacher/service/finish", "/api/mivo/student/login",
                                        "/api/mivo/student/start",          "/api/mivo/student/heartbeat",
                                        "/api/mivo/student/countdown/get",  "/api/mivo/student/info/paper",
                                        "/api/mivo/student/info/manual",    "/api/mivo/student/info/analysis",
                                        "/api/mivo/student/submit/answer",  "/api/mivo/student/op/ques/answer",
                                        "/api/mivo/student/paper/selectques", "/api/mivo/student/submit/paper",
                                        "/api/mivo/student/op/ques/info",   "/api/mivo/student/op/ques/upload",
                                        "/api/mivo/student/op/ques/reset",  "/api/mivo/student/upload/screen",
                                        "/api/mivo/student/upload/trace",   "/api/mivo/student/upload/video",
                                        "/api/mivo/teacher/add-time",       "/api/mivo/teacher/force-end",
                                        "/api/mivo/teacher/change-pc",      "/api/mivo/teacher/command/list",
                                        "/api/mivo/teacher/class",          "/api/mivo/teacher/students",
                                        "/api/mivo/teacher/examining",      "/api/mivo/teacher/overview",
                                        "/api/mivo/teacher/machine-info"};
    int routes = 0;
    for (const Table& t : tables) {
        for (const cv_httpsvr::Router::Route& route : t.router->routes()) {
            ++routes;
            const std::string method = route.method.toStdString();
            const std::string target = t.prefix + route.path.toStdString();
            if (handled.count(target)) continue;
            SCOPED_TRACE(method + " " + target);
            const std::string kind = t.kind;
            const bool login = target == "/api/mivo/student/login";
            // The agents read their configuration without any credentials.
            const bool open = target == "/api/agent/config";

            auto bare = send(method, target, "{}");
            ASSERT_TRUE(bare);
            EXPECT_EQ(bare->status, 200);
            const QJsonObject refused = bodyOf(bare->body);
            EXPECT_EQ(str(refused, "code"), open ? "0" : "1");
            EXPECT_TRUE(refused.contains("msg"));
            EXPECT_TRUE(refused.value("data").isObject());
            EXPECT_EQ(refused.contains("msgKey"), kind != "none" && !login && !open) << bare->body;

            httplib::Headers headers;
            std::string body = "{}";
            std::string query;
            if (kind == "teacher") {
                body = json(teacherBody());
            } else if (kind == "student") {
                if (queryOnly.contains(route.path))
                    query = "?" + studentQuery();
                else
                    body = json(studentBody());
            } else if (kind == "family") {
                headers.emplace("Authorization", family);
                body = json(QJsonObject{{"userCode", "F2026001"}});
            }
            expectPassed(send(method, target + query, body, headers));
        }
    }
    EXPECT_EQ(routes, 84);
}

TEST_F(ApiHttpTest, TeacherCheckRefusals) {
    const std::string family = familyLogin("F2026001");
    const std::string route = "/api/mivo/teacher/retest/query";
    struct Case {
        const char* title;
        QJsonObject body;
        const char* key;
    };
    const QString token = QString::fromStdString(teacherToken);
    const Case cases[] = {
        // No lookup: a lookup would have found the token unknown.
        {"token without userCode", QJsonObject{{"token", "never-issued"}}, "mivo.auth.userCodeAndTokenRequired"},
        {"userCode without token", QJsonObject{{"userCode", svc.userCode()}}, "mivo.auth.userCodeAndTokenRequired"},
        {"a number is no text", QJsonObject{{"userCode", svc.userCode()}, {"token", 5}},
         "mivo.auth.userCodeAndTokenRequired"},
        {"a token never issued", QJsonObject{{"userCode", svc.userCode()}, {"token", "never-issued"}},
         "mivo.auth.invalidToken"},
        {"another userCode", QJsonObject{{"userCode", "T9999999"}, {"token", token}}, "mivo.auth.userCodeMismatch"},
        {"a family token", QJsonObject{{"userCode", "F2026001"}, {"token", QString::fromStdString(family)}},
         "mivo.auth.forbiddenUserType"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.title);
        expectRefusal(send("POST", route, json(c.body)), c.key);
    }
    expectPassed(send("GET", route, json(teacherBody())));

    // Past expiresAt on the store's clock.
    const int64_t later = QDateTime::currentSecsSinceEpoch() + cv_mivo::AuthService::kTokenLifetimeSecs + 1;
    auth().setTimeSource([later] { return later; });
    expectRefusal(send("POST", route, json(teacherBody())), "mivo.auth.tokenExpired");
    // The maintenance route's refusals carry the request's reason.
    auto maintenance = send("POST", "/api/mivo/teacher/maintenance/reset", json(teacherBody()));
    ASSERT_TRUE(maintenance);
    EXPECT_EQ(str(bodyOf(maintenance->body), "msgKey"), "mivo.auth.tokenExpired") << maintenance->body;
    EXPECT_EQ(bodyOf(maintenance->body).value("data").toObject(), (QJsonObject{{"reason", ""}}));
}

TEST_F(ApiHttpTest, RunningServiceCheckRefusals) {
    // Past the service check the students route asks for its page.
    const std::string route = "/api/mivo/teacher/students";
    expectRefusal(send("POST", route, json(teacherBody())), "mivo.teacher.invalidPage");
    expectRefusal(send("POST", route, json(teacherBody({{"serviceId", " " + svc.serviceId() + " "}}))),
                  "mivo.teacher.invalidPage");
    expectRefusal(send("POST", route, json(teacherBody({{"serviceId", "26129999"}}))), "mivo.common.serviceNotRunning");
    // The teacher check comes first.
    expectRefusal(send("POST", route, json(QJsonObject{{"serviceId", "26129999"}})),
                  "mivo.auth.userCodeAndTokenRequired");

    cv_mivo::ServiceRuntime::instance().clear();
    for (const char* path : {"/api/mivo/teacher/class", "/api/mivo/teacher/examining"}) {
        SCOPED_TRACE(path);
        expectRefusal(send("GET", path, json(teacherBody())), "mivo.common.noRunningService");
    }
}

TEST_F(ApiHttpTest, StudentCheckRefusals) {
    const std::string route = "/api/mivo/student/submit/paper";
    // The raw token passes (on to the handler: this student never started); the stored digest
    // presented as the token does not.
    expectRefusal(send("POST", route, json(studentBody())), "mivo.student.paper.notStarted");
    const QString digest = cv_mivo::StudentStateDao(svc.userCode(), svc.serviceId()).tokenOf(ctltest::kStudent);
    ASSERT_EQ(digest, cv_mivo::studentTokenDigest(QString::fromLatin1(ctltest::kStudentToken)));
    expectRefusal(send("POST", route, json(studentBody(digest))), "mivo.auth.tokenMismatch");

    struct Case {
        const char* title;
        QJsonObject body;
        const char* key;
    };
    cv_mivo::FinishedServices::remember(QStringLiteral("26129998"));
    const Case cases[] = {
        {"no serviceId", QJsonObject{{"studentCode", ctltest::kStudent}, {"token", ctltest::kStudentToken}},
         "mivo.auth.studentNotLoggedInOrServiceIdMismatch"},
        {"no studentCode", QJsonObject{{"serviceId", svc.serviceId()}, {"token", ctltest::kStudentToken}},
         "mivo.auth.studentNotLoggedInOrServiceIdMismatch"},
        {"not the running service",
         QJsonObject{{"serviceId", "26129999"}, {"studentCode", ctltest::kStudent}, {"token", ctltest::kStudentToken}},
         "mivo.auth.serviceInterrupted"},
        {"a service this console finished",
         QJsonObject{{"serviceId", "26129998"}, {"studentCode", ctltest::kStudent}, {"token", ctltest::kStudentToken}},
         "mivo.student.service.finished"},
        {"no token", QJsonObject{{"serviceId", svc.serviceId()}, {"studentCode", ctltest::kStudent}},
         "mivo.auth.tokenMismatch"},
        {"empty stored and presented tokens",
         QJsonObject{{"serviceId", svc.serviceId()}, {"studentCode", "S2026002"}, {"token", ""}},
         "mivo.auth.tokenMismatch"},
        {"another student's token",
         QJsonObject{{"serviceId", svc.serviceId()}, {"studentCode", "S2026002"}, {"token", ctltest::kStudentToken}},
         "mivo.auth.tokenMismatch"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.title);
        expectRefusal(send("POST", route, json(c.body)), c.key);
    }
    // The parameter-only routes read the query string, not the body.
    expectRefusal(send("POST", "/api/mivo/student/upload/screen?" + studentQuery(), "{}"),
                  "mivo.student.upload.fileMissing");
    // (the upload routes check the student code's form before the token)
    expectRefusal(send("POST", "/api/mivo/student/upload/screen", json(studentBody())),
                  "mivo.student.upload.saveFailed");

    // A service database that cannot be read.
    {
        QFile db(svc.dbPath());
        ASSERT_TRUE(db.open(QIODevice::WriteOnly | QIODevice::Truncate));
        db.write(QByteArray(8192, 'x'));
    }
    expectRefusal(send("POST", route, json(studentBody())), "mivo.student.upload.dbErrorRetry");

    auth().clearAllSessions();
    expectRefusal(send("POST", route, json(studentBody())), "mivo.auth.noTeacherLoggedIn");
}

TEST_F(ApiHttpTest, FamilyCheckRefusals) {
    const std::string family = familyLogin("F2026001");
    const std::string route = "/api/mivo/family/papers";
    const QJsonObject body{{"userCode", "F2026001"}};
    expectPassed(send("POST", route, json(body), {{"Authorization", family}}));
    expectPassed(send("GET", route, json(body), {{"authorization", "Bearer " + family}}));
    expectRefusal(send("POST", route, json(QJsonObject{{"userCode", "F2026001"}, {"token", QString::fromStdString(family)}})),
                  "mivo.auth.missingToken");
    expectRefusal(send("POST", route, json(body), {{"Authorization", "never-issued"}}), "mivo.auth.invalidToken");
    expectRefusal(send("POST", route, json(QJsonObject{{"userCode", "F2026002"}}), {{"Authorization", family}}),
                  "mivo.auth.userCodeMismatch");
    expectRefusal(send("POST", route, json(QJsonObject{{"userCode", svc.userCode()}}), {{"Authorization", teacherToken}}),
                  "mivo.auth.forbiddenUserType");
}

// No log line shows a raw token or session id of a request, wherever the request carried it.
TEST_F(ApiHttpTest, LogsNeverShowRawTokensOrSessionIds) {
    const std::string logDir = svc.root() + "/logs";
    ::mkdir(logDir.c_str(), 0700);
    ASSERT_TRUE(cv_common::CvLog::instance().init(logDir, "mivo_system.log", logDir + "/data", 5, 5, 10, 20, 10));

    const QString token = QString::fromStdString(teacherToken);
    const QString bogus = QStringLiteral("bogus0token0value0that0is0long0enough");
    const QString session = QStringLiteral("SESSION0raw0value0abcdef0123456789");
    for (const QString& t : {token, bogus}) {
        const std::string query = urlEncoded({{"userCode", svc.userCode()}, {"token", t}, {"sessionId", session},
                                              {"JSESSIONID", session}, {"serviceId", svc.serviceId()}});
        const QJsonObject body{{"userCode", svc.userCode()}, {"token", t}, {"sessionId", session}};
        send("GET", "/api/mivo/teacher/monitor/policy?" + query);
        send("POST", "/api/mivo/teacher/monitor/policy", json(body));
        send("GET", "/api/mivo/teacher/client/config?" + query);
        send("POST", "/api/mivo/teacher/client/config", query, {}, "application/x-www-form-urlencoded");
        send("POST", "/api/mivo/setques/ques/open?" + query, "{}");
        send("POST", "/api/mivo/setques/ques/open", json(body));
        send("GET", "/api/mivo/setques/ques/status?" + query);
        send("POST", "/api/mivo/setques/ques/resource/open", query, {}, "application/x-www-form-urlencoded");
        send("POST", "/api/mivo/teacher/overview?" + query, json(body));
    }
    cv_common::CvLog::instance().flush();

    int files = 0;
    QDirIterator it(QString::fromStdString(logDir), QDir::Files, QDirIterator::Subdirectories);
    while (it.hasNext()) {
        const QString path = it.next();
        QFile f(path);
        ASSERT_TRUE(f.open(QIODevice::ReadOnly)) << path.toStdString();
        const QByteArray text = f.readAll();
        ++files;
        for (const QString& secret : {token, bogus, session}) {
            EXPECT_FALSE(text.contains(secret.toUtf8())) << path.toStdString() << " holds " << secret.toStdString();
        }
    }
    EXPECT_GT(files, 0);
    cv_common::CvLog::instance().shutdown();
}

} // namespace
