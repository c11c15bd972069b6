#include "console/app/startup_steps_late.h"

#include <gtest/gtest.h>

#include <QObject>
#include <QStringList>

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
