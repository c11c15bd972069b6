// TeacherController: the teacher's actions on one student during the exam: more time, an
// immediate end, moving to another machine, and the command last sent.
#include "console/controller/teacher_controller.h"

#include "common/qt/cv_log_qt.h"
#include "common/qt/qt_utils.h"
#include "console/controller/reply_writers.h"
#include "console/controller/request_guards.h"
#include "console/db/student_state_dao.h"
#include "console/service/command_service.h"
#include "console/service/exam_service.h"
#include "console/service/service_lifecycle.h"
#include "console/service/service_runtime.h"

#include <QJsonObject>
#include <QMutexLocker>

#include <cmath>

namespace cv_mivo {

namespace {

constexpr int64_t kMaxAddSeconds = 1800;

QString text(const QJsonObject& body, const char* name) { return body.value(QLatin1String(name)).toString(); }

// A whole JSON number as a 64-bit integer (saturated), anything else 0: the bounds are applied
// to this value, before it is narrowed.
int64_t wholeSeconds(const QJsonValue& value) {
    if (!value.isDouble()) return 0;
    const double d = value.toDouble();
    if (!std::isfinite(d) || std::trunc(d) != d) return 0;
    return cv_common_qt::truncToInt64(d);
}

// The student's row: false after the refusal (`op` names the handler in the log line).
bool studentExists(StudentStateDao& dao, const QString& studentCode, const char* op,
                   cv_httpsvr::HttpResponse* response) {
    if (dao.exists(studentCode)) return true;
    if (dao.failed()) {
        CVLOGQT_ERROR << QStringLiteral("%1: open db failed").arg(QLatin1String(op));
        refuse(response, "mivo.common.dbOpenFailed");
    } else {
        refuse(response, "mivo.common.studentNotFound");
    }
    return false;
}

} // namespace

void TeacherController::handleAddTime(cv_httpsvr::HttpRequest* request, cv_httpsvr::HttpResponse* response) {
    const QJsonObject body = requestObject(*request);
    if (!checkTeacherAuth(body, response)) return;
    const QString userCode = text(body, "userCode");
    const QString serviceId = text(body, "serviceId");
    const QString studentCode = text(body, "studentCode");
    const int64_t seconds = wholeSeconds(body.value(QStringLiteral("seconds")));
    if (serviceId.isEmpty() || studentCode.isEmpty() || seconds <= 0) {
        refuse(response, "mivo.teacher.codeServiceSecondsRequired");
        return;
    }
    if (seconds > kMaxAddSeconds) {
        refuse(response, "mivo.teacher.secondsTooLarge");
        return;
    }
    ServiceRuntime& runtime = ServiceRuntime::instance();
    if (!runtime.listRunningServices(userCode).contains(serviceId)) {
        refuse(response, "mivo.common.serviceNotFound");
        return;
    }
    if (!runtime.isLoaded() || runtime.serviceId() != serviceId) {
        refuse(response, "mivo.common.serviceNotRunning");
        return;
    }
    ServiceRequestGuard guard(serviceId, ServiceState::Running);
    if (!guard.admitted()) {
        refuse(response, "mivo.common.serviceBusy");
        return;
    }
    {
        QMutexLocker lock(&runtime.dataLock());
        if (runtime.serviceId() == serviceId && runtime.serviceConfig().durationSeconds == 0) {
            refuse(response, "mivo.teacher.service.unlimitedTimeNoAdd");
            return;
        }
    }
    StudentStateDao dao(userCode, serviceId);
    if (!studentExists(dao, studentCode, "handleAddTime", response)) return;
    const int32_t state = dao.examStateOf(studentCode);
    if (dao.failed()) {
        CVLOGQT_ERROR << "handleAddTime: read exam_state failed";
        refuse(response, "mivo.common.dbOpenFailed");
        return;
    }
    if (state == ExamState::Submitted) {
        refuse(response, "mivo.teacher.service.studentAlreadySubmitted");
        return;
    }
    if (state == ExamState::NotStarted) {
        refuse(response, "mivo.teacher.service.studentNotStarted");
        return;
    }
    QString error;
    const QString id = CommandService::instance().issue(CommandType::AddTime, serviceId, studentCode,
                                                        QJsonObject{{QStringLiteral("seconds"), static_cast<int>(seconds)}},
                                                        &error);
    if (id.isEmpty()) {
        CVLOGQT_ERROR << "handleAddTime: issue failed serviceId=" + serviceId << "studentCode=" + studentCode
                      << "err=" + error;
        writeServiceError(response, kOne, error, QStringLiteral("mivo.teacher.command.addTimeFailed"));
        return;
    }
    CVLOGQT_INFO << "handleAddTime: ok userCode=" + userCode << "serviceId=" + serviceId
                 << "studentCode=" + studentCode << "seconds=" + QString::number(seconds) << "commandId=" + id;
    response->success(QJsonObject{{QStringLiteral("commandId"), id},
                                  {QStringLiteral("addedSeconds"), static_cast<int>(seconds)}});
}

void TeacherController::handleForceEnd(cv_httpsvr::HttpRequest* request, cv_httpsvr::HttpResponse* response) {
    const QJsonObject body = requestObject(*request);
    if (!checkTeacherAuth(body, response)) return;
    const QString userCode = text(body, "userCode");
    const QString serviceId = text(body, "serviceId");
    const QString studentCode = text(body, "studentCode");
    if (serviceId.isEmpty() || studentCode.isEmpty()) {
        refuse(response, "mivo.teacher.codeAndServiceRequired");
        return;
    }
    ServiceRequestGuard guard(serviceId, ServiceState::Running);
    if (!guard.admitted()) {
        refuse(response, "mivo.common.serviceBusy");
        return;
    }
    StudentStateDao dao(userCode, serviceId);
    if (!studentExists(dao, studentCode, "handleForceEnd", response)) return;
    const int32_t state = dao.examStateOf(studentCode);
    if (dao.failed()) {
        CVLOGQT_ERROR << "handleForceEnd: read exam_state failed";
        refuse(response, "mivo.common.dbOpenFailed");
        return;
    }
    if (state == ExamState::Submitted) {
        CVLOGQT_WARN << "handleForceEnd: already submitted, skip serviceId=" + serviceId << "studentCode=" + studentCode;
        refuse(response, "mivo.teacher.service.studentAlreadySubmitted");
        return;
    }
    QString error;
    const QString id =
        CommandService::instance().issue(CommandType::ForceEnd, serviceId, studentCode, QJsonObject(), &error);
    if (id.isEmpty()) {
        CVLOGQT_ERROR << "handleForceEnd: issue failed serviceId=" + serviceId << "studentCode=" + studentCode
                      << "err=" + error;
        writeServiceError(response, kOne, error, QStringLiteral("mivo.teacher.command.forceEndFailed"));
        return;
    }
    CVLOGQT_INFO << "handleForceEnd: ok userCode=" + userCode << "serviceId=" + serviceId
                 << "studentCode=" + studentCode << "commandId=" + id;
    response->success(QJsonObject{{QStringLiteral("commandId"), id},
                                  {QStringLiteral("serverExecuted"), true},
                                  {QStringLiteral("state"), QStringLiteral("pending")},
                                  {QStringLiteral("studentCode"), studentCode}});
}

void TeacherController::handleChangePc(cv_httpsvr::HttpRequest* request, cv_httpsvr::HttpResponse* response) {
    const QJsonObject body = requestObject(*request);
    if (!checkTeacherAuth(body, response)) return;
    const QString userCode = text(body, "userCode");
    const QString serviceId = text(body, "serviceId");
    const QString studentCode = text(body, "studentCode");
    if (serviceId.isEmpty() || studentCode.isEmpty()) {
        refuse(response, "mivo.teacher.codeAndServiceRequired");
        return;
    }
    ServiceRequestGuard guard(serviceId, ServiceState::Running);
    if (!guard.admitted()) {
        refuse(response, "mivo.common.serviceBusy");
        return;
    }
    StudentStateDao dao(userCode, serviceId);
    if (!studentExists(dao, studentCode, "handleChangePc", response)) return;
    if (dao.examStateOf(studentCode) == ExamState::Submitted) {
        refuse(response, "mivo.teacher.changePc.alreadySubmitted");
        return;
    }
    if (!ExamService::instance().changePc(userCode, serviceId, studentCode)) {
        CVLOGQT_ERROR << "handleChangePc: changePc failed serviceId=" + serviceId << "studentCode=" + studentCode;
        refuse(response, "mivo.teacher.changePc.failed");
        return;
    }
    response->success(
        QJsonObject{{QStringLiteral("status"), QStringLiteral("changed")}, {QStringLiteral("studentCode"), studentCode}});
}

void TeacherController::handleCommandList(cv_httpsvr::HttpRequest* request, cv_httpsvr::HttpResponse* response) {
    const QJsonObject body = requestObject(*request);
    if (!checkTeacherAuth(body, response)) return;
    const QString serviceId = text(body, "serviceId");
    const QString studentCode = text(body, "studentCode");
    if (serviceId.isEmpty() || studentCode.isEmpty()) {
        refuse(response, "mivo.teacher.codeAndServiceRequired");
        return;
    }
    response->success(
        QJsonObject{{QStringLiteral("command"), CommandService::instance().commandListJson(serviceId, studentCode)}});
}

} // namespace cv_mivo
