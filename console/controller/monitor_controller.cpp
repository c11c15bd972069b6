#include "console/controller/monitor_controller.h"

#include "console/controller/request_params.h"

#include "common/qt/cv_log_qt.h"
#include "console/app/config/mivo_path_cfg.h"
#include "console/controller/reply_writers.h"
#include "console/controller/request_guards.h"
#include "console/controller/route_table.h"
#include "console/httpsvr/router.h"
#include "console/service/exam_service.h"
#include "console/service/service_lifecycle.h"
#include "console/service/service_monitor_policy.h"

#include <QFileInfo>
#include <QJsonArray>
#include <QJsonObject>

namespace cv_mivo {

namespace {


QJsonObject policyRequest(const cv_httpsvr::HttpRequest& request) {
    return teacherRequestData(request, {QStringLiteral("userCode"), QStringLiteral("token"), QStringLiteral("serviceId")});
}

// The trimmed serviceId, or the empty text after its refusal.
QString checkedServiceId(const QJsonObject& data, cv_httpsvr::HttpResponse* response) {
    const QString serviceId = data.value(QStringLiteral("serviceId")).toString().trimmed();
    return acceptServiceId(serviceId, response) ? serviceId : QString();
}

} // namespace

MonitorController::MonitorController(QObject* parent)
    : QObject(parent), router_(std::make_unique<cv_httpsvr::Router>()) {
    addRoutes(router_.get(), this, {
        {"GET",  "/monitor/policy", "handlePolicyGet"},
        {"POST", "/monitor/policy", "handlePolicySave"},
    });
}

MonitorController::~MonitorController() = default;

void MonitorController::handlePolicyGet(cv_httpsvr::HttpRequest* request, cv_httpsvr::HttpResponse* response) {
    const QJsonObject data = policyRequest(*request);
    if (!checkTeacherAuth(data, response)) return;
    const QString serviceId = checkedServiceId(data, response);
    if (serviceId.isEmpty()) return;
    const QString userCode = data.value(QStringLiteral("userCode")).toString();

    const ServiceMonitorPolicy::LoadResult loaded = ServiceMonitorPolicy::loadDetailed(userCode, serviceId);
    if (loaded.exists && loaded.readError)
        CVLOGQT_WARN << "handlePolicyGet: policy read error, serviceId=" + serviceId << "err=" + loaded.error;
    response->success(QJsonObject{{QStringLiteral("policy"), ServiceMonitorPolicy::toJson(loaded.policy)},
                                  {QStringLiteral("exists"), loaded.exists},
                                  {QStringLiteral("readError"), loaded.readError}});
}

void MonitorController::handlePolicySave(cv_httpsvr::HttpRequest* request, cv_httpsvr::HttpResponse* response) {
    const QJsonObject data = policyRequest(*request);
    if (!checkTeacherAuth(data, response)) return;
    const QString serviceId = checkedServiceId(data, response);
    if (serviceId.isEmpty()) return;
    const QString userCode = data.value(QStringLiteral("userCode")).toString();

    if (ExamService::instance().isFinishing(serviceId)) {
        response->writeErrorCode(kOne, QStringLiteral("mivo.service.finishing"));
        return;
    }
    const QString dir = MivoPathCfg::instance().serviceDir(userCode, serviceId);
    if (dir.isEmpty() || !QFileInfo(dir).isDir()) {
        response->writeErrorCode(kOne, QStringLiteral("mivo.common.serviceNotFound"));
        return;
    }
    if (ServiceLifecycle::serviceId() == serviceId && ServiceLifecycle::state() == ServiceState::Finished) {
        response->writeErrorCode(kOne, QStringLiteral("mivo.service.alreadyFinished"));
        return;
    }
    const QJsonValue policyValue = data.value(QStringLiteral("policy"));
    if (!policyValue.isObject()) {
        response->writeErrorCode(kOne, QStringLiteral("mivo.teacher.monitor.invalidPolicy"));
        return;
    }
    QStringList clamped;
    QStringList ignored;
    bool structuralError = false;
    const MonitorPolicy policy = ServiceMonitorPolicy::fromJson(policyValue.toObject(), &clamped, &ignored, &structuralError);
    if (structuralError) {
        CVLOGQT_WARN << "handlePolicySave: structural error, serviceId=" + serviceId;
        response->writeErrorCode(kOne, QStringLiteral("mivo.teacher.monitor.invalidPolicy"));
        return;
    }
    QString error;
    if (!ServiceMonitorPolicy::save(policy, userCode, serviceId, &error)) {
        if (error == QLatin1String("service not found")) {
            response->writeErrorCode(kOne, QStringLiteral("mivo.common.serviceNotFound"));
            return;
        }
        CVLOGQT_ERROR << "handlePolicySave: save failed, serviceId=" + serviceId << "err=" + error;
        response->writeErrorCode(kOne, QStringLiteral("mivo.teacher.monitor.saveFailed"));
        return;
    }
    response->success(QJsonObject{{QStringLiteral("policy"), ServiceMonitorPolicy::toJson(policy)},
                                  {QStringLiteral("clamped"), QJsonArray::fromStringList(clamped)},
                                  {QStringLiteral("ignored"), QJsonArray::fromStringList(ignored)}});
    CVLOGQT_INFO << "monitor policy saved: userCode=" + userCode << "serviceId=" + serviceId
                 << "enabled=" + boolText(policy.enabled) << "screenshot=" + boolText(policy.screenshotEnabled)
                 << "record=" + boolText(policy.recordEnabled) << "shortcuts=" + boolText(policy.shortcutsEnabled)
                 << "shortcutCount=" + QString::number(policy.shortcutList.size())
                 << "clamped=[" + clamped.join(QLatin1Char(',')) + "]"
                 << "ignored=[" + ignored.join(QLatin1Char(',')) + "]";
}

} // namespace cv_mivo
