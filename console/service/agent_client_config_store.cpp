#include "console/service/agent_client_config_store.h"

#include "common/path_cfg.h"
#include "common/qt/bounded_json_qt.h"
#include "common/qt/cv_log_qt.h"
#include "common/qt/qt_utils.h"
#include "console/service/atomic_save.h"
#include "console/service/log_once.h"

#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonDocument>
#include <QJsonParseError>

namespace cv_mivo {

namespace {

void report(QStringList* list, const QString& path) {
    if (list)
        list->append(path);
}

int64_t toInt64(const QJsonValue& v) {
    if (v.isDouble())
        return cv_common_qt::truncToInt64(v.toDouble());
    if (v.isString()) {
        bool ok = false;
        const qint64 n = v.toString().trimmed().toLongLong(&ok);
        return ok ? n : 0;
    }
    return 0;
}

} // namespace

QString AgentClientConfigStore::filePath() {
    return QDir(QString::fromStdString(cv_common::PathCfg::instance().cfgDir()))
        .filePath(QStringLiteral("agent_client_config.json"));
}

bool AgentClientConfigStore::isValidOpenMode(const QString& mode) {
    return mode == QLatin1String("app") || mode == QLatin1String("kiosk");
}

bool AgentClientConfigStore::shouldLog(const QString& key) {
    static LogOnce once;
    return once.shouldLog(key);
}

QJsonObject AgentClientConfigStore::normalize(const QJsonObject& input, QStringList* applied, QStringList* ignored) {
    QJsonObject out;
    const QString kWebpage = QStringLiteral("webpage");
    const QString kService = QStringLiteral("service");
    if (input.contains(kWebpage)) {
        const QJsonValue webpage = input.value(kWebpage);
        if (!webpage.isObject()) {
            report(ignored, kWebpage);
        } else {
            const QJsonObject w = webpage.toObject();
            const QString kOpenMode = QStringLiteral("open_mode");
            if (w.contains(kOpenMode)) {
                const QJsonValue mode = w.value(kOpenMode);
                if (mode.isString() && isValidOpenMode(mode.toString())) {
                    out.insert(kWebpage, QJsonObject{{kOpenMode, mode}});
                    report(applied, QStringLiteral("webpage.open_mode"));
                } else {
                    report(ignored, QStringLiteral("webpage.open_mode"));
                }
            }
            for (const QString& k : w.keys())
                if (k != kOpenMode)
                    report(ignored, QStringLiteral("webpage.") + k);
        }
    }
    if (input.contains(kService)) {
        const QJsonValue service = input.value(kService);
        if (!service.isObject()) {
            report(ignored, kService);
        } else {
            const QJsonObject s = service.toObject();
            const QString kBlacklist = QStringLiteral("shortcutKeyBlacklist");
            const QString kPath = QStringLiteral("service.shortcutKeyBlacklist");
            QJsonObject outService;
            if (s.contains(kBlacklist)) {
                const QJsonValue blacklist = s.value(kBlacklist);
                if (!blacklist.isObject()) {
                    report(ignored, kPath);
                } else {
                    const QJsonObject b = blacklist.toObject();
                    const QJsonValue enabled = b.value(QStringLiteral("enabled"));
                    if (!enabled.isBool()) {
                        report(ignored, kPath + QStringLiteral(".enabled"));
                    } else {
                        outService.insert(kBlacklist, QJsonObject{{QStringLiteral("enabled"), enabled}});
                        report(applied, kPath + QStringLiteral(".enabled"));
                        for (const QString& k : b.keys())
                            if (k != QLatin1String("enabled"))
                                report(ignored, kPath + QLatin1Char('.') + k);
                    }
                }
            }
            for (const QString& k : s.keys())
                if (k != kBlacklist)
                    report(ignored, QStringLiteral("service.") + k);
            if (!outService.isEmpty())
                out.insert(kService, outService);
        }
    }
    for (const QString& k : input.keys())
        if (k != kWebpage && k != kService)
            report(ignored, k);
    return out;
}

AgentClientConfigDoc AgentClientConfigStore::load() {
    AgentClientConfigDoc doc;
    const QString path = filePath();
    const QFileInfo info(path);
    if (!info.exists())
        return doc;
    if (info.size() > kMaxFileBytes) {
        doc.readError = true;
        doc.error = QStringLiteral("agent_client_config.json too large");
        if (shouldLog(fileVersionKey(path)))
            CVLOGQT_WARN << "client config too large, ignored: " + path + " bytes=" + QString::number(info.size());
        return doc;
    }
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) {
        doc.readError = true;
        doc.error = file.errorString();
        if (shouldLog(fileVersionKey(path)))
            CVLOGQT_WARN << "client config open failed: " + path + " err=" + doc.error;
        return doc;
    }
    // Read one byte past the limit: the file may have grown since it was measured.
    const QByteArray bytes = file.read(kMaxFileBytes + 1);
    QJsonParseError err{};
    const QJsonDocument json = bytes.size() > kMaxFileBytes ? QJsonDocument() : cv_common_qt::parseBoundedJson(bytes, &err);
    if (!json.isObject()) {
        doc.readError = true;
        doc.error = bytes.size() > kMaxFileBytes             ? QStringLiteral("agent_client_config.json too large")
                    : err.error != QJsonParseError::NoError ? err.errorString()
                                                             : QStringLiteral("not a JSON object");
        if (shouldLog(fileVersionKey(path)))
            CVLOGQT_WARN << "client config invalid JSON: " + path + " err=" + doc.error;
        return doc;
    }
    const QJsonObject root = json.object();
    doc.exists = true;
    doc.updatedAt = toInt64(root.value(QStringLiteral("updatedAt")));
    const QJsonValue config = root.value(QStringLiteral("config"));
    if (config.isObject())
        doc.config = normalize(config.toObject(), nullptr, nullptr);
    return doc;
}

AgentClientConfigStore::SaveResult AgentClientConfigStore::save(const QJsonObject& config, const QString& updatedBy) {
    SaveResult r;
    r.config = normalize(config, &r.applied, &r.ignored);
    const int64_t now = QDateTime::currentSecsSinceEpoch();
    const QJsonObject document{{QStringLiteral("updatedAt"), static_cast<qint64>(now)},
                               {QStringLiteral("updatedBy"), updatedBy},
                               {QStringLiteral("config"), r.config}};
    const QString path = filePath();
    QDir().mkpath(QFileInfo(path).absolutePath());
    QString detail;
    switch (saveFileAtomic(path, QJsonDocument(document).toJson(QJsonDocument::Compact), &detail)) {
    case SaveStep::Ok:
        break;
    case SaveStep::Open:
        r.error = detail;
        CVLOGQT_WARN << "client config save open failed: " + path + " err=" + detail;
        return r;
    case SaveStep::Write:
        r.error = QStringLiteral("short write");
        CVLOGQT_WARN << "client config short write: " + path;
        return r;
    case SaveStep::Commit:
        r.error = detail;
        CVLOGQT_WARN << "client config commit failed: " + path + " err=" + detail;
        return r;
    }
    r.ok = true;
    r.updatedAt = now;
    CVLOGQT_INFO << "client config saved: " + path + " applied=" + r.applied.join(QLatin1Char(',')) +
                        " ignored=" + r.ignored.join(QLatin1Char(','));
    return r;
}

} // namespace cv_mivo
