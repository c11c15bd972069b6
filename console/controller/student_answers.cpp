// StudentController: saving an answer (the page's and the operation engine's route), choosing the
// alternative of a select-one group, and handing in the paper. Saving, grading and submitting
// are ExamService's and PaperService's; these handlers check the request and the student's
// state and shape the reply.
#include "console/controller/student_controller.h"
#include "common/question_kinds.h"
#include "console/controller/student_paper_view.h"

#include "common/qt/cv_log_qt.h"
#include "common/qt/qt_utils.h"
#include "console/app/config/mivo_config.h"
#include "console/app/config/mivo_path_cfg.h"
#include "console/controller/agent_mac_check.h"
#include "console/controller/answer_fields.h"
#include "console/controller/reply_writers.h"
#include "console/controller/request_guards.h"
#include "console/controller/web_work.h"
#include "console/db/student_state_dao.h"
#include "console/service/auth_service.h"
#include "console/service/exam_service.h"
#include "console/service/paper_service.h"
#include "console/service/service_lifecycle.h"

namespace cv_mivo {

namespace {


QString writeErrKey(int writeErr) {
    switch (writeErr) {
    case AnswerNotInExam: return QStringLiteral("mivo.student.answer.submitted");
    case AnswerAlternativeChosen: return QStringLiteral("mivo.student.paper.selectQuesDecided");
    case AnswerOperationRefused: return QStringLiteral("mivo.student.answer.operationAuto");
    case AnswerTypeMismatch: return QStringLiteral("mivo.student.answer.invalidQuestionType");
    default: return QStringLiteral("mivo.student.answer.submitFailed");
    }
}

QString choiceErrKey(int errKind) {
    switch (errKind) {
    case ChoiceErrNotOptional: return QStringLiteral("mivo.student.paper.selectQuesNotOptional");
    case ChoiceErrDecided: return QStringLiteral("mivo.student.paper.selectQuesDecided");
    default: return QStringLiteral("mivo.student.paper.selectQuesFailed");
    }
}

} // namespace

void StudentController::handleSubmitAnswer(cv_httpsvr::HttpRequest* request, cv_httpsvr::HttpResponse* response) {
    const SubmitAnswerRequest a = readSubmitAnswerRequest(requestObject(*request));
    if (a.answerIsScalar) {
        response->writeErrorCode(kOne, QStringLiteral("mivo.student.answer.invalidQuestionType"));
        return;
    }
    if (!checkStudentAuth(request, response, a.auth.serviceId, a.auth.studentCode, a.auth.token)) return;
    const QString teacher = AuthService::instance().currentTeacher();
    // The graded answer of an operation question is the agent's: only on the engine's route, and
    // signed. Which types need it is decided by the row's stored type (AnswerDao's gate).
    AnswerOrigin origin;
    origin.postedSubType = a.subType;
    if (request->path.endsWith(QLatin1String("/op/ques/answer"))) {
        const AgentMac mac = checkAgentMac(*request, a.auth.token, "handleSubmitAnswer");
        if (mac == AgentMac::Invalid) {
            response->writeErrorCode(kOne, QStringLiteral("mivo.student.answer.operationAuto"));
            return;
        }
        origin.fromAgent = mac == AgentMac::Valid;
    }
    // A web question is graded from the student's uploaded work, by the question's checks.
    if (origin.fromAgent &&
        cv_kind::isWeb(storedItemType(teacher, a.auth.serviceId, a.auth.studentCode, a.questionId,
                                                      a.subId)))
        origin.webChecks = webWorkOf(teacher, a.auth.serviceId, a.auth.studentCode, a.questionId, a.subId).verdicts;
    CVLOGQT_DATA("student") << "handleSubmitAnswer: enter serviceId=" + a.auth.serviceId
                            << "studentCode=" + a.auth.studentCode << "questionId=" + a.questionId;
    int32_t examState = kNoStateRow;
    if (!readStudentExamState(teacher, a.auth.serviceId, a.auth.studentCode, response, "handleSubmitAnswer",
                              "mivo.student.answer.submitFailed", &examState))
        return;
    if (examState == ExamState::Submitted) {
        response->writeErrorCode(kOne, QStringLiteral("mivo.student.answer.submitted"));
        return;
    }
    if (!checkServiceWindow(response, true)) return;
    if (a.questionId.isEmpty()) {
        response->writeErrorCode(kOne, QStringLiteral("mivo.student.answer.questionIdRequired"));
        return;
    }
    if (!cv_kind::isAnswerable(a.questionType) || !cv_kind::isAnswerable(effectiveAnswerType(a))) {
        response->writeErrorCode(kOne, QStringLiteral("mivo.student.answer.invalidQuestionType"));
        return;
    }
    const qint64 answerBytes = a.answer.toUtf8().size();
    if (answerBytes > maxAnswerBytes(effectiveAnswerType(a))) {
        CVLOGQT_WARN << "handleSubmitAnswer: rejected, answer too large studentCode=" + a.auth.studentCode
                     << "questionId=" + a.questionId << "type=" + QString::number(effectiveAnswerType(a))
                     << "bytes=" + QString::number(answerBytes);
        response->status = 413;
        response->writeErrorCode(kOne, QStringLiteral("mivo.common.bodyTooLarge"));
        return;
    }
    const QString answer =
        a.answer.isEmpty() ? a.answer
                           : normaliseAnswerLinks(a.answer, MivoConfig::instance().port(),
                                                  QString::fromLatin1(MivoPathCfg::kMaterialPlaceholderBase));
    int writeErr = 0;
    if (!ExamService::instance().submitAnswer(teacher, a.auth.serviceId, a.auth.studentCode, a.questionId, a.subId,
                                              a.questionType, answer, &writeErr, origin)) {
        const QString key = writeErrKey(writeErr);
        CVLOGQT_WARN << "handleSubmitAnswer: rejected" << key << "studentCode=" + a.auth.studentCode
                     << "questionId=" + a.questionId << "writeErr=" + QString::number(writeErr);
        response->writeErrorCode(kOne, key);
        return;
    }
    response->success(QJsonObject{{QStringLiteral("status"), QStringLiteral("saved")},
                                  {QStringLiteral("questionId"), a.questionId}});
    CVLOGQT_DATA("student") << "handleSubmitAnswer: ok studentCode=" + a.auth.studentCode
                            << "questionId=" + a.questionId;
}

void StudentController::handlePaperSelectQues(cv_httpsvr::HttpRequest* request, cv_httpsvr::HttpResponse* response) {
    const QJsonObject body = requestObject(*request);
    const StudentAuthFields f = studentAuthFields(body);
    if (!checkStudentAuth(request, response, f.serviceId, f.studentCode, f.token)) return;
    const QString teacher = AuthService::instance().currentTeacher();
    const QString questionId = cv_common_qt::CvNumber::toString(body.value(QStringLiteral("questionId")));

    // Held until the reply is written, so a finish of the service waits for this choice.
    const ServiceRequestGuard guard(f.serviceId, ServiceState::Running);
    if (!guard.admitted()) {
        CVLOGQT_WARN << "handlePaperSelectQues: service not running, serviceId=" + f.serviceId
                     << "studentCode=" + f.studentCode;
        refuseServiceNotRunning(response, f.serviceId);
        return;
    }
    if (ExamService::instance().isFinishing(f.serviceId)) {
        CVLOGQT_WARN << "handlePaperSelectQues: rejected, service is finishing, serviceId=" + f.serviceId;
        response->writeErrorCode(kOne, QStringLiteral("mivo.service.finishing"));
        return;
    }
    int32_t examState = kNoStateRow;
    if (!readStudentExamState(teacher, f.serviceId, f.studentCode, response, "handlePaperSelectQues",
                              "mivo.student.paper.selectQuesFailed", &examState))
        return;
    if (examState == ExamState::Submitted) {
        response->writeErrorCode(kOne, QStringLiteral("mivo.student.answer.submitted"));
        return;
    }
    if (questionId.isEmpty()) {
        response->writeErrorCode(kOne, QStringLiteral("mivo.student.answer.questionIdRequired"));
        return;
    }
    int errKind = ChoiceErrNone;
    const cv_paper::PaperBuildResult result =
        PaperService::instance().rebuild(teacher, f.serviceId, f.studentCode, questionId, &errKind);
    if (result.code != 0) {
        const QString key = choiceErrKey(errKind);
        CVLOGQT_WARN << "handlePaperSelectQues: failed" << key << "studentCode=" + f.studentCode
                     << "questionId=" + questionId << "detail=" + result.message;
        response->writeErrorCode(kOne, key);
        return;
    }
    response->success(QJsonObject{{QStringLiteral("questionId"), questionId},
                                  {QStringLiteral("paper"), buildStudentPaperView(teacher, f.serviceId, f.studentCode)}});
}

void StudentController::handleSubmitPaper(cv_httpsvr::HttpRequest* request, cv_httpsvr::HttpResponse* response) {
    const StudentAuthFields f = studentAuthFields(requestObject(*request));
    if (!checkStudentAuth(request, response, f.serviceId, f.studentCode, f.token)) return;
    const QString teacher = AuthService::instance().currentTeacher();
    CVLOGQT_DATA("student") << "handleSubmitPaper: enter serviceId=" + f.serviceId << "studentCode=" + f.studentCode;
    int32_t state = kNoStateRow;
    if (!readStudentExamState(teacher, f.serviceId, f.studentCode, response, "handleSubmitPaper",
                              "mivo.student.paper.submitFailedRetry", &state))
        return;
    // A repeat is common (the page retries, the family submits too) and needs nothing done.
    if (state == ExamState::Submitted) {
        response->success(QJsonObject());
        return;
    }
    if (state == ExamState::NotStarted || state == kNoStateRow) {
        CVLOGQT_DATA("student") << "handleSubmitPaper: student not started, reject submit"
                                << "studentCode=" + f.studentCode << "examState=" + QString::number(state);
        response->writeErrorCode(kOne, QStringLiteral("mivo.student.paper.notStarted"));
        return;
    }
    if (ExamService::instance().submitPaper(teacher, f.serviceId, f.studentCode)) {
        CVLOGQT_DATA("student") << "handleSubmitPaper: ok userCode=" + teacher << "serviceId=" + f.serviceId
                                << "studentCode=" + f.studentCode;
        response->success(QJsonObject());
        return;
    }
    CVLOGQT_DATA("student") << "handleSubmitPaper: submitPaper failed userCode=" + teacher
                            << "serviceId=" + f.serviceId << "studentCode=" + f.studentCode;
    response->writeErrorCode(kOne, ExamService::instance().isFinishing(f.serviceId)
                                       ? QStringLiteral("mivo.service.finishing")
                                       : QStringLiteral("mivo.student.paper.submitFailedRetry"));
}

} // namespace cv_mivo
