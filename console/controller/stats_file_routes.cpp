// TeacherController: statistics on demand, the newest statistics report, and result files
// fetched and opened for viewing (decrypted when they are encrypted containers).
#include "console/controller/teacher_controller.h"

#include "common/cv_encrypt.h"
#include "common/key_store.h"
#include "common/qt/cv_log_qt.h"
#include "common/qt/file_downloader.h"
#include "common/qt/http.h"
#include "common/qt/msg_catalog.h"
#include "console/app/config/mivo_path_cfg.h"
#include "console/controller/file_url_rule.h"
#include "console/controller/reply_writers.h"
#include "console/controller/request_guards.h"
#include "console/controller/request_params.h"
#include "console/service/exam_service.h"
#include "console/stats/statistics_service.h"

#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonDocument>
#include <QJsonObject>
#include <QTemporaryDir>
#include <QUrl>
#include <QUrlQuery>

#include <cmath>

namespace cv_mivo {

namespace {

// The largest result file the parse route downloads.
constexpr qint64 kParseFileMaxBytes = 16 * 1024 * 1024;
constexpr int kParseFileTimeoutMs = 10000;

// The trimmed serviceId after the teacher check, or the empty text after a refusal.
QString statsServiceId(const QJsonObject& body, cv_httpsvr::HttpResponse* response) {
    const QString serviceId = bodyFieldText(body, "serviceId").trimmed();
    return acceptServiceId(serviceId, response) ? serviceId : QString();
}

bool isFile(const QString& path) { return !path.isEmpty() && QFileInfo(path).isFile(); }

// A generation that failed at one of its own steps (or with the database's words) gives the
// teacher the catalogue's text for it; the step stays in the log. Errors the catalogue knows
// (busy, several papers, …) go as they are.
QString generationRefusal(const QString& error) {
    if (error.isEmpty() || cv_common_qt::MsgCatalog::lookup(error, nullptr)) return error;
    return QStringLiteral("mivo.stats.generateFailed");
}

// The URL's file name: before "#", before "?", after the last "/", lower-cased.
QString fileNameOfUrl(const QString& url) {
    QString s = url;
    const int hash = s.indexOf(QLatin1Char('#'));
    if (hash >= 0) s.truncate(hash);
    const int query = s.indexOf(QLatin1Char('?'));
    if (query >= 0) s.truncate(query);
    const int slash = s.lastIndexOf(QLatin1Char('/'));
    if (slash >= 0) s = s.mid(slash + 1);
    return s.toLower();
}

// The own file's loopback URL with the teacher's credentials for the answer-document gate.
QString withTeacherCredentials(const QString& fetchUrl, const QString& userCode, const QString& token) {
    QUrl url(fetchUrl, QUrl::StrictMode);
    QUrlQuery query(url);
    query.removeAllQueryItems(QStringLiteral("userCode"));
    query.removeAllQueryItems(QStringLiteral("token"));
    query.addQueryItem(QStringLiteral("userCode"), QString::fromLatin1(QUrl::toPercentEncoding(userCode)));
    query.addQueryItem(QStringLiteral("token"), QString::fromLatin1(QUrl::toPercentEncoding(token)));
    url.setQuery(query);
    return url.toString(QUrl::FullyEncoded);
}

} // namespace

bool isArchiveIncomplete(const QString& archiveDir) {
    if (archiveDir.isEmpty()) return false;
    QFile file(QDir(archiveDir).filePath(QStringLiteral("archive.meta")));
    if (!file.open(QIODevice::ReadOnly)) return false;
    const QJsonDocument doc = QJsonDocument::fromJson(file.readAll());
    return doc.isObject() && doc.object().value(QStringLiteral("incomplete")).toBool(false);
}

void TeacherController::handleStatsArchive(cv_httpsvr::HttpRequest* request, cv_httpsvr::HttpResponse* response) {
    const QJsonObject body = requestObject(*request);
    if (!checkTeacherAuth(body, response)) return;
    const QString userCode = bodyFieldText(body, "userCode");
    const QString serviceId = statsServiceId(body, response);
    if (serviceId.isEmpty()) return;

    const MivoPathCfg& paths = MivoPathCfg::instance();
    const QString live = paths.serviceDbPath(userCode, serviceId);
    const QString archiveDir = paths.archiveServiceDir(userCode, serviceId);
    const QString archived = archiveDir.isEmpty() ? QString() : QDir(archiveDir).filePath(QStringLiteral("service.db"));
    QString trigger = QStringLiteral("manual");
    if (!isFile(live)) {
        if (!isFile(archived)) {
            writeServiceError(response, kOne, QStringLiteral("mivo.stats.notFound"), QStringLiteral("mivo.stats.notFound"));
            return;
        }
        if (isArchiveIncomplete(archiveDir)) {
            CVLOGQT_WARN << "handleStatsArchive: archive incomplete, reject archiveRetry," << "serviceId=" + serviceId;
            writeServiceError(response, kOne, QStringLiteral("mivo.stats.archiveIncomplete"),
                              QStringLiteral("mivo.stats.archiveIncomplete"));
            return;
        }
        trigger = QStringLiteral("archiveRetry");
    }
    if (trigger == QLatin1String("manual") && ExamService::instance().isFinishing(serviceId)) {
        CVLOGQT_WARN << "handleStatsArchive: service is finishing, reject manual, serviceId=" + serviceId
                     << "trigger=" + trigger;
        writeServiceError(response, kOne, QString(), QStringLiteral("mivo.common.serviceBusy"));
        return;
    }
    QJsonObject report;
    QString error;
    if (!StatisticsService::instance().generate(userCode, serviceId, trigger, &report, &error)) {
        writeServiceError(response, kOne, generationRefusal(error), QStringLiteral("mivo.stats.busy"));
        return;
    }
    CVLOGQT_INFO << "handleStatsArchive: ok serviceId=" + serviceId << "trigger=" + trigger;
    response->success(report);
}

void TeacherController::handleStatsGetLocal(cv_httpsvr::HttpRequest* request, cv_httpsvr::HttpResponse* response) {
    const QJsonObject body = requestObject(*request);
    if (!checkTeacherAuth(body, response)) return;
    const QString userCode = bodyFieldText(body, "userCode");
    const QString serviceId = statsServiceId(body, response);
    if (serviceId.isEmpty()) return;
    QJsonObject result;
    QString error;
    if (!StatisticsService::instance().getLocal(userCode, serviceId, &result, &error)) {
        writeServiceError(response, kOne, error, QStringLiteral("mivo.stats.notFound"));
        return;
    }
    response->success(result);
}

void TeacherController::handleParseFile(cv_httpsvr::HttpRequest* request, cv_httpsvr::HttpResponse* response) {
    const QJsonObject body = requestObject(*request);
    if (!checkTeacherAuth(body, response)) return;
    const QJsonValue urlValue = body.value(QStringLiteral("fileUrl"));
    const QString url = urlValue.isString() ? urlValue.toString() : QString();
    if (url.isEmpty()) {
        response->writeErrorCode(kOne, QStringLiteral("mivo.teacher.file.urlRequired"));
        return;
    }
    const QString shownUrl = cv_common_qt::maskUrlSecrets(url);
    const QString name = fileNameOfUrl(url);
    if (name.isEmpty()) {
        CVLOGQT_WARN << "TeacherController::handleParseFile invalid fileUrl (empty last segment), url=" + shownUrl;
        response->writeErrorCode(kOne, QStringLiteral("mivo.teacher.file.urlInvalid"));
        return;
    }
    const bool enz = name.endsWith(QLatin1String(".enz"));
    if (!enz && !name.endsWith(QLatin1String(".json"))) {
        CVLOGQT_WARN << "TeacherController::handleParseFile unsupported file type, url=" + shownUrl;
        response->writeErrorCode(kOne, QStringLiteral("mivo.teacher.file.typeUnsupported"));
        return;
    }
    // Only the console's own files and cloud storage: the route never becomes a way to fetch
    // from other hosts.
    const FileUrlRule rule = FileUrlRule::current();
    const FileUrlTarget target = rule.classify(url);
    if (!target.allowed) {
        CVLOGQT_WARN << "TeacherController::handleParseFile fileUrl not on an allowed base, url=" + shownUrl;
        response->writeErrorCode(kOne, QStringLiteral("mivo.teacher.file.urlInvalid"));
        return;
    }
    const QString fetchUrl = target.own ? withTeacherCredentials(target.fetchUrl, bodyFieldText(body, "userCode"),
                                                                 bodyFieldText(body, "token"))
                                        : target.fetchUrl;

    // A folder of this request's own, readable by the owner only, removed with its content on
    // every path when the handler returns.
    QTemporaryDir tempDir(QDir::tempPath() + QStringLiteral("/cv_mivo_parse_XXXXXX"));
    if (!tempDir.isValid()) {
        CVLOGQT_WARN << "TeacherController::handleParseFile temp dir failed: " + tempDir.errorString();
        response->writeErrorCode(kOne, QStringLiteral("mivo.teacher.file.downloadFailed"),
                                 {msgTextOrKey(QStringLiteral("mivo.teacher.file.tempOpenFailed"))});
        return;
    }
    QFile::setPermissions(tempDir.path(), QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
    const QString tempPath = tempDir.filePath(
        QStringLiteral("cv_mivo_file_%1.tmp").arg(QString::number(QDateTime::currentMSecsSinceEpoch())));

    cv_common_qt::FileDownloader::Options options;
    options.timeoutMs = kParseFileTimeoutMs;
    options.maxRetries = 0;
    options.backoffMs = 1000;
    options.skipIfExists = false;
    options.verifySsl = true;
    options.maxBytes = kParseFileMaxBytes;
    options.redirectAllowed = [rule](const QString& next) { return rule.redirectAllowed(next); };
    const cv_common_qt::FileDownloader::Result got = cv_common_qt::FileDownloader::download(fetchUrl, tempPath, options);
    if (!got.ok) {
        CVLOGQT_WARN << "TeacherController::handleParseFile download failed: " + cv_common_qt::maskUrlSecrets(got.message)
                     << "status=" + QString::number(got.httpStatus) << "url=" + shownUrl;
        const QString reason = !got.message.trimmed().isEmpty()
                                   ? cv_common_qt::maskUrlSecrets(got.message)
                                   : QStringLiteral("HTTP %1").arg(got.httpStatus);
        response->writeErrorCode(kOne, QStringLiteral("mivo.teacher.file.downloadFailed"), {reason});
        return;
    }
    QFile file(tempPath);
    if (!file.open(QIODevice::ReadOnly)) {
        CVLOGQT_WARN << "TeacherController::handleParseFile temp file open failed: " + tempPath;
        response->writeErrorCode(kOne, QStringLiteral("mivo.teacher.file.downloadFailed"),
                                 {msgTextOrKey(QStringLiteral("mivo.teacher.file.tempOpenFailed"))});
        return;
    }
    QByteArray bytes = file.readAll();
    file.close();
    if (bytes.isEmpty()) {
        CVLOGQT_WARN << "TeacherController::handleParseFile empty downloaded file, url=" + shownUrl;
        response->writeErrorCode(kOne, QStringLiteral("mivo.teacher.file.downloadFailed"),
                                 {msgTextOrKey(QStringLiteral("mivo.teacher.file.empty"))});
        return;
    }
    if (enz) {
        cv_common::KeyStore& keys = cv_common::KeyStore::instance();
        keys.init();
        const std::vector<uint8_t> key = keys.documentKey();
        const QByteArray keyBytes(reinterpret_cast<const char*>(key.data()), static_cast<int>(key.size()));
        QByteArray plain;
        if (key.empty() || !cv_common::CvEncrypt::decryptGcmBytes(bytes, keyBytes, plain)) {
            CVLOGQT_WARN << "TeacherController::handleParseFile decrypt failed, url=" + shownUrl;
            response->writeErrorCode(kOne, QStringLiteral("mivo.teacher.file.decryptFailed"));
            return;
        }
        bytes = plain;
    }
    const QJsonDocument doc = QJsonDocument::fromJson(bytes);
    if (!doc.isObject() || doc.object().isEmpty()) {
        CVLOGQT_WARN << "TeacherController::handleParseFile parse failed (not object/empty), url=" + shownUrl;
        response->writeErrorCode(kOne, QStringLiteral("mivo.teacher.file.parseFailed"));
        return;
    }
    response->success(doc.object());
}

} // namespace cv_mivo
