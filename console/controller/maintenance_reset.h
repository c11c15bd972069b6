// The maintenance reset: an operator at the console's own machine asks what a wipe of all exam
// data would remove ("report") or has it removed ("purge", with the confirmation phrase). The
// wipe and its safety checks are DataPurgeService's; this route gates it and shapes the reply.
#pragma once

#include "console/httpsvr/http_response.h"
#include "console/service/data_purge_service.h"

#include <QJsonObject>
#include <QString>

namespace cv_mivo {

// The phrase a purge must carry in `confirm`, exactly.
constexpr const char* kMaintenanceConfirmPhrase = "WIPE-EVERY-BIT";

// The request's reason for the log and the reply: trimmed, cut to its first 200 UTF-16 units,
// one more dropped when the cut leaves a lone high surrogate at the end.
QString cleanMaintenanceReason(const QString& reason);

// The maintenance error body {code "1", msg, msgKey, data}: msg and msgKey from the catalogue
// (the key itself when it is unknown or has no text); data is `data` with `errorDetail` added
// when `errorText` is not empty, which is then also logged as an error.
void writeMaintenanceError(cv_httpsvr::HttpResponse* response, const QString& msgKey, const QString& errorText,
                           const QJsonObject& data);

// The report as the reply shows it, with `mode` and the `preserved` paths (the static web root,
// the user INI, the update folder, the log folder, in that order).
QJsonObject wipeReportToJson(const WipeReport& report, const QString& mode);

} // namespace cv_mivo
