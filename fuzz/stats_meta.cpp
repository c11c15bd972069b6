// Fuzz target: what the statistics read from outside: a service's meta.json (rewritten by
// uploads, read by the backfill, the purge listing and retrieval) and the report names taken from
// the cloud's URLs and object keys. The input is split at the first NUL byte into the meta.json
// bytes and a URL or key. A name accepted from the cloud must stay a plain file name.
#include "console/stats/statistics_service.h"

#include <QByteArray>
#include <QDir>
#include <QFile>
#include <QJsonObject>
#include <QString>
#include <QTemporaryDir>

#include <cstddef>
#include <cstdint>
#include <cstdlib>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static QTemporaryDir dir;
    const QByteArray input(reinterpret_cast<const char*>(data), static_cast<int>(size));
    const int nul = input.indexOf('\0');
    const QByteArray metaBytes = nul < 0 ? input : input.left(nul);
    const QString cloudName = nul < 0 ? QString() : QString::fromUtf8(input.mid(nul + 1));

    const QString metaPath = QDir(dir.path()).filePath(QStringLiteral("meta.json"));
    {
        QFile f(metaPath);
        if (!f.open(QIODevice::WriteOnly | QIODevice::Truncate))
            return 0;
        f.write(metaBytes);
    }
    QJsonObject meta;
    const bool read = cv_mivo::readJsonObjectFile(metaPath, &meta);
    const QJsonObject state = cv_mivo::readStatsCloudState(metaPath);
    if (!read && !state.isEmpty())
        std::abort();
    if (read) {
        const QString fromMeta = cv_mivo::reportFileNameFromCloud(meta.value(QStringLiteral("lastRemoteKey")).toString());
        if (fromMeta.contains(QLatin1Char('/')) || fromMeta.contains(QLatin1Char('\\')) || fromMeta.contains(QLatin1String("..")))
            std::abort();
        cv_mivo::writeStatsMetaState(metaPath, meta, QStringLiteral("pending"), nullptr, nullptr);
    }
    const QString name = cv_mivo::reportFileNameFromCloud(cloudName);
    if (!name.isEmpty() && (name.contains(QLatin1Char('/')) || name.contains(QLatin1Char('\\')) ||
                            name.contains(QLatin1String("..")) || !name.startsWith(QLatin1String("stats_")) ||
                            !name.endsWith(QLatin1String(".json"))))
        std::abort();
    return 0;
}
