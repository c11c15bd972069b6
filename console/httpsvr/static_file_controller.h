// StaticFileController: serves the web bundle and the material files below one folder.
//
// The request path (already percent-decoded) names a file below the folder; a folder serves its
// index.html. Paths holding a ".." segment, a backslash or a NUL, and paths that resolve (through
// symbolic links too) to anything outside the folder, are refused with 403; a missing file gets
// 404. Content types come from the file's extension; replies carry "Cache-Control: max-age=60".
#pragma once

#include "console/httpsvr/raw_http.h"

#include <QString>

namespace cv_httpsvr {

class StaticFileController {
public:
    // `docRoot`: the static folder; a relative path is taken from the current folder.
    explicit StaticFileController(const QString& docRoot);

    const QString& docRoot() const { return docRoot_; }

    void service(const RawRequest& request, RawResponse& response) const;

    // "text/html; charset=utf-8" for "a/b.html"; "application/octet-stream" when unknown.
    static std::string contentTypeFor(const std::string& fileName);

private:
    QString docRoot_;
};

} // namespace cv_httpsvr
