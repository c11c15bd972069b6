#include "console/controller/teacher_controller.h"

#include "console/controller/route_table.h"
#include "console/httpsvr/router.h"

namespace cv_mivo {

TeacherController::TeacherController(QObject* parent)
    : QObject(parent), router_(std::make_unique<cv_httpsvr::Router>()) {
    addRoutes(router_.get(), this, {
        {"GET, POST", "/service/create",    "handleServiceCreate"},
        {"GET, POST", "/service/list",      "handleServiceList"},
        {"GET, POST", "/change-pc",         "handleChangePc"},
        {"GET, POST", "/overview",          "handleOverview"},
        {"GET, POST", "/force-end",         "handleForceEnd"},
        {"GET, POST", "/add-time",          "handleAddTime"},
        {"GET, POST", "/command/list",      "handleCommandList"},
        {"GET, POST", "/service/close",     "handleServiceClose"},
        {"GET, POST", "/service/activate",  "handleServiceActivate"},
        {"GET, POST", "/service/finish",    "handleServiceFinish"},
        {"GET, POST", "/class",             "handleServiceClass"},
        {"GET, POST", "/students",          "handleServiceStudents"},
        {"GET, POST", "/examining",         "handleServiceExamining"},
        {"GET, POST", "/retest/reset",      "handleRetestReset"},
        {"GET, POST", "/retest/apply",      "handleRetestApply"},
        {"GET, POST", "/retest/query",      "handleRetestQuery"},
        {"GET, POST", "/machine-info",      "handleMachineInfo"},
        {"GET, POST", "/stats/archive",     "handleStatsArchive"},
        {"GET, POST", "/stats/get_local",   "handleStatsGetLocal"},
        {"POST",      "/file/parse",        "handleParseFile"},
        {"POST",      "/maintenance/reset", "handleMaintenanceReset"},
    });
}

TeacherController::~TeacherController() = default;

} // namespace cv_mivo
