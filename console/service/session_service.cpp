#include "console/service/session_service.h"

#include "common/cv_file.h"
#include "common/qt/cv_log_qt.h"
#include "common/qt/qt_utils.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonDocument>
#include <QJsonValue>

#include <string>

namespace cv_mivo {

namespace {

QString text(const QJsonObject& obj, const char* key) {
    const QJsonValue v = obj.value(QLatin1String(key));
    return v.isString() ? v.toString() : QString();
}

int32_t integer(const QJsonObject& obj, const char* key, int32_t def) {
    const QJsonValue v = obj.value(QLatin1String(key));
    return v.isDouble() ? cv_common_qt::truncToInt32(v.toDouble()) : def;
}

bool score(const QJsonObject& obj, const char* key, double* out) {
    const QJsonValue v = obj.value(QLatin1String(key));
    if (v.isNull() || v.isUndefined())
        return false;
    *out = v.isDouble() ? v.toDouble() : 0.0;
    return true;
}

QJsonValue scoreValue(bool present, double value) { return present ? QJsonValue(value) : QJsonValue(QJsonValue::Null); }

} // namespace

SessionInfo sessionInfoFromJson(const QJsonObject& obj) {
    SessionInfo info;
    info.serviceId = text(obj, "serviceId");
    info.name = text(obj, "name");
    info.state = text(obj, "state");
    const QJsonValue last = obj.value(QStringLiteral("lastActiveAt"));
    info.lastActiveAt = last.isDouble() ? cv_common_qt::truncToInt64(last.toDouble()) : 0;
    info.schemaVersion = integer(obj, "schemaVersion", 1);
    info.examFrom = integer(obj, "examFrom", 0);
    info.classnames = text(obj, "classnames");
    info.showAnalysis = integer(obj, "showAnalysis", 0);
    info.showResult = integer(obj, "showResult", 0);
    info.hasPassingScore = score(obj, "passingScore", &info.passingScore);
    info.hasTotalScore = score(obj, "totalScore", &info.totalScore);
    return info;
}

QJsonObject sessionInfoToJson(const SessionInfo& info) {
    QJsonObject o;
    o.insert(QStringLiteral("serviceId"), info.serviceId);
    o.insert(QStringLiteral("name"), info.name);
    o.insert(QStringLiteral("state"), info.state);
    o.insert(QStringLiteral("lastActiveAt"), static_cast<qint64>(info.lastActiveAt));
    o.insert(QStringLiteral("schemaVersion"), info.schemaVersion);
    o.insert(QStringLiteral("examFrom"), info.examFrom);
    o.insert(QStringLiteral("classnames"), info.classnames);
    o.insert(QStringLiteral("showAnalysis"), info.showAnalysis);
    o.insert(QStringLiteral("showResult"), info.showResult);
    o.insert(QStringLiteral("passingScore"), scoreValue(info.hasPassingScore, info.passingScore));
    o.insert(QStringLiteral("totalScore"), scoreValue(info.hasTotalScore, info.totalScore));
    return o;
}

SessionService& SessionService::instance() {
    static SessionService s;
    return s;
}

bool SessionService::read(const QString& path, SessionInfo& out) const {
    const QFileInfo fi(path);
    if (!fi.exists()) {
        if (fi.absoluteDir().exists())
            CVLOGQT_DEBUG << "SessionService::read: session.json not found yet (service dir exists, possible orphan)"
                          << path;
        else
            CVLOGQT_DEBUG << "SessionService::read: not found yet" << path;
        return false;
    }
    QFile f(path);
    if (!f.open(QIODevice::ReadOnly)) {
        CVLOGQT_WARN << "SessionService::read: open failed" << path;
        return false;
    }
    QJsonParseError err{};
    const QJsonDocument doc = QJsonDocument::fromJson(f.readAll(), &err);
    if (err.error != QJsonParseError::NoError || !doc.isObject()) {
        CVLOGQT_WARN << "SessionService::read: corrupt json" << path
                     << (err.error != QJsonParseError::NoError ? err.errorString() : QStringLiteral("not an object"));
        return false;
    }
    out = sessionInfoFromJson(doc.object());
    if (out.state.isEmpty()) {
        CVLOGQT_WARN << "SessionService::read: missing state, treat as unknown" << path;
        out.state = QStringLiteral("unknown");
        return false;
    }
    return true;
}

bool SessionService::write(const QString& path, const SessionInfo& info) const {
    const QFileInfo fi(path);
    const QString dir = fi.absolutePath();
    if (!QDir().mkpath(dir)) {
        CVLOGQT_ERROR << "SessionService::write: mkpath failed" << dir;
        return false;
    }
    const QByteArray bytes = QJsonDocument(sessionInfoToJson(info)).toJson(QJsonDocument::Compact);
    std::string err;
    if (cv_common::CvFile::writeFileAtomic(path.toStdString(), bytes.toStdString(), &err))
        return true;
    const QString detail = QString::fromStdString(err);
    if (detail.startsWith(QLatin1String("open-tmp")) || detail == QLatin1String("empty-path"))
        CVLOGQT_ERROR << "SessionService::write: open failed" << path << detail;
    else if (detail.startsWith(QLatin1String("write")) || detail.startsWith(QLatin1String("fsync")) ||
             detail.startsWith(QLatin1String("close")))
        CVLOGQT_ERROR << "SessionService::write: write failed" << path << detail;
    else
        CVLOGQT_ERROR << "SessionService::write: commit failed" << path << detail;
    return false;
}

} // namespace cv_mivo
