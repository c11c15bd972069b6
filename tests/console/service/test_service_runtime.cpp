// The running-service snapshot over real service folders: which service, what it holds, epochs,
// failed loads and the re-arming of the lifecycle.
#include "console/service/service_lifecycle.h"
#include "console/service/service_runtime.h"

#include "tests/console/db/db_test_support.h"

#include <gtest/gtest.h>

using cv_mivo::ServiceLifecycle;
using cv_mivo::ServiceRuntime;
using cv_mivo::ServiceState;
using dbtest::ServiceDb;
using dbtest::ServiceDbSpec;

namespace {

const QString kRuntimeOther = QStringLiteral("26121502");

class RuntimeTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(svc.ok()) << svc.error();
        ASSERT_TRUE(ServiceLifecycle::resetNode(QString(), ServiceState::Finished));
        rt.clear();
    }
    void TearDown() override {
        rt.clear();
        ServiceLifecycle::resetNode(QString(), ServiceState::Finished);
    }
    // A second service of the same teacher, with its own database.
    void addOtherService(bool withDb = true) {
        ServiceDbSpec other = svc.fixture();
        other.serviceId = kRuntimeOther;
        other.serviceName = QStringLiteral("第二场");
        QString error;
        if (withDb)
            ASSERT_TRUE(dbtest::writeServiceDb(other, cv_mivo::MivoPathCfg::instance().serviceDbPath(svc.userCode(), kRuntimeOther),
                                               &error))
                << error.toStdString();
    }

    ServiceDb svc;
    ServiceRuntime& rt = ServiceRuntime::instance();
};

} // namespace

TEST_F(RuntimeTest, TheSnapshotHoldsTheRunningServicesFacts) {
    ASSERT_TRUE(svc.writeSession("running", 100));
    rt.refresh(svc.userCode());
    ASSERT_TRUE(rt.isLoaded());
    EXPECT_EQ(rt.userCode(), svc.userCode());
    EXPECT_EQ(rt.serviceId(), svc.serviceId());
    const cv_mivo::RuntimeServiceInfo info = rt.serviceInfo();
    EXPECT_EQ(std::make_tuple(info.id, info.name, info.startTime, info.endTime, info.state),
              std::make_tuple(svc.serviceId(), svc.fixture().serviceName, svc.fixture().startTime, svc.fixture().endTime, 1));
    const cv_mivo::RuntimeServiceConfig cfg = rt.serviceConfig();
    EXPECT_EQ(std::make_tuple(cfg.paperId, cfg.durationSeconds, cfg.examFrom, cfg.showAnalysis, cfg.schemaVersion),
              std::make_tuple(QString("T-100"), 3600, 1, 1, 1));
    EXPECT_TRUE(cfg.hasPassingScore);
    EXPECT_DOUBLE_EQ(cfg.passingScore, 60.0);
    EXPECT_EQ(rt.classNames(), (cv_mivo::RuntimeClassList{{"2001", QString::fromUtf8("高一(1)班")}}));
    cv_mivo::RuntimeStudent s;
    ASSERT_TRUE(rt.findStudent("S2026003", &s));
    EXPECT_EQ(std::make_tuple(s.studentId, s.name, s.sex, s.password, s.classId),
              std::make_tuple(QString("3003"), QString::fromUtf8("王芳"), 1, QString("wf2026"), QString("2001")));
    EXPECT_FALSE(rt.findStudent("S9", &s));

    // Without class rows the roster's classes, each once in roster order; no passing score.
    svc.exec("DELETE FROM class");
    svc.exec("UPDATE service_config SET passing_score = NULL");
    svc.exec("UPDATE student_base SET class_id = '2002', class_name = 'B' WHERE student_code IN ('S2026002', 'S2026004')");
    rt.refresh(svc.userCode());
    EXPECT_EQ(rt.classNames(), (cv_mivo::RuntimeClassList{{"2001", QString::fromUtf8("高一(1)班")}, {"2002", "B"}}));
    EXPECT_FALSE(rt.serviceConfig().hasPassingScore);

    // A teacher without a running service, or nobody: empty.
    ASSERT_TRUE(svc.writeSession("closed", 100));
    rt.refresh(svc.userCode());
    EXPECT_FALSE(rt.isLoaded());
    ASSERT_TRUE(svc.writeSession("running", 100));
    rt.refresh(svc.userCode());
    rt.refresh(QString());
    EXPECT_FALSE(rt.isLoaded());
    EXPECT_TRUE(rt.userCode().isEmpty());
}

TEST_F(RuntimeTest, TheGreatestLastActiveAtWinsAndTheFirstFolderOnATie) {
    addOtherService();
    ASSERT_TRUE(svc.writeSession("running", 100));
    ASSERT_TRUE(svc.writeSession("running", 200, kRuntimeOther));
    rt.refresh(svc.userCode());
    EXPECT_EQ(rt.serviceId(), kRuntimeOther);
    EXPECT_EQ(rt.serviceInfo().name, QString::fromUtf8("第二场"));
    ASSERT_TRUE(svc.writeSession("running", 200));
    rt.refresh(svc.userCode());
    EXPECT_EQ(rt.serviceId(), svc.serviceId());
    EXPECT_EQ(rt.listRunningServices(svc.userCode()), (QStringList{svc.serviceId(), kRuntimeOther}));
    ASSERT_TRUE(svc.writeSession("closed", 300, kRuntimeOther));
    EXPECT_EQ(rt.listRunningServices(svc.userCode()), QStringList{svc.serviceId()});
    EXPECT_TRUE(rt.listRunningServices(QString()).isEmpty());
}

TEST_F(RuntimeTest, OlderIdentityEpochsAreDropped) {
    ASSERT_TRUE(svc.writeSession("running", 100));
    const uint64_t base = rt.appliedEpoch() + 10;
    rt.refresh(svc.userCode(), base + 7);
    ASSERT_TRUE(rt.isLoaded());
    EXPECT_EQ(rt.appliedEpoch(), base + 7);
    rt.refresh(QString(), base + 5);   // a slow logout from before the login
    EXPECT_TRUE(rt.isLoaded());
    rt.refresh(QString(), base + 7);
    EXPECT_FALSE(rt.isLoaded());
    rt.refresh(svc.userCode());        // no epoch: always applied, epoch unchanged
    EXPECT_TRUE(rt.isLoaded());
    EXPECT_EQ(rt.appliedEpoch(), base + 7);
    rt.clear();
    EXPECT_FALSE(rt.isLoaded());
    EXPECT_EQ(rt.appliedEpoch(), base + 7);
}

TEST_F(RuntimeTest, AFailedLoadKeepsTheSameTeachersSnapshotOnly) {
    ASSERT_TRUE(svc.writeSession("running", 100));
    rt.refresh(svc.userCode());
    ASSERT_TRUE(rt.isLoaded());

    // The newer running service has no database.
    addOtherService(false);
    ASSERT_TRUE(svc.writeSession("running", 500, kRuntimeOther));
    testing::internal::CaptureStderr();
    rt.refresh(svc.userCode());
    EXPECT_NE(testing::internal::GetCapturedStderr().find(
                  "ServiceRuntime::refresh: build snapshot failed, keep previous snapshot"),
              std::string::npos);
    EXPECT_EQ(rt.serviceId(), svc.serviceId());

    // Another teacher whose running service cannot be read must not see this teacher's service.
    const QString teacher2 = QStringLiteral("T2026002");
    const QString path = cv_mivo::MivoPathCfg::instance().sessionJsonPath(teacher2, svc.serviceId());
    QDir().mkpath(QFileInfo(path).absolutePath());
    ASSERT_TRUE(cv_test::writeFile(path.toStdString(), R"({"state":"running","lastActiveAt":1})"));
    testing::internal::CaptureStderr();
    rt.refresh(teacher2);
    EXPECT_NE(testing::internal::GetCapturedStderr().find("ServiceRuntime::refresh: build snapshot failed"),
              std::string::npos);
    EXPECT_FALSE(rt.isLoaded());
    EXPECT_TRUE(rt.serviceId().isEmpty());
    cv_mivo::RuntimeStudent s;
    EXPECT_FALSE(rt.findStudent("S2026001", &s));
}

TEST_F(RuntimeTest, ARefreshReArmsAnIdleFinishedLifecycle) {
    ASSERT_TRUE(svc.writeSession("running", 100));
    rt.refresh(svc.userCode());
    EXPECT_EQ(ServiceLifecycle::serviceId(), svc.serviceId());
    EXPECT_EQ(ServiceLifecycle::state(), ServiceState::Running);

    // Not idle: a request still in flight in a finished node; the node is left alone.
    ASSERT_TRUE(ServiceLifecycle::resetNode(QStringLiteral("old"), ServiceState::Running));
    {
        cv_mivo::ServiceRequestGuard inside(QStringLiteral("old"), ServiceState::Running);
        ASSERT_TRUE(ServiceLifecycle::beginTransition(ServiceState::Finished, false, 0));
        ASSERT_TRUE(ServiceLifecycle::commitTransition());
        rt.refresh(svc.userCode());
        EXPECT_EQ(ServiceLifecycle::serviceId(), "old");
        EXPECT_EQ(ServiceLifecycle::state(), ServiceState::Finished);
    }
    // A Closed node is not re-armed either.
    ASSERT_TRUE(ServiceLifecycle::resetNode(svc.serviceId(), ServiceState::Closed));
    rt.refresh(svc.userCode());
    EXPECT_EQ(ServiceLifecycle::state(), ServiceState::Closed);
}
