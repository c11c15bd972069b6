// StudentController: the operation engine's routes for one operation question: what it needs to
// open the task, storing the documents it collects, and throwing the student's answer away.
#include "console/controller/student_controller.h"

#include "common/qt/cv_log_qt.h"
#include "common/qt/qt_utils.h"
#include "common/question_kinds.h"
#include "console/app/config/mivo_path_cfg.h"
#include "console/controller/agent_mac_check.h"
#include "console/controller/json_whole_int.h"
#include "console/controller/op_files.h"
#include "console/controller/media_store.h"
#include "console/controller/reply_writers.h"
#include "console/controller/request_guards.h"
#include "console/controller/student_paper_view.h"
#include "console/controller/upload_store.h"
#include "console/controller/web_work.h"
#include "console/db/answer_dao.h"
#include "console/db/question_dao.h"
#include "console/db/student_state_dao.h"
#include "console/paper/paper.h"
#include "console/paper/question_body.h"
#include "console/service/auth_service.h"
#include "console/service/exam_service.h"
#include "console/service/open_operations.h"
#include "console/service/service_lifecycle.h"
#include "console/service/service_runtime.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonDocument>
#include <QRegularExpression>

namespace cv_mivo {

namespace {

const QString kInvalidRequest = QStringLiteral("apiOpInvalidRequest");
const QString kInternal = QStringLiteral("apiOpInternal");

// The body's value as text (an integral number as its digits), else the request parameter.
QString bodyOrParam(const QJsonObject& body, const cv_httpsvr::HttpRequest& request, const char* name) {
    const QString value = cv_common_qt::CvNumber::toString(body.value(QLatin1String(name)));
    return value.isEmpty() ? request.param(QString::fromLatin1(name)) : value;
}

bool isUploadRole(const QString& role) {
    return role == QLatin1String("answer") || role == QLatin1String("material") || role == QLatin1String("stddoc") ||
           role == QLatin1String("resource");
}

// The sub-question `subId` of a composite question, else the question itself.
cv_paper::Question addressedItem(const cv_paper::Question& question, const QString& subId, bool* isSub) {
    *isSub = false;
    if (subId.isEmpty()) return question;
    const auto* composite = dynamic_cast<const cv_paper::CompositeBody*>(question.body.get());
    if (!composite) return question;
    for (const cv_paper::Question& sub : composite->subQuestionList) {
        if (sub.id == subId) {
            *isSub = true;
            return sub;
        }
    }
    return question;
}

} // namespace

void StudentController::handleOpQuesOpen(cv_httpsvr::HttpRequest* request, cv_httpsvr::HttpResponse* response) {
    // The reply carries the marking rule: it goes to the student machine's agent, which signs the
    // request and sends no Origin, and never to a script of a page.
    if (!request->header(QStringLiteral("Origin")).isEmpty()) {
        CVLOGQT_WARN << "handleOpQuesOpen: refused a browser request, origin=" + request->header(QStringLiteral("Origin"));
        refuse(response, "mivo.student.op.agentOnly");
        return;
    }
    const QJsonObject body = requestObject(*request);
    const QString serviceId = bodyOrParam(body, *request, "serviceId");
    const QString studentCode = bodyOrParam(body, *request, "studentCode");
    const QString token = bodyOrParam(body, *request, "token");
    const QString questionId = bodyOrParam(body, *request, "questionId");
    const QString subId = bodyOrParam(body, *request, "subId");
    if (!checkStudentAuth(request, response, serviceId, studentCode, token)) return;
    if (checkAgentMac(*request, token, "handleOpQuesOpen") != AgentMac::Valid) {
        CVLOGQT_WARN << "handleOpQuesOpen: refused a request the agent did not sign, studentCode=" + studentCode;
        refuse(response, "mivo.student.op.agentOnly");
        return;
    }
    const QString userCode = AuthService::instance().currentTeacher();

    ServiceRequestGuard guard(serviceId, ServiceState::Running);
    if (!guard.admitted()) {
        CVLOGQT_WARN << "handleOpQuesOpen: service not running, serviceId=" + serviceId << "studentCode=" + studentCode;
        refuseServiceNotRunning(response, serviceId);
        return;
    }
    if (ExamService::instance().isFinishing(serviceId)) {
        CVLOGQT_WARN << "handleOpQuesOpen: rejected, service is finishing, serviceId=" + serviceId;
        refuse(response, "mivo.service.finishing");
        return;
    }
    int32_t examState = kNoStateRow;
    if (!readStudentExamState(userCode, serviceId, studentCode, response, "handleOpQuesOpen", "apiOpInternal",
                              &examState))
        return;
    if (examState == ExamState::Submitted) {
        refuse(response, "mivo.student.answer.submitted");
        return;
    }
    if (questionId.isEmpty()) {
        writeOpFieldError(response, kInvalidRequest, QStringLiteral("questionId"));
        return;
    }
    AnswerDao answers(userCode, serviceId);
    if (answers.isAlternativeAlreadyChosen(studentCode, questionId)) {
        CVLOGQT_WARN << "handleOpQuesOpen: rejected, another alternative already chosen serviceId=" + serviceId
                     << "studentCode=" + studentCode << "questionId=" + questionId;
        refuse(response, "mivo.student.paper.selectQuesDecided");
        return;
    }
    QuestionDao questions(userCode, serviceId);
    bool dbFailed = false;
    const QJsonObject rule = questions.fetchOpRule(questionId, &dbFailed);
    if (dbFailed) {
        CVLOGQT_ERROR << "handleOpQuesOpen: db open failed, serviceId=" + serviceId << "questionId=" + questionId;
        response->writeErrorCode(kOne, kInternal);
        return;
    }
    const cv_paper::Question question = questions.fetchById(questionId);
    if (question.id.isEmpty()) {
        CVLOGQT_WARN << "handleOpQuesOpen: question not found, serviceId=" + serviceId << "questionId=" + questionId;
        writeOpFieldError(response, kInvalidRequest, QStringLiteral("questionId"));
        return;
    }
    bool itemIsSub = false;
    const cv_paper::Question item = addressedItem(question, subId, &itemIsSub);

    const QString attachment = answers.materialAttachOf(studentCode, questionId, subId);
    const bool resumed = !attachment.isEmpty();
    QString materialUrl = attachment;
    if (!resumed) materialUrl = item.materialUrl.isEmpty() ? question.materialUrl : item.materialUrl;
    QString resourceUrl = cv_paper::questionToStudentJson(item).value(QStringLiteral("resourceUrl")).toString();
    if (resourceUrl.isEmpty())
        resourceUrl = cv_paper::questionToStudentJson(question).value(QStringLiteral("resourceUrl")).toString();

    QJsonObject data;
    data.insert(QStringLiteral("questionId"), questionId);
    data.insert(QStringLiteral("subId"), subId);
    data.insert(QStringLiteral("questionType"), static_cast<int>(question.type));
    data.insert(QStringLiteral("subType"), itemIsSub ? static_cast<int>(item.type) : 0);
    data.insert(QStringLiteral("materialUrl"), materialUrl);
    data.insert(QStringLiteral("resourceUrl"), resourceUrl);
    // A web question's checks stay at the console: it grades the work by them.
    const bool web = cv_kind::isWeb(question.type) || cv_kind::isWeb(item.type);
    const QJsonObject agentRule = web ? ruleWithoutChecks(rule) : rule;
    data.insert(QStringLiteral("ruleString"), agentRule.isEmpty()
                                                  ? QString()
                                                  : QString::fromUtf8(QJsonDocument(agentRule).toJson(QJsonDocument::Compact)));
    data.insert(QStringLiteral("resumed"), resumed);
    OpenOperations::instance().opened(serviceId, studentCode);
    response->success(data);
    CVLOGQT_DATA("student") << "handleOpQuesOpen: ok studentCode=" + studentCode << "questionId=" + questionId
                            << "subId=" + subId << "hasRule=" + boolText(!rule.isEmpty())
                            << "resumed=" + boolText(resumed);
}

void StudentController::handleOpQuesUpload(cv_httpsvr::HttpRequest* request, cv_httpsvr::HttpResponse* response) {
    if (refusedForTooManyParts(*request, response, "mivo.student.upload.saveFailed")) return;
    QString role = request->param(QStringLiteral("role")).trimmed();
    if (role.isEmpty()) role = QStringLiteral("answer");
    if (!isUploadRole(role)) {
        CVLOGQT_DATA("upload") << "handleOpQuesUpload: invalid role=" + role;
        writeOpFieldError(response, kInvalidRequest, QStringLiteral("role"));
        return;
    }
    const StudentAuthFields f = studentAuthFieldsFromParams(*request);
    const QString questionId = request->param(QStringLiteral("questionId"));
    const QString questionType = request->param(QStringLiteral("questionType"));
    const QString subId = request->param(QStringLiteral("subId"));
    if (!MivoPathCfg::isValidId(f.studentCode)) {
        CVLOGQT_DATA("upload") << "handleOpQuesUpload: invalid studentCode";
        refuse(response, "mivo.student.upload.saveFailed");
        return;
    }
    if (!MivoPathCfg::isValidId(questionId)) {
        CVLOGQT_DATA("upload") << "handleOpQuesUpload: invalid questionId";
        refuse(response, "mivo.student.answer.questionIdRequired");
        return;
    }
    if (!questionType.isEmpty() && !isQuestionTypeText(questionType)) {
        CVLOGQT_DATA("upload") << "handleOpQuesUpload: invalid questionType=" + questionType;
        refuse(response, "mivo.student.answer.invalidQuestionType");
        return;
    }
    if (!subId.isEmpty() && !MivoPathCfg::isValidId(subId)) {
        CVLOGQT_DATA("upload") << "handleOpQuesUpload: invalid subId=" + subId;
        refuse(response, "mivo.student.upload.saveFailed");
        return;
    }
    if (!checkStudentAuth(request, response, f.serviceId, f.studentCode, f.token)) return;
    // The documents come from the agent's engine only: its signature covers the whole body.
    if (checkAgentMac(*request, f.token, "handleOpQuesUpload") != AgentMac::Valid) {
        CVLOGQT_DATA("upload") << "handleOpQuesUpload: refused an upload the agent did not sign, studentCode=" +
                                      f.studentCode;
        refuse(response, "mivo.student.op.agentOnly");
        return;
    }
    const QString userCode = AuthService::instance().currentTeacher();

    ServiceRequestGuard guard(f.serviceId, ServiceState::Running);
    if (!guard.admitted()) {
        CVLOGQT_WARN << "handleOpQuesUpload: service not running, serviceId=" + f.serviceId
                     << "studentCode=" + f.studentCode;
        refuseServiceNotRunning(response, f.serviceId);
        return;
    }
    if (ExamService::instance().isFinishing(f.serviceId)) {
        CVLOGQT_WARN << "handleOpQuesUpload: rejected, service is finishing, serviceId=" + f.serviceId;
        refuse(response, "mivo.service.finishing");
        return;
    }
    int32_t examState = kNoStateRow;
    if (!readStudentExamState(userCode, f.serviceId, f.studentCode, response, "handleOpQuesUpload", kStudentDbErrorKey,
                              &examState))
        return;
    if (examState == ExamState::Submitted) {
        refuse(response, "mivo.student.upload.alreadySubmittedCannotUpload");
        return;
    }
    const bool attaches = role == QLatin1String("answer") || role == QLatin1String("material");
    AnswerDao answers(userCode, f.serviceId);
    // A document of any role belongs to a question of the student's paper: nothing is stored for
    // an id the paper lacks.
    bool readFailed = false;
    if (!answers.paperHasQuestion(f.studentCode, questionId, &readFailed)) {
        if (refuseFailedRead(readFailed, response, "handleOpQuesUpload: read the paper's questions", f.serviceId,
                             f.studentCode))
            return;
        CVLOGQT_DATA("upload") << "handleOpQuesUpload: rejected, question not in the paper, studentCode=" + f.studentCode
                               << "questionId=" + questionId << "role=" + role;
        writeOpFieldError(response, kInvalidRequest, QStringLiteral("questionId"));
        return;
    }
    if (attaches && answers.isAlternativeAlreadyChosen(f.studentCode, questionId)) {
        CVLOGQT_DATA("upload") << "handleOpQuesUpload: rejected, another alternative already chosen (multi-select-one),"
                               << "studentCode=" + f.studentCode << "questionId=" + questionId << "role=" + role;
        refuse(response, "mivo.student.paper.selectQuesDecided");
        return;
    }
    const cv_httpsvr::UploadedFile file = request->uploadedFile(QStringLiteral("fileToUpload"));
    if (file.length() == 0) {
        refuse(response, "mivo.student.upload.fileMissing");
        return;
    }
    if (file.length() > kMaxOperationDocumentBytes) {
        CVLOGQT_DATA("upload") << "handleOpQuesUpload: file too large studentCode=" + f.studentCode
                               << "bytes=" + QString::number(file.length());
        response->status = 413;
        refuse(response, "mivo.common.bodyTooLarge");
        return;
    }
    const QString ext = opStoredExtension(file.fileName);
    if (!isAllowedOpFile(role, file.fileName) || hasForbiddenFileNameChar(ext)) {
        CVLOGQT_DATA("upload") << "handleOpQuesUpload: disallowed ext=\"" + ext + "\"" << "role=\"" + role + "\""
                               << "fileName=" + file.fileName;
        refuse(response, "mivo.student.upload.saveFailed");
        return;
    }
    const QString savedAs = opDocumentName(role, f.studentCode, questionType, questionId, subId, ext);
    const QString folder = MivoPathCfg::instance().urlfileDir(f.serviceId);
    if (folder.isEmpty()) {
        refuse(response, "mivo.student.upload.invalidServiceDir");
        return;
    }
    if (!QDir().mkpath(folder) || !QFileInfo(folder).isDir()) {
        CVLOGQT_DATA("upload") << "handleOpQuesUpload: mkpath failed dir=" + folder;
        refuse(response, "mivo.student.upload.invalidServiceDir");
        return;
    }
    const QString path = folder + QLatin1Char('/') + savedAs;
    QString error;
    if (!uploadWriter()(path, file, &error)) {
        CVLOGQT_DATA("upload") << QStringLiteral("handleOpQuesUpload: %1 target=").arg(QLatin1String(uploadFailureWord(error))) + path;
        refuse(response, "mivo.student.upload.saveFailed");
        return;
    }
    // A failure after the write takes the written file away again: nothing is left that no
    // answer row names.
    const QString url = MivoPathCfg::instance().materialHttpUrl(f.serviceId, savedAs);
    if (url.isEmpty()) {
        QFile::remove(path);
        CVLOGQT_DATA("upload") << "handleOpQuesUpload: build local url failed serviceId=" + f.serviceId;
        refuse(response, "mivo.student.upload.saveFailed");
        return;
    }
    if (attaches && !answers.attachMaterial(f.studentCode, questionId, subId, url)) {
        QFile::remove(path);
        CVLOGQT_DATA("upload") << "handleOpQuesUpload: attachMaterial failed studentCode=" + f.studentCode
                               << "questionId=" + questionId << "(the written file removed)";
        refuse(response, "mivo.student.upload.attachFailed");
        return;
    }
    // New work of a web question: graded again from it.
    if (role == QLatin1String("answer")) gradeWebWorkAgain(userCode, f.serviceId, f.studentCode, questionId, subId);
    response->success(QJsonObject{{QStringLiteral("url"), url},
                                  {QStringLiteral("savedAs"), savedAs},
                                  {QStringLiteral("role"), role},
                                  {QStringLiteral("fileType"), role}});
    CVLOGQT_DATA("upload") << "handleOpQuesUpload: ok role=" + role << "studentCode=" + f.studentCode
                           << "questionId=" + questionId << "subId=" + subId << "saved=" + path
                           << "bytes=" + QString::number(file.length()) << "attach=" + boolText(attaches);
}

void StudentController::handleOpQuesReset(cv_httpsvr::HttpRequest* request, cv_httpsvr::HttpResponse* response) {
    const QJsonObject body = requestObject(*request);
    const StudentAuthFields f = studentAuthFields(body);
    const QString questionId = cv_common_qt::CvNumber::toString(body.value(QStringLiteral("questionId")));
    const QString subId = cv_common_qt::CvNumber::toString(body.value(QStringLiteral("subId")));
    const int32_t questionType = jsonWholeIntOr(body.value(QStringLiteral("questionType")), 0);
    if (!checkStudentAuth(request, response, f.serviceId, f.studentCode, f.token)) return;
    const QString userCode = AuthService::instance().currentTeacher();

    int32_t examState = kNoStateRow;
    if (!readStudentExamState(userCode, f.serviceId, f.studentCode, response, "handleOpQuesReset",
                              "mivo.student.answer.resetFailed", &examState))
        return;
    if (examState == ExamState::Submitted) {
        refuse(response, "mivo.student.answer.submitted");
        return;
    }
    if (questionId.isEmpty()) {
        refuse(response, "mivo.student.answer.questionIdRequired");
        return;
    }
    if (!ExamService::instance().resetAnswer(userCode, f.serviceId, f.studentCode, questionId, subId, questionType,
                                             nullptr, nullptr)) {
        refuse(response, "mivo.student.answer.resetFailed");
        return;
    }
    if (!AnswerDao(userCode, f.serviceId).attachMaterial(f.studentCode, questionId, subId, QString()))
        CVLOGQT_WARN << "handleOpQuesReset: clear material_attach failed studentCode=" + f.studentCode
                     << "questionId=" + questionId;

    int removed = 0;
    const QString folder = MivoPathCfg::instance().urlfileDir(f.serviceId);
    if (!folder.isEmpty() && QFileInfo(folder).isDir()) {
        const QStringList codes = ServiceRuntime::instance().roster().keys();
        const QFileInfoList entries = QDir(folder).entryInfoList(QDir::Files | QDir::NoSymLinks | QDir::Hidden);
        for (const QFileInfo& entry : entries) {
            if (!isResettableAnswerDocument(entry.fileName(), f.studentCode, questionId, codes)) continue;
            if (QFile::remove(entry.absoluteFilePath())) ++removed;
        }
    }
    CVLOGQT_DATA("student") << "handleOpQuesReset: removed answer docs=" + QString::number(removed)
                            << "studentCode=" + f.studentCode << "questionId=" + questionId;
    response->success(QJsonObject{{QStringLiteral("reset"), true},
                                  {QStringLiteral("paper"), buildStudentPaperView(userCode, f.serviceId, f.studentCode)}});
}

} // namespace cv_mivo
