// ServerApiClient: the console's only client of the central school platform's web API.
//
// It keeps the platform session id of the logged-in teacher and sends requests in the four forms
// the platform accepts: a form POST carrying the session as the field "JSESSIONID", a JSON POST and
// a multipart POST carrying it as the cookie "JSESSIONID", and a GET whose caller puts it into the
// query (sessionQueryPath). Every reply envelope {code, msg, data} becomes one ServerApiResult; a
// call counts as successful only when `code` is the text "0". Every call is synchronous, never
// throws, and writes a redacted trace to the data log "server_api"; large successful replies go,
// redacted, to logs/server-return-data.json below the application root (size-rotated).
//
//   ServerApiClient& api = ServerApiClient::instance();
//   ServerApiResult r = api.getExamData(serviceId, examFrom, 180000);
//   if (!r.ok) ... r.errorKind, r.error ...
//
// The client is used from many threads at once; the session id is read and written under the
// client's mutex, which is never held during network work.
#pragma once

#include <QByteArray>
#include <QJsonObject>
#include <QMap>
#include <QString>

#include <cstdint>
#include <mutex>

namespace cv_mivo {

// Failure classes of ServerApiResult::errorKind.
enum ServerApiErrorKind : int {
    kApiErrorNone = 0,            // success; also "server not configured", multipart/GET failures
    kApiErrorSessionMissing = 1,  // form and JSON transports without a session id
    kApiErrorTransport = 2,       // form and JSON: network error, time-out, status below 400
    kApiErrorHttpStatus = 3,      // form and JSON: HTTP status 400 or above
    kApiErrorRejected = 4,        // the platform's code is not "0"
    kApiErrorEmptyReply = 5,      // a reply body of zero bytes
    kApiErrorNotJson = 6,         // the reply body is not a JSON object
};

struct ServerApiResult {
    bool ok = false;
    QString error;        // "ok" on success, else the failure text
    QJsonObject data;     // the reply's data object on success (an array arrives as {"data": [...]})
    int httpStatus = 0;   // status of a failed form or JSON request; 0 otherwise
    int errorKind = kApiErrorNone;
    QString code;         // the reply's code when the platform refused the call
};

class ServerApiClient {
public:
    static ServerApiClient& instance();

    // Empty clears the session.
    void setSessionId(const QString& id);
    QString sessionId() const;

    // Transports. `path` begins with "/" and is appended to ServerConfig's base URL unchanged.
    ServerApiResult httpForm(const QJsonObject& params, const QString& path, int timeoutMs);
    ServerApiResult httpJson(const QJsonObject& body, const QString& path, int timeoutMs);
    // An empty fileFieldName means "fileToUpload".
    ServerApiResult httpFile(const QJsonObject& fields, const QString& path, const QString& filePath, int timeoutMs,
                             const QString& fileFieldName = QString(),
                             const QMap<QString, QString>& headers = QMap<QString, QString>());
    // GET of path-with-query as given, at most 2 retries 1000 ms apart.
    ServerApiResult pureGet(const QString& pathWithQuery, int timeoutMs);
    // Whether the platform accepts the given session id: the GET of pureGet to
    // "/isSessionValid?JSESSIONID=" with the id percent-encoded. Neither reads nor changes the
    // stored id, so a login can check the id it was offered without touching the session of the
    // teacher who is logged in. `error` of a failure is the reason (the platform's message, the
    // transport's, or "server not configured").
    ServerApiResult checkSession(const QString& sessionId, int timeoutMs);

    // Endpoint methods.
    ServerApiResult getExamData(const QString& serviceId, int examFrom, int timeoutMs);
    // Seconds since the epoch of the platform's clock; -1 on any failure.
    int64_t getServerTime(int timeoutMs);
    ServerApiResult getStudentsForRetest(const QString& serviceId, const QString& ids, int timeoutMs);
    ServerApiResult createRestRecord(const QString& serviceId, const QString& studentId, const QString& studentCode,
                                     const QString& studentName, const QString& info, int timeoutMs);
    ServerApiResult registerFile(const QString& evalId, const QString& examId, int fileType, const QString& path,
                                 int timeoutMs);
    ServerApiResult saveSyncRecord(const QString& examId, const QString& info, const QString& startTime,
                                   const QString& endTime, int status, int timeoutMs);
    ServerApiResult saveTeacherSyncRecord(const QString& examId, const QString& startTime, const QString& endTime,
                                          int timeoutMs);
    bool updateExamStatus(const QString& id, const QString& status, int timeoutMs);
    // checkSession with the stored id; false without a request when no session id is stored.
    bool isSessionValid(int timeoutMs);

    // Helpers --------------------------------------------------------------------------------
    static ServerApiResult parseResponse(const QByteArray& body, const QString& transportMessage);
    // Members in key order, application/x-www-form-urlencoded, UTF-8.
    static QByteArray encodeForm(const QJsonObject& object);
    // One name or value as the form serializer writes it (space "+", else all but A-Z a-z 0-9
    // "*" "-" "." "_" percent-encoded).
    static QByteArray formEncodeComponent(const QString& text);
    // A deep copy with the values of secret-looking members masked (for logs and the dump only).
    static QJsonObject redactJson(const QJsonObject& object);
    // Query names whose values the GET trace masks (cv_common::isSensitiveUrlParam).
    static bool isSensitiveKey(const QString& name);
    // path + "?JSESSIONID=" + the percent-encoded id.
    static QString sessionQueryPath(const QString& path, const QString& sessionId);

    // Appends the bytes and "\n" to logs/server-return-data.json below the application root,
    // rotated like the data logs (kDumpMaxBytes per file, kDumpMaxFiles older files).
    static void dumpServerReturn(const QByteArray& bytes);
    static QString dumpFilePath();   // empty while the application root is unset
    static constexpr int64_t kDumpMaxBytes = 10485760;
    static constexpr int kDumpMaxFiles = 20;
    // Appends `bytes` to `path` after rotating it ("name.ext" -> "name.1.ext" ... "name.<maxFiles>.ext",
    // the oldest dropped) when the append would take a non-empty file past maxBytes. False (with
    // the reason) when the file cannot be opened or written.
    static bool appendRotated(const QString& path, const QByteArray& bytes, int64_t maxBytes, int maxFiles,
                              QString* error);
    // The rotated name number n of a file ("a/server-return-data.json", 2 -> "a/server-return-data.2.json").
    static QString rotatedName(const QString& path, int n);

    ServerApiClient() = default;   // tests may build their own; the console uses instance()
    ServerApiClient(const ServerApiClient&) = delete;
    ServerApiClient& operator=(const ServerApiClient&) = delete;

private:
    ServerApiResult getWithRetries(const char* transport, const QString& base, const QString& pathWithQuery,
                                   int timeoutMs);

    mutable std::mutex mu_;
    QString sessionId_;
};

} // namespace cv_mivo
