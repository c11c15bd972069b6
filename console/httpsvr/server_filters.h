// The gates in front of the router: the per-client rate limit and CORS (filters on every API
// request) and the drain gate (the pre-route hook that refuses modifying requests while the
// console hands over to its updater).
//
//   server.preRouteHook = cv_httpsvr::makeDrainGate(cv_httpsvr::drainFlag());
//   cv_httpsvr::drainFlag()->store(true);   // from now on POST/PUT/DELETE/OPTIONS get 503
#pragma once

#include "console/httpsvr/handler_types.h"

#include <QHash>
#include <QList>
#include <QString>
#include <QStringList>

#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>

namespace cv_httpsvr {

// Admits at most `limit` requests per client key within any 60 seconds.
class RateLimiter {
public:
    using Clock = std::function<int64_t()>;   // seconds since the epoch (UTC)

    // limit <= 0: unlimited. An empty clock reads the system time.
    explicit RateLimiter(int limit, Clock clock = Clock());

    // True when the request is admitted (and counted); a refused request is not counted.
    bool allow(const QString& clientKey);

    int limit() const { return limit_; }
    int trackedKeys() const;

private:
    int limit_;
    Clock clock_;
    mutable std::mutex lock_;
    QHash<QString, QList<int64_t>> hits_;   // admitted timestamps, oldest first
};

// The client key of a request: the socket's peer address; when the peer is one of the trusted
// proxies, its "X-Forwarded-For" (whole value), else its "X-Real-IP", else the peer.
QString rateLimitClientKey(const HttpRequest& request, const QStringList& trustedProxies);

// 429 with "common.http.rateLimited" once the client's key is over the limit.
ServerFilter makeRateLimitFilter(RateLimiter* limiter, const QStringList& trustedProxies);

// CORS headers on every API reply; a preflight OPTIONS request ends here with 200.
// An origin listed exactly is echoed with credentials allowed; otherwise a "*" entry gives the
// literal "*" without credentials; otherwise the first entry is named.
ServerFilter makeCorsFilter(const QStringList& allowedOrigins);

// The process-wide drain flag, false at start and set once when the console begins to drain.
std::atomic<bool>* drainFlag();

// While *flag is true, refuses every request except GET and HEAD with 503, "Retry-After: 5" and
// "common.http.serviceDraining".
PreRouteHook makeDrainGate(std::atomic<bool>* flag);

} // namespace cv_httpsvr
