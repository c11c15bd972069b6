// The format of an exam service's database file, service.db: twelve tables, seven indexes,
// schema version 1, and the logical connection names under which the console opens it.
#pragma once

#include "console/db/db_schema.h"

#include <QString>

namespace cv_mivo {

constexpr const char* kServiceConnectionNamePattern = "mivo_service_%1_%2";

// A new description of service.db on every call.
DbSchema serviceDbSchema();

// "mivo_service_<userCode>_<serviceId>": the service's general connection.
QString serviceConnectionName(const QString& userCode, const QString& serviceId);

} // namespace cv_mivo
