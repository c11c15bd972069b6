#include "console/cloud/cloud_keys.h"

#include "console/app/config/mivo_path_cfg.h"

#include <QDateTime>
#include <QJsonValue>

#include <cmath>
#include <limits>

namespace cv_mivo {
namespace CloudKeys {

namespace {

const QString kPlaceholder = QStringLiteral("000");

QString orPlaceholder(const QString& segment) {
    return isValidSegment(segment) ? segment : kPlaceholder;
}

QDateTime localTimeOf(int64_t secs) {
    return QDateTime::fromSecsSinceEpoch(secs, Qt::LocalTime);
}

QString memberText(const QJsonObject& object, const char* name) {
    const QJsonValue v = object.value(QLatin1String(name));
    if (v.isString())
        return v.toString().trimmed();
    if (v.isDouble()) {
        const double d = std::trunc(v.toDouble());
        if (!std::isfinite(d))
            return QString();
        // Beyond the 64-bit range the value saturates rather than wrapping.
        if (d >= 9223372036854775807.0)
            return QString::number(std::numeric_limits<qint64>::max());
        if (d <= -9223372036854775808.0)
            return QString::number(std::numeric_limits<qint64>::min());
        return QString::number(static_cast<qint64>(d));
    }
    return QString();
}

} // namespace

bool isValidSegment(const QString& text) {
    return MivoPathCfg::isValidId(text);
}

bool isSafeFileName(const QString& name) {
    return !name.isEmpty() && !name.contains(QLatin1Char('/')) && !name.contains(QLatin1Char('\\')) &&
           !name.contains(QLatin1String(".."));
}

bool isKnownKind(const QString& kind) {
    static const char* const kinds[] = {"paper", "doc", "video", "trace", "screen", "stats", "parsed"};
    for (const char* k : kinds)
        if (kind == QLatin1String(k))
            return true;
    return false;
}

QString stampOf(int64_t secs) {
    return localTimeOf(secs).toString(QStringLiteral("yyMMdd_HHmmss"));
}

QString monthDirOf(int64_t secs) {
    return localTimeOf(secs).toString(QStringLiteral("yyyy/MM"));
}

QString objectKey(const QString& kind, const QString& userCode, const QString& serviceId, const QString& fileName,
                  int64_t secs) {
    if (!isKnownKind(kind) || !isValidSegment(userCode) || !isValidSegment(serviceId) || !isSafeFileName(fileName))
        return QString();
    return QStringLiteral("/cv_mivo/%1/%2/%3/%4/%5").arg(kind, monthDirOf(secs), userCode, serviceId, fileName);
}

QString parsedKey(const CloudProfile& profile, const QString& classId, const QString& studentCode,
                  const QString& fileName, int64_t secs) {
    if (!isSafeFileName(fileName))
        return QString();
    const QString tree = isValidSegment(profile.evalId) ? QStringLiteral("eval/") + profile.evalId
                                                        : QStringLiteral("date/") + monthDirOf(secs);
    return QStringLiteral("/cv_mivo/parsed/%1/%2/%3/%4/%5/%6/%7")
        .arg(tree, orPlaceholder(profile.cityCode), orPlaceholder(profile.areaCode), orPlaceholder(profile.schoolCode),
             orPlaceholder(classId), orPlaceholder(studentCode), fileName);
}

QString statsKey(const CloudProfile& profile, const QString& serviceId, const QString& fileName, int64_t secs) {
    if (!isSafeFileName(fileName))
        return QString();
    const QString tree = isValidSegment(profile.evalId) ? QStringLiteral("eval/") + profile.evalId
                                                        : QStringLiteral("date/") + monthDirOf(secs);
    return QStringLiteral("/cv_mivo/stats/%1/%2/%3/%4/%5/overview/%6")
        .arg(tree, orPlaceholder(profile.cityCode), orPlaceholder(profile.areaCode), orPlaceholder(profile.schoolCode),
             orPlaceholder(serviceId), fileName);
}

CloudProfile profileFromJson(const QJsonObject& object) {
    CloudProfile p;
    p.evalId = memberText(object, "evalId");
    p.cityCode = memberText(object, "cityCode");
    p.areaCode = memberText(object, "areaCode");
    p.schoolCode = memberText(object, "schoolCode");
    return p;
}

QString paperFileName(const QString& studentCode, int64_t secs) {
    if (!isSafeFileName(studentCode))
        return QString();
    return QStringLiteral("paper_%1_%2.json.enz").arg(studentCode, stampOf(secs));
}

QString parsedFileName(const QString& serviceId, const QString& studentCode, int64_t secs) {
    return QStringLiteral("parsed_%1_%2_%3%4")
        .arg(orPlaceholder(serviceId), orPlaceholder(studentCode), stampOf(secs), QStringLiteral(".json"));
}

QString statsFileName(const QString& serviceId, int64_t secs, int seq) {
    return QStringLiteral("stats_%1_%2_%3.json%4").arg(orPlaceholder(serviceId), stampOf(secs), QString::number(seq),
                                                       QString());
}

} // namespace CloudKeys
} // namespace cv_mivo
