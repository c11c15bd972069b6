#include "console/app/startup_steps_late.h"

#include "common/qt/keepalive_ticker.h"
#include "console/app/config/mivo_config.h"
#include "console/cloud/keepalive_service.h"
#include "console/cloud/server_api_client.h"

#include <gtest/gtest.h>

#include <QApplication>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QObject>
#include <QStringList>

#include <memory>
#include <string>
#include <vector>

namespace {

TEST(LateSteps, ServiceRouteListFollowsTheReleaseAndReportSwitches) {
    struct Case {
        bool release;
        bool report;
        int count;
        const char* last;
    };
    const Case cases[] = {
        {false, false, 36, "GET/POST /api/mivo/common/logout"},
        {true, false, 42, "GET/POST /api/mivo/agent/release/export"},
        {false, true, 38, "GET /api/mivo/agent/report/list"},
        {true, true, 44, "GET /api/mivo/agent/report/list"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.release) + "/" + std::to_string(c.report));
        const QStringList routes = cv_mivo::serviceRouteList(c.release, c.report);
        EXPECT_EQ(routes.size(), c.count);
        EXPECT_EQ(routes.first(), "GET/POST /api/mivo/teacher/service/create");
        EXPECT_EQ(routes.last(), c.last);
        QStringList unique = routes;
        EXPECT_EQ(unique.removeDuplicates(), 0);
    }
    const QStringList both = cv_mivo::serviceRouteList(true, true);
    EXPECT_EQ(both.at(36), "GET /api/mivo/agent/release/manifest");
    EXPECT_EQ(both.at(42), "POST /api/mivo/agent/report");
}

TEST(LateSteps, ControllersAreReplacedAndTornDownInReverseOrder) {
    cv_mivo::ControllerHolders holders;
    std::vector<std::string> destroyed;
    auto watch = [&destroyed](QObject* o, const char* name) {
        QObject::connect(o, &QObject::destroyed, [&destroyed, name] { destroyed.push_back(name); });
    };
    ASSERT_EQ(cv_mivo::controllers(holders).code, 0);
    QObject* firstTeacher = holders.teacher.get();
    watch(firstTeacher, "old teacher");
    ASSERT_EQ(cv_mivo::controllers(holders).code, 0);   // a second run replaces what the holder had
    EXPECT_EQ(destroyed, std::vector<std::string>{"old teacher"});
    EXPECT_NE(holders.teacher.get(), firstTeacher);
    for (QObject* o : {static_cast<QObject*>(holders.teacher.get()), static_cast<QObject*>(holders.clientConfig.get())}) {
        EXPECT_EQ(o->parent(), nullptr);
    }

    destroyed.clear();
    watch(holders.teacher.get(), "teacher");
    watch(holders.student.get(), "student");
    watch(holders.family.get(), "family");
    watch(holders.common.get(), "common");
    watch(holders.monitor.get(), "monitor");
    watch(holders.clientConfig.get(), "clientConfig");
    holders.reset();
    EXPECT_EQ(destroyed, (std::vector<std::string>{"clientConfig", "monitor", "common", "family", "student", "teacher"}));
}

} // namespace

namespace {

// The keep-alive of the workers step probes the session of the teacher that the authentication
// store says is logged in, not whatever id the platform client holds: with nobody logged in no
// cycle has a target, although the client keeps an id.
TEST(LateSteps, WorkersKeepAliveTargetsTheLoggedInTeachersSession) {
    static int argc = 1;
    static char arg0[] = "tests_mivo_app";
    static char* argv[] = {arg0, nullptr};
    if (!QCoreApplication::instance()) new QApplication(argc, argv);   // lives for the whole run
    auto* app = qobject_cast<QApplication*>(QCoreApplication::instance());
    ASSERT_NE(app, nullptr);

    cv_mivo::ServerApiClient::instance().setSessionId(QStringLiteral("client-held-session-0001"));
    cv_mivo::MivoConfig config;   // built-in settings: keep-alive on, 9 minutes, 20 s jitter
    std::unique_ptr<cv_mivo::KeepaliveService> keepalive;
    EXPECT_EQ(cv_mivo::workers(*app, keepalive, config).code, 0);
    ASSERT_TRUE(keepalive);
    int probed = 0;
    QObject::connect(keepalive.get(), &cv_mivo::KeepaliveService::probed, [&probed](int, int) { ++probed; });
    EXPECT_TRUE(keepalive->ticker()->isRunning());
    EXPECT_EQ(keepalive->ticker()->intervalSec(), 540);
    EXPECT_EQ(keepalive->ticker()->jitterSec(), 20);
    QElapsedTimer t;
    t.start();
    while (t.elapsed() < 300) QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
    EXPECT_FALSE(keepalive->ticker()->isBusy());
    EXPECT_EQ(probed, 0);
    EXPECT_GT(keepalive->ticker()->scheduledDelayMs(), 0);   // the next cycle is simply scheduled
    keepalive->stop(2000);
    cv_mivo::ServerApiClient::instance().setSessionId(QString());
}

} // namespace
