// TeacherController: retests. The teacher applies on the central platform for a submitted and
// uploaded student to sit the exam again, the query carries out the platform's decisions, and a
// reset starts a submitted student over at once without the platform.
//
// Each route works only on the teacher's running service and holds its request guard until the
// reply is written, platform calls included, so a close or finish waits for it.
#include "console/controller/teacher_controller.h"

#include "common/qt/cv_log_qt.h"
#include "common/qt/msg_catalog.h"
#include "common/question_kinds.h"
#include "console/cloud/server_api_client.h"
#include "console/controller/json_whole_int.h"
#include "console/controller/reply_writers.h"
#include "console/controller/request_guards.h"
#include "console/controller/request_params.h"
#include "console/db/student_state_dao.h"
#include "console/service/exam_service.h"
#include "console/service/service_lifecycle.h"
#include "console/service/service_runtime.h"

#include <QJsonArray>
#include <QJsonObject>
#include <QMap>
#include <QSet>

#include <cmath>
#include <memory>

namespace cv_mivo {

namespace {

constexpr int kPlatformTimeoutMs = 15000;

void refuseWith(cv_httpsvr::HttpResponse* response, const char* key, const QString& argument) {
    response->writeErrorCode(kOne, QString::fromLatin1(key), QStringList{argument});
}

// The platform's reason, or the catalogue's "no reason given".
QString platformReason(const QString& error) {
    return error.trimmed().isEmpty() ? msgTextOrKey(QStringLiteral("mivo.common.serverNoReason")) : error;
}

// The catalogue's text for a service error, the error itself when it has none.
QString reasonText(const QString& error) {
    QString text;
    if (cv_common_qt::MsgCatalog::lookup(error, &text) && !text.isEmpty()) return text;
    return error;
}

// The checks every retest route makes on the running service; the guard stays with the caller
// until its reply is written. Null after a refusal.
std::unique_ptr<ServiceRequestGuard> runningServicePreamble(const QString& userCode, const QString& serviceId,
                                                            bool refuseWhileFinishing,
                                                            cv_httpsvr::HttpResponse* response) {
    ServiceRuntime& runtime = ServiceRuntime::instance();
    if (!runtime.listRunningServices(userCode).contains(serviceId)) {
        refuse(response, "mivo.common.serviceNotFound");
        return nullptr;
    }
    if (!runtime.isLoaded() || runtime.serviceId() != serviceId) {
        refuse(response, "mivo.common.serviceNotRunning");
        return nullptr;
    }
    auto guard = std::make_unique<ServiceRequestGuard>(serviceId, ServiceState::Running);
    if (!guard->admitted()) {
        refuse(response, "mivo.common.serviceBusy");
        return nullptr;
    }
    if (refuseWhileFinishing && ExamService::instance().isFinishing(serviceId)) {
        refuse(response, "mivo.service.finishing");
        return nullptr;
    }
    return guard;
}

// The platform's code of a row as text: a text as it is, an integral number without decimals.
QString rowCode(const QJsonValue& value) {
    if (value.isString()) return value.toString().trimmed();
    if (value.isDouble()) {
        const double d = value.toDouble();
        if (std::isfinite(d) && std::trunc(d) == d && std::fabs(d) < 9.0e15)
            return QString::number(static_cast<qint64>(d));
        return QString::number(d).trimmed();
    }
    return QString();
}

enum class Decision { Waiting, Approved, Rejected };

Decision decisionOf(const QJsonObject& row) {
    const int32_t audit = jsonIntOr(row.value(QStringLiteral("restAuditStatus")), 0);
    const int32_t status = jsonIntOr(row.value(QStringLiteral("status")), -1);
    if (audit == 6 && status == 0) return Decision::Approved;
    if (audit == 5) return Decision::Rejected;
    return Decision::Waiting;
}

} // namespace

void TeacherController::handleRetestApply(cv_httpsvr::HttpRequest* request, cv_httpsvr::HttpResponse* response) {
    const QJsonObject body = requestObject(*request);
    if (!checkTeacherAuth(body, response)) return;
    const QString userCode = bodyFieldText(body, "userCode");
    const QString serviceId = bodyFieldText(body, "serviceId");
    const QString studentCode = bodyFieldText(body, "studentCode");
    const QString reason = bodyFieldText(body, "reason");
    if (serviceId.isEmpty() || studentCode.isEmpty()) {
        refuse(response, "mivo.teacher.codeAndServiceRequired");
        return;
    }
    const auto guard = runningServicePreamble(userCode, serviceId, true, response);
    if (!guard) return;

    StudentStateDao dao(userCode, serviceId);
    const bool exists = dao.exists(studentCode);
    if (dao.failed()) {
        CVLOGQT_ERROR << "handleRetestApply: open db failed";
        refuse(response, "mivo.common.dbOpenFailed");
        return;
    }
    if (!exists) {
        refuse(response, "mivo.common.studentNotFound");
        return;
    }
    if (ServiceRuntime::instance().serviceConfig().examFrom != cv_kind::ExamRetestable) {
        refuse(response, "mivo.teacher.retest.typeNotSupported");
        return;
    }
    const int32_t examState = dao.examStateOf(studentCode);
    if (dao.failed()) {
        CVLOGQT_ERROR << "handleRetestApply: read exam_state failed";
        refuse(response, "mivo.common.dbOpenFailed");
        return;
    }
    if (examState == ExamState::NotStarted) {
        refuse(response, "mivo.teacher.retest.studentNotStarted");
        return;
    }
    if (examState == ExamState::InExam) {
        refuse(response, "mivo.teacher.retest.studentInExam");
        return;
    }
    if (examState != ExamState::Submitted) {
        refuse(response, "mivo.teacher.retest.notAllowed");
        return;
    }
    const QVector<StudentStateRow> ended = dao.listByExamState(ExamState::Submitted);
    if (dao.failed()) {
        CVLOGQT_ERROR << "handleRetestApply: read up_state failed";
        refuse(response, "mivo.common.dbOpenFailed");
        return;
    }
    bool uploaded = false;
    for (const StudentStateRow& row : ended) {
        if (row.studentCode == studentCode) uploaded = row.upState == UpState::Uploaded;
    }
    if (!uploaded) {
        refuse(response, "mivo.teacher.retest.submittedNotUploaded");
        return;
    }
    const int32_t reState = dao.reStateOf(studentCode);
    if (dao.failed()) {
        CVLOGQT_ERROR << "handleRetestApply: read re_state failed";
        refuse(response, "mivo.common.dbOpenFailed");
        return;
    }
    if (reState == ReState::RetestApplied) {
        refuse(response, "mivo.teacher.retest.pendingAudit");
        return;
    }
    RuntimeStudent student;
    if (!ServiceRuntime::instance().findStudent(studentCode, &student)) {
        CVLOGQT_ERROR << "handleRetestApply: student snapshot missing serviceId=" + serviceId
                      << "studentCode=" + studentCode;
        refuse(response, "mivo.teacher.retest.studentInfoMissing");
        return;
    }
    if (student.studentId.isEmpty()) {
        CVLOGQT_ERROR << "handleRetestApply: student_id empty in snapshot serviceId=" + serviceId
                      << "studentCode=" + studentCode;
        refuse(response, "mivo.teacher.retest.studentInfoMissing");
        return;
    }

    const ServerApiResult sent = ServerApiClient::instance().createRestRecord(
        serviceId, student.studentId, studentCode, student.name, reason, kPlatformTimeoutMs);
    if (!sent.ok) {
        CVLOGQT_ERROR << "handleRetestApply: createRestRecord failed serviceId=" + serviceId
                      << "studentCode=" + studentCode << "msg=" + sent.error;
        refuseWith(response, "mivo.teacher.retest.applySubmitFailed", platformReason(sent.error));
        return;
    }
    // Only while the student is still submitted: a reset meanwhile wins.
    if (dao.setReStateIfEnd(studentCode, ReState::RetestApplied)) {
        CVLOGQT_INFO << "handleRetestApply: ok serviceId=" + serviceId << "studentCode=" + studentCode;
        response->success(QJsonObject{{QStringLiteral("studentCode"), studentCode},
                                      {QStringLiteral("status"), QStringLiteral("applied")},
                                      {QStringLiteral("re_state"), stored(ReState::RetestApplied)}});
        return;
    }
    if (!dao.failed()) {
        CVLOGQT_ERROR << "handleRetestApply: concurrent reset detected, refuse applied serviceId=" + serviceId
                      << "studentCode=" + studentCode;
        refuseWith(response, "mivo.teacher.retest.applySubmitFailed",
                   msgTextOrKey(QStringLiteral("mivo.teacher.retest.applyStateChanged")));
        return;
    }
    CVLOGQT_ERROR << "handleRetestApply: setReStateIfEnd failed serviceId=" + serviceId << "studentCode=" + studentCode;
    refuse(response, "mivo.common.dbOpenFailed");
}

void TeacherController::handleRetestQuery(cv_httpsvr::HttpRequest* request, cv_httpsvr::HttpResponse* response) {
    const QJsonObject body = requestObject(*request);
    if (!checkTeacherAuth(body, response)) return;
    const QString userCode = bodyFieldText(body, "userCode");
    const QString serviceId = bodyFieldText(body, "serviceId");
    if (serviceId.isEmpty()) {
        refuse(response, "mivo.teacher.serviceIdRequired");
        return;
    }
    const auto guard = runningServicePreamble(userCode, serviceId, true, response);
    if (!guard) return;

    StudentStateDao dao(userCode, serviceId);
    const QVector<StudentStateRow> pending = dao.listByReState(ReState::RetestApplied);
    if (dao.failed() && pending.isEmpty()) {
        CVLOGQT_ERROR << "handleRetestQuery: open db failed";
        refuse(response, "mivo.common.dbOpenFailed");
        return;
    }
    if (pending.isEmpty()) {
        const QString key = QStringLiteral("mivo.teacher.retest.nonePending");
        response->writeJson(QJsonObject{
            {QStringLiteral("code"), QStringLiteral("0")},
            {QStringLiteral("msg"), msgTextOrKey(key)},
            {QStringLiteral("msgKey"), key},
            {QStringLiteral("data"), QJsonObject{{QStringLiteral("serviceId"), serviceId},
                                                 {QStringLiteral("total"), 0},
                                                 {QStringLiteral("items"), QJsonArray()}}}});
        return;
    }

    ServiceRuntime& runtime = ServiceRuntime::instance();
    QStringList ids;
    QSet<QString> invalid;
    QSet<QString> pendingCodes;
    QMap<QString, QString> names;
    for (const StudentStateRow& row : pending) {
        pendingCodes.insert(row.studentCode);
        RuntimeStudent student;
        const bool known = runtime.findStudent(row.studentCode, &student);
        if (known) names.insert(row.studentCode, student.name);
        if (known && !student.studentId.isEmpty()) {
            ids << student.studentId;
        } else {
            CVLOGQT_WARN << "handleRetestQuery: studentId missing, skip this student," << "studentCode=" + row.studentCode;
            invalid.insert(row.studentCode);
        }
    }
    if (ids.isEmpty()) {
        CVLOGQT_ERROR << "handleRetestQuery: all pending students lack studentId, serviceId=" + serviceId
                      << "pending=" + QString::number(pending.size());
        refuse(response, "mivo.teacher.retest.queryStudentInfoMissing");
        return;
    }

    const ServerApiResult fetched =
        ServerApiClient::instance().getStudentsForRetest(serviceId, ids.join(QLatin1Char(',')), kPlatformTimeoutMs);
    if (!fetched.ok) {
        CVLOGQT_ERROR << "handleRetestQuery: getStudentsForRetest failed serviceId=" + serviceId
                      << "msg=" + fetched.error;
        refuseWith(response, "mivo.teacher.retest.queryFailed", platformReason(fetched.error));
        return;
    }
    QJsonArray rows = fetched.data.value(QStringLiteral("data")).toArray();
    if (rows.isEmpty()) rows = fetched.data.value(QStringLiteral("list")).toArray();
    QMap<QString, QJsonObject> byCode;
    for (const QJsonValue& v : rows) {
        const QJsonObject row = v.toObject();
        const QString code = rowCode(row.value(QStringLiteral("code")));
        if (code.isEmpty()) continue;
        byCode.insert(code, row);
    }
    int ignored = 0;
    for (auto it = byCode.constBegin(); it != byCode.constEnd(); ++it) {
        if (!pendingCodes.contains(it.key())) ++ignored;
    }
    if (ignored > 0)
        CVLOGQT_WARN << "handleRetestQuery: ignore cloud rows outside pending list, serviceId=" + serviceId
                     << "ignored=" + QString::number(ignored);

    ExamService& exam = ExamService::instance();
    QJsonArray items;
    for (const StudentStateRow& row : pending) {
        const QString& code = row.studentCode;
        QJsonObject item{{QStringLiteral("code"), code}, {QStringLiteral("name"), names.value(code)}};
        if (invalid.contains(code)) {
            item.insert(QStringLiteral("result"), QStringLiteral("invalid"));
            item.insert(QStringLiteral("reason"), msgTextOrKey(QStringLiteral("mivo.teacher.retest.studentInfoMissingShort")));
            items.append(item);
            continue;
        }
        item.insert(QStringLiteral("result"), QStringLiteral("waiting"));
        const auto found = byCode.constFind(code);
        if (found != byCode.constEnd()) {
            QString error;
            switch (decisionOf(found.value())) {
            case Decision::Approved:
                if (exam.resetStudent(userCode, serviceId, code, error)) {
                    item.insert(QStringLiteral("result"), QStringLiteral("reset"));
                } else {
                    CVLOGQT_ERROR << "handleRetestQuery: resetStudent failed serviceId=" + serviceId
                                  << "studentCode=" + code << "err=" + error;
                    item.insert(QStringLiteral("reason"), reasonText(error));
                }
                break;
            case Decision::Rejected:
                if (exam.rejectRetest(userCode, serviceId, code, error)) {
                    item.insert(QStringLiteral("result"), QStringLiteral("rejected"));
                } else {
                    CVLOGQT_ERROR << "handleRetestQuery: rejectRetest failed serviceId=" + serviceId
                                  << "studentCode=" + code << "err=" + error;
                    item.insert(QStringLiteral("reason"), reasonText(error));
                }
                break;
            case Decision::Waiting:
                break;
            }
        }
        items.append(item);
    }
    CVLOGQT_INFO << "handleRetestQuery: ok serviceId=" + serviceId << "total=" + QString::number(items.size())
                 << "ignored=" + QString::number(ignored);
    response->success(QJsonObject{{QStringLiteral("serviceId"), serviceId},
                                  {QStringLiteral("total"), items.size()},
                                  {QStringLiteral("items"), items},
                                  {QStringLiteral("ignored"), ignored}});
}

void TeacherController::handleRetestReset(cv_httpsvr::HttpRequest* request, cv_httpsvr::HttpResponse* response) {
    const QJsonObject body = requestObject(*request);
    if (!checkTeacherAuth(body, response)) return;
    const QString userCode = bodyFieldText(body, "userCode");
    const QString serviceId = bodyFieldText(body, "serviceId");
    const QString studentCode = bodyFieldText(body, "studentCode");
    if (serviceId.isEmpty() || studentCode.isEmpty()) {
        refuse(response, "mivo.teacher.codeAndServiceRequired");
        return;
    }
    // No finishing test here: resetStudent refuses during a finish by itself.
    const auto guard = runningServicePreamble(userCode, serviceId, false, response);
    if (!guard) return;

    StudentStateDao dao(userCode, serviceId);
    const bool exists = dao.exists(studentCode);
    if (dao.failed()) {
        CVLOGQT_ERROR << "handleRetestReset: open db failed";
        refuse(response, "mivo.common.dbOpenFailed");
        return;
    }
    if (!exists) {
        refuse(response, "mivo.common.studentNotFound");
        return;
    }
    const int32_t examState = dao.examStateOf(studentCode);
    if (dao.failed()) {
        CVLOGQT_ERROR << "handleRetestReset: read exam_state failed";
        refuse(response, "mivo.common.dbOpenFailed");
        return;
    }
    if (examState == ExamState::InExam) {
        refuse(response, "mivo.teacher.retest.studentInExamCannotReset");
        return;
    }
    if (examState != ExamState::Submitted) {
        refuse(response, "mivo.teacher.retest.studentNotStartedNoReset");
        return;
    }
    QString error;
    if (!ExamService::instance().resetStudent(userCode, serviceId, studentCode, error)) {
        CVLOGQT_ERROR << "handleRetestReset: resetStudent failed serviceId=" + serviceId << "studentCode=" + studentCode
                      << "err=" + error;
        writeServiceError(response, kOne, error, QStringLiteral("mivo.teacher.retest.resetFailed"));
        return;
    }
    CVLOGQT_INFO << "handleRetestReset: ok serviceId=" + serviceId << "studentCode=" + studentCode;
    response->success(QJsonObject{{QStringLiteral("studentCode"), studentCode},
                                  {QStringLiteral("status"), QStringLiteral("reset")}});
}

} // namespace cv_mivo
