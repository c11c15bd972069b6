// The callbacks that the HTTP server hands to its request mapper. Each may be empty; all of them
// run on the server's connection threads, concurrently.
#pragma once

#include "console/httpsvr/http_request.h"
#include "console/httpsvr/http_response.h"
#include "console/httpsvr/raw_http.h"

#include <QJsonObject>
#include <QString>
#include <QStringList>

#include <cstdint>
#include <functional>

namespace cv_httpsvr {

// Writes the whole reply into the library response itself (large downloads) and returns true,
// or returns false to let the request go on.
using PrefixHandler = std::function<bool(const HttpRequest&, RawResponse&)>;

// Returns true after writing the reply into the wrapper, which is then sent; false to go on.
using PreRouteHook = std::function<bool(const HttpRequest&, HttpResponse&)>;

// Returns true to go on (it may have added headers), or false after writing the complete reply,
// which is then sent unchanged.
using ServerFilter = std::function<bool(HttpRequest&, HttpResponse&)>;

// Where the file parts of a multipart request are written while it is read: asked once, when its
// first file part begins, with the request's query and the text fields sent before that part.
// Returns the folder for the temporary files; an empty text refuses them: reading stops there and
// the request goes on to its route without the file (MultipartCut::FileRefused). Unset: the
// system's temporary folder.
using UploadFolderProvider = std::function<QString(const HttpRequest&)>;

// Requests to one of `paths` (exact, without the query) are served by at most `maxWorkers` pool
// threads at once; further ones wait their turn without holding a thread, so a storm on a slow
// route leaves the others (health probe, static files, quick routes) their threads.
struct RouteLane {
    QStringList paths;
    int maxWorkers = 1;
};

// The largest body a request to `path` may carry (exact, without the query; with `prefix`, every
// path that starts with it). A body above it gets 413 before any of it is read.
struct RouteBodyLimit {
    QString path;
    qint64 bytes = 0;
    bool prefix = false;
};

// Fields added to the "data" object of the health reply.
using HealthExtraProvider = std::function<QJsonObject()>;

// One finished request.
struct AccessLogEntry {
    QString method;
    QString path;              // percent-decoded
    QString peer;              // the socket's peer text ("::ffff:" kept)
    int status = 0;
    int64_t elapsedMs = 0;
    int64_t requestBytes = 0;  // size of the request body
    int64_t responseBytes = 0; // the reply's Content-Length; 0 for a chunked reply
};

using AccessLogHandler = std::function<void(const AccessLogEntry&)>;

} // namespace cv_httpsvr
