#include "console/controller/request_guards.h"

#include "common/qt/cv_log_qt.h"
#include "common/qt/mask_secret_qt.h"
#include "common/qt/msg_catalog.h"
#include "console/cloud/svr_time_service.h"
#include "console/controller/refusal_log.h"
#include "console/controller/reply_writers.h"
#include "console/db/student_state_dao.h"
#include "console/service/auth_service.h"
#include "console/service/finished_services.h"
#include "console/service/service_runtime.h"

#include <QHostAddress>

namespace cv_mivo {

namespace {

const QString kCodeRefused = QStringLiteral("1");

QString text(const QJsonObject& data, const char* name) {
    return data.value(QLatin1String(name)).toString();
}

} // namespace

StudentAuthFields studentAuthFields(const QJsonObject& data) {
    return StudentAuthFields{text(data, "serviceId"), text(data, "studentCode"), text(data, "token")};
}

StudentAuthFields studentAuthFieldsFromParams(const cv_httpsvr::HttpRequest& request) {
    return StudentAuthFields{request.param(QStringLiteral("serviceId")), request.param(QStringLiteral("studentCode")),
                             request.param(QStringLiteral("token"))};
}

bool checkTeacherAuth(const QJsonObject& data, cv_httpsvr::HttpResponse* response, const QJsonObject& extra) {
    const QString userCode = text(data, "userCode");
    const QString token = text(data, "token");
    if (userCode.isEmpty() || token.isEmpty()) {
        refuse(response, "mivo.auth.userCodeAndTokenRequired");
        mergeReplyData(response, extra);
        return false;
    }
    QString error;
    if (AuthService::instance().requireUser(token, userCode, QStringLiteral("teacher"), &error) != AuthOk) {
        writeServiceError(response, kCodeRefused, error, QStringLiteral("mivo.auth.missingToken"));
        mergeReplyData(response, extra);
        return false;
    }
    return true;
}

QString checkTeacherServiceId(const QJsonObject& data, cv_httpsvr::HttpResponse* response) {
    const QString running = ServiceRuntime::instance().serviceId();
    if (running.isEmpty()) {
        refuse(response, "mivo.common.noRunningService");
        return QString();
    }
    const QString requested = text(data, "serviceId").trimmed();
    if (requested.isEmpty() || requested == running) return running;
    CVLOGQT_WARN << "teacher data request rejected: serviceId mismatch, requested=" + requested
                 << "running=" + running;
    refuse(response, "mivo.common.serviceNotRunning");
    return QString();
}

bool checkStudentAuth(const cv_httpsvr::HttpRequest* request, cv_httpsvr::HttpResponse* response,
                      const QString& serviceId, const QString& studentCode, const QString& token) {
    RefusalLog& refusals = RefusalLog::studentAuth();
    const QString peer = request ? request->peerAddress : QString();
    const QString teacher = AuthService::instance().currentTeacher();
    if (teacher.isEmpty()) {
        refuse(response, "mivo.auth.noTeacherLoggedIn");
        return false;
    }
    if (serviceId.isEmpty() || studentCode.isEmpty()) {
        refuse(response, "mivo.auth.studentNotLoggedInOrServiceIdMismatch");
        return false;
    }
    if (serviceId != ServiceRuntime::instance().serviceId()) {
        refuseServiceNotRunning(response, serviceId);
        return false;
    }
    StudentStateDao dao(teacher, serviceId);
    const QString stored = dao.tokenOf(studentCode);
    // Only the digest is stored: the presented token must hash to it. The stored value itself,
    // presented as a token, does not.
    if (!token.isEmpty() && studentTokenMatches(token, stored)) {
        refusals.settle();
        return true;
    }
    if (dao.failed()) {
        if (refusals.admit(peer))
            CVLOGQT_DATA("student") << "checkStudentAuth: token query failed (db error), userCode=" + teacher
                                    << "serviceId=" + serviceId << "studentCode=" + studentCode;
        refuse(response, "mivo.student.upload.dbErrorRetry");
        return false;
    }
    if (refusals.admit(peer))
        CVLOGQT_DATA("student") << "checkStudentAuth: token mismatch, userCode=" + teacher << "serviceId=" + serviceId
                                << "studentCode=" + studentCode << "reqToken=" + cv_common_qt::maskSecret(token)
                                << "dbToken=" + cv_common_qt::maskSecret(stored);
    refuse(response, "mivo.auth.tokenMismatch");
    return false;
}

void refuseServiceNotRunning(cv_httpsvr::HttpResponse* response, const QString& serviceId) {
    refuse(response, FinishedServices::contains(serviceId) ? "mivo.student.service.finished"
                                                           : "mivo.auth.serviceInterrupted");
}

const char* const kStudentDbErrorKey = "mivo.student.upload.dbErrorRetry";

bool readStudentExamState(const QString& teacher, const QString& serviceId, const QString& studentCode,
                          cv_httpsvr::HttpResponse* response, const char* op, const char* failKey, int32_t* state) {
    StudentStateDao dao(teacher, serviceId);
    const int32_t value = dao.examStateOf(studentCode);
    if (refuseFailedRead(dao.failed(), response, (QByteArray(op) + ": read exam_state").constData(), serviceId,
                         studentCode, failKey))
        return false;
    if (state) *state = value;
    return true;
}

bool refuseFailedRead(bool failed, cv_httpsvr::HttpResponse* response, const char* what, const QString& serviceId,
                      const QString& studentCode, const char* failKey) {
    if (!failed) return false;
    CVLOGQT_ERROR << QString::fromLatin1(what) + QStringLiteral(" failed, serviceId=") + serviceId
                  << "studentCode=" + studentCode;
    refuse(response, failKey);
    return true;
}

bool checkServiceWindow(cv_httpsvr::HttpResponse* response, bool enforceEnd) {
    const RuntimeServiceInfo info = ServiceRuntime::instance().serviceInfo();
    const int64_t now = SvrTimeService::instance().nowSecs();
    if (info.startTime > 0 && now < info.startTime) {
        CVLOGQT_DATA("student") << "checkServiceWindow: not started" << "now=" + QString::number(now)
                                << "startTime=" + QString::number(info.startTime);
        refuse(response, "mivo.student.service.notStarted");
        return false;
    }
    if (enforceEnd && info.endTime > 0 && now > info.endTime) {
        CVLOGQT_DATA("student") << "checkServiceWindow: ended" << "now=" + QString::number(now)
                                << "endTime=" + QString::number(info.endTime);
        refuse(response, "mivo.student.service.ended");
        return false;
    }
    return true;
}

bool checkFamilyAuth(const cv_httpsvr::HttpRequest& request, const QJsonObject& body,
                     cv_httpsvr::HttpResponse* response, QString* userCode) {
    const QString token = request.header(QStringLiteral("Authorization"));
    const QString code = text(body, "userCode");
    if (userCode) *userCode = code;
    QString error;
    if (AuthService::instance().requireUser(token, code, QStringLiteral("family"), &error) != AuthOk) {
        writeAuthError(response, error);
        return false;
    }
    return true;
}

void writeAuthError(cv_httpsvr::HttpResponse* response, const QString& error) {
    if (!response) return;
    QString text;
    QString key;
    if (cv_common_qt::MsgCatalog::lookup(error, &text, &key) && !key.isEmpty()) {
        response->writeErrorCode(kCodeRefused, key);
        return;
    }
    response->writeCodeMsg(kCodeRefused, error);
}

bool isLoopbackPeer(const QString& peerAddress) {
    const QString trimmed = peerAddress.trimmed();
    if (trimmed.isEmpty()) return false;
    QHostAddress address;
    if (!address.setAddress(trimmed)) return false;
    if (address.isLoopback()) return true;
    bool isV4 = false;
    const quint32 v4 = address.toIPv4Address(&isV4);
    return isV4 && QHostAddress(v4).isLoopback();
}

} // namespace cv_mivo
