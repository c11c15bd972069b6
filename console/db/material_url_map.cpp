#include "console/db/material_url_map.h"

#include <QVariant>

namespace cv_mivo {

QString materialUrlMapCreateSql() {
    return QStringLiteral(
        "CREATE TABLE IF NOT EXISTS material_url_map (local_url TEXT PRIMARY KEY, remote_url TEXT NOT NULL, "
        "create_secs INTEGER NOT NULL)");
}

bool ensureMaterialUrlMapTable(DbManager& mgr, const QString& connection) {
    return mgr.execute(connection, materialUrlMapCreateSql());
}

bool putMaterialUrlMapping(DbManager& mgr, const QString& connection, const QString& localUrl,
                           const QString& remoteUrl, int64_t createSecs) {
    return mgr.execute(connection,
                       QStringLiteral("INSERT OR REPLACE INTO %1 (local_url, remote_url, create_secs) VALUES (?,?,?)")
                           .arg(QLatin1String(kMaterialUrlMapTable)),
                       {localUrl, remoteUrl, QVariant::fromValue<qlonglong>(createSecs)});
}

bool loadMaterialUrlMap(DbManager& mgr, const QString& connection, QList<QPair<QString, QString>>* rows) {
    if (rows) rows->clear();
    // Asking the catalogue first keeps a table that was never created from counting as an error.
    int found = -1;
    const int rc = mgr.queryForwardOnly(
        connection, QStringLiteral("SELECT COUNT(*) FROM sqlite_master WHERE type = 'table' AND name = ?"),
        {QString::fromLatin1(kMaterialUrlMapTable)}, [&](const QVariantList& row) {
            found = row.value(0).toInt();
            return true;
        });
    if (rc != 0) return false;
    if (found <= 0) return true;
    return mgr.queryForwardOnly(connection,
                                QStringLiteral("SELECT local_url, remote_url FROM %1")
                                    .arg(QLatin1String(kMaterialUrlMapTable)),
                                {}, [&](const QVariantList& row) {
                                    if (rows) rows->append({row.value(0).toString(), row.value(1).toString()});
                                    return true;
                                }) == 0;
}

} // namespace cv_mivo
