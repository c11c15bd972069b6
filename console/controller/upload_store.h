// Storing an uploaded file in one of the service's folders, shared by the operation-document and
// media upload routes.
#pragma once

#include "console/httpsvr/http_request.h"
#include "console/httpsvr/http_response.h"

#include <QByteArray>
#include <QString>

#include <functional>

namespace cv_mivo {

// Stores an uploaded file at `path` atomically: the listener's temporary file is moved there
// (copied beside it first when it lies on another file system), a file held in memory is written
// through CvFile::writeFileAtomic; on failure `error` receives an error text. A failed store
// leaves an earlier file of that name whole. Replaceable so that tests can make a write fail.
using UploadWriter =
    std::function<bool(const QString& path, const cv_httpsvr::UploadedFile& file, QString* error)>;
UploadWriter& uploadWriter();

// The folder for the temporary files of a request's file parts (the listener's
// UploadFolderProvider): for a student's upload route (the operation upload and the media
// uploads) the running service's folder when the query or the leading form fields carry that
// student's valid credentials, else empty (the file is refused before it is held); the system's
// temporary folder for any other route.
QString uploadFolderFor(const cv_httpsvr::HttpRequest& request);

// True for a request whose multipart body held more parts than the listener reads; the route
// then answers 400 with `errorKey`.
bool refusedForTooManyParts(const cv_httpsvr::HttpRequest& request, cv_httpsvr::HttpResponse* response,
                            const char* errorKey);

// How a failed write is logged, from its error text: "open write failed" (the temporary file could
// not be created), "write failed" (not every byte reached it) or "commit failed" (it could not
// replace the target).
const char* uploadFailureWord(const QString& error);

} // namespace cv_mivo
