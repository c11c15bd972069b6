// Http: the console's one way out to HTTP servers.
//
// Http::initialize stores the process-wide HttpConfig; every thread gets its own client
// (Http::client, the Qt backend QtHttpClient) the first time it asks; Http::Call runs one request
// under a retry policy. Failures are values (Http::Response with an error type and a message),
// never exceptions.
//
//   Http::Response r = Http::Call::post(url).jsonBody(obj).timeout(8000).retry(2, 500).execute();
//   if (r.errorType != Http::NoError) ... r.message ...
//
// A client, and every call, blocks its thread in a local event loop: the thread's other events
// (timers, queued calls) run in the middle of the call. A client is used only by the thread that
// made it.
#pragma once

#include "common/http_policy.h"

#include <QByteArray>
#include <QJsonObject>
#include <QList>
#include <QPair>
#include <QString>

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>

namespace cv_common_qt {

// Process-wide settings of the facade (a value type).
struct HttpConfig {
    int defaultTimeoutMs = 30000;   // > 0; each request still carries its own timeoutMs
    QString userAgent;              // empty: the backend's product token
    int maxRetries = 0;             // >= 0, retries after the first attempt
    int intervalMs = 1000;          // >= 0, pause between attempts
    bool retryOnTimeout = true;
    bool retryOnNetworkError = true;
    bool retryOnServerError = true;
    QString backendType = QStringLiteral("qt");   // the only backend
};

class IHttpClient;

class Http {
public:
    // The codes of common/http_policy.h (the agent's UnmappedStatus aside); 17, 18 and 25 to 28
    // have no name.
    enum ErrorType : int {
        NoError = cv_common::http_policy::NoError,
        Timeout = cv_common::http_policy::Timeout,
        DnsFailed = cv_common::http_policy::DnsFailed,
        ConnectionRefused = cv_common::http_policy::ConnectionRefused,
        SslError = cv_common::http_policy::SslError,
        NetworkError = cv_common::http_policy::NetworkError,
        InvalidUrl = cv_common::http_policy::InvalidUrl,
        InvalidConfig = cv_common::http_policy::InvalidConfig,
        Aborted = cv_common::http_policy::Aborted,
        FileTooLarge = cv_common::http_policy::FileTooLarge,
        BadRequest = cv_common::http_policy::BadRequest,
        Unauthorized = cv_common::http_policy::Unauthorized,
        Forbidden = cv_common::http_policy::Forbidden,
        NotFound = cv_common::http_policy::NotFound,
        MethodNotAllowed = cv_common::http_policy::MethodNotAllowed,
        RequestTimeout = cv_common::http_policy::RequestTimeout,
        Conflict = cv_common::http_policy::Conflict,
        ClientError = cv_common::http_policy::ClientError,
        InternalError = cv_common::http_policy::InternalError,
        NotImplemented = cv_common::http_policy::NotImplemented,
        BadGateway = cv_common::http_policy::BadGateway,
        ServiceUnavailable = cv_common::http_policy::ServiceUnavailable,
        GatewayTimeout = cv_common::http_policy::GatewayTimeout,
        ServerError = cv_common::http_policy::ServerError,
    };

    struct RetryPolicy {
        int maxRetries = 0;
        int intervalMs = 1000;
        bool retryOnTimeout = true;
        bool retryOnNetworkError = true;
        bool retryOnServerError = true;

        // The rule of common/http_policy.h (cv_common::http_policy::shouldRetry).
        static bool shouldRetry(ErrorType type, const RetryPolicy& policy);
    };

    struct FormPart {
        QString name;
        QString value;        // the text, or the file path when isFile
        bool isFile = false;
        bool hasContents = false;   // a file part whose bytes are `contents`, not read from the path
        QByteArray contents;
    };

    using ProgressCallback = std::function<void(qint64 bytesReceived, qint64 bytesTotal)>;

    struct Request {
        QString url;                                  // absolute URL
        QByteArray body;                              // POST, PUT and DELETE
        QString contentType;                          // empty with a body: application/octet-stream
        QList<QPair<QString, QString>> headers;       // raw headers, in order
        int timeoutMs = 30000;                        // the whole request
        bool verifySsl = true;
        QString savePath;                             // download target; empty: body in memory
        bool resume = false;                          // continue from "<savePath>.meta"
        ProgressCallback progress;
        qint64 maxBytes = 0;                          // size limit of a downloaded file; <= 0: none
        QList<FormPart> formParts;                    // multipart upload
        // Downloads: when set, each redirect target (absolute URL) is followed only when this
        // returns true (and never from https to http); a refused one ends the download.
        std::function<bool(const QString& url)> redirectAllowed;
    };

    struct Response {
        int httpStatus = 0;                           // 0: no HTTP answer arrived
        ErrorType errorType = NoError;
        QString message;                              // error text; empty on success
        QByteArray body;
        QString savedPath;                            // the file a download wrote

        static Response failure(ErrorType type, const QString& message, int httpStatus = 0);
        static Response success(int httpStatus, const QByteArray& body);
        static Response saved(const QString& savedPath, int httpStatus);

        // {"code","data","msg"}: errors carry httpStatus, errorType, errorName (and savedPath);
        // successes only savedPath. The body never enters it.
        QJsonObject toResultJson() const;
    };

    // One request and its retry policy. The named constructors fill the Request defaults.
    class Call {
    public:
        enum Type : int { Get = 0, Post = 1, Put = 2, Delete = 3, Upload = 4, Download = 5, Head = 6 };

        Call(int type, const QString& url);   // Call(Call::Put, url) makes a PUT

        static Call get(const QString& url);
        static Call post(const QString& url);
        static Call del(const QString& url);
        static Call head(const QString& url);      // the answer's status only; no body
        static Call upload(const QString& url);     // multipart POST of the form parts
        static Call download(const QString& url);

        Call& header(const QString& name, const QString& value);
        Call& formField(const QString& name, const QString& value);
        Call& formFile(const QString& name, const QString& path);
        // A file part named after `path` whose bytes the caller has already read.
        Call& formFile(const QString& name, const QString& path, const QByteArray& contents);
        Call& body(const QByteArray& bytes, const QString& contentType);
        Call& jsonBody(const QJsonObject& object);   // compact JSON, "application/json"
        Call& timeout(int ms);
        Call& verifySsl(bool verify);
        Call& saveTo(const QString& path);
        Call& maxBytes(qint64 limit);
        Call& redirectAllowed(std::function<bool(const QString& url)> check);
        // The call's own policy {maxRetries, intervalMs, true, true, true}.
        Call& retry(int maxRetries, int intervalMs);
        // The call's own policy {0, 1000, true, true, true}: one attempt.
        Call& noRetry();

        // Runs the request on the calling thread's client under the call's policy (or, without
        // one, the configured policy as it is now).
        Response execute() const;

        int type;
        Request request;
        RetryPolicy retryPolicy;
        bool hasRetry = false;
    };

    // Checks and stores the configuration; false (and nothing changes) when a rule fails.
    static bool initialize(const HttpConfig& config);
    static bool isInitialized();
    static HttpConfig config();

    // The calling thread's client, made on first use with the configuration of that moment. It
    // lives until the thread ends.
    static std::shared_ptr<IHttpClient> client();

    // The calling thread's abort flag, made on first use. While it is set, every call of that
    // thread ends with Aborted and is never retried; a call waiting for its reply sees it within
    // kAbortPollMs. Any thread may set it through the pointer (a worker's stop request).
    using AbortFlag = std::shared_ptr<std::atomic<bool>>;
    static AbortFlag threadAbortFlag();
    static bool abortRequested();   // the calling thread's flag is set
    static constexpr int kAbortPollMs = 100;
    // An upload whose files are all at most this large goes out from one buffer in memory; a form
    // with a larger file streams it from the disk.
    static constexpr qint64 kInMemoryFormFileBytes = 64LL * 1024 * 1024;

    // The name in the table above, "Unknown" for any other value.
    static QString errorTypeName(int type);
    // Time-outs, DNS, refused and other network errors, and the 5xx types.
    static bool isTransientError(ErrorType type);
    // "<name>" or "<name>: <message>".
    static QString errorText(ErrorType type, const QString& message);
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
    // HEAD: the status of the answer, never a body. Clients without it refuse the call.
    virtual Http::Response head(const Http::Request& request);
};

// A URL (or a text holding URLs) with the values of session ids, tokens, passwords and the like
// masked (cv_common::maskUrlSecrets). Every log line of the facade and the backend that shows a
// URL shows it through this.
QString maskUrlSecrets(const QString& text);

} // namespace cv_common_qt
