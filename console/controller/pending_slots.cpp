// TEMPORARY: the handler slots whose routes have no handler yet. Each slot runs its route's
// guards and then answers code "1", "not available yet" (HTTP 200); the agent configuration
// slot, which has no guard, answers at once. A route's handler replaces its slot
// here: delete its block (the comment line naming it and the function) and define the slot in the
// controller's own files. When the last slot is gone, delete this file.
#include "console/controller/teacher_controller.h"
#include "console/controller/family_controller.h"
#include "console/controller/monitor_controller.h"
#include "console/controller/client_config_controller.h"

#include "console/controller/reply_writers.h"
#include "console/controller/request_guards.h"

#include <QStringList>

namespace cv_mivo {

namespace {

void notAvailableYet(cv_httpsvr::HttpResponse* response) {
    response->writeCodeMsg(QStringLiteral("1"), QStringLiteral("not available yet"));
}

bool teacher(cv_httpsvr::HttpRequest* request, cv_httpsvr::HttpResponse* response) {
    return checkTeacherAuth(requestObject(*request), response);
}

bool monitor(cv_httpsvr::HttpRequest* request, cv_httpsvr::HttpResponse* response) {
    const QStringList keys{QStringLiteral("userCode"), QStringLiteral("token"), QStringLiteral("serviceId")};
    return checkTeacherAuth(teacherRequestData(*request, keys), response);
}

bool clientAdmin(cv_httpsvr::HttpRequest* request, cv_httpsvr::HttpResponse* response) {
    const QStringList keys{QStringLiteral("userCode"), QStringLiteral("token")};
    return checkTeacherAuth(teacherRequestData(*request, keys), response);
}

bool family(cv_httpsvr::HttpRequest* request, cv_httpsvr::HttpResponse* response) {
    return checkFamilyAuth(*request, requestObject(*request), response);
}

} // namespace

// --------------------------------------------------------------------------------------------
// TeacherController

// TeacherController::handleRetestReset
void TeacherController::handleRetestReset(cv_httpsvr::HttpRequest* request, cv_httpsvr::HttpResponse* response) {
    if (teacher(request, response)) notAvailableYet(response);
}

// TeacherController::handleRetestApply
void TeacherController::handleRetestApply(cv_httpsvr::HttpRequest* request, cv_httpsvr::HttpResponse* response) {
    if (teacher(request, response)) notAvailableYet(response);
}

// TeacherController::handleRetestQuery
void TeacherController::handleRetestQuery(cv_httpsvr::HttpRequest* request, cv_httpsvr::HttpResponse* response) {
    if (teacher(request, response)) notAvailableYet(response);
}

// TeacherController::handleStatsArchive
void TeacherController::handleStatsArchive(cv_httpsvr::HttpRequest* request, cv_httpsvr::HttpResponse* response) {
    if (teacher(request, response)) notAvailableYet(response);
}

// TeacherController::handleStatsGetLocal
void TeacherController::handleStatsGetLocal(cv_httpsvr::HttpRequest* request, cv_httpsvr::HttpResponse* response) {
    if (teacher(request, response)) notAvailableYet(response);
}

// TeacherController::handleParseFile
void TeacherController::handleParseFile(cv_httpsvr::HttpRequest* request, cv_httpsvr::HttpResponse* response) {
    if (teacher(request, response)) notAvailableYet(response);
}

// TeacherController::handleMaintenanceReset
void TeacherController::handleMaintenanceReset(cv_httpsvr::HttpRequest* request, cv_httpsvr::HttpResponse* response) {
    if (teacher(request, response)) notAvailableYet(response);
}

// --------------------------------------------------------------------------------------------
// FamilyController

// FamilyController::handlePapers
void FamilyController::handlePapers(cv_httpsvr::HttpRequest* request, cv_httpsvr::HttpResponse* response) {
    if (family(request, response)) notAvailableYet(response);
}

// FamilyController::handleStart
void FamilyController::handleStart(cv_httpsvr::HttpRequest* request, cv_httpsvr::HttpResponse* response) {
    if (family(request, response)) notAvailableYet(response);
}

// FamilyController::handleSubmit
void FamilyController::handleSubmit(cv_httpsvr::HttpRequest* request, cv_httpsvr::HttpResponse* response) {
    if (family(request, response)) notAvailableYet(response);
}

// --------------------------------------------------------------------------------------------
// MonitorController

// MonitorController::handlePolicyGet
void MonitorController::handlePolicyGet(cv_httpsvr::HttpRequest* request, cv_httpsvr::HttpResponse* response) {
    if (monitor(request, response)) notAvailableYet(response);
}

// MonitorController::handlePolicySave
void MonitorController::handlePolicySave(cv_httpsvr::HttpRequest* request, cv_httpsvr::HttpResponse* response) {
    if (monitor(request, response)) notAvailableYet(response);
}

// --------------------------------------------------------------------------------------------
// ClientConfigController

// ClientConfigController::handleAgentGet
void ClientConfigController::handleAgentGet(cv_httpsvr::HttpRequest*, cv_httpsvr::HttpResponse* response) {
    notAvailableYet(response);
}

// ClientConfigController::handleAdminGet
void ClientConfigController::handleAdminGet(cv_httpsvr::HttpRequest* request, cv_httpsvr::HttpResponse* response) {
    if (clientAdmin(request, response)) notAvailableYet(response);
}

// ClientConfigController::handleAdminSave
void ClientConfigController::handleAdminSave(cv_httpsvr::HttpRequest* request, cv_httpsvr::HttpResponse* response) {
    if (clientAdmin(request, response)) notAvailableYet(response);
}

} // namespace cv_mivo
