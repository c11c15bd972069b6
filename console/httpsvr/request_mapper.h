// RequestMapper: decides, for every request the listener receives, which part of the console
// answers, in this fixed order:
//   1. the health check "/api/health" (any method),
//   2. the prefix handlers (large downloads writing the library reply themselves),
//   3. the pre-route hook (the drain gate),
//   4. the static prefixes: single-page-app fallback, then the static files,
//   5. the filters (rate limit, CORS),
//   6. the router; 404 when nothing matched.
// An exception in any stage gives 500 with the internal-error reply. The health check, prefix
// handlers and static files therefore get no CORS headers and no rate limit.
//
// The HTTP server builds the mapper when it starts and sets everything before the listener
// exists; afterwards the mapper only reads its fields, from all connection threads at once.
#pragma once

#include "console/httpsvr/handler_types.h"
#include "console/httpsvr/http_listener.h"
#include "console/httpsvr/router.h"
#include "console/httpsvr/spa_fallback.h"
#include "console/httpsvr/static_file_controller.h"

#include <QList>
#include <QPair>
#include <QString>
#include <QStringList>

namespace cv_httpsvr {

class RequestMapper : public HttpRequestHandler {
    Q_OBJECT
public:
    RequestMapper(Router* router, QList<ServerFilter>* filters, const QStringList& staticPrefixes,
                  bool healthCheckEnabled, QObject* parent = nullptr);

    // Empty prefixes and empty handlers are not stored.
    void addPrefixHandler(const QString& prefix, const PrefixHandler& handler);
    void setStaticController(StaticFileController* controller) { staticController_ = controller; }
    void setSpaSettings(const SpaSettings& settings) { spa_ = settings; }
    void setPreRouteHook(const PreRouteHook& hook) { preRouteHook_ = hook; }
    void setAccessLogHandler(const AccessLogHandler& handler) { accessLogHandler_ = handler; }
    void setHealthExtraProvider(const HealthExtraProvider& provider) { healthExtraProvider_ = provider; }
    void setUploadFolderProvider(const UploadFolderProvider& provider) { uploadFolderProvider_ = provider; }

    void service(RawRequest& request, RawResponse& response) override;
    std::string uploadFolder(const RawRequest& request) override;

    const QStringList& staticPrefixes() const { return staticPrefixes_; }
    const SpaSettings& spaSettings() const { return spa_; }

private:
    void serveHealth(RawResponse& response) const;
    void serveStages(RawRequest& request, RawResponse& response, HttpRequest* wrapper,
                     HttpResponse* reply, bool* wrapperBuilt);

    Router* router_;
    QList<ServerFilter>* filters_;
    StaticFileController* staticController_ = nullptr;
    QStringList staticPrefixes_;
    QList<std::string> staticPrefixBytes_;
    SpaSettings spa_;
    bool healthCheckEnabled_;
    QList<QPair<std::string, PrefixHandler>> prefixHandlers_;
    PreRouteHook preRouteHook_;
    AccessLogHandler accessLogHandler_;
    HealthExtraProvider healthExtraProvider_;
    UploadFolderProvider uploadFolderProvider_;
};

} // namespace cv_httpsvr
