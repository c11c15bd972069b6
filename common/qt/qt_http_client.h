// QtHttpClient: the console's IHttpClient over a QNetworkAccessManager, driven synchronously.
//
// Each operation starts the request and runs a local event loop until the reply finishes or the
// request's time-out fires. Redirects are followed when they are no less safe than the request
// (https never drops to http), at most kMaxRedirects hops; a 3xx answer that is left over is an
// error, never a success and never a downloaded file.
//
// Downloads into a file (Request::savePath) check the file name, open the target only for a 2xx
// answer, honour maxBytes, and with Request::resume continue from the "<target>.meta" sidecar
// (Range from the file's size; 200 rewrites, 206 appends when its Content-Range starts at the
// offset, 412 or a misplaced range restarts once from 0).
//
// Made per thread by Http::client; a client and its manager are used only on that thread.
#pragma once

#include "common/qt/http.h"

#include <QByteArray>
#include <QJsonObject>
#include <QList>
#include <QString>

class QNetworkAccessManager;
class QNetworkReply;
class QNetworkRequest;
class QSslError;
class QUrl;

namespace cv_common_qt {

// The resume sidecar "<target>.meta" (indented JSON).
struct DownloadMeta {
    QString etag;           // "etag": the download's ETag header
    QString lastModified;   // "lastModified": its Last-Modified header
    qint64 fileSize = 0;    // "fileSize": the target's size after the download

    static DownloadMeta fromJson(const QJsonObject& object);   // missing keys: empty / 0
    QJsonObject toJson() const;
};

class QtHttpClient : public IHttpClient {
public:
    static constexpr int kMaxRedirects = 10;

    QtHttpClient();
    ~QtHttpClient() override;

    QtHttpClient(const QtHttpClient&) = delete;
    QtHttpClient& operator=(const QtHttpClient&) = delete;

    bool configure(const HttpConfig& config) override;   // always true
    Http::Response get(const Http::Request& request) override;
    Http::Response post(const Http::Request& request) override;
    Http::Response put(const Http::Request& request) override;
    Http::Response del(const Http::Request& request) override;     // custom verb DELETE
    Http::Response upload(const Http::Request& request) override;  // multipart/form-data POST
    Http::Response download(const Http::Request& request) override;
    Http::Response head(const Http::Request& request) override;

    // The file name a download may write: `name` trimmed, else the percent-decoded last segment
    // of the URL's path. False with `error` set for no name, illegal characters, a Windows
    // reserved name, a leading or trailing dot, or more than 255 characters.
    static bool checkDownloadFileName(const QString& name, const QString& url, QString* accepted,
                                      QString* error);
    // False when the directory text contains "..".
    static bool isSafeDownloadDir(const QString& dir);

    static Http::ErrorType networkErrorToErrorType(int qtNetworkError);
    static Http::ErrorType statusToErrorType(int httpStatus);   // for statuses >= 400

private:
    struct DownloadOutcome;

    QNetworkRequest prepareRequest(const Http::Request& request, const QUrl& url) const;
    Http::Response sendRequest(const QByteArray& verb, const Http::Request& request);
    Http::Response sendMultipart(const Http::Request& request);
    Http::Response sendStreamedMultipart(const Http::Request& request, const QUrl& url);
    Http::Response downloadImpl(const Http::Request& request);
    Http::Response resumableDownload(const Http::Request& request, const QUrl& url, const QString& target);
    DownloadOutcome downloadLoop(QNetworkReply* reply, const Http::Request& request, const QString& target,
                                 qint64 offset);
    Http::Response waitReply(QNetworkReply* reply, const Http::Request& request, bool reportProgress = false);
    Http::Response mapReplyError(QNetworkReply* reply, const QList<QSslError>& sslErrors,
                                 const Http::Request& request);
    static void logSslErrors(const QList<QSslError>& errors);

    HttpConfig config_;
    mutable QByteArray userAgent_;   // the User-Agent value, made on first use after configure()
    mutable QString userAgentApp_;   // the application name it was made for
    QNetworkAccessManager* manager_ = nullptr;
};

} // namespace cv_common_qt
