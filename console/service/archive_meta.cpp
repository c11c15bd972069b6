#include "console/service/archive_meta.h"

#include "common/qt/bounded_json_qt.h"

#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>

namespace cv_mivo {

namespace {

// The file is a few dozen bytes; anything much larger is not ours.
constexpr qint64 kMaxMetaBytes = 4096;

} // namespace

QByteArray ArchiveMeta::toJson() const {
    QJsonObject meta{{QStringLiteral("incomplete"), incomplete}};
    if (incomplete)
        meta.insert(QStringLiteral("missing"), QStringLiteral("service.db"));
    if (!reason.isEmpty())
        meta.insert(QStringLiteral("reason"), reason);
    return QJsonDocument(meta).toJson(QJsonDocument::Compact);
}

ArchiveMeta ArchiveMeta::fromJson(const QByteArray& bytes) {
    ArchiveMeta out;
    if (bytes.size() > kMaxMetaBytes)
        return out;
    QJsonParseError error{};
    const QJsonDocument doc = cv_common_qt::parseBoundedJson(bytes, &error);
    if (!doc.isObject())
        return out;
    const QJsonObject o = doc.object();
    out.incomplete = o.value(QStringLiteral("incomplete")).toBool(false);
    const QString reason = o.value(QStringLiteral("reason")).toString();
    for (const char* known :
         {kPapersNotDelivered, kHandInFailed, kDrainFailed, kStatisticsFailed, kConnectionResidual, kRemoveFailed})
        if (reason == QLatin1String(known))
            out.reason = reason;
    return out;
}

ArchiveMeta ArchiveMeta::read(const QString& archiveDir) {
    QFile f(archiveDir + QStringLiteral("/archive.meta"));
    if (!f.open(QIODevice::ReadOnly))
        return ArchiveMeta();
    return fromJson(f.read(kMaxMetaBytes + 1));
}

} // namespace cv_mivo
