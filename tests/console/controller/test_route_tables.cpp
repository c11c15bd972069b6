#include "console/controller/client_config_controller.h"
#include "console/controller/common_controller.h"
#include "console/controller/family_controller.h"
#include "console/controller/monitor_controller.h"
#include "console/controller/student_controller.h"
#include "console/controller/teacher_controller.h"
#include "console/httpsvr/router.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

struct Registration {
    std::string method;
    std::string path;
    std::string slot;   // the handler's name
};

std::vector<Registration> registrations(const cv_httpsvr::Router* router) {
    std::vector<Registration> out;
    for (const cv_httpsvr::Router::Route& r : router->routes()) {
        std::string signature = r.slotSignature.toStdString();
        const std::string suffix = "(cv_httpsvr::HttpRequest*,cv_httpsvr::HttpResponse*)";
        EXPECT_GE(r.methodIndex, 0) << signature << ": no such slot";
        EXPECT_TRUE(signature.size() > suffix.size() &&
                    signature.compare(signature.size() - suffix.size(), suffix.size(), suffix) == 0)
            << signature;
        if (signature.size() > suffix.size()) signature.resize(signature.size() - suffix.size());
        out.push_back({r.method.toStdString(), r.path.toStdString(), signature});
    }
    return out;
}

// "GET, POST" rows expand to two registrations, GET first.
std::vector<Registration> expand(const std::vector<Registration>& table) {
    std::vector<Registration> out;
    for (const Registration& r : table) {
        if (r.method == "GET, POST") {
            out.push_back({"GET", r.path, r.slot});
            out.push_back({"POST", r.path, r.slot});
        } else {
            out.push_back(r);
        }
    }
    return out;
}

void expectTable(const cv_httpsvr::Router* router, const std::vector<Registration>& table, size_t count) {
    ASSERT_NE(router, nullptr);
    EXPECT_EQ(router->parent(), nullptr);
    const std::vector<Registration> expected = expand(table);
    const std::vector<Registration> actual = registrations(router);
    ASSERT_EQ(expected.size(), count);
    ASSERT_EQ(actual.size(), expected.size());
    for (size_t i = 0; i < expected.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(actual[i].method, expected[i].method);
        EXPECT_EQ(actual[i].path, expected[i].path);
        EXPECT_EQ(actual[i].slot, expected[i].slot);
    }
    EXPECT_TRUE(router->mounts().isEmpty());
}

TEST(RouteTables, EveryRegistrationInTheTablesOrder) {
    cv_mivo::TeacherController teacher;
    expectTable(teacher.router(),
                {{"GET, POST", "/service/create", "handleServiceCreate"},
                 {"GET, POST", "/service/list", "handleServiceList"},
                 {"GET, POST", "/change-pc", "handleChangePc"},
                 {"GET, POST", "/overview", "handleOverview"},
                 {"GET, POST", "/force-end", "handleForceEnd"},
                 {"GET, POST", "/add-time", "handleAddTime"},
                 {"GET, POST", "/command/list", "handleCommandList"},
                 {"GET, POST", "/service/close", "handleServiceClose"},
                 {"GET, POST", "/service/activate", "handleServiceActivate"},
                 {"GET, POST", "/service/finish", "handleServiceFinish"},
                 {"GET, POST", "/class", "handleServiceClass"},
                 {"GET, POST", "/students", "handleServiceStudents"},
                 {"GET, POST", "/examining", "handleServiceExamining"},
                 {"GET, POST", "/retest/reset", "handleRetestReset"},
                 {"GET, POST", "/retest/apply", "handleRetestApply"},
                 {"GET, POST", "/retest/query", "handleRetestQuery"},
                 {"GET, POST", "/machine-info", "handleMachineInfo"},
                 {"GET, POST", "/stats/archive", "handleStatsArchive"},
                 {"GET, POST", "/stats/get_local", "handleStatsGetLocal"},
                 {"POST", "/file/parse", "handleParseFile"},
                 {"POST", "/maintenance/reset", "handleMaintenanceReset"}},
                40);

    cv_mivo::StudentController student;
    expectTable(student.router(),
                {{"GET, POST", "/login", "handleLogin"},
                 {"GET, POST", "/info/manual", "handleInfoManual"},
                 {"GET, POST", "/start", "handleStart"},
                 {"GET, POST", "/info/paper", "handleInfoPaper"},
                 {"GET, POST", "/submit/answer", "handleSubmitAnswer"},
                 {"POST", "/paper/selectques", "handlePaperSelectQues"},
                 {"GET, POST", "/heartbeat", "handleHeartbeat"},
                 {"GET, POST", "/countdown/get", "handleCountdownGet"},
                 {"GET, POST", "/submit/paper", "handleSubmitPaper"},
                 {"GET, POST", "/info/analysis", "handleInfoAnalysis"},
                 {"GET, POST", "/upload/video", "handleUploadVideo"},
                 {"GET, POST", "/upload/trace", "handleUploadTrace"},
                 {"GET, POST", "/upload/screen", "handleUploadScreen"},
                 {"POST", "/op/ques/info", "handleOpQuesOpen"},
                 {"POST", "/op/ques/upload", "handleOpQuesUpload"},
                 {"POST", "/op/ques/answer", "handleSubmitAnswer"},
                 {"POST", "/op/ques/reset", "handleOpQuesReset"}},
                29);

    cv_mivo::FamilyController family;
    expectTable(family.router(),
                {{"GET, POST", "/papers", "handlePapers"},
                 {"GET, POST", "/start", "handleStart"},
                 {"GET, POST", "/submit", "handleSubmit"}},
                6);

    cv_mivo::CommonController common;
    expectTable(common.router(),
                {{"GET, POST", "/login", "handleLogin"}, {"GET, POST", "/logout", "handleLogout"}}, 4);

    cv_mivo::MonitorController monitor;
    expectTable(monitor.router(),
                {{"GET", "/monitor/policy", "handlePolicyGet"}, {"POST", "/monitor/policy", "handlePolicySave"}}, 2);

    cv_mivo::ClientConfigController clientConfig;
    expectTable(clientConfig.agentRouter(), {{"GET", "/config", "handleAgentGet"}}, 1);
    expectTable(clientConfig.teacherRouter(),
                {{"GET", "/client/config", "handleAdminGet"}, {"POST", "/client/config", "handleAdminSave"}}, 2);
}

} // namespace
