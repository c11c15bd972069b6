// Finishing the running service: the clean delete, the refusals, the archive whenever something
// went wrong (statistics, a drain that failed twice), earlier archives of one id kept, and
// archiving refused while a statistics report is being generated.
#include "console/app/config/mivo_path_cfg.h"
#include "console/db/db_manager.h"
#include "console/service/exam_service.h"
#include "console/service/session_service.h"
#include "console/stats/statistics_service.h"

#include "service_test_support.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonDocument>
#include <QJsonObject>

#include <atomic>
#include <chrono>
#include <thread>

using cv_mivo::ExamService;
using cv_mivo::MivoPathCfg;
using cv_mivo::ServiceLifecycle;
using cv_mivo::ServiceState;
using cv_mivo::StatisticsService;

namespace {

QJsonObject readJson(const QString& path) {
    QFile f(path);
    if (!f.open(QIODevice::ReadOnly))
        return QJsonObject();
    return QJsonDocument::fromJson(f.readAll()).object();
}

class FinishTest : public svctest::RunningServiceTest {
protected:
    void SetUp() override {
        svctest::RunningServiceTest::SetUp();
        StatisticsService::instance().setGenerateScript(nullptr);
        ExamService::instance().setFinishDrainTimeoutMs(10000);
    }
    void TearDown() override {
        StatisticsService::instance().setGenerateScript(nullptr);
        ExamService::instance().setFinishDrainTimeoutMs(10000);
        ExamService::instance().forgetHeldConnections(svc.serviceId());
        svctest::RunningServiceTest::TearDown();
    }
    ExamService& exam() { return ExamService::instance(); }
    const MivoPathCfg& paths() { return MivoPathCfg::instance(); }
    QString materials() { return paths().urlfileDir(svc.serviceId()); }
    QString archive() { return paths().archiveServiceDir(svc.userCode(), svc.serviceId()); }
    void serveMaterial() {
        ASSERT_TRUE(QDir().mkpath(materials()));
        ASSERT_TRUE(cv_test::writeFile((materials() + "/m.png").toStdString(), "png"));
    }
    // A folder beside the service: with service.db it is kept by the orphan clean-up.
    QString sibling(const QString& id, bool withDb) {
        const QString dir = paths().serviceDir(svc.userCode(), id);
        EXPECT_TRUE(QDir().mkpath(dir + "/student_paper"));
        if (withDb)
            EXPECT_TRUE(cv_test::writeFile((dir + "/service.db").toStdString(), "db"));
        return dir;
    }
};

TEST_F(FinishTest, CleanFinishDeletesTheServiceItsMaterialsAndOrphans) {
    serveMaterial();
    const QString orphan = sibling("26129901", false);
    const QString kept = sibling("26129902", true);
    int generated = 0;
    StatisticsService::instance().setGenerateScript(
        [&](const QString&, const QString& id, const QString& trigger, QJsonObject*, QString*) {
            ++generated;
            EXPECT_EQ(id, svc.serviceId());
            EXPECT_EQ(trigger, "finish");
            EXPECT_TRUE(exam().isFinishing(id));
            return true;
        });
    QString err;
    EXPECT_TRUE(exam().finish(svc.userCode(), svc.serviceId(), err)) << err.toStdString();
    EXPECT_EQ(generated, 1);
    EXPECT_FALSE(QFileInfo::exists(svc.serviceDir()));
    EXPECT_FALSE(QFileInfo::exists(materials()));
    EXPECT_FALSE(QFileInfo::exists(orphan));
    EXPECT_TRUE(QFileInfo::exists(kept));
    EXPECT_FALSE(QFileInfo::exists(archive()));
    EXPECT_EQ(ServiceLifecycle::state(), ServiceState::Finished);
    EXPECT_FALSE(exam().isFinishing(svc.serviceId()));
    EXPECT_TRUE(exam().heldConnections().isEmpty());
    for (const QString& name : cv_mivo::DbManager::instance().connectionNames())
        EXPECT_FALSE(name.startsWith(svc.connectionName())) << name.toStdString();

    err.clear();
    EXPECT_FALSE(exam().finish(svc.userCode(), svc.serviceId(), err));
    EXPECT_EQ(err, "mivo.service.alreadyFinished");
}

TEST_F(FinishTest, RefusesAServiceThatIsNotRunningHere) {
    QString err;
    EXPECT_FALSE(exam().finish(svc.userCode(), QStringLiteral("26129999"), err));
    EXPECT_EQ(err, "mivo.service.notTracked");
    ASSERT_TRUE(ServiceLifecycle::resetNode(svc.serviceId(), ServiceState::Closed));
    EXPECT_FALSE(exam().finish(svc.userCode(), svc.serviceId(), err));
    EXPECT_EQ(err, "mivo.common.serviceNotRunning");
    EXPECT_TRUE(QFileInfo::exists(svc.dbPath()));
    EXPECT_FALSE(exam().isFinishing(svc.serviceId()));
}

TEST_F(FinishTest, FailedStatisticsArchiveAndAnEarlierArchiveIsKept) {
    serveMaterial();
    StatisticsService::instance().setGenerateScript([](const QString&, const QString&, const QString&, QJsonObject*,
                                                       QString* e) {
        *e = QStringLiteral("scripted");
        return false;
    });
    QString err;
    EXPECT_FALSE(exam().finish(svc.userCode(), svc.serviceId(), err));
    EXPECT_EQ(err, "statistics failed, archived");
    EXPECT_FALSE(QFileInfo::exists(svc.serviceDir()));
    EXPECT_TRUE(QFileInfo::exists(archive() + "/service.db"));
    EXPECT_TRUE(QFileInfo::exists(archive() + "/urlfile_static/m.png"));
    EXPECT_FALSE(QFileInfo::exists(materials()));
    EXPECT_EQ(readJson(archive() + "/archive.meta"), (QJsonObject{{"incomplete", false}}));
    cv_mivo::SessionInfo info;
    ASSERT_TRUE(cv_mivo::SessionService::instance().read(archive() + "/session.json", info));
    EXPECT_EQ(info.state, "closed");
    EXPECT_EQ(ServiceLifecycle::state(), ServiceState::Finished);

    // The same id archived again (a folder without service.db): the first archive moves aside.
    ASSERT_TRUE(QDir().mkpath(svc.serviceDir() + "/student_paper"));
    ASSERT_TRUE(exam().archiveServiceData(svc.userCode(), svc.serviceId(), err)) << err.toStdString();
    EXPECT_EQ(readJson(archive() + "/archive.meta"),
              (QJsonObject{{"incomplete", true}, {"missing", "service.db"}}));
    EXPECT_TRUE(QFileInfo::exists(archive() + ".1/service.db"));
    EXPECT_TRUE(QFileInfo::exists(archive() + ".1/urlfile_static/m.png"));
    ASSERT_TRUE(exam().archiveServiceData(svc.userCode(), svc.serviceId(), err));
    EXPECT_TRUE(QFileInfo::exists(archive() + ".1/service.db"));
    EXPECT_TRUE(QFileInfo::exists(archive() + ".2/archive.meta"));
    EXPECT_TRUE(QFileInfo::exists(archive() + "/archive.meta"));
}

TEST_F(FinishTest, ArchivingIsRefusedWhileAReportIsBeingGenerated) {
    std::atomic<bool> inside{false}, release{false};
    StatisticsService::instance().setGenerateScript([&](const QString&, const QString&, const QString&, QJsonObject*,
                                                        QString*) {
        inside = true;
        while (!release)
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        return true;
    });
    std::thread generator([&] {
        QJsonObject report;
        QString e;
        StatisticsService::instance().generate(svc.userCode(), svc.serviceId(), "manual", &report, &e);
    });
    while (!inside)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    QString err;
    EXPECT_FALSE(exam().archiveServiceData(svc.userCode(), svc.serviceId(), err));
    EXPECT_EQ(err, "service busy, please retry");
    EXPECT_TRUE(QFileInfo::exists(svc.dbPath()));
    release = true;
    generator.join();
    EXPECT_TRUE(StatisticsService::instance().lockService(svc.userCode(), svc.serviceId(), 0).isLocked());
}

TEST_F(FinishTest, ARequestOutlastingBothDrainsIsArchivedWithoutStatistics) {
    exam().setFinishDrainTimeoutMs(100);
    int generated = 0;
    StatisticsService::instance().setGenerateScript(
        [&](const QString&, const QString&, const QString&, QJsonObject*, QString*) {
            ++generated;
            return true;
        });
    std::atomic<bool> admitted{false}, sawAborted{false};
    std::thread request([&] {
        cv_mivo::ServiceRequestGuard guard(svc.serviceId(), ServiceState::Running);
        admitted = guard.admitted();
        for (int i = 0; i < 100 && !sawAborted; ++i) {
            sawAborted = exam().isUploadAborted(svc.serviceId());
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(300));   // outlasts the second drain
    });
    while (!admitted)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    QString err;
    EXPECT_FALSE(exam().finish(svc.userCode(), svc.serviceId(), err));
    request.join();
    EXPECT_TRUE(sawAborted);
    EXPECT_EQ(err, "W_DrainTimeout");
    EXPECT_EQ(generated, 0);
    EXPECT_TRUE(QFileInfo::exists(archive() + "/service.db"));
    EXPECT_EQ(ServiceLifecycle::state(), ServiceState::Finished);
    EXPECT_FALSE(exam().isUploadAborted(svc.serviceId()));
    EXPECT_FALSE(exam().isFinishing(svc.serviceId()));
}

} // namespace
