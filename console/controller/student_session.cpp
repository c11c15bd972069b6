// StudentController: starting or resuming the paper, the heartbeat that keeps the remaining time
// and delivers the teacher's commands, and the countdown.
//
// With a time limit the stored remaining time only goes down through heartbeats: a page can
// never win back time it has used (a reload or a new login resumes from the stored value). Time
// is added only by the teacher's add-time, which raises the stored value when it is issued.
#include "console/controller/student_controller.h"
#include "console/controller/student_paper_view.h"

#include "common/qt/cv_log_qt.h"
#include "common/qt/bounded_json_qt.h"
#include "console/controller/reply_writers.h"
#include "console/controller/request_guards.h"
#include "console/db/paper_dao.h"
#include "console/db/student_state_dao.h"
#include "console/service/auth_service.h"
#include "console/service/command_service.h"
#include "console/service/exam_service.h"
#include "console/service/paper_service.h"
#include "console/service/service_runtime.h"

#include <QJsonArray>
#include <QJsonDocument>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <limits>

namespace cv_mivo {

namespace {

constexpr uint64_t kLogEvery = 60;

std::atomic<uint64_t> heartbeatCount{0};
std::atomic<uint64_t> countdownCount{0};

// The page's remaining seconds cut to an integer inside 0 .. 2147483647.
int32_t reportedSeconds(double value) {
    if (!(value > 0)) return 0;   // negative, zero and NaN
    const double whole = std::trunc(value);
    if (whole >= static_cast<double>(std::numeric_limits<int32_t>::max())) return std::numeric_limits<int32_t>::max();
    return static_cast<int32_t>(whole);
}

} // namespace

void StudentController::handleStart(cv_httpsvr::HttpRequest* request, cv_httpsvr::HttpResponse* response) {
    const QJsonObject body = requestObject(*request);
    const StudentAuthFields f = studentAuthFields(body);
    if (!checkStudentAuth(request, response, f.serviceId, f.studentCode, f.token)) return;
    if (ExamService::instance().isFinishing(f.serviceId)) {
        response->writeErrorCode(kOne, QStringLiteral("mivo.service.finishing"));
        return;
    }
    const QString teacher = AuthService::instance().currentTeacher();
    const QString paperId = body.value(QStringLiteral("paperId")).toString();
    const QString ip = request->peerAddress;
    CVLOGQT_DATA("student") << "handleStart: enter serviceId=" + f.serviceId << "studentCode=" + f.studentCode
                            << "paperId=" + paperId << "ip=" + ip << "ipSource=peer"
                            << "bodyIp=" + body.value(QStringLiteral("ip")).toString();

    StudentStateDao dao(teacher, f.serviceId);
    int32_t examState = kNoStateRow;
    if (!readStudentExamState(teacher, f.serviceId, f.studentCode, response, "handleStart",
                              "mivo.student.paper.assembleFailed", &examState))
        return;
    if (examState == ExamState::Submitted) {
        response->writeErrorCode(kOne, QStringLiteral("mivo.student.paper.alreadySubmittedCannotRestart"));
        return;
    }
    if (!checkServiceWindow(response, examState != ExamState::InExam)) return;
    if (paperId.isEmpty()) {
        response->writeErrorCode(kOne, QStringLiteral("mivo.student.paper.paperIdRequired"));
        return;
    }
    StoredStart stored;
    if (examState == ExamState::InExam) {
        const PaperDao papers(teacher, f.serviceId);
        const QString snapshot = papers.latestSnapshot(f.studentCode);
        if (refuseFailedRead(papers.failed(), response, "handleStart: read paper snapshot", f.serviceId, f.studentCode,
                             "mivo.student.paper.assembleFailed"))
            return;
        const QJsonDocument doc = cv_common_qt::parseBoundedJson(snapshot.toUtf8());
        const QJsonValue id = doc.isObject() ? doc.object().value(QStringLiteral("id")) : QJsonValue();
        const QString storedId = id.isDouble() ? QString::number(id.toVariant().toLongLong()) : id.toString();
        if (!storedId.isEmpty() && storedId != paperId) {
            response->writeErrorCode(kOne, QStringLiteral("mivo.student.paper.paperMismatch"));
            return;
        }
    } else if (PaperService::instance().assemble(teacher, f.serviceId, paperId, f.studentCode, &stored).code != 0) {
        response->writeErrorCode(kOne, QStringLiteral("mivo.student.paper.assembleFailed"));
        return;
    }
    if (!ip.isEmpty() && !dao.bindIp(f.studentCode, ip))
        CVLOGQT_DATA("student") << "handleStart: bind ip failed studentCode=" + f.studentCode;
    // A paper stored just now answers as stored; one stored before is read back.
    bool readFailed = false;
    const QJsonObject data =
        stored.stored ? buildStartData(stored) : buildStartData(teacher, f.serviceId, f.studentCode, &readFailed);
    if (refuseFailedRead(readFailed, response, "handleStart: read paper or remaining time", f.serviceId, f.studentCode,
                         "mivo.student.paper.assembleFailed"))
        return;
    CVLOGQT_DATA("student") << "handleStart: ok serviceId=" + f.serviceId << "studentCode=" + f.studentCode;
    response->success(data);
}

void StudentController::handleHeartbeat(cv_httpsvr::HttpRequest* request, cv_httpsvr::HttpResponse* response) {
    const QJsonObject body = requestObject(*request);
    const StudentAuthFields f = studentAuthFields(body);
    if (!checkStudentAuth(request, response, f.serviceId, f.studentCode, f.token)) return;
    if (ExamService::instance().isFinishing(f.serviceId)) {
        response->writeErrorCode(kOne, QStringLiteral("mivo.service.finishing"));
        return;
    }
    const QString teacher = AuthService::instance().currentTeacher();
    CommandService& commands = CommandService::instance();

    bool ackedAddTime = false;
    const QJsonObject ack = body.value(QStringLiteral("ack")).toObject();
    const QString commandId = ack.value(QStringLiteral("commandId")).toString();
    if (!commandId.isEmpty()) {
        commands.ack(f.serviceId, f.studentCode, commandId, ack.value(QStringLiteral("result")).toBool(false),
                     ack.value(QStringLiteral("errMsg")).toString(), &ackedAddTime);
    }

    ServiceRuntime& runtime = ServiceRuntime::instance();
    const int32_t duration = runtime.serviceConfig().durationSeconds;
    const bool unlimited = runtime.serviceId() == f.serviceId && duration <= 0;
    StudentStateDao dao(teacher, f.serviceId);
    const QJsonValue reported = body.value(QStringLiteral("remainingSecs"));
    int32_t examState = kNoStateRow;
    if (!readStudentExamState(teacher, f.serviceId, f.studentCode, response, "handleHeartbeat", kStudentDbErrorKey,
                              &examState))
        return;
    if (examState == ExamState::Submitted) {
        CVLOGQT_DATA("student") << "handleHeartbeat: skip remaining update, ended studentCode=" + f.studentCode;
    } else if (ackedAddTime) {
        CVLOGQT_DATA("student") << "handleHeartbeat: skip remaining update, add-time acked this beat studentCode=" +
                                       f.studentCode;
    } else if (reported.isDouble()) {
        if (commands.hasUnackedAddTime(f.serviceId, f.studentCode)) {
            CVLOGQT_DATA("student") << "handleHeartbeat: skip remaining update, unacked add-time cmd studentCode=" +
                                           f.studentCode;
        } else {
            // Written only when it changes the stored time (as a rule a beat reports what is stored).
            const int32_t seconds = reportedSeconds(reported.toDouble());
            const int32_t current = dao.remainingOf(f.studentCode);
            const int32_t next = duration > 0 ? std::min(std::max(current, 0), seconds) : seconds;
            if (dao.failed() || next != current) {
                if (duration > 0)
                    dao.lowerRemaining(f.studentCode, seconds);
                else
                    dao.setRemaining(f.studentCode, seconds);
            }
        }
    } else if (unlimited) {
        CVLOGQT_DATA("student") << "handleHeartbeat: skip remaining update, unlimited-time service studentCode=" +
                                       f.studentCode;
    } else {
        CVLOGQT_WARN << "handleHeartbeat: skip remaining update, invalid/missing remainingSecs studentCode=" +
                            f.studentCode;
    }

    const int32_t stored = dao.remainingOf(f.studentCode);
    if (refuseFailedRead(dao.failed(), response, "handleHeartbeat: read remaining", f.serviceId, f.studentCode))
        return;
    const QJsonObject pending = commands.pollFor(f.serviceId, f.studentCode, f.token);
    QJsonArray list;
    if (!pending.isEmpty()) list.append(pending);
    response->success(QJsonObject{{QStringLiteral("serverRemainingSecs"), stored < 0 ? 0 : stored},
                                  {QStringLiteral("commands"), list}});

    const uint64_t seq = ++heartbeatCount;
    if (seq % kLogEvery == 1) {
        CVLOGQT_DATA("student") << "handleHeartbeat: ok (1/60, seq=" + QString::number(seq) + ")"
                                << "userCode=" + teacher << "serviceId=" + f.serviceId
                                << "studentCode=" + f.studentCode;
    }
}

void StudentController::handleCountdownGet(cv_httpsvr::HttpRequest* request, cv_httpsvr::HttpResponse* response) {
    const StudentAuthFields f = studentAuthFields(requestObject(*request));
    if (!checkStudentAuth(request, response, f.serviceId, f.studentCode, f.token)) return;
    const QString teacher = AuthService::instance().currentTeacher();
    StudentStateDao dao(teacher, f.serviceId);
    const StudentCountdown countdown = dao.countdownOf(f.studentCode);
    if (refuseFailedRead(dao.failed(), response, "handleCountdownGet: read remaining", f.serviceId, f.studentCode))
        return;
    response->success(QJsonObject{
        {QStringLiteral("remainingSecs"), countdown.remaining < 0 ? 0 : countdown.remaining},
        {QStringLiteral("durationSeconds"), ServiceRuntime::instance().serviceConfig().durationSeconds}});
    const uint64_t seq = ++countdownCount;
    if (seq % kLogEvery == 1) {
        CVLOGQT_DATA("student") << "handleCountdownGet: ok (1/60, seq=" + QString::number(seq) + ")"
                                << "serviceId=" + f.serviceId << "studentCode=" + f.studentCode;
    }
}

} // namespace cv_mivo
