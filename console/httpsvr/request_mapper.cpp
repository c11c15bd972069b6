#include "console/httpsvr/request_mapper.h"

#include "common/qt/cv_log_qt.h"
#include "common/qt/qt_utils.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QFile>
#include <QJsonDocument>

#include <exception>

namespace cv_httpsvr {

namespace {

bool hasPrefix(const std::string& path, const std::string& prefix) {
    return path.compare(0, prefix.size(), prefix) == 0;
}

QString pathText(const RawRequest& request) {
    return QString::fromUtf8(request.path.data(), static_cast<int>(request.path.size()));
}

int64_t replyBytes(const RawResponse& response) {
    const std::string length = rawHeader(response, "Content-Length");
    if (!length.empty()) return std::strtoll(length.c_str(), nullptr, 10);
    if (response.is_chunked_content_provider_) return 0;
    if (response.content_provider_) return static_cast<int64_t>(response.content_length_);
    return static_cast<int64_t>(response.body.size());
}

} // namespace

RequestMapper::RequestMapper(Router* router, QList<ServerFilter>* filters,
                             const QStringList& staticPrefixes, bool healthCheckEnabled,
                             QObject* parent)
    : HttpRequestHandler(parent),
      router_(router),
      filters_(filters),
      staticPrefixes_(staticPrefixes),
      healthCheckEnabled_(healthCheckEnabled) {
    for (const QString& prefix : staticPrefixes_) staticPrefixBytes_.append(prefix.toUtf8().toStdString());
    registerHttpMessageTexts();
}

void RequestMapper::addPrefixHandler(const QString& prefix, const PrefixHandler& handler) {
    if (prefix.isEmpty() || !handler) return;
    prefixHandlers_.append(qMakePair(prefix.toUtf8().toStdString(), handler));
}

std::string RequestMapper::uploadFolder(const RawRequest& request) {
    if (!uploadFolderProvider_) return HttpRequestHandler::uploadFolder(request);
    const HttpRequest wrapper(&request);
    return QFile::encodeName(uploadFolderProvider_(wrapper)).toStdString();
}

void RequestMapper::service(RawRequest& request, RawResponse& response) {
    QElapsedTimer timer;
    timer.start();

    HttpRequest wrapper;
    bool wrapperBuilt = false;
    HttpResponse reply;
    try {
        serveStages(request, response, &wrapper, &reply, &wrapperBuilt);
    } catch (const std::exception& e) {
        CVLOGQT_DATA("httpserver") << "[RequestMapper] unhandled exception in request processing: "
                                   << e.what() << " path=" << pathText(request);
        resetRawResponse(response);
        reply.status = 500;
        reply.writeErrorCode(QStringLiteral("1"), QStringLiteral("common.http.internalError"));
        reply.flushTo(response);
    } catch (...) {
        CVLOGQT_DATA("httpserver") << "[RequestMapper] unhandled non-std exception in request processing"
                                   << " path=" << pathText(request);
        resetRawResponse(response);
        reply.status = 500;
        reply.writeErrorCode(QStringLiteral("1"), QStringLiteral("common.http.internalError"));
        reply.flushTo(response);
    }

    if (!accessLogHandler_) return;
    AccessLogEntry entry;
    entry.method = QString::fromUtf8(request.method.data(), static_cast<int>(request.method.size()));
    entry.path = pathText(request);
    entry.peer = QString::fromUtf8(request.peerAddress.data(),
                                   static_cast<int>(request.peerAddress.size()));
    entry.status = response.status < 0 ? 200 : response.status;
    entry.elapsedMs = timer.elapsed();
    entry.requestBytes = static_cast<int64_t>(request.body.size());
    entry.responseBytes = replyBytes(response);
    try {
        accessLogHandler_(entry);
    } catch (...) {
        CVLOGQT_WARN << "[httpserver] access log handler threw, ignored";
    }
}

void RequestMapper::serveStages(RawRequest& request, RawResponse& response, HttpRequest* wrapper,
                                HttpResponse* reply, bool* wrapperBuilt) {
    const std::string& path = request.path;
    const auto ensureWrapper = [&] {
        if (!*wrapperBuilt) {
            *wrapper = HttpRequest(&request);
            *wrapperBuilt = true;
        }
    };

    if (healthCheckEnabled_ && path == "/api/health") {
        serveHealth(response);
        return;
    }

    for (const auto& entry : prefixHandlers_) {
        if (!hasPrefix(path, entry.first)) continue;
        ensureWrapper();
        if (entry.second(*wrapper, response)) return;
    }

    if (preRouteHook_) {
        ensureWrapper();
        const HttpRequest hookRequest = *wrapper;
        HttpResponse hookReply;
        if (preRouteHook_(hookRequest, hookReply)) {
            hookReply.flushTo(response);
            return;
        }
    }

    for (const std::string& prefix : staticPrefixBytes_) {
        if (!hasPrefix(path, prefix)) continue;
        if (staticController_) {
            if (serveSpaFallback(request, response, spa_)) return;
            staticController_->service(request, response);
        } else {
            reply->status = 404;
            reply->writeErrorCode(QStringLiteral("1"),
                                  QStringLiteral("common.http.staticNotConfigured"));
            reply->flushTo(response);
        }
        return;
    }

    ensureWrapper();
    if (filters_) {
        for (const ServerFilter& filter : *filters_) {
            if (filter && !filter(*wrapper, *reply)) {
                reply->flushTo(response);
                return;
            }
        }
    }

    const bool handled = router_ && router_->dispatch(wrapper->method, wrapper->path, wrapper, reply);
    if (!handled) {
        reply->status = 404;
        reply->writeErrorCode(QStringLiteral("1"), QStringLiteral("common.http.notFound"));
    }
    reply->flushTo(response);
}

void RequestMapper::serveHealth(RawResponse& response) const {
    QJsonObject data;
    data.insert(QStringLiteral("from"), QStringLiteral("corvelware"));
    data.insert(QStringLiteral("version"),
                cv_common_qt::Version::appVersion(QCoreApplication::applicationName()));
    if (healthExtraProvider_) {
        try {
            const QJsonObject extra = healthExtraProvider_();
            for (auto it = extra.constBegin(); it != extra.constEnd(); ++it) {
                data.insert(it.key(), it.value());
            }
        } catch (const std::exception& e) {
            CVLOGQT_WARN << QStringLiteral("[httpserver] health extra provider threw: ") +
                                QString::fromUtf8(e.what());
        } catch (...) {
            CVLOGQT_WARN << "[httpserver] health extra provider threw (unknown)";
        }
    }
    QJsonObject reply;
    reply.insert(QStringLiteral("code"), QStringLiteral("0"));
    reply.insert(QStringLiteral("data"), data);
    reply.insert(QStringLiteral("msg"), QStringLiteral("ok"));

    response.status = 200;
    response.reason.clear();
    setRawHeader(response, "Content-Type", "application/json; charset=utf-8");
    setRawChunkedBody(response, QJsonDocument(reply).toJson(QJsonDocument::Compact).toStdString());
}

} // namespace cv_httpsvr
