// The maintenance reset on a temporary application root: the report measures and warns without
// deleting, the purge deletes every root (going on past a failed one) and resets the in-memory
// state, refusals change nothing, purges exclude each other and finish, and the purging flag is
// clear after every return.
#include "console/service/data_purge_service.h"

#include "console/cloud/server_api_client.h"
#include "console/service/auth_service.h"
#include "console/service/command_service.h"
#include "console/service/exam_service.h"
#include "console/service/service_lifecycle.h"
#include "console/service/service_runtime.h"

#include "service_test_support.h"

#include "tests/support/log_capture.h"
#include "tests/support/qt_test_helpers.h"

#include <gtest/gtest.h>

#include <QDir>
#include <QFile>

#include <atomic>
#include <functional>
#include <future>
#include <thread>
#include <vector>

using cv_mivo::DataPurgeService;
using cv_mivo::MivoPathCfg;
using cv_mivo::WipeReport;

namespace {

using svctest::kS1;

using cv_test::s;
bool mkfile(const QString& path, const std::string& content) {
    QDir().mkpath(QFileInfo(path).absolutePath());
    return cv_test::writeFile(s(path), content);
}

class WipeTest : public svctest::RunningServiceTest {
protected:
    void SetUp() override {
        RunningServiceTest::SetUp();
        DataPurgeService::instance().setTestHooks({});
        cv_mivo::CommandService::instance().clearAll();
        // The running service becomes a closed one, as before any maintenance.
        ASSERT_TRUE(svc.writeSession("closed", QDateTime::currentSecsSinceEpoch()));
        ASSERT_TRUE(cv_mivo::ServiceLifecycle::resetNode(svc.serviceId(), cv_mivo::ServiceState::Closed));

        const MivoPathCfg& p = MivoPathCfg::instance();
        ASSERT_TRUE(mkfile(p.statsDir(svc.userCode(), svc.serviceId()) + "/meta.json", R"({"cloudState":"pending"})"));
        ASSERT_TRUE(mkfile(p.statsDir(svc.userCode(), "GONE") + "/meta.json", R"({"cloudState":"uploaded"})"));
        ASSERT_TRUE(mkfile(p.archiveServiceDir(svc.userCode(), "OLD") + "/archive.meta", "{}"));
        ASSERT_TRUE(mkfile(p.urlfileDir(svc.serviceId()) + "/m.png", "12345678"));
        ASSERT_TRUE(mkfile(p.staticRoot() + "/index.html", "<html>"));
        ASSERT_TRUE(mkfile(QString::fromStdString(cv_common::PathCfg::instance().cfgDir()) + "/cv_mivo.ini", "[x]\n"));
    }
    void TearDown() override {
        DataPurgeService::instance().setTestHooks({});
        cv_mivo::AuthService::instance().clearAllSessions();
        cv_mivo::CommandService::instance().clearAll();
        RunningServiceTest::TearDown();
    }

    int wipe(bool reportOnly, WipeReport* report, QString* error = nullptr, bool undeliveredConfirmed = false) {
        QString local;
        const int code = DataPurgeService::instance().wipeAllAppData(reportOnly, report, error ? error : &local,
                                                                     undeliveredConfirmed);
        EXPECT_FALSE(DataPurgeService::instance().purging()) << "the flag is clear after every return";
        return code;
    }
    static bool untouched(const WipeReport& r) {
        return r.currentSchemaVersion == 1 && r.targets.isEmpty() && r.totalBytes == 0 && r.warnings.isEmpty() &&
               !r.purged && !r.restartRequired && !r.finishedResidual && r.failures.isEmpty();
    }
    bool everythingThere() {
        const MivoPathCfg& p = MivoPathCfg::instance();
        return QFileInfo::exists(svc.dbPath()) && QFileInfo::exists(p.statsRoot()) &&
               QFileInfo::exists(p.archiveRoot()) && QFileInfo::exists(p.urlfileDir(svc.serviceId()));
    }
};

} // namespace

TEST_F(WipeTest, ReportMeasuresTheFourRootsAndWarnsWithoutDeleting) {
    WipeReport r;
    EXPECT_EQ(wipe(true, &r), 0);
    const MivoPathCfg& p = MivoPathCfg::instance();
    ASSERT_EQ(r.targets.size(), 4);
    const QStringList kinds{"appDataRoot", "statsRoot", "archiveRoot", "staticUrlfile"};
    const QStringList roots{p.appDataRoot(), p.statsRoot(), p.archiveRoot(), p.staticRoot() + "/urlfile"};
    int64_t sum = 0;
    for (int i = 0; i < 4; ++i) {
        SCOPED_TRACE(s(kinds.at(i)));
        EXPECT_EQ(r.targets.at(i).kind, kinds.at(i));
        EXPECT_EQ(r.targets.at(i).path, roots.at(i));
        EXPECT_TRUE(r.targets.at(i).exists);
        EXPECT_EQ(r.targets.at(i).bytes, DataPurgeService::treeBytes(roots.at(i)));
        EXPECT_GT(r.targets.at(i).entries, 0);
        sum += r.targets.at(i).bytes;
    }
    EXPECT_EQ(r.targets.at(3).bytes, 8);
    EXPECT_EQ(r.targets.at(3).entries, 2);   // the service's folder and its file
    EXPECT_EQ(r.totalBytes, sum);
    EXPECT_EQ(r.warnings, (QStringList{"stats pending upload: T2026001/26121501",
                                       "stats residual without service dir: T2026001/GONE",
                                       "archive residual without service dir: T2026001/OLD"}));
    EXPECT_TRUE(r.finishedResidual);
    EXPECT_FALSE(r.purged);
    EXPECT_FALSE(r.restartRequired);
    EXPECT_TRUE(everythingThere());
}

TEST_F(WipeTest, PurgeDeletesEveryRootResetsTheStateAndAsksForARestart) {
    cv_mivo::UserRecord teacher;
    ASSERT_TRUE(cv_mivo::AuthService::instance().login(svc.userCode(), "teacher", "websess-0123456789", &teacher));
    ASSERT_EQ(cv_mivo::AuthService::instance().requireUser(teacher.token, QString(), QString(), nullptr), 0);
    // A command slot, issued while the service ran.
    ASSERT_TRUE(cv_mivo::ServiceLifecycle::resetNode(svc.serviceId(), cv_mivo::ServiceState::Running));
    start(kS1);
    QString error;
    ASSERT_FALSE(cv_mivo::CommandService::instance()
                     .issue(cv_mivo::CommandType::ForceEnd, svc.serviceId(), kS1, {}, &error)
                     .isEmpty())
        << s(error);
    ASSERT_TRUE(cv_mivo::CommandService::instance().slotOf(svc.serviceId(), kS1, nullptr));
    ASSERT_TRUE(cv_mivo::ServiceLifecycle::resetNode(svc.serviceId(), cv_mivo::ServiceState::Closed));
    cv_mivo::ServerApiClient::instance().setSessionId("websess-0123456789");
    // The snapshot of the service, loaded while it ran (the login refreshed it away).
    ASSERT_TRUE(svc.writeSession("running", QDateTime::currentSecsSinceEpoch()));
    cv_mivo::ServiceRuntime::instance().refresh(svc.userCode());
    ASSERT_TRUE(svc.writeSession("closed", QDateTime::currentSecsSinceEpoch()));
    ASSERT_TRUE(cv_mivo::ServiceRuntime::instance().isLoaded());
    const QString ini = QString::fromStdString(cv_common::PathCfg::instance().cfgDir()) + "/cv_mivo.ini";
    const QString staticIndex = MivoPathCfg::instance().staticRoot() + "/index.html";

    WipeReport r;
    EXPECT_EQ(wipe(false, &r, nullptr, true), 0) << "the started student's report is still queued";
    EXPECT_TRUE(r.purged);
    EXPECT_TRUE(r.restartRequired);
    EXPECT_TRUE(r.failures.isEmpty());
    EXPECT_GT(r.totalBytes, 0);
    for (const cv_mivo::WipeTarget& t : r.targets) {
        EXPECT_FALSE(t.exists) << s(t.kind);
        EXPECT_EQ(t.bytes, 0);
        EXPECT_GT(t.entries, 0) << "entries keep the count from before";
    }
    EXPECT_FALSE(QFileInfo::exists(svc.dbPath()));
    EXPECT_TRUE(QFileInfo::exists(ini)) << "the configuration folder is never touched";
    EXPECT_TRUE(QFileInfo::exists(staticIndex)) << "only the served materials of the web root go";
    EXPECT_NE(cv_mivo::AuthService::instance().requireUser(teacher.token, QString(), QString(), nullptr), 0);
    EXPECT_FALSE(cv_mivo::ServiceRuntime::instance().isLoaded());
    EXPECT_TRUE(cv_mivo::ServerApiClient::instance().sessionId().isEmpty());
    EXPECT_FALSE(cv_mivo::CommandService::instance().slotOf(svc.serviceId(), kS1, nullptr));
}

TEST_F(WipeTest, UndeliveredPapersAreListedAndAPurgeNeedsTheirOwnConfirmation) {
    ASSERT_TRUE(cv_mivo::ServiceLifecycle::resetNode(svc.serviceId(), cv_mivo::ServiceState::Running));
    start(kS1);
    ASSERT_TRUE(cv_mivo::ExamService::instance().submitPaper(svc.userCode(), svc.serviceId(), kS1));
    ASSERT_TRUE(cv_mivo::ServiceLifecycle::resetNode(svc.serviceId(), cv_mivo::ServiceState::Closed));

    WipeReport r;
    EXPECT_EQ(wipe(true, &r), 0);
    EXPECT_EQ(r.undeliveredPapers, 1);
    EXPECT_TRUE(r.warnings.contains("papers not delivered: T2026001/26121501: S2026001")) << s(r.warnings.join("|"));

    QString error;
    EXPECT_EQ(wipe(false, &r, &error), cv_mivo::WipeUndelivered);
    EXPECT_EQ(error, "papers not delivered: 1");
    EXPECT_FALSE(r.purged);
    EXPECT_TRUE(everythingThere());

    EXPECT_EQ(wipe(false, &r, nullptr, true), 0);
    EXPECT_TRUE(r.purged);
    EXPECT_FALSE(QFileInfo::exists(svc.dbPath()));
}

TEST_F(WipeTest, AFailedRootIsListedAndTheOthersAreStillDeleted) {
    const QString data = MivoPathCfg::instance().appDataRoot();
    DataPurgeService::instance().setTestHooks({[&](const QString& path) { return path == data; }, nullptr});
    WipeReport r;
    cv_test::LogCapture log;
    EXPECT_EQ(wipe(false, &r), 0);
    EXPECT_NE(log.take().find("DataPurgeService: deleteRoot failed"), std::string::npos);
    EXPECT_FALSE(r.purged);
    EXPECT_TRUE(r.restartRequired);
    EXPECT_EQ(r.failures, QStringList{data + ": removeTree failed: " + data});
    EXPECT_TRUE(r.targets.at(0).exists);
    for (int i = 1; i < 4; ++i)
        EXPECT_FALSE(r.targets.at(i).exists) << s(r.targets.at(i).kind);
    EXPECT_FALSE(cv_mivo::ServiceRuntime::instance().isLoaded()) << "the state is reset whatever failed";
}

TEST_F(WipeTest, RefusalsChangeNothing) {
    const struct {
        const char* what;
        std::function<void()> arrange;
        std::function<void()> undo;
        bool purgeOnly;
        int code;
        std::string error;
    } cases[] = {
        {"running lifecycle",
         [&] { cv_mivo::ServiceLifecycle::resetNode(svc.serviceId(), cv_mivo::ServiceState::Running); },
         [&] { cv_mivo::ServiceLifecycle::resetNode(svc.serviceId(), cv_mivo::ServiceState::Closed); }, false, 1,
         "service lifecycle running/not drained"},
        {"session.json running while the node is closed",
         [&] { svc.writeSession("running", QDateTime::currentSecsSinceEpoch()); },
         [&] { svc.writeSession("closed", QDateTime::currentSecsSinceEpoch()); }, false, 1,
         "running service for user T2026001"},
        {"data of a newer program",
         [&] {
             mkfile(MivoPathCfg::instance().sessionJsonPath(svc.userCode(), "NEWER"),
                    R"({"serviceId":"NEWER","state":"closed","schemaVersion":2})");
         },
         [&] { QDir(MivoPathCfg::instance().serviceDir(svc.userCode(), "NEWER")).removeRecursively(); }, false, 3,
         "data newer than binary: T2026001/NEWER"},
        {"a finish past its drain", [&] { cv_mivo::ExamService::instance().setFinishing("26121599"); },
         [&] { cv_mivo::ExamService::instance().clearFinishing("26121599"); }, true, 1,
         "service lifecycle running/not drained"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        c.arrange();
        for (const bool reportOnly : {true, false}) {
            WipeReport r;
            r.warnings << "stale";
            QString error;
            const int code = wipe(reportOnly, &r, &error);
            if (reportOnly && c.purgeOnly) {
                EXPECT_EQ(code, 0) << "a report may run beside a finish";
                continue;
            }
            EXPECT_EQ(code, c.code);
            EXPECT_EQ(s(error), c.error);
            EXPECT_TRUE(untouched(r));
        }
        EXPECT_TRUE(everythingThere());
        c.undo();
    }
}

TEST_F(WipeTest, ARelativeRootIsRefusedWithCodeFour) {
    cv_test::TempDir cwd("cvwipecwd");
    const QString before = QDir::currentPath();
    ASSERT_TRUE(QDir::setCurrent(QString::fromStdString(cwd.path())));
    {
        cv_test::ScopedEnv relative("LOCALAPPDATA", std::string("relative-root"));
        cv_common::PathCfg::instance().init("corvelware", "cv_mivo");
        WipeReport r;
        QString error;
        cv_test::LogCapture log;
        EXPECT_EQ(wipe(false, &r, &error), 4);
        EXPECT_EQ(s(error), "invalid delete root: relative-root/corvelware/cv_mivo/cv_data");
        EXPECT_FALSE(r.restartRequired);
        EXPECT_FALSE(QFileInfo::exists("relative-root"));
    }
    QDir::setCurrent(before);
    cv_common::PathCfg::instance().init("corvelware", "cv_mivo");
    EXPECT_TRUE(everythingThere());
}

TEST_F(WipeTest, OfTwoConcurrentPurgesTheSecondGetsCodeTwo) {
    std::promise<void> entered;
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    bool first = true;
    DataPurgeService::instance().setTestHooks({[&](const QString&) {
                                                   if (first) {
                                                       first = false;
                                                       entered.set_value();
                                                       released.wait();
                                                   }
                                                   return false;
                                               },
                                               nullptr});
    WipeReport firstReport;
    int firstCode = -1;
    std::thread purge([&] { firstCode = DataPurgeService::instance().wipeAllAppData(false, &firstReport, nullptr); });
    entered.get_future().wait();
    EXPECT_TRUE(DataPurgeService::instance().purging());

    WipeReport second;
    second.warnings << "stale";
    EXPECT_EQ(DataPurgeService::instance().wipeAllAppData(false, &second, nullptr), 2);
    EXPECT_TRUE(untouched(second));
    // A finish is refused meanwhile, before it changes anything.
    cv_mivo::ServiceLifecycle::resetNode(svc.serviceId(), cv_mivo::ServiceState::Running);
    QString err;
    EXPECT_FALSE(cv_mivo::ExamService::instance().finish(svc.userCode(), svc.serviceId(), err));
    EXPECT_EQ(s(err), "mivo.service.finishing");
    EXPECT_EQ(cv_mivo::ServiceLifecycle::state(), cv_mivo::ServiceState::Running);
    EXPECT_FALSE(cv_mivo::ExamService::instance().isFinishing(svc.serviceId()));
    cv_mivo::ServiceLifecycle::resetNode(svc.serviceId(), cv_mivo::ServiceState::Closed);

    release.set_value();
    purge.join();
    EXPECT_EQ(firstCode, 0);
    EXPECT_TRUE(firstReport.purged);
    EXPECT_FALSE(DataPurgeService::instance().purging());
}

TEST_F(WipeTest, SixPurgesAtOnceOneDeletesTheOthersAreBusy) {
    // The first purge stops in its removal with the service half removed: the session file gone,
    // the database cut short. A scan of that state finds data it cannot read as this program's.
    std::promise<void> entered;
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    std::atomic<bool> first{true};
    const QString session = MivoPathCfg::instance().sessionJsonPath(svc.userCode(), svc.serviceId());
    const QString db = svc.dbPath();
    DataPurgeService::instance().setTestHooks({[&](const QString&) {
                                                   if (first.exchange(false)) {
                                                       QFile::remove(session);
                                                       QFile(db).resize(QFileInfo(db).size() / 2);
                                                       entered.set_value();
                                                       released.wait();
                                                   }
                                                   return false;
                                               },
                                               nullptr});
    int firstCode = -1;
    WipeReport firstReport;
    std::thread purge([&] { firstCode = DataPurgeService::instance().wipeAllAppData(false, &firstReport, nullptr); });
    entered.get_future().wait();

    std::promise<void> go;
    std::shared_future<void> start = go.get_future().share();
    int codes[5] = {-1, -1, -1, -1, -1};
    WipeReport reports[5];
    std::vector<std::thread> others;
    for (int i = 0; i < 5; ++i)
        others.emplace_back([&, i] {
            start.wait();
            codes[i] = DataPurgeService::instance().wipeAllAppData(false, &reports[i], nullptr);
        });
    go.set_value();
    for (std::thread& t : others)
        t.join();
    for (int i = 0; i < 5; ++i) {
        EXPECT_EQ(codes[i], 2) << "purge " << i << " answers busy";
        EXPECT_TRUE(untouched(reports[i])) << i;
    }

    release.set_value();
    purge.join();
    EXPECT_EQ(firstCode, 0);
    EXPECT_TRUE(firstReport.purged);
    EXPECT_FALSE(DataPurgeService::instance().purging());
}
