// Commands to students on the running service: add-time and force-end carried out at issue,
// delivered only to the addressed student's page through pollFor, acknowledged, re-delivered,
// rebound after a new login and reconciled after an activation.
#include "console/db/student_state_dao.h"
#include "console/service/auth_service.h"
#include "console/service/command_service.h"
#include "console/service/exam_service.h"

#include "service_test_support.h"

using cv_mivo::CommandService;
using cv_mivo::CommandSlot;
using cv_mivo::CommandState;
using cv_mivo::CommandType;

namespace {

using svctest::kS1;
using svctest::kS2;

class CommandTest : public svctest::RunningServiceTest {
protected:
    void SetUp() override {
        RunningServiceTest::SetUp();
        CommandService::instance().clearAll();
        ASSERT_TRUE(cv_mivo::AuthService::instance().login(svc.userCode(), "teacher", "", nullptr));
        start(kS1);
        start(kS2);
        ASSERT_TRUE(states().setToken(kS1, "tok-1"));
        ASSERT_TRUE(states().setToken(kS2, "tok-2"));
    }
    void TearDown() override {
        CommandService::instance().clearAll();
        cv_mivo::AuthService::instance().clearAllSessions();
        RunningServiceTest::TearDown();
    }

    cv_mivo::StudentStateDao states() { return cv_mivo::StudentStateDao(svc.userCode(), svc.serviceId()); }
    QString addTime(const QJsonObject& params, QString* error = nullptr, const QString& student = kS1) {
        return CommandService::instance().issue(CommandType::AddTime, svc.serviceId(), student, params, error);
    }
    QString forceEnd(const QString& student = kS1, QString* error = nullptr) {
        return CommandService::instance().issue(CommandType::ForceEnd, svc.serviceId(), student, {}, error);
    }
    QJsonObject poll(const QString& token, const QString& student = kS1) {
        return CommandService::instance().pollFor(svc.serviceId(), student, token);
    }
    bool ack(const QString& id, bool result, bool* wasAddTime = nullptr, const QString& student = kS1) {
        return CommandService::instance().ack(svc.serviceId(), student, id, result, "page said no", wasAddTime);
    }
    bool hasSlot(const QString& student = kS1) {
        return CommandService::instance().slotOf(svc.serviceId(), student, nullptr);
    }
    int remaining(const QString& student = kS1) { return states().remainingOf(student); }
};

TEST_F(CommandTest, AddTimeReachesOnlyTheAddressedPageAndIsAddedOnce) {
    const int before = remaining();
    QString error;
    const QString id = addTime({{"seconds", 120}}, &error);
    ASSERT_EQ(id.size(), 36) << error.toStdString();
    EXPECT_EQ(id, id.toLower());
    EXPECT_EQ(remaining(), before + 120);
    EXPECT_EQ(remaining(kS2), before);

    CommandSlot slot;
    ASSERT_TRUE(CommandService::instance().slotOf(svc.serviceId(), kS1, &slot));
    // The slot keeps the token's digest, as the database does.
    EXPECT_EQ(slot.token, cv_mivo::studentTokenDigest("tok-1"));
    EXPECT_EQ(slot.token, states().tokenOf(kS1));
    EXPECT_TRUE(slot.serverExecuted);
    EXPECT_EQ(CommandService::instance().commandListJson(svc.serviceId(), kS1),
              (QJsonObject{{"commandId", id}, {"type", "add-time"}, {"state", 0}, {"addedSeconds", 120},
                           {"serverExecuted", true}}));
    EXPECT_EQ(CommandService::instance().commandListJson(svc.serviceId(), kS2), QJsonObject());

    EXPECT_EQ(poll("tok-2", kS2), QJsonObject());
    EXPECT_EQ(poll("tok-2"), QJsonObject());            // another page's token
    EXPECT_EQ(poll(slot.token), QJsonObject());         // the digest itself is no token
    const QJsonObject command{{"commandId", id}, {"type", "add-time"}, {"params", QJsonObject{{"seconds", 120}}}};
    EXPECT_EQ(poll("tok-1"), command);
    EXPECT_EQ(poll("tok-1"), QJsonObject());            // delivered once
    EXPECT_TRUE(CommandService::instance().hasUnackedAddTime(svc.serviceId(), kS1));

    // The page could not apply it: delivered again with the same id, the seconds stay added once.
    bool wasAddTime = false;
    EXPECT_TRUE(ack(id, false, &wasAddTime));
    EXPECT_TRUE(wasAddTime);
    EXPECT_EQ(poll("tok-1"), command);
    EXPECT_EQ(remaining(), before + 120);
    EXPECT_TRUE(ack(id, true));
    EXPECT_FALSE(hasSlot());
    EXPECT_FALSE(CommandService::instance().hasUnackedAddTime(svc.serviceId(), kS1));
    EXPECT_FALSE(ack(id, true, &wasAddTime));           // slot gone
    EXPECT_FALSE(wasAddTime);
}

TEST_F(CommandTest, ANewCommandSupersedesTheOld) {
    const QString first = addTime({{"seconds", 60}});
    const QString second = addTime({{"seconds", 30}});
    ASSERT_FALSE(first.isEmpty());
    ASSERT_NE(first, second);
    testing::internal::CaptureStderr();
    EXPECT_FALSE(ack(first, true));
    EXPECT_NE(testing::internal::GetCapturedStderr().find("commandId mismatch (superseded)"), std::string::npos);
    EXPECT_TRUE(hasSlot());
    EXPECT_EQ(poll("tok-1").value("commandId").toString(), second);
}

TEST_F(CommandTest, ForceEndSubmitsThePaperAndAFailedAcknowledgementDropsIt) {
    const QString id = forceEnd();
    ASSERT_FALSE(id.isEmpty());
    EXPECT_EQ(states().examStateOf(kS1), 2);
    EXPECT_EQ(states().examStateOf(kS2), 1);
    EXPECT_EQ(count("upload_task", kS1), 1);
    EXPECT_FALSE(CommandService::instance().hasUnackedAddTime(svc.serviceId(), kS1));
    EXPECT_EQ(poll("tok-1"), (QJsonObject{{"commandId", id}, {"type", "force-end"}, {"params", QJsonObject()}}));
    bool wasAddTime = true;
    EXPECT_TRUE(ack(id, false, &wasAddTime));
    EXPECT_FALSE(wasAddTime);
    EXPECT_FALSE(hasSlot());
}

TEST_F(CommandTest, IssuesThatCannotBeCarriedOutChangeNothing) {
    const int before = remaining();
    const struct {
        QJsonObject params;
    } badSeconds[] = {{{{"seconds", 0}}}, {{{"seconds", -5}}}, {QJsonObject()}, {{{"seconds", "60"}}}};
    for (const auto& c : badSeconds) {
        QString error;
        EXPECT_TRUE(addTime(c.params, &error).isEmpty());
        EXPECT_EQ(error, "invalid seconds");
    }

    QString error;
    cv_mivo::ExamService::instance().setFinishing(svc.serviceId());
    EXPECT_TRUE(addTime({{"seconds", 10}}, &error).isEmpty());
    EXPECT_EQ(error, "mivo.service.finishing");
    EXPECT_TRUE(forceEnd(kS1, &error).isEmpty());
    cv_mivo::ExamService::instance().clearFinishing(svc.serviceId());

    ASSERT_TRUE(cv_mivo::ServiceLifecycle::resetNode(svc.serviceId(), cv_mivo::ServiceState::Closed));
    EXPECT_TRUE(addTime({{"seconds", 10}}, &error).isEmpty());
    EXPECT_EQ(error, "service busy");
    ASSERT_TRUE(cv_mivo::ServiceLifecycle::resetNode(svc.serviceId(), cv_mivo::ServiceState::Running));

    cv_mivo::AuthService::instance().clearAllSessions();
    EXPECT_TRUE(forceEnd(kS1, &error).isEmpty());
    EXPECT_EQ(error, "no teacher logged in");
    ASSERT_TRUE(cv_mivo::AuthService::instance().login(svc.userCode(), "teacher", "", nullptr));

    // The seconds cannot be added, or the paper not submitted: no slot either.
    svc.exec("CREATE TRIGGER frozen BEFORE UPDATE ON student_state BEGIN SELECT RAISE(ABORT, 'frozen'); END");
    EXPECT_TRUE(addTime({{"seconds", 10}}, &error).isEmpty());
    EXPECT_EQ(error, "add time failed");
    EXPECT_TRUE(forceEnd(kS1, &error).isEmpty());
    EXPECT_EQ(error, "submit failed");
    svc.exec("DROP TRIGGER frozen");

    EXPECT_FALSE(hasSlot());
    EXPECT_EQ(remaining(), before);
    EXPECT_EQ(states().examStateOf(kS1), 1);
    EXPECT_TRUE(addTime({{"seconds", 10}}, nullptr).size() == 36);   // the error text is optional
}

TEST_F(CommandTest, ANewLoginRebindsAddTimeAndDropsForceEnd) {
    const QString id = addTime({{"seconds", 60}});
    ASSERT_EQ(poll("tok-1").value("commandId").toString(), id);   // delivered to the old page
    ASSERT_TRUE(states().setToken(kS1, "tok-1b"));
    CommandService::instance().rebindStudentToken(svc.serviceId(), kS1, "tok-1b");
    EXPECT_EQ(poll("tok-1"), QJsonObject());
    EXPECT_EQ(poll("tok-1b").value("commandId").toString(), id);

    ASSERT_FALSE(forceEnd(kS2).isEmpty());
    CommandService::instance().rebindStudentToken(svc.serviceId(), kS2, "tok-2b");
    EXPECT_FALSE(hasSlot(kS2));
    CommandService::instance().rebindStudentToken(svc.serviceId(), "S2026003", "x");   // no slot: nothing
}

TEST_F(CommandTest, ReconcilingAfterActivationFollowsTheTokensInTheDatabase) {
    start("S2026003");
    ASSERT_TRUE(states().setToken("S2026003", "tok-3"));
    const QString id1 = addTime({{"seconds", 5}});
    const QString id2 = addTime({{"seconds", 5}}, nullptr, kS2);
    const QString id3 = addTime({{"seconds", 5}}, nullptr, "S2026003");
    ASSERT_EQ(poll("tok-1").value("commandId").toString(), id1);
    ASSERT_FALSE(poll("tok-2", kS2).isEmpty());
    ASSERT_TRUE(states().clearToken(kS2));                 // logged out: the slot goes
    ASSERT_TRUE(states().setToken("S2026003", "tok-3b"));  // logged in again: rebound

    testing::internal::CaptureStderr();
    CommandService::instance().reconcileService(svc.serviceId());
    const std::string log = testing::internal::GetCapturedStderr();
    EXPECT_NE(log.find("scanned=3  dropped=1  rebound=1  requeued=1"), std::string::npos) << log;
    EXPECT_EQ(poll("tok-1").value("commandId").toString(), id1);   // the delivered one again
    EXPECT_FALSE(hasSlot(kS2));
    EXPECT_EQ(poll("tok-3", "S2026003"), QJsonObject());
    EXPECT_EQ(poll("tok-3b", "S2026003").value("commandId").toString(), id3);

    // Without a teacher nothing is read or changed.
    cv_mivo::AuthService::instance().clearAllSessions();
    ASSERT_TRUE(states().clearToken(kS1));
    CommandService::instance().reconcileService(svc.serviceId());
    EXPECT_TRUE(hasSlot(kS1));
    (void)id2;
}

TEST_F(CommandTest, DroppingSlots) {
    ASSERT_FALSE(addTime({{"seconds", 5}}).isEmpty());
    ASSERT_FALSE(addTime({{"seconds", 5}}, nullptr, kS2).isEmpty());
    CommandService::instance().dropSlot(svc.serviceId(), kS1);
    EXPECT_FALSE(hasSlot(kS1));
    EXPECT_TRUE(hasSlot(kS2));
    CommandService::instance().dropService("other");
    EXPECT_TRUE(hasSlot(kS2));
    CommandService::instance().dropService(svc.serviceId());
    EXPECT_FALSE(hasSlot(kS2));
    ASSERT_FALSE(addTime({{"seconds", 5}}).isEmpty());
    CommandService::instance().clearAll();
    EXPECT_FALSE(hasSlot(kS1));
}

} // namespace
