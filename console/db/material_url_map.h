// material_url_map: which console material URL stands for which remote URL, in a service's
// service.db.
//
// The table is not part of serviceDbSchema (so it is never column-checked): whoever first writes
// a mapping creates it, and readers treat a missing table as a table without rows. The exam sync
// fills it with the materials it mirrors; the result upload adds the addresses it uploads; the
// final-paper writer turns local URLs back into remote ones with it.
#pragma once

#include "console/db/db_manager.h"

#include <QList>
#include <QPair>
#include <QString>

#include <cstdint>

namespace cv_mivo {

constexpr const char* kMaterialUrlMapTable = "material_url_map";

// "CREATE TABLE IF NOT EXISTS material_url_map (local_url TEXT PRIMARY KEY, remote_url TEXT NOT
// NULL, create_secs INTEGER NOT NULL)"; runs inside the calling thread's open transaction.
QString materialUrlMapCreateSql();
bool ensureMaterialUrlMapTable(DbManager& mgr, const QString& connection);

// INSERT OR REPLACE of one mapping (the table must exist).
bool putMaterialUrlMapping(DbManager& mgr, const QString& connection, const QString& localUrl,
                           const QString& remoteUrl, int64_t createSecs);

// Every (local_url, remote_url) row in the order read; no rows when the table does not exist.
// False only when reading failed (the reason in mgr.lastError()).
bool loadMaterialUrlMap(DbManager& mgr, const QString& connection, QList<QPair<QString, QString>>* rows);

} // namespace cv_mivo
