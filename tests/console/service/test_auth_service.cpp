// Authentication sessions with a test clock: tokens and their lifetime, one teacher at a time,
// the bindings of platform sessions to one identity, logout, clearing and restoring from disk.
#include "common/path_cfg.h"
#include "console/app/config/mivo_path_cfg.h"
#include "console/service/auth_service.h"
#include "console/service/user_service.h"

#include "tests/console/db/db_test_support.h"

#include <gtest/gtest.h>

#include <QDir>
#include <QRegularExpression>

#include <atomic>
#include <future>
#include <mutex>
#include <thread>

using cv_mivo::AuthService;
using cv_mivo::UserRecord;

namespace {

class AuthTest : public ::testing::Test {
protected:
    void SetUp() override {
        dbtest::initTestKeys();
        cv_common::PathCfg::instance().init("corvelware", "cv_mivo");
        auth.setTimeSource([this] { return clock.load(); });
    }

    QString login(const QString& user, const QString& type = "teacher", const QString& ws = QString()) {
        UserRecord r;
        EXPECT_TRUE(auth.login(user, type, ws, &r));
        return r.token;
    }
    int check(const QString& token, const QString& user = QString(), const QString& type = QString(),
              QString* error = nullptr) {
        return auth.requireUser(token, user, type, error);
    }
    bool bind(const QString& ws, const QString& user, const QString& type = "teacher", QString* error = nullptr) {
        return auth.bindOrVerifySession(ws, user, type, error);
    }

    cv_test::TempDir root{"cvauth"};
    cv_test::ScopedEnv env{"LOCALAPPDATA", root.path()};
    std::atomic<int64_t> clock{1000};
    AuthService auth;
};

TEST_F(AuthTest, ATokenIsSixtyFourHexCharactersLivingEightHours) {
    UserRecord r;
    r.userName = "kept";
    ASSERT_TRUE(auth.login("T1", "teacher", "ws-1", &r));
    EXPECT_TRUE(QRegularExpression("^[0-9a-f]{64}$").match(r.token).hasMatch()) << r.token.toStdString();
    EXPECT_EQ(r.userCode, "T1");
    EXPECT_EQ(r.userType, "teacher");
    EXPECT_EQ(r.webSessionId, "ws-1");
    EXPECT_EQ(r.createdAt, 1000);
    EXPECT_EQ(r.expiresAt, 1000 + 28800);
    EXPECT_EQ(r.userName, "kept");
    EXPECT_NE(login("F1", "family"), r.token);

    clock = 1000 + 28799;
    EXPECT_EQ(check(r.token), 0);
    clock = 1000 + 28800;   // expired at that very second, and kept
    QString error;
    EXPECT_EQ(check(r.token, "T1", "teacher", &error), 2);
    EXPECT_EQ(error, "token expired");
    EXPECT_EQ(auth.sessionCount(), 2);

    EXPECT_FALSE(auth.login("", "teacher", "", nullptr));
    EXPECT_FALSE(auth.login("T1", "", "", nullptr));
}

TEST_F(AuthTest, TokenChecks) {
    const QString token = login("T1");
    const struct {
        QString token;
        const char* user;
        const char* type;
        int code;
        const char* error;   // null: left as it was
    } cases[] = {
        {token, "T1", "teacher", 0, nullptr},
        {token, "", "", 0, nullptr},
        {"Bearer " + token, "T1", "teacher", 0, nullptr},
        {"bearer " + token, "T1", "teacher", 1, "invalid token"},
        {"Bearer  " + token, "", "", 1, "invalid token"},
        {"", "T1", "teacher", 1, "missing token"},
        {QString(64, QLatin1Char('0')), "T1", "teacher", 1, "invalid token"},
        {token, "T2", "teacher", 3, "userCode mismatch"},
        {token, "T1", "family", 4, "forbidden userType"},
        {token, "", "family", 4, "forbidden userType"},
    };
    for (const auto& c : cases) {
        QString error = "unchanged";
        EXPECT_EQ(check(c.token, c.user, c.type, &error), c.code) << c.token.toStdString();
        EXPECT_EQ(error, c.error ? QString(c.error) : QStringLiteral("unchanged")) << c.token.toStdString();
    }
}

TEST_F(AuthTest, OneTeacherIsLoggedInAtATime) {
    const QString family1 = login("F1", "family");
    const QString family2 = login("F2", "family");
    const QString t1 = login("T1", "teacher", "ws-1");
    const uint64_t epoch = auth.identityEpoch();
    auth.setCurrentTeacherName(QStringLiteral("张老师"));
    EXPECT_EQ(auth.currentTeacherName(), QStringLiteral("张老师"));

    const QString t2 = login("T2", "teacher", "ws-2");
    EXPECT_EQ(check(t1), 1);
    EXPECT_EQ(check(t2), 0);
    EXPECT_EQ(auth.currentTeacher(), "T2");
    EXPECT_EQ(auth.currentTeacherWebSessionId(), "ws-2");
    EXPECT_EQ(auth.currentTeacherName(), "");
    EXPECT_EQ(auth.identityEpoch(), epoch + 1);
    // The same teacher again replaces his own session too.
    const QString t2again = login("T2");
    EXPECT_EQ(check(t2), 1);
    EXPECT_EQ(check(t2again), 0);

    // A family login ends only the sessions of the same user code; teachers leave families alone.
    EXPECT_EQ(check(family1), 0);
    const QString family1again = login("F1", "family");
    EXPECT_EQ(check(family1), 1);
    EXPECT_EQ(check(family1again), 0);
    EXPECT_EQ(check(family2), 0);
    EXPECT_EQ(auth.currentTeacher(), "T2");
    EXPECT_EQ(auth.identityEpoch(), epoch + 2);
}

TEST_F(AuthTest, LogoutTakesTheTokenAsTheCheckDoes) {
    const QString family = login("F1", "family");
    const QString teacher = login("T1", "teacher", "ws-1");
    auth.setCurrentTeacherName("name");
    const uint64_t epoch = auth.identityEpoch();

    EXPECT_EQ(auth.logout("Bearer " + family), "F1");
    EXPECT_EQ(check(family), 1);
    EXPECT_EQ(auth.currentTeacher(), "T1");
    EXPECT_EQ(auth.identityEpoch(), epoch);

    EXPECT_EQ(auth.logout("bearer " + teacher), "");
    EXPECT_EQ(auth.logout("Bearer " + teacher), "T1");
    EXPECT_EQ(check(teacher), 1);
    EXPECT_EQ(auth.currentTeacher(), "");
    EXPECT_EQ(auth.currentTeacherName(), "");
    EXPECT_EQ(auth.currentTeacherWebSessionId(), "");
    EXPECT_EQ(auth.identityEpoch(), epoch + 1);
    EXPECT_EQ(auth.logout(teacher), "");

    // No teacher: a name is not kept.
    auth.setCurrentTeacherName("ghost");
    EXPECT_EQ(auth.currentTeacherName(), "");
}

TEST_F(AuthTest, APlatformSessionBindsToOneIdentity) {
    QString error;
    EXPECT_TRUE(bind("ws-1", "T1"));
    EXPECT_FALSE(bind("ws-1", "T2", "teacher", &error));
    EXPECT_EQ(error, "session already bound to another identity");
    EXPECT_FALSE(bind("ws-1", "T1", "family"));
    EXPECT_TRUE(bind("ws-1", "T1"));
    for (const auto& args : {std::make_tuple("", "T1", "teacher"), std::make_tuple("ws", "", "teacher"),
                             std::make_tuple("ws", "T1", "")}) {
        error.clear();
        EXPECT_FALSE(bind(std::get<0>(args), std::get<1>(args), std::get<2>(args), &error));
        EXPECT_EQ(error, "session binding: sessionId/userCode/userType required");
    }

    // Sessions go, bindings stay.
    login("T1", "teacher", "ws-1");
    auth.clearAllSessions();
    EXPECT_EQ(auth.sessionCount(), 0);
    EXPECT_EQ(auth.currentTeacher(), "");
    EXPECT_FALSE(bind("ws-1", "T2"));
    EXPECT_TRUE(bind("ws-1", "T1"));
}

TEST_F(AuthTest, StaleBindingsArePrunedAtLogin) {
    clock = 1000;
    ASSERT_TRUE(bind("stale", "T1"));
    ASSERT_TRUE(bind("refreshed", "T1"));
    clock = 1001;
    ASSERT_TRUE(bind("edge", "T1"));
    clock = 50000;
    ASSERT_TRUE(bind("refreshed", "T1"));   // verified again: last seen now
    clock = 1000 + 86400;
    EXPECT_EQ(auth.bindingCount(), 3);
    login("F1", "family");
    EXPECT_EQ(auth.bindingCount(), 2);
    EXPECT_TRUE(bind("stale", "T9"));    // gone, free again
    EXPECT_FALSE(bind("edge", "T9"));    // seen 86399 s ago
    EXPECT_FALSE(bind("refreshed", "T9"));
}

TEST_F(AuthTest, TheOldestBindingMakesRoomForTheOneBeyondTheCap) {
    for (int i = 0; i < AuthService::kBindingCap; ++i) {
        clock = 1000 + i;
        ASSERT_TRUE(bind(QStringLiteral("ws-%1").arg(i), "T1"));
    }
    EXPECT_EQ(auth.bindingCount(), 4096);
    clock = 9000000;
    testing::internal::CaptureStderr();
    ASSERT_TRUE(bind("ws-new", "T1"));
    const std::string log = testing::internal::GetCapturedStderr();
    EXPECT_NE(log.find("AuthService::enforceBindingCapLocked: binding cap reached, evicting oldest"), std::string::npos);
    EXPECT_NE(log.find("cap= 4096"), std::string::npos) << log;
    EXPECT_EQ(auth.bindingCount(), 4096);
    EXPECT_TRUE(bind("ws-0", "T2"));    // the evicted one (and now ws-1 made room for it)
    EXPECT_FALSE(bind("ws-2", "T2"));
}

UserRecord rec(const char* user, const char* type, int64_t expiresAt, const char* name = "", const char* ws = "") {
    UserRecord r;
    r.userCode = user;
    r.userType = type;
    r.userName = QString::fromUtf8(name);
    r.webSessionId = ws;
    r.token = QString(64, QLatin1Char('a')) + user;   // distinct per user
    r.createdAt = 500;
    r.expiresAt = expiresAt;
    return r;
}

TEST_F(AuthTest, RestoringKeepsTheTeacherWhoseTokenExpiresLast) {
    auth.restoreSession(rec("T1", "teacher", 9000, "first", "ws-t1"));
    auth.restoreSession(rec("T2", "teacher", 5000, "second"));
    auth.restoreSession(rec("F1", "family", 0));
    auth.restoreSession(rec("T3", "teacher", 1000));   // expired now
    EXPECT_EQ(auth.currentTeacher(), "T1");
    EXPECT_EQ(auth.currentTeacherName(), "first");
    EXPECT_EQ(auth.currentTeacherWebSessionId(), "ws-t1");
    EXPECT_EQ(check(rec("T2", "", 0).token), 0);   // restored, not current
    EXPECT_EQ(check(rec("T3", "", 0).token), 1);
    clock = 4000000000LL;
    EXPECT_EQ(check(rec("F1", "", 0).token, "F1", "family"), 0);   // never expires
    // The record's platform session is bound to it.
    EXPECT_FALSE(bind("ws-t1", "T9"));
}

TEST_F(AuthTest, RestoreFromDiskTakesEveryFamilyAndTheLastExpiringTeacher) {
    const cv_mivo::MivoPathCfg& paths = cv_mivo::MivoPathCfg::instance();
    auto save = [&](const UserRecord& r) {
        ASSERT_TRUE(cv_mivo::UserService::instance().saveUser(paths.userJsonPath(r.userCode), r));
    };
    save(rec("T1", "teacher", 5000, "甲", "ws-1"));
    save(rec("T2", "teacher", 9000, "乙", "ws-2"));
    save(rec("T3", "teacher", 0, "never"));
    save(rec("T4", "teacher", 900, "expired"));
    save(rec("F1", "family", 0));
    ASSERT_TRUE(QDir().mkpath(paths.usersRoot() + "/bad id"));
    ASSERT_TRUE(QDir().mkpath(paths.usersRoot() + "/T5"));   // no user.json
    ASSERT_TRUE(cv_test::writeFile((paths.usersRoot() + "/T5/user.json").toStdString(), "{broken"));

    testing::internal::CaptureStderr();
    auth.restoreAllFromDisk();
    const std::string log = testing::internal::GetCapturedStderr();
    EXPECT_NE(log.find("AuthService::restoreAllFromDisk: restored 2 sessions from 7 user dirs"), std::string::npos) << log;
    EXPECT_EQ(auth.currentTeacher(), "T2");
    EXPECT_EQ(auth.currentTeacherName(), QStringLiteral("乙"));
    EXPECT_EQ(auth.currentTeacherWebSessionId(), "ws-2");
    EXPECT_EQ(check(rec("T2", "", 0).token, "T2", "teacher"), 0);
    EXPECT_EQ(check(rec("T1", "", 0).token), 1);
    EXPECT_EQ(check(rec("T3", "", 0).token), 1);
    EXPECT_EQ(check(rec("F1", "", 0).token, "F1", "family"), 0);
    EXPECT_EQ(auth.identityEpoch(), 1u);
}

} // namespace

TEST_F(AuthTest, ATeacherLoginCannotLandBetweenTheFamilyRulesCheckAndItsChange) {
    // The family login's change stands for storing its platform session; the teacher's login,
    // started while the change runs, stores the teacher's after it. The teacher's must be last.
    std::mutex storeMutex;
    QStringList stored;
    auto store = [&](const QString& id) {
        std::lock_guard<std::mutex> lock(storeMutex);
        stored << id;
    };
    std::promise<void> teacherStarted;
    std::thread teacher;
    const bool ran = auth.whileNoTeacher([&] {
        teacher = std::thread([&] {
            teacherStarted.set_value();
            login("T1", "teacher", "ws-teacher");
            store("ws-teacher");
        });
        teacherStarted.get_future().wait();
        EXPECT_TRUE(auth.currentTeacher().isEmpty()) << "the teacher login waits for the change";
        store("ws-family");
    });
    teacher.join();
    EXPECT_TRUE(ran);
    EXPECT_EQ(stored, (QStringList{"ws-family", "ws-teacher"}));

    // With the teacher logged in the change does not run.
    bool changed = false;
    EXPECT_FALSE(auth.whileNoTeacher([&] { changed = true; }));
    EXPECT_FALSE(changed);
}
