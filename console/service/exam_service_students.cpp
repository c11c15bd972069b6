// ExamService: resetting an answer or a whole student, refusing a retest, moving a student to
// another machine.
#include "console/service/exam_service.h"

#include "common/qt/cv_log_qt.h"
#include "console/app/config/mivo_path_cfg.h"
#include "console/cloud/report_service.h"
#include "console/db/answer_dao.h"
#include "console/db/db_binds.h"
#include "console/db/db_manager.h"
#include "console/db/db_scope_guards.h"
#include "console/db/paper_dao.h"
#include "console/db/service_db_schema.h"
#include "console/db/student_state_dao.h"
#include "console/db/upload_dao.h"
#include "console/service/command_service.h"
#include "console/service/service_lifecycle.h"

#include <QDateTime>

#include <functional>

namespace cv_mivo {

namespace {

// The common start of the four student operations: admitted to the running service and not
// finishing. `err` may be null (the operations without an error text).
bool admit(const ServiceRequestGuard& guard, const char* op, const QString& serviceId, const QString& studentCode,
           QString* err) {
    if (!guard.admitted()) {
        CVLOGQT_WARN << QStringLiteral("ExamService::%1: service not running, serviceId=").arg(QLatin1String(op)) +
                            serviceId + " studentCode=" + studentCode;
        if (err)
            *err = QStringLiteral("mivo.common.serviceNotRunning");
        return false;
    }
    if (ExamService::instance().isFinishing(serviceId)) {
        CVLOGQT_WARN << QStringLiteral("ExamService::%1: rejected, service is finishing, serviceId=").arg(QLatin1String(op)) +
                            serviceId;
        if (err)
            *err = QStringLiteral("mivo.service.finishing");
        return false;
    }
    return true;
}

QString answerConnection(const QString& userCode, const QString& serviceId) {
    return serviceConnectionName(userCode, serviceId) + QStringLiteral("_a");
}

} // namespace

bool ExamService::resetAnswer(const QString& userCode, const QString& serviceId, const QString& studentCode,
                              const QString& questionId, const QString& subId, int32_t questionType,
                              QString* outStandardAnswer, int* outType) {
    ServiceRequestGuard guard(serviceId, ServiceState::Running);
    if (!admit(guard, "resetAnswer", serviceId, studentCode, nullptr))
        return false;
    if (!AnswerDao(userCode, serviceId)
             .resetAnswerRow(studentCode, questionId, subId, questionType, outStandardAnswer, outType)) {
        CVLOGQT_ERROR << QStringLiteral("ExamService::resetAnswer: resetAnswerRow failed") + " userCode=" + userCode +
                             " serviceId=" + serviceId + " studentCode=" + studentCode + " questionId=" + questionId;
        return false;
    }
    return true;
}

namespace {

enum class AnswerTx { NotStarted, Failed, Committed };

// Runs `work` in one transaction on the service's answer connection and commits when it succeeds.
// NotStarted: the connection did not open (`err` says so) or the transaction did not begin.
AnswerTx inAnswerTransaction(const QString& userCode, const QString& serviceId, const char* op, QString& err,
                             const std::function<bool(const QString&)>& work) {
    DbManager& db = DbManager::instance();
    DbConnectionGuard conn(answerConnection(userCode, serviceId), MivoPathCfg::instance().serviceDbPath(userCode, serviceId),
                           serviceDbSchema(), false);
    if (!conn.ok()) {
        err = QStringLiteral("db open failed: ") + db.lastError();
        CVLOGQT_ERROR << QStringLiteral("ExamService::%1: registerConnection failed: ").arg(QLatin1String(op)) +
                             db.lastError();
        return AnswerTx::NotStarted;
    }
    DbTransactionGuard tx(conn.name());
    if (!tx.active()) {
        CVLOGQT_ERROR << QStringLiteral("ExamService::%1: beginTransaction failed").arg(QLatin1String(op));
        return AnswerTx::NotStarted;
    }
    return work(conn.name()) && tx.commit() ? AnswerTx::Committed : AnswerTx::Failed;
}

} // namespace

bool ExamService::resetStudent(const QString& userCode, const QString& serviceId, const QString& studentCode,
                               QString& err) {
    ServiceRequestGuard guard(serviceId, ServiceState::Running);
    if (!admit(guard, "resetStudent", serviceId, studentCode, &err))
        return false;
    StudentStateDao states(userCode, serviceId);
    const int32_t examState = states.examStateOf(studentCode);
    if (states.failed()) {
        err = QStringLiteral("mivo.common.dbOpenFailed");
        CVLOGQT_ERROR << "ExamService::resetStudent: read exam_state failed, serviceId=" + serviceId +
                             " studentCode=" + studentCode;
        return false;
    }
    if (examState != 2) {
        err = examState == 1 ? QStringLiteral("mivo.teacher.retest.studentInExamCannotReset")
                             : QStringLiteral("mivo.teacher.retest.studentNotStartedNoReset");
        CVLOGQT_WARN << "ExamService::resetStudent: reject (not submitted), " + QStringLiteral("userCode=") + userCode +
                            " serviceId=" + serviceId + " studentCode=" + studentCode +
                            " exam_state=" + QString::number(examState);
        return false;
    }
    const AnswerTx outcome = inAnswerTransaction(userCode, serviceId, "resetStudent", err, [&](const QString& name) {
        AnswerDao answers(userCode, serviceId);
        auto step = [&](bool done, const char* what) {
            if (!done)
                CVLOGQT_ERROR << QLatin1String(what);
            return done;
        };
        return step(UploadDao(userCode, serviceId).clearTasksOf(name, studentCode),
                    "ExamService::resetStudent: clearTasksOf failed") &&
               step(answers.clearDynamic(name, studentCode), "ExamService::resetStudent: clearDynamic failed") &&
               step(answers.clearStatic(name, studentCode), "ExamService::resetStudent: clearStatic failed") &&
               step(PaperDao(userCode, serviceId).deleteSnapshot(name, studentCode),
                    "ExamService::resetStudent: deleteSnapshot failed") &&
               step(StudentStateDao::resetSession(name, studentCode), "ExamService::resetStudent: resetSession failed");
    });
    if (outcome == AnswerTx::NotStarted)
        return false;
    const bool ok = outcome == AnswerTx::Committed;
    if (!ok) {
        err = QStringLiteral("mivo.teacher.retest.resetFailed");
        CVLOGQT_ERROR << "ExamService::resetStudent: failed, userCode=" + userCode + " serviceId=" + serviceId +
                             " studentCode=" + studentCode;
        return false;
    }
    CommandService::instance().dropSlot(serviceId, studentCode);
    ReportService::instance().discardForStudent(serviceId, studentCode);
    CVLOGQT_INFO << "ExamService::resetStudent: ok, userCode=" + userCode + " serviceId=" + serviceId +
                        " studentCode=" + studentCode;
    return true;
}

bool ExamService::rejectRetest(const QString& userCode, const QString& serviceId, const QString& studentCode,
                               QString& err) {
    ServiceRequestGuard guard(serviceId, ServiceState::Running);
    if (!admit(guard, "rejectRetest", serviceId, studentCode, &err))
        return false;
    const AnswerTx outcome = inAnswerTransaction(userCode, serviceId, "rejectRetest", err, [&](const QString& name) {
        StudentStateDao states(userCode, serviceId);
        // Still submitted: a reset between the controller's check and here changes the state.
        if (!states.setExamStateIf(name, studentCode, 2, 2)) {
            CVLOGQT_WARN << "ExamService::rejectRetest: exam_state CAS miss (concurrent reset?), " +
                                QStringLiteral("serviceId=") + serviceId + " studentCode=" + studentCode;
            return false;
        }
        if (!states.setReState(name, studentCode, 0)) {
            CVLOGQT_ERROR << QStringLiteral("ExamService::rejectRetest: setReState failed");
            return false;
        }
        return true;
    });
    if (outcome == AnswerTx::NotStarted)
        return false;
    const bool ok = outcome == AnswerTx::Committed;
    if (!ok) {
        err = QStringLiteral("mivo.teacher.retest.rejectFailed");
        CVLOGQT_ERROR << "ExamService::rejectRetest: failed, userCode=" + userCode + " serviceId=" + serviceId +
                             " studentCode=" + studentCode;
        return false;
    }
    CVLOGQT_INFO << "ExamService::rejectRetest: ok, userCode=" + userCode + " serviceId=" + serviceId +
                        " studentCode=" + studentCode;
    return true;
}

bool ExamService::changePc(const QString& userCode, const QString& serviceId, const QString& studentCode) {
    ServiceRequestGuard guard(serviceId, ServiceState::Running);
    if (!admit(guard, "changePc", serviceId, studentCode, nullptr))
        return false;
    StudentStateDao states(userCode, serviceId);
    if (!states.clearToken(studentCode)) {
        CVLOGQT_ERROR << "ExamService::changePc: clearToken failed, studentCode=" + studentCode;
        return false;
    }
    CVLOGQT_INFO << "ExamService::changePc: clear token for studentCode=" + studentCode;
    if (!states.clearIp(studentCode))
        CVLOGQT_WARN << "ExamService::changePc: clearIp failed, studentCode=" + studentCode;
    if (!states.clearPcName(studentCode))
        CVLOGQT_WARN << "ExamService::changePc: clearPcName failed, studentCode=" + studentCode;
    CVLOGQT_INFO << "ExamService::changePc: ok, userCode=" + userCode + " serviceId=" + serviceId +
                        " studentCode=" + studentCode;
    return true;
}

} // namespace cv_mivo
