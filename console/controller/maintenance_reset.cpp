#include "console/controller/maintenance_reset.h"

#include "common/path_cfg.h"
#include "common/qt/cv_log_qt.h"
#include "common/qt/msg_catalog.h"
#include "console/app/config/mivo_path_cfg.h"
#include "console/controller/reply_writers.h"
#include "console/controller/request_guards.h"
#include "console/controller/teacher_controller.h"

#include <QJsonArray>

namespace cv_mivo {

namespace {

constexpr int kReasonMaxUnits = 200;

QJsonArray textArray(const QStringList& list) { return QJsonArray::fromStringList(list); }

} // namespace

QString cleanMaintenanceReason(const QString& reason) {
    QString out = reason.trimmed();
    if (out.size() > kReasonMaxUnits) {
        out.truncate(kReasonMaxUnits);
        if (out.at(out.size() - 1).isHighSurrogate()) out.chop(1);
    }
    return out;
}

void writeMaintenanceError(cv_httpsvr::HttpResponse* response, const QString& msgKey, const QString& errorText,
                           const QJsonObject& data) {
    QString text;
    QString key;
    QString detail;
    cv_common_qt::MsgCatalog::lookup(msgKey, &text, &key, &detail);
    if (key.isEmpty()) key = msgKey;
    if (text.isEmpty()) text = msgKey;
    QJsonObject out = data;
    if (!errorText.isEmpty()) {
        out.insert(QStringLiteral("errorDetail"), errorText);
        CVLOGQT_ERROR << "writeMaintenanceError" << key << detail << errorText;
    }
    if (!response) return;
    response->writeJson(QJsonObject{{QStringLiteral("code"), QStringLiteral("1")},
                                    {QStringLiteral("msg"), text},
                                    {QStringLiteral("msgKey"), key},
                                    {QStringLiteral("data"), out}});
}

QJsonObject wipeReportToJson(const WipeReport& report, const QString& mode) {
    QJsonArray targets;
    for (const WipeTarget& t : report.targets) {
        targets.append(QJsonObject{{QStringLiteral("path"), t.path},
                                   {QStringLiteral("kind"), t.kind},
                                   {QStringLiteral("exists"), t.exists},
                                   {QStringLiteral("bytes"), static_cast<double>(t.bytes)},
                                   {QStringLiteral("entries"), t.entries}});
    }
    const cv_common::PathCfg& base = cv_common::PathCfg::instance();
    const QStringList preserved{MivoPathCfg::instance().staticRoot(),
                                QString::fromStdString(base.cfgDir()) + QStringLiteral("/cv_mivo.ini"),
                                QString::fromStdString(base.updateDir()),
                                QString::fromStdString(base.appRoot()) + QStringLiteral("/logs")};
    return QJsonObject{{QStringLiteral("mode"), mode},
                       {QStringLiteral("currentSchemaVersion"), report.currentSchemaVersion},
                       {QStringLiteral("targets"), targets},
                       {QStringLiteral("totalBytes"), static_cast<double>(report.totalBytes)},
                       {QStringLiteral("warnings"), textArray(report.warnings)},
                       {QStringLiteral("purged"), report.purged},
                       {QStringLiteral("restartRequired"), report.restartRequired},
                       {QStringLiteral("finishedResidual"), report.finishedResidual},
                       {QStringLiteral("undeliveredPapers"), report.undeliveredPapers},
                       {QStringLiteral("failures"), textArray(report.failures)},
                       {QStringLiteral("preserved"), textArray(preserved)}};
}

void TeacherController::handleMaintenanceReset(cv_httpsvr::HttpRequest* request, cv_httpsvr::HttpResponse* response) {
    CVLOGQT_INFO << "handleMaintenanceReset: entry";
    const QJsonObject body = requestObject(*request);
    const QString reason = cleanMaintenanceReason(body.value(QStringLiteral("reason")).toString());
    const QJsonObject detail{{QStringLiteral("reason"), reason}};

    // Only the socket's own peer counts: a forwarded header names whatever its sender likes.
    if (!isLoopbackPeer(request->peerAddress)) {
        CVLOGQT_WARN << "handleMaintenanceReset: rejected non-loopback request, clientIp=" +
                            (request->peerAddress.isEmpty() ? QStringLiteral("<empty>") : request->peerAddress)
                     << "reason=" + reason;
        writeMaintenanceError(response, QStringLiteral("mivo.maintenance.notLocal"), QString(), detail);
        return;
    }
    if (!checkTeacherAuth(body, response, detail)) return;

    QString mode = body.value(QStringLiteral("mode")).toString().trimmed();
    if (mode.isEmpty()) mode = QStringLiteral("report");
    if (mode != QLatin1String("report") && mode != QLatin1String("purge")) {
        CVLOGQT_WARN << "handleMaintenanceReset: invalid mode=" + mode << "reason=" + reason;
        writeMaintenanceError(response, QStringLiteral("mivo.maintenance.reset.modeInvalid"), QString(), detail);
        return;
    }
    if (mode == QLatin1String("purge") &&
        body.value(QStringLiteral("confirm")).toString() != QLatin1String(kMaintenanceConfirmPhrase)) {
        CVLOGQT_WARN << "handleMaintenanceReset: purge without valid confirm string" << "reason=" + reason;
        writeMaintenanceError(response, QStringLiteral("mivo.maintenance.reset.confirmRequired"), QString(), detail);
        return;
    }

    WipeReport report;
    QString error;
    // Papers that have not reached the platform are lost with a purge: that needs its own yes.
    const bool undeliveredConfirmed = body.value(QStringLiteral("confirmUndelivered")).toBool(false);
    const int outcome = DataPurgeService::instance().wipeAllAppData(mode == QLatin1String("report"), &report, &error,
                                                                    undeliveredConfirmed);
    QJsonObject data = wipeReportToJson(report, mode);
    data.insert(QStringLiteral("reason"), reason);
    switch (outcome) {
    case WipeDone:
        CVLOGQT_INFO << "handleMaintenanceReset: ok mode=" + mode << "purged=" + boolText(report.purged)
                     << "failures=" + QString::number(report.failures.size()) << "reason=" + reason;
        response->success(data);
        return;
    case WipeServiceRunning:
        CVLOGQT_WARN << "handleMaintenanceReset: rejected running/dirty, err=" + error << "reason=" + reason;
        writeMaintenanceError(response, QStringLiteral("mivo.maintenance.serviceRunning"), error, data);
        return;
    case WipeBusy:
        CVLOGQT_WARN << "handleMaintenanceReset: rejected busy, err=" + error << "reason=" + reason;
        writeMaintenanceError(response, QStringLiteral("mivo.maintenance.busy"), error, data);
        return;
    case WipeUndelivered:
        CVLOGQT_WARN << "handleMaintenanceReset: rejected, papers not delivered, err=" + error << "reason=" + reason;
        writeMaintenanceError(response, QStringLiteral("mivo.maintenance.undeliveredPapers"), error, data);
        return;
    case WipeNewerData:
        CVLOGQT_WARN << "handleMaintenanceReset: rejected downgrade, err=" + error << "reason=" + reason;
        writeMaintenanceError(response, QStringLiteral("mivo.maintenance.dataNewerThanBinary"), error, data);
        return;
    default:
        CVLOGQT_ERROR << "handleMaintenanceReset: failed, err=" + error << "reason=" + reason;
        writeMaintenanceError(response, QStringLiteral("mivo.maintenance.reset.failed"), error, data);
        return;
    }
}

} // namespace cv_mivo
