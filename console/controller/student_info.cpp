// StudentController: the exam page's read-only views (paper, instructions, analysis) and the
// paper view shared with the start and answer replies.
#include "console/controller/student_controller.h"
#include "console/controller/student_paper_view.h"

#include "common/qt/bounded_json_qt.h"
#include "common/qt/cv_log_qt.h"
#include "console/controller/reply_writers.h"
#include "console/controller/request_guards.h"
#include "console/db/answer_dao.h"
#include "console/db/paper_dao.h"
#include "console/db/student_state_dao.h"
#include "console/service/auth_service.h"
#include "console/service/paper_service.h"
#include "console/service/service_runtime.h"

#include <QHash>
#include <QJsonArray>
#include <QJsonDocument>

namespace cv_mivo {

namespace {

// The paper view of a snapshot with the work copies merged in.
QJsonObject paperViewOf(QJsonObject paper, const QList<WorkCopy>& copies) {
    QHash<QString, WorkCopy> rows;
    for (const WorkCopy& row : copies) {
        const QString key =
            row.subId.isEmpty() ? row.questionId : QStringLiteral("%1:%2").arg(row.questionId, row.subId);
        rows.insert(key, row);
    }
    mergeAnswersIntoPaper(paper, rows);
    return paper;
}

QJsonObject paperViewOf(const QString& snapshot, const QList<WorkCopy>& copies) {
    QJsonParseError error;
    const QJsonDocument doc = cv_common_qt::parseBoundedJson(snapshot.toUtf8(), &error);
    return paperViewOf(doc.isObject() ? doc.object() : QJsonObject(), copies);
}

QJsonObject startData(const QJsonObject& paper, int32_t remaining) {
    QJsonObject data;
    data.insert(QStringLiteral("paper"), paper);
    data.insert(QStringLiteral("remainingSecs"), remaining < 0 ? 0 : remaining);
    data.insert(QStringLiteral("durationSeconds"), ServiceRuntime::instance().serviceConfig().durationSeconds);
    return data;
}

} // namespace

QJsonObject buildStudentPaperView(const QString& userCode, const QString& serviceId, const QString& studentCode,
                                  bool* failed) {
    bool ignored = false;
    bool& readFailed = failed ? *failed : ignored;
    const PaperDao papers(userCode, serviceId);
    const QString snapshot = papers.latestSnapshot(studentCode);
    readFailed = papers.failed();
    if (snapshot.isEmpty()) return QJsonObject();
    const QList<WorkCopy> copies = AnswerDao(userCode, serviceId).workCopies(studentCode, &readFailed);
    if (readFailed) return QJsonObject();
    return paperViewOf(snapshot, copies);
}

QJsonObject buildStartData(const QString& userCode, const QString& serviceId, const QString& studentCode,
                           bool* failed) {
    bool ignored = false;
    bool& readFailed = failed ? *failed : ignored;
    StudentStateDao states(userCode, serviceId);
    const int32_t remaining = states.remainingOf(studentCode);
    readFailed = states.failed();
    if (readFailed) return QJsonObject();
    const QJsonObject paper = buildStudentPaperView(userCode, serviceId, studentCode, &readFailed);
    if (readFailed) return QJsonObject();
    return startData(paper, remaining);
}

QJsonObject buildStartData(const StoredStart& stored) {
    // The object the snapshot text was written from is that text read back.
    return startData(stored.snapshot.isEmpty() ? QJsonObject() : paperViewOf(stored.snapshotObject, stored.workCopies),
                     stored.remaining);
}

void StudentController::handleInfoPaper(cv_httpsvr::HttpRequest* request, cv_httpsvr::HttpResponse* response) {
    const StudentAuthFields f = studentAuthFields(requestObject(*request));
    if (!checkStudentAuth(request, response, f.serviceId, f.studentCode, f.token)) return;
    const QString teacher = AuthService::instance().currentTeacher();
    if (!checkServiceWindow(response, false)) return;
    int32_t examState = kNoStateRow;
    if (!readStudentExamState(teacher, f.serviceId, f.studentCode, response, "handleInfoPaper", kStudentDbErrorKey,
                              &examState))
        return;
    if (examState == ExamState::Submitted &&
        ServiceRuntime::instance().serviceConfig().showAnalysis == 0) {
        response->writeErrorCode(kOne, QStringLiteral("mivo.student.analysis.notAvailable"));
        return;
    }
    CVLOGQT_DATA("student") << "handleInfoPaper: enter serviceId=" + f.serviceId << "studentCode=" + f.studentCode;
    bool readFailed = false;
    const QJsonObject paper = buildStudentPaperView(teacher, f.serviceId, f.studentCode, &readFailed);
    if (refuseFailedRead(readFailed, response, "handleInfoPaper: read paper", f.serviceId, f.studentCode)) return;
    if (paper.isEmpty()) {
        CVLOGQT_DATA("student") << "handleInfoPaper: no paper for student";
        response->writeErrorCode(kOne, QStringLiteral("mivo.student.paper.notFound"));
        return;
    }
    response->success(QJsonObject{{QStringLiteral("paper"), paper}});
    CVLOGQT_DATA("student") << "handleInfoPaper: ok serviceId=" + f.serviceId << "studentCode=" + f.studentCode;
}

void StudentController::handleInfoManual(cv_httpsvr::HttpRequest* request, cv_httpsvr::HttpResponse* response) {
    const StudentAuthFields f = studentAuthFields(requestObject(*request));
    if (!checkStudentAuth(request, response, f.serviceId, f.studentCode, f.token)) return;
    CVLOGQT_DATA("student") << "handleInfoManual: enter serviceId=" + f.serviceId << "studentCode=" + f.studentCode;
    const QString teacher = AuthService::instance().currentTeacher();
    const int32_t manualType = ServiceRuntime::instance().serviceConfig().manualType;
    QJsonObject manualInfo{{QStringLiteral("manualType"), manualType}};
    if (manualType == 1) {
        QJsonArray list;
        const PaperDao papers(teacher, f.serviceId);
        const QList<PaperBrief> briefs = papers.listPapers();
        if (refuseFailedRead(papers.failed(), response, "handleInfoManual: read papers", f.serviceId, f.studentCode))
            return;
        for (const PaperBrief& p : briefs)
            list.append(QJsonObject{{QStringLiteral("id"), p.paperId}, {QStringLiteral("title"), p.title}});
        manualInfo.insert(QStringLiteral("manualList"), list);
    }
    int32_t state = kNoStateRow;
    if (!readStudentExamState(teacher, f.serviceId, f.studentCode, response, "handleInfoManual", kStudentDbErrorKey,
                              &state))
        return;
    response->success(QJsonObject{{QStringLiteral("studentState"), state < 0 ? stored(ExamState::NotStarted) : state},
                                  {QStringLiteral("manualInfo"), manualInfo}});
    CVLOGQT_DATA("student") << "handleInfoManual: ok serviceId=" + f.serviceId << "studentCode=" + f.studentCode;
}

void StudentController::handleInfoAnalysis(cv_httpsvr::HttpRequest* request, cv_httpsvr::HttpResponse* response) {
    const StudentAuthFields f = studentAuthFields(requestObject(*request));
    if (!checkStudentAuth(request, response, f.serviceId, f.studentCode, f.token)) return;
    const QJsonObject analysis = PaperService::instance().buildAnalysisData(AuthService::instance().currentTeacher(),
                                                                            f.serviceId, f.studentCode);
    if (analysis.isEmpty()) {
        CVLOGQT_DATA("student") << "handleInfoAnalysis: no analysis for student";
        response->writeErrorCode(kOne, QStringLiteral("mivo.student.analysis.notAvailable"));
        return;
    }
    response->success(analysis);
}

} // namespace cv_mivo
