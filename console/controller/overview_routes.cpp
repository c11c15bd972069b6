// TeacherController: the dashboard of the running exam and the facts about the console's own
// machine. Both only read.
#include "console/controller/teacher_controller.h"

#include "common/cv_hardware.h"
#include "common/qt/cv_log_qt.h"
#include "console/app/config/server_config.h"
#include "console/controller/reply_writers.h"
#include "console/controller/request_guards.h"
#include "console/db/student_state_dao.h"
#include "console/service/service_runtime.h"

#include <QJsonArray>
#include <QJsonObject>

#include <algorithm>

namespace cv_mivo {

namespace {

QString qs(const std::string& s) { return QString::fromStdString(s); }
} // namespace

void TeacherController::handleOverview(cv_httpsvr::HttpRequest* request, cv_httpsvr::HttpResponse* response) {
    const QJsonObject body = requestObject(*request);
    if (!checkTeacherAuth(body, response)) return;
    const QString userCode = body.value(QStringLiteral("userCode")).toString();
    ServiceRuntime& runtime = ServiceRuntime::instance();
    const QString running = runtime.serviceId();
    const QString requested = body.value(QStringLiteral("serviceId")).toString().trimmed();
    if (!requested.isEmpty() && requested != running) {
        CVLOGQT_WARN << "handleOverview: serviceId mismatch, requested=" + requested << "running=" + running;
        response->writeErrorCode(QStringLiteral("1"), QStringLiteral("mivo.common.serviceNotRunning"));
        return;
    }
    const RuntimeServiceInfo info = runtime.serviceInfo();
    QJsonArray services;
    if (!running.isEmpty()) {
        services.append(QJsonObject{{QStringLiteral("serviceId"), running},
                                    {QStringLiteral("name"), info.name},
                                    {QStringLiteral("state"), QStringLiteral("running")}});
    }
    int32_t total = 0, started = 0, submitted = 0, uploaded = 0, notUploaded = 0;
    bool dbQueried = false;
    if (!running.isEmpty()) {
        StudentStateDao dao(userCode, running);
        const int32_t all = dao.countAll();
        if (all >= 0) {
            dbQueried = true;
            total = all;
            started = dao.countStarted();
            submitted = dao.countSubmitted();
            uploaded = dao.countUploaded();
            notUploaded = dao.countEndedNotUploaded();
            // A count that failed is no count: the figures are all given as not queried.
            if (std::min({started, submitted, uploaded, notUploaded}) < 0) {
                dbQueried = false;
                total = started = submitted = uploaded = notUploaded = 0;
            }
        }
    }
    const QStringList ips = ServerConfig::lanIpv4List();
    QStringList classNames;
    for (const auto& c : runtime.classNames()) classNames.append(c.second);
    const QString localIp = ips.join(QLatin1Char(';'));
    const QString classnames = classNames.join(QLatin1Char(','));

    QJsonObject data;
    data.insert(QStringLiteral("serviceId"), running);
    data.insert(QStringLiteral("examName"), info.name);
    data.insert(QStringLiteral("description"), info.description);
    data.insert(QStringLiteral("totalStudents"), total);
    data.insert(QStringLiteral("startedCount"), started);
    data.insert(QStringLiteral("submittedCount"), submitted);
    data.insert(QStringLiteral("uploadedCount"), uploaded);
    data.insert(QStringLiteral("notUploadedCount"), notUploaded);
    data.insert(QStringLiteral("dbQueried"), dbQueried);
    data.insert(QStringLiteral("services"), services);
    data.insert(QStringLiteral("localIp"), localIp);
    data.insert(QStringLiteral("localIpList"), QJsonArray::fromStringList(ips));
    data.insert(QStringLiteral("recommendedIp"), ServerConfig::primaryLanIpv4());
    data.insert(QStringLiteral("classnames"), classnames);
    CVLOGQT_INFO << "handleOverview: ok userCode=" + userCode << "examName=" + info.name
                 << "totalStudents=" + QString::number(total) << "startedCount=" + QString::number(started)
                 << "submittedCount=" + QString::number(submitted) << "services=" + QString::number(services.size())
                 << "dbQueried=" + boolText(dbQueried) << "localIp=" + localIp << "classnames=" + classnames;
    response->success(data);
}

void TeacherController::handleMachineInfo(cv_httpsvr::HttpRequest* request, cv_httpsvr::HttpResponse* response) {
    if (!checkTeacherAuth(requestObject(*request), response)) return;
    using cv_common::CvHardware;
    QJsonArray disks;
    for (const CvHardware::DriveInfo& d : CvHardware::disks()) {
        disks.append(QJsonObject{{QStringLiteral("path"), qs(d.path)},
                                 {QStringLiteral("totalG"), qs(d.totalG)},
                                 {QStringLiteral("freeG"), qs(d.freeG)}});
    }
    QJsonObject data;
    data.insert(QStringLiteral("hostname"), qs(CvHardware::machineName()));
    data.insert(QStringLiteral("machineSignature"), qs(CvHardware::machineSignature()));
    data.insert(QStringLiteral("os"), qs(CvHardware::osInfo()));
    data.insert(QStringLiteral("cpu"), qs(CvHardware::cpuInfo()));
    data.insert(QStringLiteral("memoryTotal"), qs(CvHardware::memoryTotalGb()) + QLatin1Char('G'));
    data.insert(QStringLiteral("memoryAvail"), qs(CvHardware::memoryAvailableGb()) + QLatin1Char('G'));
    data.insert(QStringLiteral("disk"), disks);
    data.insert(QStringLiteral("lanIps"), QJsonArray::fromStringList(ServerConfig::lanIpv4List()));
    data.insert(QStringLiteral("mac"), qs(CvHardware::macAddress()));
    response->success(data);
}

} // namespace cv_mivo
