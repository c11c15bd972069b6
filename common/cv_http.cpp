#include "common/cv_http.h"

#include "common/cv_log.h"
#include "common/httplib_http_client.h"
#include "common/mask_url_secrets.h"

#include <chrono>
#include <mutex>
#include <stdexcept>
#include <thread>

namespace cv_common {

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

Http::Response callFailure(Http::ErrorType type, const std::string& message) {
    Http::Response r;
    r.errorType = type;
    r.message = message;
    return r;
}

Http::Response runOnce(IHttpClient& client, Http::Call::Kind kind, const Http::Request& request) {
    switch (kind) {
    case Http::Call::Get: return client.get(request);
    case Http::Call::Post: return client.post(request);
    case Http::Call::Put: return client.put(request);
    case Http::Call::Delete: return client.del(request);
    case Http::Call::Upload: return client.upload(request);
    case Http::Call::Download: return client.download(request);
    }
    return callFailure(Http::InvalidConfig, "Unknown call kind " + std::to_string(static_cast<int>(kind)));
}

} // namespace

bool HttpConfig::validate() const {
    return defaultTimeoutMs > 0 && backendType == "httplib" && maxRetries >= 0 && intervalMs >= 0;
}

// ---- names ----------------------------------------------------------------------------------

std::string Http::errorTypeName(int32_t type) {
    if (type == http_policy::FileTooLarge) return "Unknown";   // a console-only code
    return http_policy::errorName(type);
}

bool Http::isTransientNetworkError(int32_t type) { return http_policy::isTransientNetworkError(type); }

bool Http::isServerError(int32_t type) { return http_policy::isServerError(type); }

// ---- Http::Call -----------------------------------------------------------------------------

Http::Call::Call(Kind kind, const std::string& url) : kind_(kind) { request_.url = url; }
Http::Call::Call(Call&&) noexcept = default;
Http::Call& Http::Call::operator=(Call&&) noexcept = default;
Http::Call::~Call() = default;

Http::Call Http::Call::get(const std::string& url) { return Call(Get, url); }
Http::Call Http::Call::post(const std::string& url) { return Call(Post, url); }
Http::Call Http::Call::upload(const std::string& url) { return Call(Upload, url); }
Http::Call Http::Call::download(const std::string& url) { return Call(Download, url); }

Http::Call& Http::Call::header(const std::string& name, const std::string& value) {
    request_.headers.push_back(Header{name, value});
    return *this;
}

Http::Call& Http::Call::body(const std::string& bytes, const std::string& contentType) {
    request_.body = bytes;
    request_.contentType = contentType;
    return *this;
}

Http::Call& Http::Call::jsonBody(const nlohmann::json& value) {
    try {
        request_.body = value.dump();
        request_.contentType = "application/json";
    } catch (const nlohmann::json::exception& e) {
        buildError_ = std::string("JSON body cannot be serialised: ") + e.what();
    }
    return *this;
}

Http::Call& Http::Call::formField(const std::string& name, const std::string& value) {
    request_.parts.push_back(FormPart{name, value, false});
    return *this;
}

Http::Call& Http::Call::formFile(const std::string& name, const std::string& path) {
    request_.parts.push_back(FormPart{name, path, true});
    return *this;
}

Http::Call& Http::Call::timeout(int32_t ms) {
    request_.timeoutMs = ms;
    return *this;
}

Http::Call& Http::Call::saveTo(const std::string& path) {
    request_.savePath = path;
    return *this;
}

Http::Call& Http::Call::clearSavePath() {
    request_.savePath.clear();
    return *this;
}

Http::Call& Http::Call::sign(Signer signer) {
    request_.signer = std::move(signer);
    return *this;
}

Http::Call& Http::Call::keepPartial() {
    request_.keepPartial = true;
    return *this;
}

Http::Call& Http::Call::maxBytes(int64_t bytes) {
    request_.maxBytes = bytes > 0 ? bytes : 0;
    return *this;
}

void Http::Call::setRetryPolicy(const RetryPolicy& policy) { retry_ = std::make_unique<RetryPolicy>(policy); }

Http::Response Http::Call::execute() const {
    if (request_.url.empty()) return callFailure(InvalidUrl, "URL is empty");
    if (request_.timeoutMs <= 0) return callFailure(InvalidConfig, "Timeout must be > 0");
    if (!isInitialized()) return callFailure(InvalidConfig, "Http not initialized, call Http::initialize() first");
    if (!buildError_.empty()) return callFailure(InvalidConfig, buildError_);

    std::shared_ptr<IHttpClient> backend;
    try {
        backend = HttpClientProvider::client();
    } catch (const std::exception& e) {
        return callFailure(InvalidConfig, e.what());
    }
    RetryPolicy policy;
    if (retry_) {
        policy = *retry_;
    } else {
        const HttpConfig c = config();
        policy = RetryPolicy{c.maxRetries, c.intervalMs, c.retryOnTimeout, c.retryOnNetworkError, c.retryOnServerError};
    }

    const http_policy::RetryRule rule{policy.maxRetries, policy.retryOnTimeout, policy.retryOnNetworkError,
                                      policy.retryOnServerError};
    Response last;
    http_policy::runAttempts(
        rule,
        [&](int) {
            last = runOnce(*backend, kind_, request_);
            return last.errorType;
        },
        [&](int failedAttempt, int32_t type) {
            CVLOG_WARN << "HTTP request retry " << failedAttempt << "/" << policy.maxRetries << " for "
                       << maskUrlSecrets(request_.url) << " error: " << errorTypeName(type);
            if (policy.intervalMs > 0) std::this_thread::sleep_for(std::chrono::milliseconds(policy.intervalMs));
            return true;
        });
    if (last.errorType != NoError) last.message = http_policy::finalMessage(policy.maxRetries, last.message);
    return last;
}

// ---- facade state ---------------------------------------------------------------------------

bool Http::initialize(const HttpConfig& config) {
    if (!config.validate()) {
        CVLOG_ERROR << "Http::initialize failed: invalid config";
        return false;
    }
    std::lock_guard<std::mutex> lock(g_facadeMutex);
    g_config = config;
    HttpClientProvider::setConfig(config);
    g_initialized = true;
    CVLOG_INFO << "Http initialized with backend: " << config.backendType;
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

// ---- HttpClientProvider ---------------------------------------------------------------------

void HttpClientProvider::setConfig(const HttpConfig& config) {
    std::lock_guard<std::mutex> lock(g_providerMutex);
    g_providerConfig = config;
    g_providerConfigured = true;
}

void HttpClientProvider::ensureDefaultConfig() {
    std::lock_guard<std::mutex> lock(g_providerMutex);
    if (g_providerConfigured) return;
    g_providerConfig = HttpConfig();
    g_providerConfigured = true;
    CVLOG_WARN << "HttpClientProvider: Http::initialize() was never called, using default config";
}

std::shared_ptr<IHttpClient> HttpClientProvider::client() {
    std::call_once(g_providerDefaultsOnce, &HttpClientProvider::ensureDefaultConfig);
    if (!t_client) {
        HttpConfig c;
        {
            std::lock_guard<std::mutex> lock(g_providerMutex);
            c = g_providerConfig;
        }
        std::shared_ptr<IHttpClient> made = createClient(c.backendType);
        if (!made) {
            CVLOG_ERROR << "HttpClientProvider: failed to create HTTP client for backend: " << c.backendType;
            throw std::runtime_error("Failed to create HTTP client for backend: " + c.backendType);
        }
        made->configure(c);
        t_client = std::move(made);
    }
    return t_client;
}

std::shared_ptr<IHttpClient> HttpClientProvider::createClient(const std::string& backendType) {
    if (backendType == "httplib") return std::make_shared<HttplibHttpClient>();
    CVLOG_ERROR << "Unknown HTTP backend: " + backendType + " (no client created)";
    return nullptr;
}

} // namespace cv_common
