#include "console/httpsvr/server_filters.h"

#include <QDateTime>

#include <utility>

namespace cv_httpsvr {

namespace {

constexpr int64_t kWindowSeconds = 60;
constexpr int kMaxAllowHeadersChars = 512;

int64_t systemSeconds() {
    return QDateTime::currentSecsSinceEpoch();
}

} // namespace

RateLimiter::RateLimiter(int limit, Clock clock)
    : limit_(limit), clock_(clock ? std::move(clock) : Clock(systemSeconds)) {
}

bool RateLimiter::allow(const QString& clientKey) {
    if (limit_ <= 0) return true;
    std::lock_guard<std::mutex> guard(lock_);
    const int64_t now = clock_();

    for (auto it = hits_.begin(); it != hits_.end();) {
        QList<int64_t>& stamps = it.value();
        while (!stamps.isEmpty() && now - stamps.first() > kWindowSeconds) stamps.removeFirst();
        if (stamps.isEmpty()) {
            it = hits_.erase(it);
        } else {
            ++it;
        }
    }

    QList<int64_t>& stamps = hits_[clientKey];
    if (stamps.size() < limit_) {
        stamps.append(now);
        return true;
    }
    return false;
}

int RateLimiter::trackedKeys() const {
    std::lock_guard<std::mutex> guard(lock_);
    return hits_.size();
}

QString rateLimitClientKey(const HttpRequest& request, const QStringList& trustedProxies) {
    const QString peer = request.peerAddress;
    if (!peer.isEmpty() && trustedProxies.contains(peer)) {
        const QString forwarded = request.header(QStringLiteral("X-Forwarded-For"));
        if (!forwarded.isEmpty()) return forwarded;
        const QString realIp = request.header(QStringLiteral("X-Real-IP"));
        if (!realIp.isEmpty()) return realIp;
    }
    return peer;
}

ServerFilter makeRateLimitFilter(RateLimiter* limiter, const QStringList& trustedProxies) {
    return [limiter, trustedProxies](HttpRequest& request, HttpResponse& response) {
        if (!limiter || limiter->allow(rateLimitClientKey(request, trustedProxies))) return true;
        response.status = 429;
        response.writeErrorCode(QStringLiteral("1"), QStringLiteral("common.http.rateLimited"));
        return false;
    };
}

ServerFilter makeCorsFilter(const QStringList& allowedOrigins) {
    return [allowedOrigins](HttpRequest& request, HttpResponse& response) {
        static const QString kAny = QStringLiteral("*");
        const QString origin = request.header(QStringLiteral("Origin"));
        QString allowOrigin;
        if (!origin.isEmpty() && origin != kAny && allowedOrigins.contains(origin)) {
            allowOrigin = origin;
        } else if (allowedOrigins.contains(kAny)) {
            allowOrigin = kAny;
        } else if (!allowedOrigins.isEmpty()) {
            allowOrigin = allowedOrigins.first();
        }

        response.setHeader(QStringLiteral("Access-Control-Allow-Origin"), allowOrigin);
        response.setHeader(QStringLiteral("Access-Control-Allow-Methods"),
                           QStringLiteral("GET, POST, PUT, DELETE, OPTIONS"));

        QString requested = request.header(QStringLiteral("Access-Control-Request-Headers"));
        requested.remove(QLatin1Char('\r'));
        requested.remove(QLatin1Char('\n'));
        requested.truncate(kMaxAllowHeadersChars);
        response.setHeader(QStringLiteral("Access-Control-Allow-Headers"),
                           requested.isEmpty() ? QStringLiteral("Content-Type, Authorization")
                                               : requested);
        response.setHeader(QStringLiteral("Access-Control-Expose-Headers"),
                           QStringLiteral("Content-Disposition"));
        if (allowOrigin != kAny) {
            response.setHeader(QStringLiteral("Access-Control-Allow-Credentials"),
                               QStringLiteral("true"));
        }
        response.setHeader(QStringLiteral("Access-Control-Max-Age"), QStringLiteral("86400"));
        if (request.header(QStringLiteral("Access-Control-Request-Private-Network")) ==
            QLatin1String("true")) {
            response.setHeader(QStringLiteral("Access-Control-Allow-Private-Network"),
                               QStringLiteral("true"));
        }

        if (request.method == QLatin1String("OPTIONS")) {
            response.status = 200;
            return false;
        }
        return true;
    };
}

std::atomic<bool>* drainFlag() {
    static std::atomic<bool> flag{false};
    return &flag;
}

PreRouteHook makeDrainGate(std::atomic<bool>* flag) {
    return [flag](const HttpRequest& request, HttpResponse& response) {
        if (!flag || !flag->load()) return false;
        const QString method = request.method.toUpper();
        if (method == QLatin1String("GET") || method == QLatin1String("HEAD")) return false;
        response.status = 503;
        response.setHeader(QStringLiteral("Retry-After"), QStringLiteral("5"));
        response.writeErrorCode(QStringLiteral("1"), QStringLiteral("common.http.serviceDraining"));
        return true;
    };
}

} // namespace cv_httpsvr
