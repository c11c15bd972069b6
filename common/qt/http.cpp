#include "common/qt/http.h"

#include "common/http_policy.h"
#include "common/mask_url_secrets.h"
#include "common/qt/cv_log_qt.h"
#include "common/qt/qt_http_client.h"
#include "common/qt/qt_utils.h"
#include "common/qt/result_json.h"

#include <QJsonDocument>

#include <mutex>

namespace cv_common_qt {

namespace {

// The facade's configuration and initialised flag.
std::mutex g_facadeMutex;
HttpConfig g_config;
bool g_initialized = false;

// What a thread's new client is configured with. Taken while g_facadeMutex is held, never the
// other way round.
std::mutex g_providerMutex;
HttpConfig g_providerConfig;
bool g_providerConfigured = false;
std::once_flag g_providerDefaultsOnce;

thread_local std::shared_ptr<IHttpClient> t_client;
thread_local Http::AbortFlag t_abortFlag;

bool validateConfig(const HttpConfig& c) {
    if (c.defaultTimeoutMs <= 0) {
        CVLOGQT_ERROR << "HttpConfig: defaultTimeoutMs must be > 0, got " << c.defaultTimeoutMs;
        return false;
    }
    if (c.backendType.isEmpty()) {
        CVLOGQT_ERROR << "HttpConfig: backendType must not be empty";
        return false;
    }
    if (c.maxRetries < 0) {
        CVLOGQT_ERROR << "HttpConfig: maxRetries must be >= 0";
        return false;
    }
    if (c.intervalMs < 0) {
        CVLOGQT_ERROR << "HttpConfig: intervalMs must be >= 0";
        return false;
    }
    if (c.backendType != QLatin1String("qt")) {
        CVLOGQT_ERROR << "HttpConfig: unknown backendType: " << c.backendType;
        return false;
    }
    return true;
}

std::shared_ptr<IHttpClient> createBackend(const QString& backendType) {
    if (backendType != QLatin1String("qt"))
        CVLOGQT_WARN << "Unknown HTTP backend: " << backendType << ", falling back to qt";
    return std::make_shared<QtHttpClient>();
}

Http::Response runOnce(IHttpClient& client, int type, const Http::Request& request) {
    switch (type) {
    case Http::Call::Get: return client.get(request);
    case Http::Call::Post: return client.post(request);
    case Http::Call::Put: return client.put(request);
    case Http::Call::Delete: return client.del(request);
    case Http::Call::Upload: return client.upload(request);
    case Http::Call::Download: return client.download(request);
    case Http::Call::Head: return client.head(request);
    default:
        return Http::Response::failure(Http::InvalidConfig,
                                       QStringLiteral("Unknown call type %1").arg(type), 0);
    }
}

cv_common::http_policy::RetryRule ruleOf(const Http::RetryPolicy& p) {
    return {p.maxRetries, p.retryOnTimeout, p.retryOnNetworkError, p.retryOnServerError};
}

} // namespace

QString maskUrlSecrets(const QString& text) {
    return QString::fromStdString(cv_common::maskUrlSecrets(text.toStdString()));
}

Http::Response IHttpClient::head(const Http::Request&) {
    return Http::Response::failure(Http::InvalidConfig, QStringLiteral("HEAD is not supported by this HTTP client"), 0);
}

// ---- Http::RetryPolicy, names --------------------------------------------------------------

bool Http::RetryPolicy::shouldRetry(ErrorType type, const RetryPolicy& policy) {
    return cv_common::http_policy::shouldRetry(type, ruleOf(policy));
}

QString Http::errorTypeName(int type) { return QString::fromLatin1(cv_common::http_policy::errorName(type)); }

bool Http::isTransientError(ErrorType type) { return cv_common::http_policy::isTransientError(type); }

QString Http::errorText(ErrorType type, const QString& message) {
    const QString name = errorTypeName(type);
    return message.isEmpty() ? name : name + QStringLiteral(": ") + message;
}

// ---- Http::Response ---------------------------------------------------------------------------

Http::Response Http::Response::failure(ErrorType type, const QString& message, int httpStatus) {
    Response r;
    r.httpStatus = httpStatus;
    r.errorType = type;
    r.message = message;
    return r;
}

Http::Response Http::Response::success(int httpStatus, const QByteArray& body) {
    Response r;
    r.httpStatus = httpStatus;
    r.body = body;
    return r;
}

Http::Response Http::Response::saved(const QString& savedPath, int httpStatus) {
    Response r;
    r.httpStatus = httpStatus;
    r.savedPath = savedPath;
    return r;
}

QJsonObject Http::Response::toResultJson() const {
    QJsonObject data;
    if (errorType != NoError) {
        data.insert(QStringLiteral("httpStatus"), httpStatus);
        data.insert(QStringLiteral("errorType"), static_cast<int>(errorType));
        data.insert(QStringLiteral("errorName"), errorTypeName(errorType));
        if (!savedPath.isEmpty()) data.insert(QStringLiteral("savedPath"), savedPath);
        return ResultJson::errorWithData(data, message);
    }
    if (!savedPath.isEmpty()) data.insert(QStringLiteral("savedPath"), savedPath);
    return ResultJson::ok(data);
}

// ---- Http::Call -------------------------------------------------------------------------------

Http::Call::Call(int type, const QString& url) : type(type) { request.url = url; }

Http::Call Http::Call::get(const QString& url) { return Call(Get, url); }
Http::Call Http::Call::post(const QString& url) { return Call(Post, url); }
Http::Call Http::Call::del(const QString& url) { return Call(Delete, url); }
Http::Call Http::Call::head(const QString& url) { return Call(Head, url); }
Http::Call Http::Call::upload(const QString& url) { return Call(Upload, url); }
Http::Call Http::Call::download(const QString& url) { return Call(Download, url); }

Http::Call& Http::Call::header(const QString& name, const QString& value) {
    request.headers.append(qMakePair(name, value));
    return *this;
}

Http::Call& Http::Call::formField(const QString& name, const QString& value) {
    request.formParts.append(FormPart{name, value, false});
    return *this;
}

Http::Call& Http::Call::formFile(const QString& name, const QString& path) {
    request.formParts.append(FormPart{name, path, true});
    return *this;
}

Http::Call& Http::Call::formFile(const QString& name, const QString& path, const QByteArray& contents) {
    request.formParts.append(FormPart{name, path, true, true, contents});
    return *this;
}

Http::Call& Http::Call::body(const QByteArray& bytes, const QString& contentType) {
    request.body = bytes;
    request.contentType = contentType;
    return *this;
}

Http::Call& Http::Call::jsonBody(const QJsonObject& object) {
    request.body = QJsonDocument(object).toJson(QJsonDocument::Compact);
    request.contentType = QStringLiteral("application/json");
    return *this;
}

Http::Call& Http::Call::timeout(int ms) {
    request.timeoutMs = ms;
    return *this;
}

Http::Call& Http::Call::verifySsl(bool verify) {
    request.verifySsl = verify;
    return *this;
}

Http::Call& Http::Call::saveTo(const QString& path) {
    request.savePath = path;
    return *this;
}

Http::Call& Http::Call::maxBytes(qint64 limit) {
    request.maxBytes = limit;
    return *this;
}

Http::Call& Http::Call::redirectAllowed(std::function<bool(const QString& url)> check) {
    request.redirectAllowed = std::move(check);
    return *this;
}

Http::Call& Http::Call::retry(int maxRetries, int intervalMs) {
    retryPolicy = RetryPolicy{maxRetries, intervalMs, true, true, true};
    hasRetry = true;
    return *this;
}

Http::Call& Http::Call::noRetry() {
    retryPolicy = RetryPolicy{};
    hasRetry = true;
    return *this;
}

Http::Response Http::Call::execute() const {
    if (request.url.isEmpty()) return Response::failure(InvalidUrl, QStringLiteral("URL is empty"), 0);
    if (request.timeoutMs <= 0)
        return Response::failure(InvalidConfig, QStringLiteral("Timeout must be > 0"), 0);
    if (!isInitialized())
        return Response::failure(InvalidConfig,
                                 QStringLiteral("Http not initialized, call Http::initialize() first"), 0);

    if (abortRequested())
        return Response::failure(Aborted, QStringLiteral("Request aborted: stop requested"), 0);

    std::shared_ptr<IHttpClient> backend = client();
    RetryPolicy policy = retryPolicy;
    if (!hasRetry) {
        const HttpConfig c = config();
        policy = RetryPolicy{c.maxRetries, c.intervalMs, c.retryOnTimeout, c.retryOnNetworkError,
                             c.retryOnServerError};
    }

    Response last;
    cv_common::http_policy::runAttempts(
        ruleOf(policy),
        [&](int) {
            last = runOnce(*backend, type, request);
            return last.errorType;
        },
        [&](int failedAttempt, int32_t errorType) {
            if (abortRequested()) return false;
            CVLOGQT_WARN << "HTTP request retry " << failedAttempt << "/" << policy.maxRetries << " for "
                         << maskUrlSecrets(request.url) << " error: " << errorTypeName(errorType)
                         << " detail: " << maskUrlSecrets(last.message);
            CvSleep::msleep(policy.intervalMs);
            return true;
        });
    if (last.errorType != NoError)
        last.message = QString::fromStdString(
            cv_common::http_policy::finalMessage(policy.maxRetries, last.message.toStdString()));
    return last;
}

// ---- facade state -----------------------------------------------------------------------------

bool Http::initialize(const HttpConfig& config) {
    if (!validateConfig(config)) {
        CVLOGQT_ERROR << "Http::initialize failed: invalid config";
        return false;
    }
    std::lock_guard<std::mutex> lock(g_facadeMutex);
    g_config = config;
    {
        std::lock_guard<std::mutex> providerLock(g_providerMutex);
        g_providerConfig = config;
        g_providerConfigured = true;
    }
    g_initialized = true;
    CVLOGQT_INFO << "Http initialized with backend: " << config.backendType;
    return true;
}

bool Http::isInitialized() {
    std::lock_guard<std::mutex> lock(g_facadeMutex);
    return g_initialized;
}

HttpConfig Http::config() {
    std::lock_guard<std::mutex> lock(g_facadeMutex);
    return g_config;
}

Http::AbortFlag Http::threadAbortFlag() {
    if (!t_abortFlag)
        t_abortFlag = std::make_shared<std::atomic<bool>>(false);
    return t_abortFlag;
}

bool Http::abortRequested() {
    return t_abortFlag && t_abortFlag->load();
}

std::shared_ptr<IHttpClient> Http::client() {
    std::call_once(g_providerDefaultsOnce, [] {
        std::lock_guard<std::mutex> lock(g_providerMutex);
        if (!g_providerConfigured) {
            g_providerConfig = HttpConfig();
            g_providerConfigured = true;
        }
    });
    if (!t_client) {
        HttpConfig c;
        {
            std::lock_guard<std::mutex> lock(g_providerMutex);
            c = g_providerConfig;
        }
        t_client = createBackend(c.backendType);
        t_client->configure(c);
    }
    return t_client;
}

} // namespace cv_common_qt
