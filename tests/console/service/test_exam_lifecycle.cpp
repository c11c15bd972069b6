// Activating and closing services on real service folders, one running service per teacher, the
// start-up reconciliation, the connections held while a service runs, and makeWritableRecursive.
#include "console/app/config/mivo_path_cfg.h"
#include "console/db/db_manager.h"
#include "console/db/service_db_schema.h"
#include "console/service/exam_service.h"
#include "console/service/service_lifecycle.h"
#include "console/service/service_runtime.h"
#include "console/service/session_service.h"

#include "tests/console/db/db_test_support.h"

#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <sys/stat.h>
#include <unistd.h>

using cv_mivo::ExamService;
using cv_mivo::ServiceLifecycle;
using cv_mivo::ServiceState;

namespace {

const QString kOther = QStringLiteral("26121502");
const QString kThird = QStringLiteral("26121503");

class ServiceOpsTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(svc.ok()) << svc.error();
        ASSERT_TRUE(ServiceLifecycle::resetNode(QString(), ServiceState::Finished));
    }
    void TearDown() override {
        for (const QString& id : {svc.serviceId(), kOther, kThird})
            ExamService::instance().forgetHeldConnections(id);
        cv_mivo::ServiceRuntime::instance().clear();
        ServiceLifecycle::resetNode(QString(), ServiceState::Finished);
    }

    ExamService& exam() { return ExamService::instance(); }
    const QString& user() { return svc.userCode(); }

    // A second service of the same teacher with its own service.db.
    void addService(const QString& id, const char* state, qint64 lastActiveAt) {
        dbtest::ServiceDbSpec spec = dbtest::ServiceDbSpec::demo();
        spec.serviceId = id;
        QString error;
        ASSERT_TRUE(dbtest::writeServiceDb(spec, cv_mivo::MivoPathCfg::instance().serviceDbPath(user(), id), &error))
            << error.toStdString();
        ASSERT_TRUE(svc.writeSession(QLatin1String(state), lastActiveAt, id));
    }
    QString sessionState(const QString& id) {
        cv_mivo::SessionInfo info;
        if (!cv_mivo::SessionService::instance().read(cv_mivo::MivoPathCfg::instance().sessionJsonPath(user(), id), info))
            return QStringLiteral("(unreadable)");
        return info.state;
    }
    // service_info.state of a service, read through a connection of the test's own.
    int dbState(const QString& id) {
        cv_mivo::DbManager& db = cv_mivo::DbManager::instance();
        const QString name = QStringLiteral("test_probe_") + id;
        if (!db.registerConnection(name, cv_mivo::MivoPathCfg::instance().serviceDbPath(user(), id),
                                   cv_mivo::serviceDbSchema(), false))
            return -1;
        const QList<QVariant> r = db.query(name, QStringLiteral("SELECT state FROM service_info"));
        db.releaseConnection(name);
        return r.isEmpty() ? -1 : r.first().toList().value(0).toInt();
    }

    dbtest::ServiceDb svc;
};

TEST_F(ServiceOpsTest, ActivateAndCloseFlipSessionFileDatabaseAndNode) {
    ASSERT_TRUE(svc.writeSession("closed", 100));
    QString err;
    ASSERT_TRUE(exam().activate(user(), svc.serviceId(), err)) << err.toStdString();
    EXPECT_EQ(sessionState(svc.serviceId()), "running");
    EXPECT_EQ(dbState(svc.serviceId()), 1);
    EXPECT_EQ(ServiceLifecycle::serviceId(), svc.serviceId());
    EXPECT_EQ(ServiceLifecycle::state(), ServiceState::Running);
    EXPECT_EQ(cv_mivo::ServiceRuntime::instance().serviceId(), svc.serviceId());
    // The running service's connections stay open until it is closed.
    const QString general = svc.connectionName();
    EXPECT_EQ(exam().heldConnections(), (QStringList{general, general + "_a", general + "_q"}));
    for (const QString& name : exam().heldConnections())
        EXPECT_TRUE(cv_mivo::DbManager::instance().isRegistered(name)) << name.toStdString();

    // Already running: true, nothing written.
    const QByteArray before = [&] {
        QFile f(svc.sessionPath());
        return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
    }();
    ASSERT_TRUE(exam().activate(user(), svc.serviceId(), err));
    QFile f(svc.sessionPath());
    ASSERT_TRUE(f.open(QIODevice::ReadOnly));
    EXPECT_EQ(f.readAll(), before);

    ASSERT_TRUE(exam().close(user(), svc.serviceId()));
    EXPECT_EQ(sessionState(svc.serviceId()), "closed");
    EXPECT_EQ(dbState(svc.serviceId()), 0);
    EXPECT_EQ(ServiceLifecycle::state(), ServiceState::Closed);
    EXPECT_TRUE(exam().heldConnections().isEmpty());
    for (const QString& name : {general, general + "_a", general + "_q"})
        EXPECT_FALSE(cv_mivo::DbManager::instance().isRegistered(name)) << name.toStdString();
    EXPECT_TRUE(exam().close(user(), svc.serviceId())) << "already closed";
}

TEST_F(ServiceOpsTest, CloseOfAnUntrackedServiceChangesItsFilesOnly) {
    addService(kOther, "running", 50);
    ASSERT_TRUE(ServiceLifecycle::resetNode(svc.serviceId(), ServiceState::Running));
    ASSERT_TRUE(exam().close(user(), kOther));
    EXPECT_EQ(sessionState(kOther), "closed");
    EXPECT_EQ(dbState(kOther), 0);
    EXPECT_EQ(ServiceLifecycle::serviceId(), svc.serviceId());
    EXPECT_EQ(ServiceLifecycle::state(), ServiceState::Running);
}

TEST_F(ServiceOpsTest, CloseWithoutSessionFileFailsAndTouchesNothing) {
    ASSERT_TRUE(ServiceLifecycle::resetNode(svc.serviceId(), ServiceState::Running));
    const int before = dbState(svc.serviceId());
    EXPECT_FALSE(exam().close(user(), svc.serviceId()));
    EXPECT_EQ(ServiceLifecycle::state(), ServiceState::Running);
    EXPECT_EQ(dbState(svc.serviceId()), before) << "the database is untouched";
    EXPECT_FALSE(exam().close(user(), QStringLiteral("bad/id")));
}

TEST_F(ServiceOpsTest, CloseOfABrokenDatabaseStillClosesTheSessionFile) {
    struct Case {
        const char* name;
        std::function<void(const QString& dbPath)> breakIt;
    };
    const std::vector<Case> cases = {
        {"missing", [](const QString& p) { ASSERT_TRUE(QFile::remove(p)); }},
        {"not a database",
         [](const QString& p) {
             ASSERT_TRUE(QFile::remove(p));
             ASSERT_TRUE(cv_test::writeFile(p.toStdString(), std::string(4096, 'x')));
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        addService(kOther, "running", 50);
        c.breakIt(cv_mivo::MivoPathCfg::instance().serviceDbPath(user(), kOther));
        ASSERT_TRUE(ServiceLifecycle::resetNode(kOther, ServiceState::Running));
        EXPECT_TRUE(exam().close(user(), kOther));
        EXPECT_EQ(sessionState(kOther), "closed");
        EXPECT_EQ(ServiceLifecycle::state(), ServiceState::Closed);
        // ... so it no longer blocks an activation of another service.
        ASSERT_TRUE(svc.writeSession("closed", 10));
        QString err;
        EXPECT_TRUE(exam().activate(user(), svc.serviceId(), err)) << err.toStdString();
        ASSERT_TRUE(exam().close(user(), svc.serviceId()));
        QDir(cv_mivo::MivoPathCfg::instance().serviceDir(user(), kOther)).removeRecursively();
    }
}

TEST_F(ServiceOpsTest, CloseRefusedWhileRegistrationIsBlocked) {
    ASSERT_TRUE(svc.writeSession("running", 100));
    ASSERT_TRUE(ServiceLifecycle::resetNode(svc.serviceId(), ServiceState::Running));
    {
        cv_mivo::DbRegistrationBlock block({svc.connectionName()});
        EXPECT_FALSE(exam().close(user(), svc.serviceId()));
    }
    EXPECT_EQ(sessionState(svc.serviceId()), "running");
    EXPECT_EQ(ServiceLifecycle::state(), ServiceState::Running);
}

TEST_F(ServiceOpsTest, ActivateClosesTheOtherRunningServiceAndRestoresItOnFailure) {
    addService(kOther, "closed", 50);
    ASSERT_TRUE(svc.writeSession("closed", 100));
    QString err;
    ASSERT_TRUE(exam().activate(user(), kOther, err)) << err.toStdString();
    ASSERT_TRUE(exam().activate(user(), svc.serviceId(), err)) << err.toStdString();
    EXPECT_EQ(sessionState(kOther), "closed");
    EXPECT_EQ(dbState(kOther), 0);
    EXPECT_EQ(sessionState(svc.serviceId()), "running");
    EXPECT_EQ(cv_mivo::ServiceRuntime::instance().listRunningServices(user()), QStringList{svc.serviceId()});

    // A service without a database cannot be activated; the one running before runs again.
    addService(kThird, "closed", 10);
    ASSERT_TRUE(QFile::remove(cv_mivo::MivoPathCfg::instance().serviceDbPath(user(), kThird)));
    err.clear();
    EXPECT_FALSE(exam().activate(user(), kThird, err));
    EXPECT_TRUE(err.startsWith("open service db failed: ")) << err.toStdString();
    EXPECT_EQ(sessionState(svc.serviceId()), "running");
    EXPECT_EQ(ServiceLifecycle::serviceId(), svc.serviceId());
    EXPECT_EQ(ServiceLifecycle::state(), ServiceState::Running);

    err.clear();
    EXPECT_FALSE(exam().activate(user(), QStringLiteral("a b"), err));
    EXPECT_EQ(err, "invalid userCode or serviceId");
    exam().setFinishing(kOther);
    EXPECT_FALSE(exam().activate(user(), kOther, err));
    EXPECT_EQ(err, "mivo.service.finishing");
    EXPECT_FALSE(exam().close(user(), kOther));
    exam().clearFinishing(kOther);
}

TEST_F(ServiceOpsTest, ReconcileKeepsTheMostRecentlyActiveRunningService) {
    // lastActiveAt 100, 300, 300 in folder-name order: the first 300 wins.
    ASSERT_TRUE(svc.writeSession("running", 100));
    addService(kOther, "running", 300);
    addService(kThird, "running", 300);
    cv_mivo::ServiceRuntime::instance().refresh(user());   // the restore arms the node for the kept one
    ASSERT_EQ(ServiceLifecycle::serviceId(), kOther);
    exam().reconcileRunningServices(user());
    EXPECT_EQ(cv_mivo::ServiceRuntime::instance().listRunningServices(user()), QStringList{kOther});
    EXPECT_EQ(sessionState(svc.serviceId()), "closed");
    EXPECT_EQ(sessionState(kThird), "closed");
    EXPECT_EQ(ServiceLifecycle::state(), ServiceState::Running);
    EXPECT_EQ(exam().heldConnections().size(), 3);
}

TEST(MakeWritableRecursive, AddsOwnerPermissionsOnlyAndLeavesLinksAlone) {
    cv_test::TempDir root("cvwritable");
    const QString base = QString::fromStdString(root.path());
    const QString dir = base + "/svc";
    const QString outside = base + "/outside.txt";
    ASSERT_TRUE(QDir().mkpath(dir + "/sub"));
    ASSERT_TRUE(cv_test::writeFile((dir + "/sub/a.txt").toStdString(), "a"));
    ASSERT_TRUE(cv_test::writeFile((dir + "/.hidden").toStdString(), "h"));
    ASSERT_TRUE(cv_test::writeFile(outside.toStdString(), "o"));
    ASSERT_EQ(::symlink(outside.toLocal8Bit().constData(), (dir + "/link").toLocal8Bit().constData()), 0);
    ASSERT_EQ(::chmod(outside.toLocal8Bit().constData(), 0400), 0);
    ASSERT_EQ(::chmod((dir + "/sub/a.txt").toLocal8Bit().constData(), 0444), 0);
    ASSERT_EQ(::chmod((dir + "/.hidden").toLocal8Bit().constData(), 0400), 0);
    ASSERT_EQ(::chmod((dir + "/sub").toLocal8Bit().constData(), 0500), 0);

    EXPECT_TRUE(cv_mivo::makeWritableRecursive(dir));
    auto mode = [](const QString& p) {
        struct stat st {};
        ::lstat(p.toLocal8Bit().constData(), &st);
        return st.st_mode & 07777;
    };
    EXPECT_EQ(mode(dir + "/sub"), 0700u);
    EXPECT_EQ(mode(dir + "/sub/a.txt"), 0644u);
    EXPECT_EQ(mode(dir + "/.hidden"), 0600u);
    EXPECT_EQ(mode(outside), 0400u) << "the link's target is not changed";
    EXPECT_TRUE(QDir(dir).removeRecursively());
    EXPECT_TRUE(QFileInfo::exists(outside)) << "nor removed through the link";
    EXPECT_FALSE(cv_mivo::makeWritableRecursive(base + "/gone"));
}

} // namespace
