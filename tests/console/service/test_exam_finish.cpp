// Finishing the running service: the clean delete with its "finish" report, the refusals, the
// archive whenever something went wrong (statistics, a drain that failed twice), earlier archives
// of one id kept, and archiving refused while the service's statistics lock is held.
#include "console/app/config/mivo_path_cfg.h"
#include "console/db/db_manager.h"
#include "console/service/exam_service.h"
#include "console/service/finished_services.h"
#include "console/service/session_service.h"
#include "console/stats/statistics_service.h"

#include "service_test_support.h"
#include "tests/console/cloud/upload_service_double.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonDocument>
#include <QJsonObject>

#include <atomic>
#include <chrono>
#include <thread>

using cv_mivo::ExamService;
using cv_mivo::FinishedServices;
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
        ExamService::instance().setFinishDrainTimeoutMs(10000);
        FinishedServices::clearForTests();
    }
    void TearDown() override {
        cv_test::clearUploadScript();
        ExamService::instance().setFinishDrainTimeoutMs(10000);
        ExamService::instance().forgetHeldConnections(svc.serviceId());
        svctest::RunningServiceTest::TearDown();
    }
    ExamService& exam() { return ExamService::instance(); }
    const MivoPathCfg& paths() { return MivoPathCfg::instance(); }
    QString materials() { return paths().urlfileDir(svc.serviceId()); }
    QString archive() { return paths().archiveServiceDir(svc.userCode(), svc.serviceId()); }
    QString statsDir() { return paths().statsDir(svc.userCode(), svc.serviceId()); }
    void submit(const QString& code) {
        ASSERT_NO_FATAL_FAILURE(start(code));
        ASSERT_TRUE(exam().submitPaper(svc.userCode(), svc.serviceId(), code));
    }
    // Every upload succeeds and the queued reports count as sent: nothing is left to deliver.
    void platformTakesEverything() {
        cv_test::scriptUploads([](const QString&, const QString&, const QString&, const cv_mivo::UploadTask&, QString*,
                                  cv_mivo::UploadFailureClass*) { return true; });
        for (const dbtest::FixtureStudent& s : svc.fixture().students)
            cv_mivo::ReportService::instance().discardForStudent(svc.serviceId(), s.studentCode);
    }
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
    ASSERT_NO_FATAL_FAILURE(submit(QStringLiteral("S2026001")));
    platformTakesEverything();
    QString err;
    EXPECT_FALSE(FinishedServices::contains(svc.serviceId()));
    EXPECT_TRUE(exam().finish(svc.userCode(), svc.serviceId(), err)) << err.toStdString();
    // Student pages that still name it hear that the exam is over.
    EXPECT_TRUE(FinishedServices::contains(svc.serviceId()));
    // The finish wrote its report before the service went.
    EXPECT_EQ(readJson(statsDir() + "/meta.json").value("trigger").toString(), "finish");
    EXPECT_EQ(QDir(statsDir()).entryList({"stats_*.json"}, QDir::Files).size(), 1);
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
    // A closed service is paused, not over.
    EXPECT_FALSE(FinishedServices::contains(svc.serviceId()));
}

TEST_F(FinishTest, FailedStatisticsArchiveAndAnEarlierArchiveIsKept) {
    serveMaterial();
    // Two paper ids among the submitted papers: the report cannot be made.
    ASSERT_NO_FATAL_FAILURE(submit(QStringLiteral("S2026001")));
    ASSERT_NO_FATAL_FAILURE(submit(QStringLiteral("S2026002")));
    ASSERT_TRUE(svc.exec("UPDATE student_paper SET paper_id = 'T-200' WHERE student_code = 'S2026002'", {}));
    QString err;
    EXPECT_FALSE(exam().finish(svc.userCode(), svc.serviceId(), err));
    EXPECT_EQ(err, "statistics failed, archived");
    EXPECT_TRUE(FinishedServices::contains(svc.serviceId())) << "archived is finished too";
    EXPECT_TRUE(QDir(statsDir()).entryList({"stats_*.json"}, QDir::Files).isEmpty());
    EXPECT_FALSE(QFileInfo::exists(svc.serviceDir()));
    EXPECT_TRUE(QFileInfo::exists(archive() + "/service.db"));
    EXPECT_TRUE(QFileInfo::exists(archive() + "/urlfile_static/m.png"));
    EXPECT_FALSE(QFileInfo::exists(materials()));
    EXPECT_EQ(readJson(archive() + "/archive.meta"), (QJsonObject{{"incomplete", false}, {"reason", "statisticsFailed"}}));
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

TEST_F(FinishTest, ArchivingIsRefusedWhileTheStatisticsLockIsHeld) {
    std::atomic<bool> inside{false}, release{false};
    std::thread generator([&] {
        const cv_mivo::ServiceStatsLock held = StatisticsService::instance().lockService(svc.userCode(), svc.serviceId(), 0);
        inside = held.isLocked();
        while (!release)
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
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
    ASSERT_NO_FATAL_FAILURE(submit(QStringLiteral("S2026001")));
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
    EXPECT_FALSE(QFileInfo::exists(statsDir())) << "no report without a complete drain";
    EXPECT_TRUE(QFileInfo::exists(archive() + "/service.db"));
    EXPECT_EQ(ServiceLifecycle::state(), ServiceState::Finished);
    EXPECT_FALSE(exam().isUploadAborted(svc.serviceId()));
    EXPECT_FALSE(exam().isFinishing(svc.serviceId()));
}

} // namespace
