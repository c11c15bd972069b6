// HttpServer: the console's embedded web server.
//
// Fill config(), mount the controllers' routers, add prefix handlers and hooks, then start() on
// the GUI thread (a QCoreApplication must exist). start() builds the request pipeline (root
// router, filters, request mapper, static files, single-page-app fallback) and binds the
// listener; it returns false when the port cannot be bound. Destroying the server stops the
// listener and waits for its threads.
//
//   cv_httpsvr::HttpServer server;
//   server.config().port = 29292;
//   server.config().staticDir = appRoot + "/static";
//   server.mount("/api/mivo/teacher", teacherController->router());
//   server.preRouteHook = cv_httpsvr::makeDrainGate(cv_httpsvr::drainFlag());
//   if (!server.start()) ...
//
// Everything must be set before start(): from then on the connection threads read it without
// locks.
#pragma once

#include "console/httpsvr/handler_types.h"

#include <QList>
#include <QPair>
#include <QString>
#include <QStringList>

#include <memory>

namespace cv_httpsvr {

class HttpListener;
class RateLimiter;
class RequestMapper;
class Router;
class StaticFileController;

class HttpServer {
public:
    struct Config {
        int port = 0;                       // must be > 0 at start
        QString bindAddress;                // empty: every local address
        QString staticDir;                  // empty: no static files
        QStringList corsAllowedOrigins;     // empty: no CORS filter
        int rateLimitPerMinute = 0;         // <= 0: no rate-limit filter
        // Peers whose "X-Forwarded-For" / "X-Real-IP" the rate limit believes; empty: none.
        QStringList trustedProxies;
        QStringList staticPrefixes;         // empty: defaultStaticPrefixes()
        QStringList spaFallbackPrefixes;    // empty: no single-page-app fallback
        bool healthCheckEnabled = true;
        int maxRequestSize = 16777216;      // request body that is not multipart
        int maxMultipartSize = 67108864;    // multipart (upload) body
        int maxThreads = 100;               // listener threads serving requests
        // Open connections from one peer address; a further one is closed at accept. 0: no cap.
        int maxConnectionsPerPeer = 32;
        // An idle keep-alive connection is closed after this long.
        int keepAliveTimeoutMs = 30000;
        // Routes that share a few threads at most (empty: none).
        QList<RouteLane> lanes;
        // Request bodies: each route's limit (a route not listed takes defaultBodyLimit, 0: the
        // two sizes above, which stay the outer bounds), the memory that bodies above the default
        // limit share at once (0: no bound), how many connections of one address may be sending
        // a body at once (0: no cap), and the folder multipart bodies are spooled to as they
        // arrive (empty: memory).
        QList<RouteBodyLimit> bodyLimits;
        qint64 defaultBodyLimit = 0;
        qint64 bodyBudgetBytes = 0;
        int bodySendersPerPeer = 0;
        QString spoolDir;
    };

    HttpServer();
    ~HttpServer();

    HttpServer(const HttpServer&) = delete;
    HttpServer& operator=(const HttpServer&) = delete;

    Config& config() { return config_; }
    const Config& config() const { return config_; }

    void mount(const QString& prefix, Router* router);
    void addPrefixHandler(const QString& prefix, const PrefixHandler& handler);

    PreRouteHook preRouteHook;
    HealthExtraProvider healthExtraProvider;
    UploadFolderProvider uploadFolderProvider;
    AccessLogHandler accessLogHandler;

    bool start();
    bool isListening() const;

    // The prefixes served from staticDir when none are configured.
    static QStringList defaultStaticPrefixes();
    // The usable prefixes of `configured` (trimmed, trailing "/" cut, repeats dropped), each bad
    // entry logged; the defaults when none is usable.
    static QStringList effectiveStaticPrefixes(const QStringList& configured);

    // The root router (created by the first start).
    Router* rootRouter() const { return rootRouter_.get(); }
    // The request mapper of the last successful start.
    RequestMapper* requestMapper() const { return mapper_.get(); }

private:
    void buildFilters();
    void releasePipeline();

    Config config_;
    std::unique_ptr<Router> rootRouter_;
    QList<QPair<QString, Router*>> mounts_;
    QList<QPair<QString, PrefixHandler>> prefixHandlers_;
    std::unique_ptr<QList<ServerFilter>> filters_;
    std::unique_ptr<RateLimiter> rateLimiter_;
    bool filtersBuilt_ = false;
    // Owned here rather than by the application object, so that the listener always stops
    // before the mapper it calls goes away.
    std::unique_ptr<RequestMapper> mapper_;
    std::unique_ptr<HttpListener> listener_;
    std::unique_ptr<StaticFileController> staticController_;
};

} // namespace cv_httpsvr
