// HttpListener: the console's HTTP listener on cpp-httplib.
//
// It binds at construction (so a taken port is known at once) and serves through the connection
// front of common/connection_front.h: idle keep-alive connections wait in one event set, and a
// pool thread serves one request once its head and its body have arrived (a body is gathered on
// its connection as it comes, without a thread). A body may be as large as its route's limit
// (bodyLimits), never above "maxRequestSize" (or "maxMultipartSize" for multipart uploads);
// a larger one gets 413 with the API envelope ("mivo.common.bodyTooLarge") and the connection
// closes. A body that waited too long for room in the memory budget gets 503
// ("mivo.common.serverBusy", with Retry-After). The request is handed to the request handler,
// which fills the library reply.
//
// A multipart body is read by our own streaming reader (multipart_reader.h), not the library's:
// at most 64 parts, each part head within a request head's limits, text fields of at most 64 KiB
// in memory, and every file part written to a temporary file in the folder the handler's
// uploadFolder names, asked when the first file part begins (so a route can check the
// credentials of the query and leading fields first). Past 64 parts, or when the folder is
// refused, reading stops: the request goes to the handler with what came before
// (RawRequest::multipartCut) and the connection closes after the reply. A malformed body gets
// 400. The temporary files are removed after the reply unless the handler moved them.
//
//   HttpListenerConfig cfg = HttpListenerConfig::fromSettings({{"port", 29292}});
//   auto* listener = new HttpListener(cfg, mapper, qApp);
//   if (!listener->isListening()) ...
//
// The library's own range handling and response compression are kept out of the way: a
// "Range" request header reaches the handler untouched, and replies go out as the handler wrote
// them. A reply with "Connection: close" is sent with "Content-Length" and ends its connection;
// other bodies set through the frame go out chunked.
#pragma once

#include "console/httpsvr/handler_types.h"
#include "console/httpsvr/raw_http.h"

#include <QList>
#include <QObject>
#include <QString>
#include <QVariantMap>

#include <cstddef>
#include <memory>
#include <string>

namespace cv_httpsvr {

// The one handler the listener calls for every request, concurrently from its pool threads.
class HttpRequestHandler : public QObject {
    Q_OBJECT
public:
    explicit HttpRequestHandler(QObject* parent = nullptr);
    ~HttpRequestHandler() override;

    // Fills `response` for `request`. The default answers 501.
    virtual void service(RawRequest& request, RawResponse& response);
    // The folder for the temporary files of a multipart request's file parts (see
    // UploadFolderProvider); empty refuses them. The default is the system's temporary folder.
    virtual std::string uploadFolder(const RawRequest& request);
};

struct HttpListenerConfig {
    QString host;                       // "host": empty listens on every local address
    int port = 0;                       // "port"
    qint64 maxRequestSize = 16000;      // "maxRequestSize": request body that is not multipart
    qint64 maxMultipartSize = 1000000;  // "maxMultipartSize": multipart body

    // "maxThreads": pool threads serving requests (idle connections hold none).
    int maxThreads = 100;
    // "maxConnectionsPerPeer": open connections from one peer address; 0: no cap.
    int maxConnectionsPerPeer = 32;
    // Time a request head may take to arrive from its first byte (and each body read).
    int readTimeoutMs = 10000;
    int writeTimeoutMs = 10000;
    // "keepAliveTimeoutMs": time an idle keep-alive connection may stay open.
    int keepAliveTimeoutMs = 30000;
    // Requests served on one connection before it is closed.
    size_t keepAliveMaxRequests = 100000;
    // Routes that share a few threads at most (set in code, not read from the settings).
    QList<RouteLane> lanes;
    // Routes answered ahead of the pool, on the listener's own event thread: quick handlers with
    // a short reply that never block (set in code, not read from the settings).
    QStringList expressPaths;
    // Request bodies (set in code): the limit of each route listed, defaultBodyLimit for every
    // other one (0: only the two outer bounds above, which no route limit passes); bodies above
    // the default limit share bodyBudgetBytes of memory at once (0: no bound); at most
    // bodySendersPerPeer connections of one address receive a body at once (0: no cap); multipart
    // bodies above the default limit are spooled into spoolDir as they arrive (empty: memory).
    QList<RouteBodyLimit> bodyLimits;
    qint64 defaultBodyLimit = 0;
    qint64 bodyBudgetBytes = 0;
    int bodySendersPerPeer = 0;
    QString spoolDir;

    // Reads the quoted keys above (the multipart key in any letter case); missing keys keep
    // their defaults.
    static HttpListenerConfig fromSettings(const QVariantMap& settings);
};

class HttpListener : public QObject {
    Q_OBJECT
public:
    // Binds and starts listening; `handler` is not owned and must outlive the listener.
    HttpListener(const HttpListenerConfig& config, HttpRequestHandler* handler,
                 QObject* parent = nullptr);
    // Stops accepting, ends the open connections and waits for the pool.
    ~HttpListener() override;

    bool isListening() const;
    void close();
    // Serves the requests in `input` as one client connection that sent these bytes, without a
    // socket (a listener built with port 0 serves only this way); returns the bytes written back.
    std::string serveBytes(const std::string& input);
    const HttpListenerConfig& config() const { return config_; }

    class Impl;

private:
    HttpListenerConfig config_;
    std::unique_ptr<Impl> impl_;
    bool listening_ = false;
};

} // namespace cv_httpsvr
