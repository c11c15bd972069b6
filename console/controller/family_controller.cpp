#include "console/controller/family_controller.h"

#include "console/controller/request_guards.h"
#include "console/controller/reply_writers.h"
#include "console/controller/route_table.h"
#include "console/httpsvr/router.h"
#include "console/service/service_runtime.h"

#include <QJsonArray>
#include <QJsonObject>

namespace cv_mivo {

namespace {

bool familyChecked(cv_httpsvr::HttpRequest* request, cv_httpsvr::HttpResponse* response) {
    return checkFamilyAuth(*request, requestObject(*request), response);
}

} // namespace

FamilyController::FamilyController(QObject* parent)
    : QObject(parent), router_(std::make_unique<cv_httpsvr::Router>()) {
    addRoutes(router_.get(), this, {
        {"GET, POST", "/papers", "handlePapers"},
        {"GET, POST", "/start",  "handleStart"},
        {"GET, POST", "/submit", "handleSubmit"},
    });
}

FamilyController::~FamilyController() = default;

void FamilyController::handlePapers(cv_httpsvr::HttpRequest* request, cv_httpsvr::HttpResponse* response) {
    if (!familyChecked(request, response)) return;
    // One copy of the snapshot, so the id and the name belong to the same service.
    const RuntimeServiceInfo info = ServiceRuntime::instance().serviceInfo();
    QJsonArray papers;
    if (!info.id.isEmpty()) {
        papers.append(QJsonObject{{QStringLiteral("serviceId"), info.id},
                                  {QStringLiteral("name"), info.name},
                                  {QStringLiteral("state"), QStringLiteral("running")}});
    }
    response->success(QJsonObject{{QStringLiteral("papers"), papers}});
}

void FamilyController::handleStart(cv_httpsvr::HttpRequest* request, cv_httpsvr::HttpResponse* response) {
    if (familyChecked(request, response)) response->success(QJsonObject());
}

void FamilyController::handleSubmit(cv_httpsvr::HttpRequest* request, cv_httpsvr::HttpResponse* response) {
    if (familyChecked(request, response)) response->success(QJsonObject());
}

} // namespace cv_mivo
