// The shared body of the student media upload routes (screenshots, traces, videos).
#pragma once

#include "console/httpsvr/http_request.h"
#include "console/httpsvr/http_response.h"

#include <QString>

namespace cv_mivo {

// Stores the request's "fileToUpload" in the running service's `folderKind` sub-folder under
// "<typeWord>_<studentCode>_<yyMMdd_hhmmss>_<8 hex>[.<suffix>]" (the server clock as local time).
// True with `savedAs` set when the file is stored; false after writing the refusal.
bool handleStudentUpload(cv_httpsvr::HttpRequest* request, cv_httpsvr::HttpResponse* response,
                         const QString& folderKind, const QString& typeWord, QString* savedAs);

} // namespace cv_mivo
