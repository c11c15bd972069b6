#include "console/controller/request_guards.h"

#include "console/cloud/svr_time_service.h"
#include "tests/console/controller/controller_test_support.h"

namespace {

using ctltest::bodyOf;
using ctltest::str;

TEST(RequestGuards, LoopbackPeers) {
    struct Case {
        const char* peer;
        bool loopback;
    };
    const Case cases[] = {
        {"127.0.0.1", true},     {"::ffff:127.0.0.1", true}, {"::1", true},
        {"127.0.0.2", true},     {" 127.0.0.1 ", true},      {"10.0.0.5", false},
        {"::ffff:10.0.0.5", false}, {"192.168.1.20", false}, {"", false},
        {"x", false},            {"127.0.0.1:80", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.peer);
        EXPECT_EQ(cv_mivo::isLoopbackPeer(QString::fromLatin1(c.peer)), c.loopback);
    }
}

TEST(RequestGuards, TeacherRefusalCarriesTheExtraMembers) {
    cv_app_test::ensureApp();
    ctltest::ensureTexts();
    cv_mivo::AuthService::instance().clearAllSessions();
    const QJsonObject extra{{"detail", "reset report"}, {"errorDetail", 3}};
    struct Case {
        QJsonObject data;
        const char* key;
    };
    const Case cases[] = {
        {QJsonObject{{"token", "t"}}, "mivo.auth.userCodeAndTokenRequired"},
        {QJsonObject{{"userCode", "T1"}, {"token", "unknown"}}, "mivo.auth.invalidToken"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.key);
        cv_httpsvr::HttpResponse response;
        EXPECT_FALSE(cv_mivo::checkTeacherAuth(c.data, &response, extra));
        const QJsonObject body = bodyOf(response.body);
        EXPECT_EQ(str(body, "code"), "1");
        EXPECT_EQ(str(body, "msgKey"), c.key);
        EXPECT_EQ(body.value("data").toObject(), extra);

        cv_httpsvr::HttpResponse plain;
        EXPECT_FALSE(cv_mivo::checkTeacherAuth(c.data, &plain));
        EXPECT_EQ(bodyOf(plain.body).value("data").toObject(), QJsonObject());
    }
}

// The window of the running service on a fixed server clock.
class ServiceWindowTest : public ::testing::Test {
protected:
    void SetUp() override {
        cv_app_test::ensureApp();
        ctltest::ensureTexts();
        ASSERT_TRUE(svc.ok()) << svc.error();
        ASSERT_TRUE(svc.writeSession("running", QDateTime::currentSecsSinceEpoch()));
    }
    void TearDown() override {
        cv_mivo::SvrTimeService::instance().setLocalClock({});
        cv_mivo::SvrTimeService::instance().reset();
        cv_mivo::ServiceRuntime::instance().clear();
    }

    void window(qint64 start, qint64 end) {
        ASSERT_TRUE(svc.exec(QStringLiteral("UPDATE service_info SET start_time = ?, end_time = ?"), {start, end}));
        cv_mivo::ServiceRuntime::instance().refresh(svc.userCode());
        const cv_mivo::RuntimeServiceInfo info = cv_mivo::ServiceRuntime::instance().serviceInfo();
        ASSERT_EQ(info.startTime, start);
        ASSERT_EQ(info.endTime, end);
    }

    dbtest::ServiceDb svc;
};

TEST_F(ServiceWindowTest, PhasesOnTheServerClock) {
    const int64_t t = 1800000000;
    struct Case {
        const char* title;
        int64_t start;
        int64_t end;
        int64_t now;
        const char* keyEnforced;   // nullptr: passes
        const char* keyNotEnforced;
    };
    const Case cases[] = {
        {"no window", 0, 0, t, nullptr, nullptr},
        {"start 0 is never not started", 0, t + 100, 1, nullptr, nullptr},
        {"a second before the start", t, t + 100, t - 1, "mivo.student.service.notStarted",
         "mivo.student.service.notStarted"},
        {"at the start", t, t + 100, t, nullptr, nullptr},
        {"exactly at the end", t, t + 100, t + 100, nullptr, nullptr},
        {"a second after the end", t, t + 100, t + 101, "mivo.student.service.ended", nullptr},
        {"negative bounds are none", -5, -1, t, nullptr, nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.title);
        window(c.start, c.end);
        const int64_t now = c.now;
        cv_mivo::SvrTimeService::instance().setLocalClock([now] { return now; });
        for (bool enforce : {true, false}) {
            const char* key = enforce ? c.keyEnforced : c.keyNotEnforced;
            cv_httpsvr::HttpResponse response;
            EXPECT_EQ(cv_mivo::checkServiceWindow(&response, enforce), key == nullptr) << "enforce=" << enforce;
            if (key) {
                const QJsonObject body = bodyOf(response.body);
                EXPECT_EQ(str(body, "code"), "1");
                EXPECT_EQ(str(body, "msgKey"), key);
            } else {
                EXPECT_TRUE(response.body.isEmpty());
            }
        }
    }
}

} // namespace
