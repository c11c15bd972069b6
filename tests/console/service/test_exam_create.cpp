// Creating a service from the simulated platform's demo exam: the folder tree, service.db and
// session.json, the teacher's other running service closed (and restored when the sync fails),
// and a create over each kind of existing folder.
#include "tests/console/cloud/platform_test_support.h"
#include "tests/console/db/db_test_support.h"

#include "console/app/config/mivo_path_cfg.h"
#include "console/cloud/sync_service.h"
#include "console/db/db_manager.h"
#include "console/service/data_purge_service.h"
#include "console/service/exam_service.h"
#include "console/service/service_lifecycle.h"
#include "console/service/service_runtime.h"
#include "console/service/session_service.h"

#include <QDir>
#include <QFileInfo>

using namespace cloudtest;
using cv_mivo::ExamService;
using cv_mivo::MivoPathCfg;
using cv_mivo::ServiceLifecycle;
using cv_mivo::ServiceState;

namespace {

const QString kUser = QStringLiteral("T2026001");
const QString kDemo = QStringLiteral("26121501");
const QString kOld = QStringLiteral("26120001");

class CreateTest : public CloudSimTest {
protected:
    void SetUp() override {
        CloudSimTest::SetUp();
        dbtest::initTestKeys();
        cv_mivo::SyncService::instance().reset();
        ASSERT_TRUE(ServiceLifecycle::resetNode(QString(), ServiceState::Finished));
    }
    void TearDown() override {
        for (const QString& id : {kDemo, kOld})
            ExamService::instance().forgetHeldConnections(id);
        for (const QString& n : cv_mivo::DbManager::instance().connectionNames())
            cv_mivo::DbManager::instance().forceClose(n);
        cv_mivo::ServiceRuntime::instance().clear();
        ServiceLifecycle::resetNode(QString(), ServiceState::Finished);
        CloudSimTest::TearDown();
    }

    const MivoPathCfg& paths() { return MivoPathCfg::instance(); }
    QString dir(const QString& id = kDemo) { return paths().serviceDir(kUser, id); }

    // The teacher's service running before the create (its own service.db, lifecycle armed).
    void oldRunning() {
        dbtest::ServiceDbSpec spec = dbtest::ServiceDbSpec::demo();
        spec.serviceId = kOld;
        QString error;
        if (!QFileInfo::exists(paths().serviceDbPath(kUser, kOld)))
            ASSERT_TRUE(dbtest::writeServiceDb(spec, paths().serviceDbPath(kUser, kOld), &error)) << error.toStdString();
        cv_mivo::SessionInfo info;
        info.serviceId = kOld;
        info.state = "running";
        info.lastActiveAt = 100;
        ASSERT_TRUE(cv_mivo::SessionService::instance().write(paths().sessionJsonPath(kUser, kOld), info));
        cv_mivo::ServiceRuntime::instance().refresh(kUser);
        ASSERT_EQ(ServiceLifecycle::serviceId(), kOld);
    }
    QString state(const QString& id) {
        cv_mivo::SessionInfo info;
        return cv_mivo::SessionService::instance().read(paths().sessionJsonPath(kUser, id), info) ? info.state
                                                                                                   : QString("(none)");
    }
    bool create(QString& err) {
        bool ok = false;
        onThread([&] { ok = ExamService::instance().create(kUser, kDemo, 1, err); });
        return ok;
    }
    // Back to no demo service: connections closed, folder gone, node idle.
    void dropDemo() {
        ExamService::instance().forgetHeldConnections(kDemo);
        for (const QString& n : cv_mivo::DbManager::instance().connectionNames())
            if (n.contains(kDemo))
                cv_mivo::DbManager::instance().forceClose(n);
        QDir(dir()).removeRecursively();
        ServiceLifecycle::resetNode(QString(), ServiceState::Finished);
    }
};

TEST_F(CreateTest, BuildsTheServiceAndClosesTheOtherRunningOne) {
    oldRunning();
    QString err;
    ASSERT_TRUE(create(err)) << err.toStdString();
    EXPECT_TRUE(QFileInfo::exists(paths().serviceDbPath(kUser, kDemo)));
    for (const char* kind : {"student_paper", "student_parsed", "student_file", "urlfile", "student_video",
                             "student_trace", "student_screen", "monitor"})
        EXPECT_TRUE(QFileInfo(paths().serviceSubDir(kUser, kDemo, kind)).isDir()) << kind;
    cv_mivo::SessionInfo info;
    ASSERT_TRUE(cv_mivo::SessionService::instance().read(paths().sessionJsonPath(kUser, kDemo), info));
    EXPECT_EQ(info.state, "running");
    EXPECT_EQ(info.serviceId, kDemo);
    EXPECT_EQ(info.examFrom, 1);
    EXPECT_EQ(info.name, cv_mivo::SyncService::instance().outcome().examName);
    EXPECT_FALSE(info.name.isEmpty());
    EXPECT_EQ(state(kOld), "closed");
    EXPECT_EQ(ServiceLifecycle::serviceId(), kDemo);
    EXPECT_EQ(ServiceLifecycle::state(), ServiceState::Running);
    EXPECT_EQ(cv_mivo::ServiceRuntime::instance().serviceId(), kDemo);
    const QString general = cv_mivo::serviceConnectionName(kUser, kDemo);
    EXPECT_EQ(ExamService::instance().heldConnections(), (QStringList{general, general + "_a", general + "_q"}));

    // The close and activate of the new service flip it like any other.
    ASSERT_TRUE(ExamService::instance().close(kUser, kDemo));
    EXPECT_EQ(state(kDemo), "closed");
    EXPECT_FALSE(cv_mivo::DbManager::instance().isRegistered(general));
    ASSERT_TRUE(ExamService::instance().activate(kUser, kDemo, err)) << err.toStdString();
    EXPECT_EQ(state(kDemo), "running");
}

TEST_F(CreateTest, AFailedSyncLeavesNothingAndRestoresThePreviousService) {
    oldRunning();
    fault({{"path", "/examination/syncData"}, {"status", 500}});
    QString err;
    EXPECT_FALSE(create(err));
    EXPECT_EQ(err, "mivo.service.sync.httpStatusFailed: 500");
    EXPECT_FALSE(QFileInfo::exists(dir()));
    EXPECT_FALSE(QFileInfo::exists(paths().urlfileDir(kDemo)));
    EXPECT_EQ(state(kOld), "running");
    EXPECT_EQ(ServiceLifecycle::serviceId(), kOld);
    EXPECT_EQ(ServiceLifecycle::state(), ServiceState::Running);
    EXPECT_FALSE(ExamService::instance().isBeingCreated(kDemo));
}

TEST_F(CreateTest, NeverReplacesAnExistingServiceAndKeepsAnInterruptedOnesDatabase) {
    struct Case {
        const char* name;
        std::function<void()> arrange;
        bool created;
        const char* error;
        bool archived;   // the old folder ends up in the archive
    };
    const QString archive = paths().archiveServiceDir(kUser, kDemo);
    const std::vector<Case> cases = {
        {"readable session.json",
         [&] {
             cv_mivo::SessionInfo info;
             info.serviceId = kDemo;
             info.state = "closed";
             ASSERT_TRUE(cv_mivo::SessionService::instance().write(paths().sessionJsonPath(kUser, kDemo), info));
             ASSERT_TRUE(cv_test::writeFile((dir() + "/service.db").toStdString(), "old"));
         },
         false, "mivo.service.create.alreadyExists", false},
        {"service.db without session.json",
         [&] {
             ASSERT_TRUE(QDir().mkpath(dir()));
             ASSERT_TRUE(cv_test::writeFile((dir() + "/service.db").toStdString(), "old"));
             ASSERT_TRUE(cv_test::writeFile((dir() + "/session.json").toStdString(), "{broken"));
         },
         true, "", true},
        {"neither", [&] { ASSERT_TRUE(cv_test::writeFile((dir() + "/.stray").toStdString(), "x")); }, true, "", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        oldRunning();
        QDir(archive).removeRecursively();
        ASSERT_TRUE(QDir().mkpath(dir()));
        c.arrange();
        QString err;
        EXPECT_EQ(create(err), c.created) << err.toStdString();
        EXPECT_EQ(err, c.error);
        if (!c.created) {
            EXPECT_EQ(state(kOld), "running") << "nothing is closed for a refused create";
            EXPECT_EQ(cv_test::readFile((dir() + "/service.db").toStdString()), "old");
        } else {
            EXPECT_EQ(state(kDemo), "running");
            EXPECT_FALSE(QFileInfo::exists(dir() + "/.stray"));
            EXPECT_EQ(QFileInfo::exists(archive + "/service.db"), c.archived);
            if (c.archived)
                EXPECT_EQ(cv_test::readFile((archive + "/service.db").toStdString()), "old");
        }
        dropDemo();
    }

    // Refused before anything is touched: a create of the same id already under way, a finish of
    // it, a maintenance purge, ids that are no path.
    ExamService& exam = ExamService::instance();
    struct Refusal {
        const char* name;
        std::function<void()> arrange, undo;
        QString serviceId;
        const char* error;
    };
    const std::vector<Refusal> refusals = {
        {"being created", [&] { ASSERT_TRUE(exam.markCreating(kDemo)); }, [&] { exam.unmarkCreating(kDemo); }, kDemo,
         "exam service is being created"},
        {"finishing", [&] { exam.setFinishing(kDemo); }, [&] { exam.clearFinishing(kDemo); }, kDemo,
         "mivo.service.finishing"},
        {"purging", [] { ASSERT_TRUE(cv_mivo::DataPurgeService::instance().beginPurging()); },
         [] { cv_mivo::DataPurgeService::instance().endPurging(); }, kDemo, "mivo.service.finishing"},
        {"invalid id", [] {}, [] {}, QStringLiteral("../x"), "invalid userCode or serviceId"},
    };
    for (const Refusal& r : refusals) {
        SCOPED_TRACE(r.name);
        r.arrange();
        QString err;
        bool ok = true;
        onThread([&] { ok = exam.create(kUser, r.serviceId, 1, err); });
        EXPECT_FALSE(ok);
        EXPECT_EQ(err, r.error);
        r.undo();
        EXPECT_FALSE(QFileInfo::exists(dir()));
        EXPECT_FALSE(exam.isBeingCreated(kDemo));
    }
    EXPECT_EQ(calls("/examination/syncData").size(), 2u) << "only the two creates above reached the platform";
}

} // namespace
