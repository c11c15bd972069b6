// TeacherController: creating, listing, activating, closing and finishing exam services.
//
// The lifecycle itself (one running service per teacher, transitions, draining, archiving) is
// ExamService's; these handlers check the request, call it and shape the reply. The existence
// checks made here run before ExamService's lock and are advisory only.
#include "console/controller/teacher_controller.h"

#include "common/qt/cv_log_qt.h"
#include "console/app/config/mivo_path_cfg.h"
#include "console/app/config/server_config.h"
#include "console/controller/json_whole_int.h"
#include "console/controller/reply_writers.h"
#include "console/controller/request_guards.h"
#include "console/controller/request_params.h"
#include "console/db/student_state_dao.h"
#include "console/service/exam_service.h"
#include "console/service/open_operations.h"
#include "console/service/service_runtime.h"
#include "console/service/session_service.h"
#include "console/stats/statistics_service.h"

#include <QDir>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonObject>
#include <QSet>

#include <algorithm>
#include <mutex>

namespace cv_mivo {

namespace {

// The message scope whose texts hide which step of a create failed.
const QString kCreateScope = QStringLiteral("mivo.service.create");

bool examFromAccepted(int32_t examFrom) {
    return examFrom == 1 || examFrom == 11 || examFrom == 12 || examFrom == 13 || examFrom == 21;
}

// A folder that exists and holds at least one entry.
bool folderHasEntries(const QString& path) {
    const QDir dir(path);
    if (!dir.exists()) return false;
    return !dir.entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden | QDir::System).isEmpty();
}

QJsonObject serviceRow(const QString& serviceId, const SessionInfo& info) {
    QJsonObject row;
    row.insert(QStringLiteral("serviceId"), serviceId);
    row.insert(QStringLiteral("name"), info.name);
    row.insert(QStringLiteral("state"), info.state);
    row.insert(QStringLiteral("lastActiveAt"), static_cast<double>(info.lastActiveAt));
    row.insert(QStringLiteral("examFrom"), info.examFrom);
    row.insert(QStringLiteral("classnames"), info.classnames);
    row.insert(QStringLiteral("showAnalysis"), info.showAnalysis);
    row.insert(QStringLiteral("showResult"), info.showResult);
    row.insert(QStringLiteral("passingScore"), info.hasPassingScore ? QJsonValue(info.passingScore) : QJsonValue());
    row.insert(QStringLiteral("totalScore"), info.hasTotalScore ? QJsonValue(info.totalScore) : QJsonValue());
    return row;
}

// The session files the list has already warned about; never cleared while the process runs.
std::mutex& orphanMutex() {
    static std::mutex m;
    return m;
}
QSet<QString>& orphansWarned() {
    static QSet<QString> set;
    return set;
}

QJsonObject statusReply(const QString& serviceId, const char* status) {
    return QJsonObject{{QStringLiteral("serviceId"), serviceId}, {QStringLiteral("status"), QLatin1String(status)}};
}

// The finish's reply: who it handed in, and whose work is kept because it has not reached the
// platform yet.
QJsonObject finishReply(const QString& serviceId, const ExamService::FinishOutcome& outcome) {
    QJsonObject data = statusReply(serviceId, "finished");
    data.insert(QStringLiteral("handedIn"), outcome.handedIn);
    data.insert(QStringLiteral("notDelivered"), outcome.notDelivered.size());
    data.insert(QStringLiteral("notDeliveredCodes"), QJsonArray::fromStringList(outcome.notDelivered));
    return data;
}

// What the finish confirmation tells the teacher about the running service: who is still in the
// exam (the finish hands them in) and how many of them have an operation question open; and,
// while a finish runs, the step it is at.
void addFinishFacts(QJsonObject& row, const QString& userCode, const QString& serviceId) {
    const QString phase = ExamService::instance().finishPhase(serviceId);
    if (!phase.isEmpty()) row.insert(QStringLiteral("phase"), phase);
    if (ServiceRuntime::instance().serviceId() != serviceId) return;
    constexpr int32_t kInExam = 1;
    StudentStateDao states(userCode, serviceId);
    const QVector<StudentStateRow> sitting = states.listByExamState(kInExam);
    if (states.failed()) return;
    const QStringList open = OpenOperations::instance().studentsOf(serviceId);
    int operationOpen = 0;
    for (const StudentStateRow& s : sitting)
        if (open.contains(s.studentCode)) ++operationOpen;
    row.insert(QStringLiteral("inExamCount"), sitting.size());
    row.insert(QStringLiteral("operationOpenCount"), operationOpen);
}

// The teacher's archived services whose papers have not all reached the platform yet.
QJsonArray undeliveredArchiveRows(const QString& userCode) {
    QJsonArray rows;
    for (const ExamService::UndeliveredArchive& a : ExamService::instance().undeliveredArchives(userCode)) {
        rows.append(QJsonObject{{QStringLiteral("serviceId"), a.serviceId},
                                {QStringLiteral("archive"), a.folder},
                                {QStringLiteral("name"), a.name},
                                {QStringLiteral("notDelivered"), a.students.size()},
                                {QStringLiteral("notDeliveredCodes"), QJsonArray::fromStringList(a.students)}});
    }
    return rows;
}

// The teacher's finished services (gone from the services folder) whose statistics report is
// kept, newest report first: the page offers their statistics, also after a reload.
QJsonArray finishedRows(const QString& userCode) {
    QJsonArray rows;
    const MivoPathCfg& paths = MivoPathCfg::instance();
    for (const ReportedService& s : StatisticsService::instance().reportedServices(userCode)) {
        SessionInfo live;
        if (SessionService::instance().read(paths.sessionJsonPath(userCode, s.serviceId), live)) continue;
        rows.append(QJsonObject{{QStringLiteral("serviceId"), s.serviceId},
                                {QStringLiteral("name"), s.serviceName},
                                {QStringLiteral("state"), QStringLiteral("finished")},
                                {QStringLiteral("generatedAt"), static_cast<double>(s.generatedAt)}});
    }
    return rows;
}

// The id checks shared by activate, close and finish; false when a refusal has been written.
bool checkManagedId(const QString& serviceId, cv_httpsvr::HttpResponse* response, const char* handler) {
    if (serviceId.isEmpty() && handler) CVLOGQT_ERROR << QString::fromLatin1(handler) + ": serviceId required";
    return acceptServiceId(serviceId, response);
}

bool sessionFileExists(const QString& userCode, const QString& serviceId) {
    const QString path = MivoPathCfg::instance().sessionJsonPath(userCode, serviceId);
    return !path.isEmpty() && QFileInfo::exists(path);
}

} // namespace

void TeacherController::handleServiceCreate(cv_httpsvr::HttpRequest* request, cv_httpsvr::HttpResponse* response) {
    const QJsonObject body = requestObject(*request);
    if (!checkTeacherAuth(body, response)) return;
    const QString userCode = bodyText(body, "userCode");
    const QString serviceId = bodyText(body, "serviceId");
    CVLOGQT_INFO << "handleServiceCreate: enter userCode=" + userCode << "serviceId=" + serviceId;

    if (serviceId.isEmpty()) {
        CVLOGQT_ERROR << "handleServiceCreate: serviceId required";
        response->writeErrorCode(kOne, QStringLiteral("mivo.service.create.serviceIdRequired"));
        return;
    }
    const int32_t examFrom = jsonWholeIntOr(body.value(QStringLiteral("examFrom")), -1);
    if (!body.contains(QStringLiteral("examFrom")) || !examFromAccepted(examFrom)) {
        CVLOGQT_ERROR << "handleServiceCreate: examFrom invalid, got=" + QString::number(examFrom)
                      << "userCode=" + userCode << "serviceId=" + serviceId;
        response->writeErrorCode(kOne, QStringLiteral("mivo.service.create.examFromRequired"));
        return;
    }

    ExamService& exam = ExamService::instance();
    if (MivoPathCfg::isValidId(serviceId)) {
        const MivoPathCfg& paths = MivoPathCfg::instance();
        SessionInfo existing;
        if (SessionService::instance().read(paths.sessionJsonPath(userCode, serviceId), existing) ||
            exam.isBeingCreated(serviceId)) {
            CVLOGQT_ERROR << "handleServiceCreate: exam service already exists or is being created userCode=" + userCode
                          << "serviceId=" + serviceId;
            response->writeErrorCode(kOne, QStringLiteral("mivo.service.create.alreadyExists"));
            return;
        }
        const QString dir = paths.serviceDir(userCode, serviceId);
        if (!dir.isEmpty() && folderHasEntries(dir)) {
            CVLOGQT_WARN << "handleServiceCreate: orphan service dir without valid session.json, will be rebuilt, userCode=" +
                                userCode
                         << "serviceId=" + serviceId;
        }
    }

    QJsonArray closedServices;
    const QString running = ServiceRuntime::instance().serviceId();
    if (!running.isEmpty() && running != serviceId) closedServices.append(running);

    const QString kind = QString::number(examFrom);
    CVLOGQT_INFO << "handleServiceCreate: calling ExamService::create userCode=" + userCode << "serviceId=" + serviceId
                 << "examFrom=" + kind;
    QString error;
    if (!exam.create(userCode, serviceId, examFrom, error)) {
        CVLOGQT_ERROR << "handleServiceCreate: create failed userCode=" + userCode << "serviceId=" + serviceId
                      << "examFrom=" + kind << "err=" + error;
        writeServiceError(response, kOne, error, QStringLiteral("mivo.service.create.failed"),
                          kCreateScope);
        return;
    }

    QJsonObject data;
    data.insert(QStringLiteral("serviceId"), serviceId);
    data.insert(QStringLiteral("status"), QStringLiteral("created"));
    if (!closedServices.isEmpty())
        data.insert(QStringLiteral("warning"), QStringLiteral("previous running service closed"));
    data.insert(QStringLiteral("closedServices"), closedServices);
    data.insert(QStringLiteral("localIp"), QJsonArray::fromStringList(ServerConfig::lanIpv4List()));
    data.insert(QStringLiteral("recommendedIp"), ServerConfig::primaryLanIpv4());
    data.insert(QStringLiteral("serviceInfo"), serviceInfoJson(ServiceRuntime::instance().serviceInfo()));
    CVLOGQT_INFO << "handleServiceCreate: ok userCode=" + userCode << "serviceId=" + serviceId << "examFrom=" + kind;
    response->success(data);
}

void TeacherController::handleServiceList(cv_httpsvr::HttpRequest* request, cv_httpsvr::HttpResponse* response) {
    const QJsonObject body = requestObject(*request);
    if (!checkTeacherAuth(body, response)) return;
    const QString userCode = bodyText(body, "userCode");

    QJsonArray rows;
    int orphans = 0;
    const QString servicesDir = MivoPathCfg::instance().servicesDir(userCode);
    if (!servicesDir.isEmpty()) {
        QStringList names = QDir(servicesDir).entryList(QDir::Dirs | QDir::NoDotAndDotDot | QDir::Hidden);
        std::sort(names.begin(), names.end());   // code unit order, letter case significant
        for (const QString& name : names) {
            if (!MivoPathCfg::isValidId(name)) continue;
            const QString path = servicesDir + QLatin1Char('/') + name + QStringLiteral("/session.json");
            SessionInfo info;
            if (SessionService::instance().read(path, info)) {
                QJsonObject row = serviceRow(name, info);
                addFinishFacts(row, userCode, name);
                rows.append(row);
                continue;
            }
            ++orphans;
            bool first = false;
            {
                std::lock_guard<std::mutex> lock(orphanMutex());
                if (!orphansWarned().contains(path)) {
                    orphansWarned().insert(path);
                    first = true;
                }
            }
            if (first) CVLOGQT_WARN << "orphan service dir without session.json: " + path;
        }
    }

    CVLOGQT_INFO << "handleServiceList: ok userCode=" + userCode << "serviceCount=" + QString::number(rows.size())
                 << "orphanCount=" + QString::number(orphans);
    QJsonObject data;
    data.insert(QStringLiteral("service_count"), rows.size());
    data.insert(QStringLiteral("services"), rows);
    data.insert(QStringLiteral("orphanCount"), orphans);
    if (!servicesDir.isEmpty()) data.insert(QStringLiteral("archived"), undeliveredArchiveRows(userCode));
    data.insert(QStringLiteral("finished"), finishedRows(userCode));
    response->success(data);
}

void TeacherController::handleServiceActivate(cv_httpsvr::HttpRequest* request, cv_httpsvr::HttpResponse* response) {
    const QJsonObject body = requestObject(*request);
    if (!checkTeacherAuth(body, response)) return;
    const QString userCode = bodyText(body, "userCode");
    const QString serviceId = bodyText(body, "serviceId");
    if (!checkManagedId(serviceId, response, nullptr)) return;
    if (!sessionFileExists(userCode, serviceId)) {
        response->writeErrorCode(kOne, QStringLiteral("mivo.common.serviceNotFound"));
        return;
    }
    QString error;
    if (!ExamService::instance().activate(userCode, serviceId, error)) {
        writeServiceError(response, kOne, error, QStringLiteral("mivo.teacher.service.activateFailed"));
        return;
    }
    CVLOGQT_INFO << "handleServiceActivate: ok serviceId=" + serviceId;
    response->success(statusReply(serviceId, "activated"));
}

void TeacherController::handleServiceClose(cv_httpsvr::HttpRequest* request, cv_httpsvr::HttpResponse* response) {
    const QJsonObject body = requestObject(*request);
    if (!checkTeacherAuth(body, response)) return;
    const QString userCode = bodyText(body, "userCode");
    const QString serviceId = bodyText(body, "serviceId");
    if (!checkManagedId(serviceId, response, "handleServiceClose")) return;
    if (!sessionFileExists(userCode, serviceId)) {
        response->writeErrorCode(kOne, QStringLiteral("mivo.common.serviceNotFound"));
        return;
    }
    CVLOGQT_INFO << "handleServiceClose: enter userCode=" + userCode << "serviceId=" + serviceId;
    if (!ExamService::instance().close(userCode, serviceId)) {
        CVLOGQT_ERROR << "handleServiceClose: close failed userCode=" + userCode << "serviceId=" + serviceId;
        response->writeErrorCode(kOne, QStringLiteral("mivo.teacher.service.closeFailed"));
        return;
    }
    CVLOGQT_INFO << "handleServiceClose: ok serviceId=" + serviceId;
    response->success(statusReply(serviceId, "closed"));
}

void TeacherController::handleServiceFinish(cv_httpsvr::HttpRequest* request, cv_httpsvr::HttpResponse* response) {
    const QJsonObject body = requestObject(*request);
    if (!checkTeacherAuth(body, response)) return;
    const QString userCode = bodyText(body, "userCode");
    const QString serviceId = bodyText(body, "serviceId");
    if (!checkManagedId(serviceId, response, nullptr)) return;
    if (!sessionFileExists(userCode, serviceId)) {
        CVLOGQT_INFO << "handleServiceFinish: not known, idempotent ok serviceId=" + serviceId;
        response->success(finishReply(serviceId, ExamService::FinishOutcome()));
        return;
    }
    QString error;
    ExamService::FinishOutcome outcome;
    if (!ExamService::instance().finish(userCode, serviceId, error, &outcome)) {
        writeServiceError(response, kOne, error, QStringLiteral("mivo.teacher.service.finishFailed"));
        return;
    }
    CVLOGQT_INFO << "handleServiceFinish: ok serviceId=" + serviceId << "handedIn=" + QString::number(outcome.handedIn)
                 << "notDelivered=" + QString::number(outcome.notDelivered.size());
    response->success(finishReply(serviceId, outcome));
}

} // namespace cv_mivo
