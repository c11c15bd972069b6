// Teacher and family login and logout over the console's HTTP server, against the simulated
// central platform (in-process) with sessions issued through its control API.
#include "console/app/config/mivo_config.h"
#include "console/app/config/mivo_path_cfg.h"
#include "console/app/config/server_config.h"
#include "console/cloud/cloud_config_resolver.h"
#include "console/cloud/server_api_client.h"
#include "console/cloud/svr_time_service.h"
#include "console/controller/common_controller.h"
#include "console/controller/reply_writers.h"
#include "console/service/user_service.h"

#include "common/qt/http.h"
#include "tests/console/controller/controller_test_support.h"
#include "tests/console/controller/sim_api_server_test.h"
#include "tests/support/log_capture.h"
#include "tools/central-sim/sim_codec.h"
#include "tools/central-sim/sim_server.h"
#include "tests/support/qt_test_helpers.h"

#include <nlohmann/json.hpp>

#include <QFileInfo>
#include <QRegularExpression>

#include <sys/stat.h>

#include <functional>
#include <thread>

namespace {

using ctltest::bodyOf;
using ctltest::json;
using ctltest::str;
using json_t = nlohmann::json;

using cv_test::q;
using cv_test::s;

const char kTeacher[] = "T2026001";   // the demo service's teacher, the simulator's first user
const char kFamily[] = "F2026001";

// The console's HTTP server with the platform client pointed at the simulator; no session is
// stored in the platform client and nobody is logged in.
class LoginHttpTest : public ctltest::SimApiServerTest {
protected:
    void SetUp() override {
        ctltest::SimApiServerTest::SetUp();
        if (HasFatalFailure()) return;
        api().setSessionId(QString());
        auth().clearAllSessions();
    }

    static cv_mivo::ServerApiClient& api() { return cv_mivo::ServerApiClient::instance(); }

    std::string issueSession(const std::string& userCode, const std::string& userType = "teacher",
                             const std::string& sessionId = std::string()) {
        json_t body{{"userCode", userCode}, {"userType", userType}};
        if (!sessionId.empty()) body["sessionId"] = sessionId;
        return control("POST", "/__sim/sessions", body)["sessionId"].get<std::string>();
    }
    // The requests the platform received (of one path, or all).
    json_t journal(const std::string& path) {
        const std::string query = path.empty() ? std::string() : "?path=" + cv_central_sim::formEncode(path);
        return control("GET", "/__sim/journal" + query)["entries"];
    }
    void fault(const json_t& description) { control("POST", "/__sim/faults", description); }

    QJsonObject loginBody(const std::string& userCode, const std::string& userType, const std::string& sessionId,
                          QJsonObject more = QJsonObject()) const {
        more.insert("userCode", q(userCode));
        more.insert("userType", q(userType));
        more.insert("sessionId", q(sessionId));
        return more;
    }
    QJsonObject login(const QJsonObject& body, const std::string& query = std::string()) {
        return post("/api/mivo/common/login" + query, body);
    }
    // A successful login's token.
    std::string loginOk(const QJsonObject& body) {
        const QJsonObject r = login(body);
        EXPECT_EQ(str(r, "code"), "0") << json(r);
        return s(r.value("data").toObject().value("token").toString());
    }
    QJsonObject logout(const QJsonObject& body) { return post("/api/mivo/common/logout", body); }

    // Whether a teacher route lets the token through its teacher check.
    bool teacherRouteAccepts(const std::string& userCode, const std::string& token) {
        const QJsonObject r = post("/api/mivo/teacher/overview",
                                   QJsonObject{{"userCode", q(userCode)}, {"token", q(token)}});
        return str(r, "msgKey").rfind("mivo.auth.", 0) != 0;
    }

    static QString userPath(const char* userCode) { return cv_mivo::MivoPathCfg::instance().userJsonPath(userCode); }

    static std::string checkFailedText(const QString& reason) {
        return s(cv_mivo::msgTextOrKey("mivo.auth.sessionCheckFailed").replace("%1", reason));
    }

    // The keep-alive probe, on a thread of its own (its HTTP client goes with the thread).
    static bool keepAliveProbe() {
        bool ok = false;
        std::thread t([&] { ok = api().isSessionValid(3000); });
        t.join();
        return ok;
    }

};

// Every refusal of the login: its key, its reason, and what reached the platform.
TEST_F(LoginHttpTest, RefusalsAsATable) {
    const std::string valid = issueSession(kTeacher);
    const std::string expired = issueSession(kTeacher);
    control("POST", "/__sim/sessions/expire", {{"sessionId", expired}});
    const std::string studentsOwn = issueSession("S2026001", "student");
    const std::string anotherTeacher = issueSession("T2026002");
    const std::string boundElsewhere = issueSession("T2026009");
    loginOk(loginBody("T2026009", "teacher", boundElsewhere));
    const std::string refused = "http://127.0.0.1:" + std::to_string(cv_test::freeLoopbackPort());

    struct Case {
        const char* name;
        QJsonObject body;
        std::function<void()> arrange;
        const char* key;
        QString reason;          // sessionCheckFailed: the reason in msg (empty: any non-empty reason)
        int sessionChecks;       // requests to /isSessionValid, -1 when not counted
    };
    const QString noReason = cv_mivo::msgTextOrKey("mivo.common.serverNoReason");
    const Case cases[] = {
        {"nothing", QJsonObject(), {}, "mivo.auth.userCodeAndUserTypeRequired", {}, 0},
        {"no userType", QJsonObject{{"userCode", kTeacher}, {"sessionId", q(valid)}}, {},
         "mivo.auth.userCodeAndUserTypeRequired", {}, 0},
        {"no userCode", QJsonObject{{"userType", "teacher"}, {"sessionId", q(valid)}}, {},
         "mivo.auth.userCodeAndUserTypeRequired", {}, 0},
        {"no sessionId", QJsonObject{{"userCode", kTeacher}, {"userType", "teacher"}}, {},
         "mivo.auth.sessionIdRequired", {}, 0},
        {"student", loginBody(kTeacher, "student", valid), {}, "mivo.auth.invalidUserType", {}, 0},
        {"unknown session", loginBody(kTeacher, "teacher", "never-issued-0001"), {}, "mivo.auth.sessionCheckFailed",
         "session invalid: unknown JSESSIONID", 1},
        {"expired session", loginBody(kTeacher, "teacher", expired), {}, "mivo.auth.sessionCheckFailed",
         "session expired, log in again", 1},
        {"refusal without a message", loginBody(kTeacher, "teacher", valid),
         [&] {
             fault({{"path", "/isSessionValid"}, {"reply", "raw"}, {"body", R"({"code":"401","msg":""})"},
                    {"contentType", "application/json"}});
         },
         "mivo.auth.sessionCheckFailed", noReason, 1},
        {"platform unreachable", loginBody(kTeacher, "teacher", valid),
         [&] { cv_mivo::ServerConfig::instance().setBaseUrl(q(refused)); }, "mivo.auth.sessionCheckFailed", {}, 0},
        {"no platform address", loginBody(kTeacher, "teacher", valid),
         [] { cv_mivo::ServerConfig::instance().setBaseUrl(QString()); }, "mivo.auth.sessionCheckFailed",
         "server not configured", 0},
        {"session bound to another identity", loginBody(kTeacher, "teacher", boundElsewhere), {},
         "mivo.auth.sessionInvalid", {}, 1},
        // The platform names the session's user: a claim of another code or type is refused.
        {"a student's own session claiming the teacher", loginBody(kTeacher, "teacher", studentsOwn), {},
         "mivo.auth.sessionInvalid", {}, 1},
        {"a teacher's session claimed as a family login", loginBody("T2026002", "family", anotherTeacher), {},
         "mivo.auth.sessionInvalid", {}, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        control("DELETE", "/__sim/journal");
        cv_mivo::ServerConfig::instance().setBaseUrl(q(simBase()));
        api().setSessionId("held-session-id");
        if (c.arrange) c.arrange();
        const QJsonObject r = login(c.body);
        EXPECT_EQ(str(r, "code"), "1") << json(r);
        EXPECT_EQ(str(r, "msgKey"), c.key) << json(r);
        EXPECT_EQ(r.value("data").toObject(), QJsonObject());
        if (std::string(c.key) == "mivo.auth.sessionCheckFailed") {
            if (c.reason.isEmpty()) {
                EXPECT_NE(str(r, "msg"), checkFailedText(QString()));
                EXPECT_NE(str(r, "msg"), checkFailedText(noReason));
            } else {
                EXPECT_EQ(str(r, "msg"), checkFailedText(c.reason));
            }
        } else {
            EXPECT_EQ(str(r, "msg"), s(cv_mivo::msgTextOrKey(q(c.key))));
        }
        if (c.sessionChecks >= 0) EXPECT_EQ(journal("/isSessionValid").size(), size_t(c.sessionChecks));
        if (c.sessionChecks == 0) EXPECT_TRUE(journal("").empty());
        EXPECT_EQ(s(api().sessionId()), "held-session-id") << "a refused login leaves the stored id";
        EXPECT_EQ(s(auth().currentTeacher()), "T2026009");
        EXPECT_FALSE(QFileInfo::exists(userPath(kTeacher)));
    }
}

// A teacher's login: the reply, user.json, the current teacher, a token the teacher routes take,
// the stored platform session and the clock's sync.
TEST_F(LoginHttpTest, TeacherLoginIssuesATokenAndRecordsTheIdentity) {
    const std::string sid = issueSession(kTeacher);
    cv_test::LogCapture log;
    const QJsonObject r = login(loginBody(kTeacher, "teacher", sid, {{"userName", "王老师"}}));
    const std::string text = log.take();
    ASSERT_EQ(str(r, "code"), "0") << json(r);
    const QJsonObject data = r.value("data").toObject();
    const std::string token = s(data.value("token").toString());
    EXPECT_TRUE(QRegularExpression("^[0-9a-f]{64}$").match(q(token)).hasMatch()) << token;
    EXPECT_EQ(data.value("version").toString(), "3.0.0");
    EXPECT_EQ(data.value("userName").toString(), "王老师");
    EXPECT_EQ(data.size(), 3);

    cv_mivo::UserRecord stored;
    ASSERT_TRUE(cv_mivo::UserService::instance().loadUser(userPath(kTeacher), &stored));
    EXPECT_EQ(stored.userCode, kTeacher);
    EXPECT_EQ(stored.userType, "teacher");
    EXPECT_EQ(s(stored.webSessionId), sid);
    EXPECT_EQ(stored.userName, "王老师");
    EXPECT_EQ(s(stored.token), token);
    EXPECT_EQ(stored.expiresAt - stored.createdAt, 28800);
    struct stat st {};
    ASSERT_EQ(::stat(s(userPath(kTeacher)).c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);

    EXPECT_EQ(s(auth().currentTeacher()), kTeacher);
    EXPECT_EQ(auth().currentTeacherName(), "王老师");
    EXPECT_TRUE(teacherRouteAccepts(kTeacher, token));
    EXPECT_FALSE(teacherRouteAccepts(kTeacher, std::string(64, 'a')));
    EXPECT_EQ(s(api().sessionId()), sid);

    EXPECT_EQ(journal("/isSessionValid").size(), 1u);
    EXPECT_EQ(journal("/sys/getSysTime").size(), 1u);
    EXPECT_TRUE(cv_mivo::SvrTimeService::instance().isSynced());
    EXPECT_NE(text.find("handleLogin: userCode=T2026001 userType=teacher userName=王老师"), std::string::npos) << text;
    EXPECT_EQ(text.find(sid), std::string::npos) << "the raw session id in the log";
    EXPECT_EQ(text.find(token), std::string::npos) << "the raw token in the log";
}

// The name rules: where it is read from, blanks, the 64-byte cut, the name a teacher keeps, and
// a family user without a name.
TEST_F(LoginHttpTest, DisplayNameRules) {
    const std::string sid = issueSession(kTeacher);
    const QString wang = QString::fromUtf8("王");
    const QString smile = QString::fromUtf8("\xF0\x9F\x98\x80");
    struct Case {
        const char* name;
        QJsonObject more;
        std::string query;
        QString expected;
    };
    const Case cases[] = {
        {"body userName trimmed", {{"userName", "  Alice  "}}, "", "Alice"},
        {"body user_name", {{"user_name", "Bob"}}, "", "Bob"},
        {"blank userName, then user_name", {{"userName", "   "}, {"user_name", "Carol"}}, "", "Carol"},
        {"parameter userName", {}, "?userName=Dave&username=Zed", "Dave"},
        {"parameter user_name", {}, "?user_name=Erin", "Erin"},
        {"parameter username only", {}, "?username=Frank", "Frank"},
        {"body before parameters", {{"userName", "Gina"}}, "?userName=Other", "Gina"},
        {"70 ASCII characters", {{"userName", QString(70, 'x')}}, "", QString(64, 'x')},
        {"three-byte characters", {{"userName", "a" + wang.repeated(30)}}, "", "a" + wang.repeated(21)},
        {"four-byte characters", {{"userName", smile.repeated(17)}}, "", smile.repeated(16)},
        {"exactly 64 bytes", {{"userName", "a" + wang.repeated(21)}}, "", "a" + wang.repeated(21)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const QJsonObject r = login(loginBody(kTeacher, "teacher", sid, c.more), c.query);
        ASSERT_EQ(str(r, "code"), "0") << json(r);
        EXPECT_EQ(r.value("data").toObject().value("userName").toString(), c.expected);
        EXPECT_EQ(auth().currentTeacherName(), c.expected);
        EXPECT_LE(c.expected.toUtf8().size(), 64);
    }

    // Again without a name: the current login's, then (nobody logged in) the stored file's.
    login(loginBody(kTeacher, "teacher", sid, {{"userName", "王老师"}}));
    QJsonObject r = login(loginBody(kTeacher, "teacher", sid));
    EXPECT_EQ(r.value("data").toObject().value("userName").toString(), "王老师");
    auth().clearAllSessions();
    cv_test::LogCapture log;
    r = login(loginBody(kTeacher, "teacher", sid));
    const std::string text = log.take();
    EXPECT_EQ(r.value("data").toObject().value("userName").toString(), "王老师");
    EXPECT_EQ(auth().currentTeacherName(), "王老师");
    EXPECT_NE(text.find("handleLogin: userCode=T2026001 userType=teacher userName=<empty> method=POST "
                        "contentType=application/json bodyKeys=sessionId,userCode,userType paramKeys="),
              std::string::npos)
        << text;
    EXPECT_NE(text.find("handleLogin: userName absent, keep previous name=王老师 userCode=T2026001"),
              std::string::npos)
        << text;

    // A family user without a name gets no userName member, and its file none.
    const std::string fsid = issueSession(kFamily, "family");
    r = login(loginBody(kFamily, "family", fsid));
    ASSERT_EQ(str(r, "code"), "0") << json(r);
    EXPECT_FALSE(r.value("data").toObject().contains("userName")) << json(r);
    cv_mivo::UserRecord stored;
    ASSERT_TRUE(cv_mivo::UserService::instance().loadUser(userPath(kFamily), &stored));
    EXPECT_EQ(stored.userType, "family");
    EXPECT_TRUE(stored.userName.isEmpty());
    EXPECT_EQ(auth().currentTeacherName(), "王老师") << "a family login leaves the teacher's name";
}

TEST(TruncateUtf8, CutsAtAWholeCharacter) {
    const QString wang = QString::fromUtf8("王");
    struct Case {
        QString text;
        int maxBytes;
        QString expected;
    };
    const Case cases[] = {
        {"", 64, ""},
        {"abc", 3, "abc"},
        {"abcd", 3, "abc"},
        {wang.repeated(2), 5, wang},
        {wang.repeated(2), 6, wang.repeated(2)},
        {"a" + wang, 3, "a"},
        {QString::fromUtf8("\xF0\x9F\x98\x80"), 3, ""},
        {"abc", 0, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(s(c.text) + " / " + std::to_string(c.maxBytes));
        EXPECT_EQ(cv_mivo::truncateUtf8(c.text, c.maxBytes), c.expected);
    }
}

// Logout ends the token and deletes the user's file; an empty or unknown token deletes nothing.
TEST_F(LoginHttpTest, LogoutEndsTheTokenAndDeletesTheUserFile) {
    const std::string teacher = loginOk(loginBody(kTeacher, "teacher", issueSession(kTeacher), {{"userName", "王老师"}}));
    const std::string family = loginOk(loginBody(kFamily, "family", issueSession(kFamily, "family")));
    ASSERT_TRUE(QFileInfo::exists(userPath(kTeacher)));
    ASSERT_TRUE(QFileInfo::exists(userPath(kFamily)));

    const QJsonObject empty{{"code", "0"}, {"msg", "success"}, {"data", QJsonObject()}};
    for (const QJsonObject& body : {QJsonObject(), QJsonObject{{"token", ""}}, QJsonObject{{"token", "never-issued"}}}) {
        SCOPED_TRACE(json(body));
        EXPECT_EQ(logout(body), empty);
        EXPECT_TRUE(QFileInfo::exists(userPath(kTeacher)));
        EXPECT_TRUE(QFileInfo::exists(userPath(kFamily)));
    }
    control("DELETE", "/__sim/journal");

    EXPECT_EQ(logout({{"token", q(family)}}), empty);
    EXPECT_FALSE(QFileInfo::exists(userPath(kFamily)));
    EXPECT_EQ(auth().requireUser(q(family), kFamily, "family", nullptr), cv_mivo::AuthInvalidToken);
    EXPECT_EQ(s(auth().currentTeacher()), kTeacher);

    EXPECT_EQ(logout({{"token", q(teacher)}}), empty);
    EXPECT_FALSE(QFileInfo::exists(userPath(kTeacher)));
    EXPECT_TRUE(auth().currentTeacher().isEmpty());
    EXPECT_FALSE(teacherRouteAccepts(kTeacher, teacher));
    // The second logout of the same token is an unknown token.
    EXPECT_EQ(logout({{"token", q(teacher)}}), empty);
    EXPECT_TRUE(journal("").empty()) << "logout never calls the platform";
}

// With teacher A logged in, refused and family logins leave A's platform session and token alone,
// and the keep-alive probe still succeeds on A's session. A's id holds "&", "+" and "=" and reaches
// the platform's check intact.
TEST_F(LoginHttpTest, OtherLoginsLeaveTheTeachersSession) {
    const std::string sidA = issueSession(kTeacher, "teacher", "A&b+c=d-0123456789");
    control("DELETE", "/__sim/journal");
    const std::string tokenA = loginOk(loginBody(kTeacher, "teacher", sidA));
    json_t checks = journal("/isSessionValid");
    ASSERT_EQ(checks.size(), 1u);
    EXPECT_EQ(checks[0]["queryFields"][0]["value"], sidA);
    EXPECT_EQ(checks[0]["queryFields"].size(), 1u);
    ASSERT_EQ(s(api().sessionId()), sidA);

    struct Case {
        const char* name;
        QJsonObject body;
        const char* code;
    };
    const std::string sidF = issueSession(kFamily, "family");
    const Case cases[] = {
        {"unknown id", loginBody("T2026002", "teacher", "never-issued-0002"), "1"},
        {"A's id for another userCode", loginBody("T2026002", "teacher", sidA), "1"},
        {"A's id for A as a family user", loginBody(kTeacher, "family", sidA), "1"},
        {"family login", loginBody(kFamily, "family", sidF), "0"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const QJsonObject r = login(c.body);
        EXPECT_EQ(str(r, "code"), c.code) << json(r);
        EXPECT_EQ(s(api().sessionId()), sidA);
        EXPECT_EQ(s(auth().currentTeacher()), kTeacher);
        EXPECT_EQ(s(auth().currentTeacherWebSessionId()), sidA);
        EXPECT_TRUE(teacherRouteAccepts(kTeacher, tokenA));
    }
    control("DELETE", "/__sim/journal");
    EXPECT_TRUE(keepAliveProbe());
    checks = journal("/isSessionValid");
    ASSERT_EQ(checks.size(), 1u);
    EXPECT_EQ(checks[0]["queryFields"][0]["value"], sidA);
    EXPECT_EQ(checks[0]["replyCode"], "0");
}

// A teacher login from another machine is refused before the platform is asked, whatever the
// platform's check would say of the session; the teacher logged in keeps his token and the platform
// client his session. [auth] allow_remote_teacher_login admits it.
TEST_F(LoginHttpTest, TeacherLoginOnlyFromTheConsolesMachine) {
    const std::string sidA = issueSession(kTeacher);
    const std::string ini = svc.root() + "/corvelware/cv_mivo/cv_cfg/cv_mivo.ini";
    const std::string baseIni = cv_test::readFile(ini);
    auto settingOn = [&](bool on) {
        ASSERT_TRUE(cv_test::writeFile(ini, baseIni + (on ? "[auth]\nallow_remote_teacher_login=true\n" : "")));
        ASSERT_TRUE(cv_mivo::MivoConfig::instance().initPhase1(QStringLiteral("cv_mivo"), 29292));
    };
    // The handler with a hand-built request from `peer`.
    auto loginFrom = [&](const QString& peer, const QJsonObject& body) {
        cv_httpsvr::HttpRequest request;
        request.method = QStringLiteral("POST");
        request.path = QStringLiteral("/api/mivo/common/login");
        request.peerAddress = peer;
        request.headers.insert(QStringLiteral("content-type"), QStringLiteral("application/json"));
        request.body = QByteArray::fromStdString(json(body));
        cv_httpsvr::HttpResponse response;
        controllers.common->handleLogin(&request, &response);
        return bodyOf(response.body);
    };
    const json_t anonymous = {{"path", "/isSessionValid"}, {"reply", "raw"}, {"times", 1000},
                              {"body", R"({"code":"0","msg":"ok","data":{"valid":true}})"},
                              {"contentType", "application/json"}};
    struct Case {
        const char* name;
        bool platformNamesTheUser;
        bool settingOn;
        const char* peer;
        const char* key;   // empty: accepted
    };
    const Case cases[] = {
        {"lab machine, platform names the user", true, false, "10.0.0.7", "mivo.auth.teacherLoginLocalOnly"},
        {"lab machine, platform names nobody", false, false, "10.0.0.7", "mivo.auth.teacherLoginLocalOnly"},
        {"mapped lab address", true, false, "::ffff:10.0.0.7", "mivo.auth.teacherLoginLocalOnly"},
        {"IPv6 lab address", false, false, "fd00::7", "mivo.auth.teacherLoginLocalOnly"},
        {"lab machine with the setting, platform names the user", true, true, "10.0.0.7", ""},
        {"lab machine with the setting, platform names nobody", false, true, "10.0.0.7", ""},
        {"IPv6 loopback", true, false, "::1", ""},
        {"mapped loopback", false, false, "::ffff:127.0.0.1", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        settingOn(c.settingOn);
        control("DELETE", "/__sim/faults");
        if (!c.platformNamesTheUser) fault(anonymous);
        // Every attempt starts from teacher A's login.
        const std::string token = loginOk(loginBody(kTeacher, "teacher", sidA));
        control("DELETE", "/__sim/journal");
        const std::string sidB = issueSession("T2026002");
        const QJsonObject r = loginFrom(QLatin1String(c.peer), loginBody("T2026002", "teacher", sidB));
        if (*c.key) {
            EXPECT_EQ(str(r, "code"), "1") << json(r);
            EXPECT_EQ(str(r, "msgKey"), c.key) << json(r);
            EXPECT_EQ(str(r, "msg"), s(cv_mivo::msgTextOrKey(q(c.key))));
            EXPECT_TRUE(journal("/isSessionValid").empty()) << "the platform was asked";
            EXPECT_EQ(s(auth().currentTeacher()), kTeacher);
            EXPECT_EQ(s(api().sessionId()), sidA);
            EXPECT_TRUE(teacherRouteAccepts(kTeacher, token));
        } else {
            EXPECT_EQ(str(r, "code"), "0") << json(r);
            EXPECT_EQ(s(auth().currentTeacher()), "T2026002");
            EXPECT_EQ(s(api().sessionId()), sidB);
        }
    }
    // One of the console's own LAN addresses is its machine too.
    const QStringList lan = cv_mivo::ServerConfig::lanIpv4List();
    if (!lan.isEmpty()) {
        settingOn(false);
        control("DELETE", "/__sim/faults");
        const QJsonObject r = loginFrom(lan.first(), loginBody(kTeacher, "teacher", sidA));
        EXPECT_EQ(str(r, "code"), "0") << json(r) << " from " << s(lan.first());
    }
    settingOn(false);
}

// Without a teacher, a family login's session becomes the stored one; a teacher's login then takes
// its place.
TEST_F(LoginHttpTest, FamilySessionIsStoredOnlyWithoutATeacher) {
    const std::string sidF = issueSession(kFamily, "family");
    loginOk(loginBody(kFamily, "family", sidF));
    EXPECT_EQ(s(api().sessionId()), sidF);
    const std::string sidA = issueSession(kTeacher);
    loginOk(loginBody(kTeacher, "teacher", sidA));
    EXPECT_EQ(s(api().sessionId()), sidA);
    const std::string sidF2 = issueSession("F2026002", "family");
    loginOk(loginBody("F2026002", "family", sidF2));
    EXPECT_EQ(s(api().sessionId()), sidA);
}

// A failing clock sync only loses the sync: the login succeeds and says so in the log.
TEST_F(LoginHttpTest, FailingTimeSyncStillLogsIn) {
    fault({{"path", "/sys/getSysTime"}, {"status", 500}, {"times", 5}});
    cv_test::LogCapture log;
    const QJsonObject r = login(loginBody(kTeacher, "teacher", issueSession(kTeacher)));
    const std::string text = log.take();
    EXPECT_EQ(str(r, "code"), "0") << json(r);
    EXPECT_FALSE(cv_mivo::SvrTimeService::instance().isSynced());
    EXPECT_NE(text.find("handleLogin: SvrTimeService sync failed, fallback to local clock"), std::string::npos) << text;
    EXPECT_EQ(s(auth().currentTeacher()), kTeacher);
}

} // namespace
