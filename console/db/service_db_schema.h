// The format of an exam service's database file, service.db: twelve tables, seven indexes,
// schema version 1, and the logical connection names under which the console opens it.
#pragma once

#include "console/db/db_schema.h"

#include <QString>
#include <QStringList>

namespace cv_mivo {

constexpr const char* kServiceConnectionNamePattern = "mivo_service_%1_%2";
// The statistics' read transaction on the live file and on the archived copy.
constexpr const char* statsReadConnectionPattern = "mivo_stats_read_%1_%2";
constexpr const char* statsArchiveConnectionPattern = "mivo_stats_archive_%1_%2";

// A new description of service.db on every call.
DbSchema serviceDbSchema();

// "mivo_service_<userCode>_<serviceId>": the service's general connection.
QString serviceConnectionName(const QString& userCode, const QString& serviceId);
// "mivo_stats_read_<userCode>_<serviceId>".
QString statsReadConnectionName(const QString& userCode, const QString& serviceId);
// Every name under which the console opens the service's file: the general one, the same with
// "_a" (answer writes) and "_q" (question reads), and the two statistics names. A finish or a
// purge closes and fences all of them.
QStringList serviceConnectionNames(const QString& userCode, const QString& serviceId);

} // namespace cv_mivo
