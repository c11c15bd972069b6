#include "console/controller/client_config_controller.h"

#include "common/qt/cv_log_qt.h"
#include "console/controller/reply_writers.h"
#include "console/controller/request_guards.h"
#include "console/controller/route_table.h"
#include "console/httpsvr/router.h"
#include "console/service/agent_client_config_store.h"

#include <QJsonArray>
#include <QJsonObject>

namespace cv_mivo {

namespace {

QJsonObject docJson(const AgentClientConfigDoc& doc) {
    return QJsonObject{{QStringLiteral("exists"), doc.exists},
                       {QStringLiteral("readError"), doc.readError},
                       {QStringLiteral("updatedAt"), static_cast<double>(doc.updatedAt)},
                       {QStringLiteral("config"), doc.config}};
}

QJsonObject adminRequest(const cv_httpsvr::HttpRequest& request) {
    return teacherRequestData(request, {QStringLiteral("userCode"), QStringLiteral("token")});
}

} // namespace

ClientConfigController::ClientConfigController(QObject* parent)
    : QObject(parent),
      agentRouter_(std::make_unique<cv_httpsvr::Router>()),
      teacherRouter_(std::make_unique<cv_httpsvr::Router>()) {
    addRoutes(agentRouter_.get(), this, {
        {"GET", "/config", "handleAgentGet"},
    });
    addRoutes(teacherRouter_.get(), this, {
        {"GET",  "/client/config", "handleAdminGet"},
        {"POST", "/client/config", "handleAdminSave"},
    });
}

ClientConfigController::~ClientConfigController() = default;

void ClientConfigController::handleAgentGet(cv_httpsvr::HttpRequest*, cv_httpsvr::HttpResponse* response) {
    response->success(docJson(AgentClientConfigStore::load()));
}

void ClientConfigController::handleAdminGet(cv_httpsvr::HttpRequest* request, cv_httpsvr::HttpResponse* response) {
    if (!checkTeacherAuth(adminRequest(*request), response)) return;
    const AgentClientConfigDoc doc = AgentClientConfigStore::load();
    if (doc.readError) CVLOGQT_WARN << "handleAdminGet: client config read error: " + doc.error;
    response->success(docJson(doc));
}

void ClientConfigController::handleAdminSave(cv_httpsvr::HttpRequest* request, cv_httpsvr::HttpResponse* response) {
    const QJsonObject data = adminRequest(*request);
    if (!checkTeacherAuth(data, response)) return;
    const QJsonValue config = data.value(QStringLiteral("config"));
    if (!config.isObject()) {
        response->writeErrorCode(QStringLiteral("1"), QStringLiteral("mivo.clientcfg.paramInvalid"));
        return;
    }
    const AgentClientConfigStore::SaveResult saved =
        AgentClientConfigStore::save(config.toObject(), data.value(QStringLiteral("userCode")).toString());
    if (!saved.ok) {
        CVLOGQT_ERROR << "handleAdminSave: client config save failed: " + saved.error;
        response->writeErrorCode(QStringLiteral("1"), QStringLiteral("mivo.clientcfg.saveFailed"));
        return;
    }
    response->success(QJsonObject{{QStringLiteral("exists"), true},
                                  {QStringLiteral("readError"), false},
                                  {QStringLiteral("updatedAt"), static_cast<double>(saved.updatedAt)},
                                  {QStringLiteral("config"), saved.config},
                                  {QStringLiteral("applied"), QJsonArray::fromStringList(saved.applied)},
                                  {QStringLiteral("ignored"), QJsonArray::fromStringList(saved.ignored)}});
}

} // namespace cv_mivo
