// Http: the student agent's one way out to HTTP servers, over standard strings and JSON values.
// (The console has its own facade over Qt types in common/qt/http.h; the agent never links it.)
//
// Http::initialize stores the process-wide HttpConfig; every thread gets its own client from
// HttpClientProvider the first time it makes a call (the backend HttplibHttpClient); Http::Call
// runs one request under the configured retry policy. Failures are values (Http::Response with
// an error type and a message), never exceptions.
//
//   cv_common::Http::Response r =
//       cv_common::Http::Call::post(url).jsonBody(obj).timeout(8000).execute();
//   if (r.errorType != cv_common::Http::NoError) ... r.message ...
//
// Every log line of the facade and the backend that shows a URL shows it through maskUrlSecrets.
#pragma once

#include "common/http_policy.h"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace cv_common {

// Process-wide settings of the facade (a value type).
struct HttpConfig {
    int32_t defaultTimeoutMs = 30000;   // > 0
    std::string userAgent;              // added to requests that carry no User-Agent of their own
    bool verifySsl = true;
    int32_t maxRetries = 0;             // >= 0, retries after the first attempt
    int32_t intervalMs = 1000;          // >= 0, pause between attempts
    bool retryOnTimeout = true;
    bool retryOnNetworkError = true;
    bool retryOnServerError = true;
    std::string backendType = "httplib";   // the only backend

    // defaultTimeoutMs > 0, backendType exactly "httplib", maxRetries >= 0, intervalMs >= 0.
    bool validate() const;
};

class IHttpClient;

// The error text of a download refused for its size (Http::Call::maxBytes).
inline constexpr const char* kDownloadTooLarge = "download: file too large";

class Http {
public:
    // The codes of common/http_policy.h without FileTooLarge, which the agent never reports (an
    // oversized download fails as Aborted); 9, like every value without a row here, is named "Unknown".
    enum ErrorType : int32_t {
        NoError = http_policy::NoError,
        Timeout = http_policy::Timeout,
        DnsFailed = http_policy::DnsFailed,
        ConnectionRefused = http_policy::ConnectionRefused,
        SslError = http_policy::SslError,
        NetworkError = http_policy::NetworkError,
        InvalidUrl = http_policy::InvalidUrl,
        InvalidConfig = http_policy::InvalidConfig,
        Aborted = http_policy::Aborted,
        BadRequest = http_policy::BadRequest,
        Unauthorized = http_policy::Unauthorized,
        Forbidden = http_policy::Forbidden,
        NotFound = http_policy::NotFound,
        MethodNotAllowed = http_policy::MethodNotAllowed,
        RequestTimeout = http_policy::RequestTimeout,
        Conflict = http_policy::Conflict,
        ClientError = http_policy::ClientError,
        InternalError = http_policy::InternalError,
        NotImplemented = http_policy::NotImplemented,
        BadGateway = http_policy::BadGateway,
        ServiceUnavailable = http_policy::ServiceUnavailable,
        GatewayTimeout = http_policy::GatewayTimeout,
        ServerError = http_policy::ServerError,
        UnmappedStatus = http_policy::UnmappedStatus,   // an HTTP status outside the mapping (a 3xx, 600 and above)
    };

    struct Header {
        std::string name;
        std::string value;
    };

    struct FormPart {
        std::string name;
        std::string value;    // the text, or the file path when isFile
        bool isFile = false;
    };

    using ProgressCallback = std::function<void(int64_t received, int64_t total)>;
    // Called just before each attempt is sent, with the method, the target (path and query, sent
    // as they are) and the exact body bytes (a multipart body with its boundaries); the headers it
    // gives go with that attempt only.
    using Signer = std::function<std::vector<Header>(const std::string& method, const std::string& target,
                                                     const std::string& body)>;

    struct Request {
        std::string url;                 // "http://host[:port][/path]"
        std::string body;                // POST and PUT
        std::string contentType;
        std::vector<Header> headers;     // in order
        int32_t timeoutMs = 30000;
        bool verifySsl = true;
        std::string savePath;            // download target
        int32_t option = 0;              // carried, not read by the agent
        ProgressCallback progress;       // carried, not read by the agent
        std::vector<FormPart> parts;     // multipart upload
        int64_t maxBytes = 0;            // download limit in bytes; 0: none
        bool keepPartial = false;        // download: a cut 2xx body stays in <savePath>.part
        Signer signer;                   // POST and upload: headers made for each attempt
    };

    struct Response {
        int32_t httpStatus = 0;          // 0: no HTTP answer arrived
        ErrorType errorType = NoError;
        std::string message;             // error text; empty on success
        std::string body;
        std::string savedPath;           // the file a download wrote
    };

    struct RetryPolicy {
        int32_t maxRetries = 0;
        int32_t intervalMs = 1000;
        bool retryOnTimeout = true;
        bool retryOnNetworkError = true;
        bool retryOnServerError = true;
    };

    // One request. The named constructors fill the Request defaults; the builders return the
    // call for chaining.
    class Call {
    public:
        enum Kind : int32_t { Get = 0, Post = 1, Put = 2, Delete = 3, Upload = 4, Download = 5 };

        Call(Kind kind, const std::string& url);
        Call(Call&&) noexcept;
        Call& operator=(Call&&) noexcept;
        ~Call();

        static Call get(const std::string& url);
        static Call post(const std::string& url);
        static Call upload(const std::string& url);     // multipart POST of the form parts
        static Call download(const std::string& url);   // GET into saveTo's file

        Call& header(const std::string& name, const std::string& value);
        Call& body(const std::string& bytes, const std::string& contentType);
        // Compact JSON (UTF-8 as is), "application/json". A value holding invalid UTF-8 cannot
        // be sent: execute() then answers InvalidConfig without any network activity.
        Call& jsonBody(const nlohmann::json& value);
        Call& formField(const std::string& name, const std::string& value);
        Call& formFile(const std::string& name, const std::string& path);
        Call& timeout(int32_t ms);
        Call& saveTo(const std::string& path);
        // A download writes at most `bytes` (> 0; 0 lifts the limit): a larger Content-Length is
        // refused before the body, a longer body is cut off; either way the call fails with
        // Aborted and kDownloadTooLarge, no ".part" file stays and an existing target is kept.
        Call& maxBytes(int64_t bytes);
        // A download whose 2xx body is cut off by the connection (after at least one byte) fails
        // as before but leaves what arrived in <savePath>.part, and its status in the response,
        // for a caller that resumes.
        Call& keepPartial();
        // Every attempt of a POST or an upload carries the headers `signer` makes for it.
        Call& sign(Signer signer);
        Call& clearSavePath();

        // Runs the request on the calling thread's client under the call's own policy or, without
        // one, the configured policy as it is now. Blocks until the exchange (and its retries) ends.
        Response execute() const;

        Kind kind() const { return kind_; }
        const Request& request() const { return request_; }
        void setRetryPolicy(const RetryPolicy& policy);

    private:
        Kind kind_;
        Request request_;
        std::unique_ptr<RetryPolicy> retry_;
        std::string buildError_;   // set by a builder that could not do its work
    };

    // Checks (HttpConfig::validate) and stores the configuration; false, and nothing changes,
    // when it is rejected. May be called again; threads that already have a client keep theirs.
    static bool initialize(const HttpConfig& config);
    static bool isInitialized();
    static HttpConfig config();

    // The name in the table above ("NoError" ... "ServerError"), "Unknown" for any other value.
    static std::string errorTypeName(int32_t type);
    // Timeout, DnsFailed, ConnectionRefused, NetworkError (http_policy).
    static bool isTransientNetworkError(int32_t type);
    // InternalError ... GatewayTimeout and ServerError (http_policy).
    static bool isServerError(int32_t type);
};

// The backend interface; every operation blocks until the exchange ends and never throws.
class IHttpClient {
public:
    virtual ~IHttpClient() = default;
    virtual bool configure(const HttpConfig& config) = 0;
    virtual Http::Response get(const Http::Request& request) = 0;
    virtual Http::Response post(const Http::Request& request) = 0;
    virtual Http::Response put(const Http::Request& request) = 0;
    virtual Http::Response del(const Http::Request& request) = 0;
    virtual Http::Response upload(const Http::Request& request) = 0;
    virtual Http::Response download(const Http::Request& request) = 0;
};

// One client per thread, made for the configured backend.
class HttpClientProvider {
public:
    // What threads that make their client from now on are configured with.
    static void setConfig(const HttpConfig& config);

    // The calling thread's client, made and configured on first use. The first call in the
    // process falls back to the default HttpConfig (with a warning) when Http::initialize has not
    // been called. Throws std::runtime_error only when no client can be made for the configured
    // backend, which a validated configuration rules out.
    static std::shared_ptr<IHttpClient> client();

    // "httplib" makes an HttplibHttpClient; any other name logs and gives null.
    static std::shared_ptr<IHttpClient> createClient(const std::string& backendType);

private:
    static void ensureDefaultConfig();
};

} // namespace cv_common
