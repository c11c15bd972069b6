#include "console/httpsvr/http_server.h"

#include "common/qt/cv_log_qt.h"
#include "console/httpsvr/http_listener.h"
#include "console/httpsvr/request_mapper.h"
#include "console/httpsvr/router.h"
#include "console/httpsvr/server_filters.h"
#include "console/httpsvr/spa_fallback.h"
#include "console/httpsvr/static_file_controller.h"

#include <QCoreApplication>
#include <QVariantMap>

namespace cv_httpsvr {

HttpServer::HttpServer() = default;

HttpServer::~HttpServer() {
    if (listener_) listener_->close();
    releasePipeline();
    rateLimiter_.reset();
    filters_.reset();
    filtersBuilt_ = false;
    preRouteHook = nullptr;
    uploadFolderProvider = nullptr;
    healthExtraProvider = nullptr;
    accessLogHandler = nullptr;
    prefixHandlers_.clear();
    mounts_.clear();
    rootRouter_.reset();
}

void HttpServer::mount(const QString& prefix, Router* router) {
    mounts_.append(qMakePair(prefix, router));
}

void HttpServer::addPrefixHandler(const QString& prefix, const PrefixHandler& handler) {
    prefixHandlers_.append(qMakePair(prefix, handler));
}

bool HttpServer::isListening() const {
    return listener_ && listener_->isListening();
}

QStringList HttpServer::defaultStaticPrefixes() {
    return {QStringLiteral("/web_teacher"), QStringLiteral("/web_student"),
            QStringLiteral("/web_lecture"), QStringLiteral("/web_wps"),
            QStringLiteral("/web_tools"),   QStringLiteral("/urlfile"),
            QStringLiteral("/update"),      QStringLiteral("/avatar")};
}

QStringList HttpServer::effectiveStaticPrefixes(const QStringList& configured) {
    if (configured.isEmpty()) return defaultStaticPrefixes();
    QStringList result;
    for (const QString& entry : configured) {
        QString prefix = entry.trimmed();
        while (prefix.size() > 1 && prefix.endsWith(QLatin1Char('/'))) prefix.chop(1);
        if (prefix.isEmpty() || prefix == QLatin1String("/")) {
            CVLOGQT_WARN << "[HttpServer] ignoring invalid static prefix" << entry;
            continue;
        }
        if (!result.contains(prefix)) result.append(prefix);
    }
    if (result.isEmpty()) {
        CVLOGQT_WARN << "[HttpServer] no valid static prefix - using defaults";
        return defaultStaticPrefixes();
    }
    return result;
}

void HttpServer::buildFilters() {
    if (filtersBuilt_) return;
    filtersBuilt_ = true;
    if (config_.rateLimitPerMinute > 0) {
        rateLimiter_ = std::make_unique<RateLimiter>(config_.rateLimitPerMinute);
        filters_->append(makeRateLimitFilter(rateLimiter_.get(), config_.trustedProxies));
    }
    if (!config_.corsAllowedOrigins.isEmpty()) {
        filters_->append(makeCorsFilter(config_.corsAllowedOrigins));
    }
}

void HttpServer::releasePipeline() {
    listener_.reset();
    mapper_.reset();
    staticController_.reset();
}

bool HttpServer::start() {
    if (listener_ && listener_->isListening()) {
        CVLOGQT_DATA("httpserver") << "[HttpServer] already listening";
        return true;
    }
    if (!rootRouter_) rootRouter_ = std::make_unique<Router>();
    if (!filters_) filters_ = std::make_unique<QList<ServerFilter>>();

    registerHttpMessageTexts();
    buildFilters();

    for (const auto& m : mounts_) rootRouter_->mount(m.first, m.second);
    mounts_.clear();   // applied once; a retried start must not mount them twice

    if (config_.port <= 0) {
        CVLOGQT_DATA("httpserver") << "[HttpServer] port not configured — "
                                   << "caller must set server.config().port before start()";
        return false;
    }
    if (!QCoreApplication::instance()) {
        CVLOGQT_DATA("httpserver") << "[HttpServer] no QCoreApplication instance";
        return false;
    }

    QVariantMap settings;
    settings.insert(QStringLiteral("port"), config_.port);
    if (!config_.bindAddress.isEmpty()) settings.insert(QStringLiteral("host"), config_.bindAddress);
    settings.insert(QStringLiteral("maxRequestSize"), config_.maxRequestSize);
    settings.insert(QStringLiteral("maxMultipartSize"), config_.maxMultipartSize);
    settings.insert(QStringLiteral("maxThreads"), config_.maxThreads);
    settings.insert(QStringLiteral("maxConnectionsPerPeer"), config_.maxConnectionsPerPeer);
    settings.insert(QStringLiteral("keepAliveTimeoutMs"), config_.keepAliveTimeoutMs);

    releasePipeline();
    if (!config_.staticDir.isEmpty()) {
        staticController_ = std::make_unique<StaticFileController>(config_.staticDir);
    }

    const QStringList staticPrefixes = effectiveStaticPrefixes(config_.staticPrefixes);
    const SpaSettings spa =
        prepareSpaSettings(config_.spaFallbackPrefixes, config_.staticDir, staticPrefixes);

    mapper_ = std::make_unique<RequestMapper>(rootRouter_.get(), filters_.get(), staticPrefixes,
                                              config_.healthCheckEnabled);
    mapper_->setStaticController(staticController_.get());
    for (const auto& handler : prefixHandlers_) mapper_->addPrefixHandler(handler.first, handler.second);
    mapper_->setPreRouteHook(preRouteHook);
    mapper_->setAccessLogHandler(accessLogHandler);
    mapper_->setHealthExtraProvider(healthExtraProvider);
    mapper_->setUploadFolderProvider(uploadFolderProvider);
    mapper_->setSpaSettings(spa);

    HttpListenerConfig listenerConfig = HttpListenerConfig::fromSettings(settings);
    listenerConfig.lanes = config_.lanes;
    listenerConfig.bodyLimits = config_.bodyLimits;
    listenerConfig.defaultBodyLimit = config_.defaultBodyLimit;
    listenerConfig.bodyBudgetBytes = config_.bodyBudgetBytes;
    listenerConfig.bodySendersPerPeer = config_.bodySendersPerPeer;
    listenerConfig.spoolDir = config_.spoolDir;
    // The health probe is answered at once even while every pool thread is busy or waits for a
    // core: a monitor or a student's agent that asks whether the console is alive gets its answer
    // in time.
    if (config_.healthCheckEnabled) listenerConfig.expressPaths = QStringList{QStringLiteral("/api/health")};
    listener_ = std::make_unique<HttpListener>(listenerConfig, mapper_.get());
    if (listener_->isListening()) {
        CVLOGQT_DATA("httpserver") << "[HttpServer] started, port:" << config_.port;
        return true;
    }
    CVLOGQT_DATA("httpserver") << "[HttpServer] start failed on port" << config_.port;
    releasePipeline();
    return false;
}

} // namespace cv_httpsvr
