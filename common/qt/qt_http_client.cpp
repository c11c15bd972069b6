#include "common/qt/qt_http_client.h"

#include "common/cv_file.h"

#include "common/qt/cv_log_qt.h"
#include "common/qt/qt_utils.h"

#include <QCoreApplication>
#include <QDir>
#include <QEventLoop>
#include <QFile>
#include <QFileInfo>
#include <QHttpMultiPart>
#include <QJsonDocument>
#include <QMetaEnum>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QRandomGenerator>
#include <QRegularExpression>
#include <QTimer>
#include <QUrl>

#ifndef QT_NO_SSL
#include <QSslConfiguration>
#include <QSslError>
#include <QSslSocket>
#endif

#include <algorithm>
#include <cerrno>
#include <memory>

#include <dlfcn.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

namespace cv_common_qt {

namespace {

int replyStatus(QNetworkReply* reply) {
    const QVariant v = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute);
    return v.isValid() ? v.toInt() : 0;
}

QString replyReason(QNetworkReply* reply) {
    return reply->attribute(QNetworkRequest::HttpReasonPhraseAttribute).toString();
}

// "HTTP 404 Not Found", or "HTTP 404" without a reason phrase.
QString httpStatusMessage(int status, const QString& reason) {
    return reason.isEmpty() ? QStringLiteral("HTTP %1").arg(status)
                            : QStringLiteral("HTTP %1 %2").arg(status).arg(reason);
}

QString networkErrorName(int code) {
    const char* key = QMetaEnum::fromType<QNetworkReply::NetworkError>().valueToKey(code);
    return key ? QString::fromLatin1(key) : QStringLiteral("Unknown");
}

Http::Response invalidUrl(const QString& url) {
    return Http::Response::failure(Http::InvalidUrl, QStringLiteral("Invalid URL: ") + maskUrlSecrets(url), 0);
}

// A 206 answer continues the file only when its "Content-Range: bytes <first>-<last>/<total>"
// starts where the file ends.
bool contentRangeStartsAt(const QByteArray& contentRange, qint64 offset) {
    const QByteArray v = contentRange.trimmed();
    if (!v.toLower().startsWith("bytes ")) return false;
    const int dash = v.indexOf('-', 6);
    if (dash < 0) return false;
    bool ok = false;
    const qint64 first = v.mid(6, dash - 6).trimmed().toLongLong(&ok);
    return ok && first == offset;
}

} // namespace

// ---- DownloadMeta -----------------------------------------------------------------------------

DownloadMeta DownloadMeta::fromJson(const QJsonObject& object) {
    DownloadMeta m;
    m.etag = object.value(QStringLiteral("etag")).toString();
    m.lastModified = object.value(QStringLiteral("lastModified")).toString();
    m.fileSize = truncToInt64(object.value(QStringLiteral("fileSize")).toDouble());
    return m;
}

QJsonObject DownloadMeta::toJson() const {
    QJsonObject o;
    o.insert(QStringLiteral("etag"), etag);
    o.insert(QStringLiteral("lastModified"), lastModified);
    o.insert(QStringLiteral("fileSize"), static_cast<double>(fileSize));
    return o;
}

// ---- construction, configuration ------------------------------------------------------------

QtHttpClient::QtHttpClient() : manager_(new QNetworkAccessManager()) {}

QtHttpClient::~QtHttpClient() {
    // A main-thread client ends with the thread-local storage at process exit, after the
    // application object: the manager is then left to the process's end.
    if (QCoreApplication::instance()) delete manager_;
}

bool QtHttpClient::configure(const HttpConfig& config) {
    config_ = config;
    userAgent_.clear();
    return true;
}

QNetworkRequest QtHttpClient::prepareRequest(const Http::Request& request, const QUrl& url) const {
    QNetworkRequest req(url);

    // The configured agent, else the product token of the application's version; made again only
    // after configure() or when the application's name changes.
    const QString app = config_.userAgent.isEmpty() ? QCoreApplication::applicationName() : QString();
    if (userAgent_.isEmpty() || app != userAgentApp_) {
        QString agent = config_.userAgent;
        if (agent.isEmpty()) {
            const QString version = Version::appVersion(app);
            agent = QStringLiteral("ZO-Razuzo/") + (version.isEmpty() ? QStringLiteral("0") : version);
        }
        userAgent_ = agent.toUtf8();
        userAgentApp_ = app;
    }
    req.setRawHeader("User-Agent", userAgent_);

    for (const auto& h : request.headers) req.setRawHeader(h.first.toUtf8(), h.second.toUtf8());

    if (!request.contentType.isEmpty())
        req.setRawHeader("Content-Type", request.contentType.toUtf8());
    else if (!request.body.isEmpty())
        req.setRawHeader("Content-Type", "application/octet-stream");

#ifndef QT_NO_SSL
    if (!request.verifySsl) {
        QSslConfiguration tls = req.sslConfiguration();
        tls.setPeerVerifyMode(QSslSocket::VerifyNone);
        req.setSslConfiguration(tls);
    }
#endif

    // With a caller's redirect check each hop waits for downloadLoop's verdict.
    req.setAttribute(QNetworkRequest::RedirectPolicyAttribute,
                     request.redirectAllowed ? QNetworkRequest::UserVerifiedRedirectPolicy
                                             : QNetworkRequest::NoLessSafeRedirectPolicy);
    req.setMaximumRedirectsAllowed(kMaxRedirects);
    return req;
}

// ---- plain requests ---------------------------------------------------------------------------

Http::Response QtHttpClient::get(const Http::Request& request) { return sendRequest("GET", request); }
Http::Response QtHttpClient::post(const Http::Request& request) { return sendRequest("POST", request); }
Http::Response QtHttpClient::put(const Http::Request& request) { return sendRequest("PUT", request); }
Http::Response QtHttpClient::del(const Http::Request& request) { return sendRequest("DELETE", request); }
Http::Response QtHttpClient::upload(const Http::Request& request) { return sendMultipart(request); }
Http::Response QtHttpClient::download(const Http::Request& request) { return downloadImpl(request); }
Http::Response QtHttpClient::head(const Http::Request& request) { return sendRequest("HEAD", request); }

Http::Response QtHttpClient::sendRequest(const QByteArray& verb, const Http::Request& request) {
    const QUrl url(request.url, QUrl::TolerantMode);
    if (!url.isValid()) return invalidUrl(request.url);
    const QNetworkRequest req = prepareRequest(request, url);

    QNetworkReply* reply = nullptr;
    if (verb == "GET")
        reply = manager_->get(req);
    else if (verb == "POST")
        reply = manager_->post(req, request.body);
    else if (verb == "PUT")
        reply = manager_->put(req, request.body);
    else if (verb == "HEAD")
        reply = manager_->head(req);
    else
        reply = manager_->sendCustomRequest(req, verb, request.body);
    return waitReply(reply, request);
}

Http::Response QtHttpClient::waitReply(QNetworkReply* reply, const Http::Request& request, bool reportProgress) {
    QEventLoop loop;
    QTimer timer;
    timer.setSingleShot(true);
    // A coarse timer may fire up to 5 % early; a request's time-out never ends it before its time.
    timer.setTimerType(Qt::PreciseTimer);
    QList<QSslError> sslErrors;
    QObject::connect(reply, &QNetworkReply::finished, &loop, &QEventLoop::quit);
    QObject::connect(&timer, &QTimer::timeout, &loop, &QEventLoop::quit);
#ifndef QT_NO_SSL
    QObject::connect(reply, &QNetworkReply::sslErrors, &loop,
                     [&sslErrors](const QList<QSslError>& errors) { sslErrors += errors; });
#endif
    if (reportProgress && request.progress) {
        const Http::ProgressCallback progress = request.progress;
        QObject::connect(reply, &QNetworkReply::downloadProgress, &loop,
                         [progress](qint64 received, qint64 total) { progress(received, total); });
    }
    bool aborted = false;
    QTimer abortPoll;
    QObject::connect(&abortPoll, &QTimer::timeout, &loop, [&] {
        if (Http::abortRequested()) {
            aborted = true;
            loop.quit();
        }
    });
    abortPoll.start(Http::kAbortPollMs);
    timer.start(request.timeoutMs);
    if (!reply->isFinished() && !Http::abortRequested()) loop.exec();
    aborted = aborted || (!reply->isFinished() && Http::abortRequested());
    abortPoll.stop();
    timer.stop();
    QObject::disconnect(reply, nullptr, &loop, nullptr);

    if (aborted && !reply->isFinished()) {
        CVLOGQT_WARN << "QtHttpClient request aborted: stop requested, url=" << maskUrlSecrets(request.url);
        reply->abort();
        reply->deleteLater();
        return Http::Response::failure(Http::Aborted, QStringLiteral("Request aborted: stop requested"), 0);
    }

    if (reply->isFinished()) {
        Http::Response r = mapReplyError(reply, sslErrors, request);
        reply->deleteLater();
        return r;
    }

    CVLOGQT_WARN << "QtHttpClient request timeout: after=" << request.timeoutMs << "ms"
                 << " url=" << maskUrlSecrets(request.url);
    reply->abort();
    reply->deleteLater();
    return Http::Response::failure(Http::Timeout, QStringLiteral("Request timeout after %1ms").arg(request.timeoutMs), 0);
}

Http::Response QtHttpClient::mapReplyError(QNetworkReply* reply, const QList<QSslError>& sslErrors,
                                           const Http::Request& request) {
    const int status = replyStatus(reply);
    const QNetworkReply::NetworkError code = reply->error();

    if (status < 400 && code == QNetworkReply::NoError) {
        if (status < 300 || status >= 400) return Http::Response::success(status, reply->readAll());
        // A redirect that was not followed (no Location, a less safe target, or a 304).
        const QString reason = replyReason(reply);
        CVLOGQT_WARN << "QtHttpClient http error: status=" << status << " reason=" << reason
                     << " url=" << maskUrlSecrets(request.url);
        return Http::Response::failure(Http::NetworkError, httpStatusMessage(status, reason), status);
    }

    if (status < 400) {
        const Http::ErrorType type = networkErrorToErrorType(code);
        const QString message = maskUrlSecrets(reply->errorString());
        CVLOGQT_WARN << "QtHttpClient network error: code=" << static_cast<int>(code)
                     << " name=" << networkErrorName(code) << " msg=" << message
                     << " url=" << maskUrlSecrets(request.url);
        if (type == Http::SslError && !sslErrors.isEmpty()) logSslErrors(sslErrors);
        return Http::Response::failure(type, message, status);
    }

    const QString reason = replyReason(reply);
    CVLOGQT_WARN << "QtHttpClient http error: status=" << status << " reason=" << reason
                 << " url=" << maskUrlSecrets(request.url);
    return Http::Response::failure(statusToErrorType(status), httpStatusMessage(status, reason), status);
}

void QtHttpClient::logSslErrors(const QList<QSslError>& errors) {
#ifndef QT_NO_SSL
    for (const QSslError& e : errors) CVLOGQT_WARN << "SSL error:" << e.errorString();
#endif
}

Http::ErrorType QtHttpClient::networkErrorToErrorType(int code) {
    switch (code) {
    case QNetworkReply::NoError: return Http::NoError;
    case QNetworkReply::ConnectionRefusedError: return Http::ConnectionRefused;
    case QNetworkReply::RemoteHostClosedError: return Http::ConnectionRefused;
    case QNetworkReply::HostNotFoundError: return Http::DnsFailed;
    case QNetworkReply::TimeoutError: return Http::Timeout;
    case QNetworkReply::OperationCanceledError: return Http::Aborted;
    case QNetworkReply::SslHandshakeFailedError: return Http::SslError;
    case QNetworkReply::ProtocolUnknownError: return Http::InvalidUrl;
    default: return Http::NetworkError;
    }
}

Http::ErrorType QtHttpClient::statusToErrorType(int status) {
    switch (status) {
    case 400: return Http::BadRequest;
    case 401: return Http::Unauthorized;
    case 403: return Http::Forbidden;
    case 404: return Http::NotFound;
    case 405: return Http::MethodNotAllowed;
    case 408: return Http::RequestTimeout;
    case 409: return Http::Conflict;
    case 500: return Http::InternalError;
    case 501: return Http::NotImplemented;
    case 502: return Http::BadGateway;
    case 503: return Http::ServiceUnavailable;
    case 504: return Http::GatewayTimeout;
    default: return status < 500 ? Http::ClientError : Http::ServerError;
    }
}

// ---- multipart uploads ------------------------------------------------------------------------

namespace {

// "boundary_.oOo._" and 24 random bytes in base64, as QHttpMultiPart makes it.
QByteArray multipartBoundary() {
    quint32 random[6];
    QRandomGenerator::global()->fillRange(random);
    return "boundary_.oOo._" +
           QByteArray::fromRawData(reinterpret_cast<const char*>(random), sizeof random).toBase64();
}

// Appends the whole of `file` to `body`; false when it cannot be read to its end.
bool appendFile(QFile& file, QByteArray* body) {
    const qint64 expected = file.size();
    const int start = body->size();
    if (expected > 0 && expected <= Http::kInMemoryFormFileBytes) {
        body->resize(start + static_cast<int>(expected));
        const qint64 n = file.read(body->data() + start, expected);
        if (n < 0) return false;
        body->resize(start + static_cast<int>(n));
    }
    // Whatever the size promised, read on to the end.
    for (;;) {
        const QByteArray more = file.read(64 * 1024);
        if (more.isEmpty()) return file.error() == QFileDevice::NoError;
        body->append(more);
    }
}

} // namespace

Http::Response QtHttpClient::sendMultipart(const Http::Request& request) {
    const QUrl url(request.url, QUrl::TolerantMode);
    if (!url.isValid()) return invalidUrl(request.url);
    if (request.formParts.isEmpty())
        return Http::Response::failure(Http::InvalidConfig, QStringLiteral("No form fields for upload"), 0);

    // A form with a large file streams it from the disk.
    for (const Http::FormPart& p : request.formParts)
        if (p.isFile && !p.hasContents && QFileInfo(p.value).size() > Http::kInMemoryFormFileBytes)
            return sendStreamedMultipart(request, url);

    // The form goes out from one buffer in QHttpMultiPart's layout (its boundary, part heads and
    // closing delimiter, and the MIME-Version header it adds): the HTTP thread then sends it from
    // memory instead of pulling it block by block out of the files through a chain of devices.
    const QByteArray boundary = multipartBoundary();
    QByteArray body;
    for (const Http::FormPart& p : request.formParts) {
        body += "--" + boundary + "\r\n";
        if (p.isFile) {
            QFile file(p.value);
            if (!p.hasContents && !file.open(QIODevice::ReadOnly)) {
                CVLOGQT_ERROR << "Failed to open upload file: " << p.value;
                return Http::Response::failure(Http::InvalidConfig,
                                               QStringLiteral("Failed to open upload file: ") + p.value, 0);
            }
            body += QStringLiteral("Content-Disposition: form-data; name=\"%1\"; filename=\"%2\"")
                        .arg(p.name, QFileInfo(p.value).fileName())
                        .toUtf8();
            body += "\r\nContent-Type: application/octet-stream\r\n\r\n";
            if (p.hasContents) {
                body.reserve(body.size() + p.contents.size() + 512);
                body += p.contents;
            } else {
                body.reserve(body.size() + static_cast<int>(std::min(file.size(), Http::kInMemoryFormFileBytes)) + 512);
                if (!appendFile(file, &body)) {
                    CVLOGQT_ERROR << "Failed to read upload file: " << p.value;
                    return Http::Response::failure(Http::InvalidConfig,
                                                   QStringLiteral("Failed to read upload file: ") + p.value, 0);
                }
            }
        } else {
            body += QStringLiteral("Content-Disposition: form-data; name=\"%1\"").arg(p.name).toUtf8();
            body += "\r\n\r\n";
            body += p.value.toUtf8();
        }
        body += "\r\n";
    }
    body += "--" + boundary + "--\r\n";

    QNetworkRequest req = prepareRequest(request, url);
    if (!req.header(QNetworkRequest::ContentTypeHeader).isValid())
        req.setHeader(QNetworkRequest::ContentTypeHeader,
                      QByteArray("multipart/form-data; boundary=\"" + boundary + '"'));
    if (!req.hasRawHeader("MIME-Version")) req.setRawHeader("MIME-Version", "1.0");
    return waitReply(manager_->post(req, body), request);
}

Http::Response QtHttpClient::sendStreamedMultipart(const Http::Request& request, const QUrl& url) {
    std::unique_ptr<QHttpMultiPart> multi(new QHttpMultiPart(QHttpMultiPart::FormDataType));
    for (const Http::FormPart& p : request.formParts) {
        QHttpPart part;
        if (p.isFile) {
            part.setHeader(QNetworkRequest::ContentDispositionHeader,
                           QStringLiteral("form-data; name=\"%1\"; filename=\"%2\"")
                               .arg(p.name, QFileInfo(p.value).fileName()));
            part.setHeader(QNetworkRequest::ContentTypeHeader, QStringLiteral("application/octet-stream"));
            if (p.hasContents) {
                part.setBody(p.contents);
            } else {
                auto* file = new QFile(p.value, multi.get());
                if (!file->open(QIODevice::ReadOnly)) {
                    CVLOGQT_ERROR << "Failed to open upload file: " << p.value;
                    return Http::Response::failure(Http::InvalidConfig,
                                                   QStringLiteral("Failed to open upload file: ") + p.value, 0);
                }
                part.setBodyDevice(file);
            }
        } else {
            part.setHeader(QNetworkRequest::ContentDispositionHeader,
                           QStringLiteral("form-data; name=\"%1\"").arg(p.name));
            part.setBody(p.value.toUtf8());
        }
        multi->append(part);
    }

    const QNetworkRequest req = prepareRequest(request, url);
    QNetworkReply* reply = manager_->post(req, multi.get());
    multi.release()->setParent(reply);
    return waitReply(reply, request);
}

// ---- downloads --------------------------------------------------------------------------------

bool QtHttpClient::checkDownloadFileName(const QString& given, const QString& url, QString* accepted,
                                         QString* error) {
    auto refuse = [error](const QString& text) {
        if (error) *error = text;
        return false;
    };

    QString name = given.trimmed();
    if (name.isEmpty()) {
        const QUrl u(url, QUrl::TolerantMode);
        if (u.isValid()) {
            const QString path = u.path(QUrl::FullyEncoded);
            name = QUrl::fromPercentEncoding(path.mid(path.lastIndexOf(QLatin1Char('/')) + 1).toUtf8()).trimmed();
        }
    }
    if (name.isEmpty())
        return refuse(QStringLiteral("Cannot determine download filename: no name provided and URL has no filename"));

    // Separators as well: a name decoded from the URL ("a%2F..%2Fb") must not leave the folder.
    static const QRegularExpression illegal(QStringLiteral("[<>:\"|?*/\\\\\\x00-\\x1F\\x7F]"));
    if (name.contains(illegal)) return refuse(QStringLiteral("Download filename contains illegal characters"));

    const int lastDot = name.lastIndexOf(QLatin1Char('.'));
    const QString base = lastDot < 0 ? name : name.left(lastDot);
    static const QRegularExpression reserved(QStringLiteral("^(CON|PRN|AUX|NUL|COM[1-9]|LPT[1-9])$"));
    if (reserved.match(base.toUpper()).hasMatch())
        return refuse(QStringLiteral("Download filename is a Windows reserved name: ") + base);

    if (name.startsWith(QLatin1Char('.')) || name.endsWith(QLatin1Char('.')))
        return refuse(QStringLiteral("Download filename starts or ends with a dot"));

    if (name.size() > 255) return refuse(QStringLiteral("Download filename exceeds 255 characters"));

    if (accepted) *accepted = name;
    return true;
}

bool QtHttpClient::isSafeDownloadDir(const QString& dir) {
    return !dir.contains(QLatin1String(".."));
}

Http::Response QtHttpClient::downloadImpl(const Http::Request& request) {
    const QUrl url(request.url, QUrl::TolerantMode);
    if (!url.isValid()) return invalidUrl(request.url);

    if (request.savePath.isEmpty()) {
        // Into memory: resume and maxBytes apply only to files.
        return waitReply(manager_->get(prepareRequest(request, url)), request, true);
    }

    const int cut = std::max(request.savePath.lastIndexOf(QLatin1Char('/')),
                             request.savePath.lastIndexOf(QLatin1Char('\\')));
    const QString dirText = cut < 0 ? QString() : request.savePath.left(cut);
    QString name;
    QString error;
    if (!checkDownloadFileName(request.savePath.mid(cut + 1), request.url, &name, &error))
        return Http::Response::failure(Http::InvalidConfig, error, 0);
    if (!isSafeDownloadDir(dirText))
        return Http::Response::failure(Http::InvalidConfig, QStringLiteral("Unsafe download directory"), 0);

    QString dirPath = cut < 0 ? QStringLiteral(".") : (cut == 0 ? QStringLiteral("/") : dirText);
    dirPath.replace(QLatin1Char('\\'), QLatin1Char('/'));
    const QString dir = QDir(dirPath).absolutePath();
    const QString target = (dir.endsWith(QLatin1Char('/')) ? dir : dir + QLatin1Char('/')) + name;
    return resumableDownload(request, url, target);
}

struct QtHttpClient::DownloadOutcome {
    Http::Response response;
    bool rangeMismatch = false;   // a 206 whose Content-Range did not start at the offset
    QByteArray etag;
    QByteArray lastModified;
};

Http::Response QtHttpClient::resumableDownload(const Http::Request& request, const QUrl& url,
                                               const QString& target) {
    const QString metaPath = target + QStringLiteral(".meta");
    qint64 offset = 0;
    QString etag;
    QString lastModified;

    if (request.resume) {
        QFile metaFile(metaPath);
        if (metaFile.open(QIODevice::ReadOnly)) {
            const QJsonDocument doc = QJsonDocument::fromJson(metaFile.readAll());
            if (doc.isObject()) {
                const DownloadMeta meta = DownloadMeta::fromJson(doc.object());
                const QFileInfo info(target);
                if (info.exists() && (!meta.etag.isEmpty() || !meta.lastModified.isEmpty()) && info.size() > 0) {
                    offset = info.size();
                    etag = meta.etag;
                    lastModified = meta.lastModified;
                }
            }
        }
    }

    bool restarted = false;
    for (;;) {
        QNetworkRequest req = prepareRequest(request, url);
        if (offset > 0) {
            if (!etag.isEmpty()) req.setRawHeader("If-Range", etag.toUtf8());
            if (!lastModified.isEmpty()) req.setRawHeader("If-Unmodified-Since", lastModified.toUtf8());
            req.setRawHeader("Range", QByteArray("bytes=") + QByteArray::number(offset) + "-");
        }
        QNetworkReply* reply = manager_->get(req);
        DownloadOutcome outcome = downloadLoop(reply, request, target, offset);

        const bool preconditionFailed = outcome.response.errorType != Http::NoError &&
                                        outcome.response.httpStatus == 412;
        if (!restarted && offset > 0 && (preconditionFailed || outcome.rangeMismatch)) {
            if (preconditionFailed)
                CVLOGQT_WARN << "Download ETag mismatch for " << maskUrlSecrets(request.url) << ", restarting download";
            else
                CVLOGQT_WARN << "Download range mismatch for " << maskUrlSecrets(request.url)
                             << ", expected offset=" << offset << ", restarting download";
            QFile::remove(target);
            QFile::remove(metaPath);
            offset = 0;
            etag.clear();
            lastModified.clear();
            restarted = true;
            continue;
        }

        if (outcome.response.errorType == Http::NoError && request.resume) {
            DownloadMeta meta;
            meta.etag = QString::fromUtf8(outcome.etag);
            meta.lastModified = QString::fromUtf8(outcome.lastModified);
            meta.fileSize = QFileInfo(target).size();
            if (!cv_common::CvFile::writeFileAtomic(
                    QFile::encodeName(metaPath).toStdString(),
                    QJsonDocument(meta.toJson()).toJson(QJsonDocument::Indented).toStdString()))
                CVLOGQT_WARN << "Failed to save download meta for: " << target;
        }
        return outcome.response;
    }
}

QtHttpClient::DownloadOutcome QtHttpClient::downloadLoop(QNetworkReply* reply, const Http::Request& request,
                                                         const QString& target, qint64 offset) {
    DownloadOutcome out;
    const qint64 maxBytes = request.maxBytes;
    const int timeoutMs = request.timeoutMs;

    QFile file(target);
    bool opened = false;
    bool appending = offset > 0;
    bool openFailed = false;
    bool writeFailed = false;
    bool exceeded = false;
    bool redirectRefused = false;
    QString refusedTarget;
    QString openError;
    qint64 written = 0;
    QList<QSslError> sslErrors;

    // Only a 2xx answer writes into the target: an error or a redirect that was left never does.
    auto openDownloadFile = [&]() {
        if (file.isOpen() || writeFailed || openFailed || exceeded || out.rangeMismatch) return;
        const int status = replyStatus(reply);
        if (status < 200 || status >= 300) return;
        bool ok = false;
        if (offset <= 0 || status == 200) {
            appending = false;
            ok = file.open(QIODevice::WriteOnly | QIODevice::Truncate);
        } else {
            if (status == 206 && !contentRangeStartsAt(reply->rawHeader("Content-Range"), offset)) {
                out.rangeMismatch = true;
                reply->abort();
                return;
            }
            appending = true;
            ok = file.open(QIODevice::WriteOnly | QIODevice::Append);
        }
        if (!ok) {
            openFailed = true;
            openError = file.errorString();
            CVLOGQT_ERROR << "Cannot open download file: " << target << " : " << openError;
            reply->abort();
            return;
        }
        opened = true;
        out.etag = reply->rawHeader("ETag");
        out.lastModified = reply->rawHeader("Last-Modified");
    };

    auto writeDownloadChunk = [&]() {
        openDownloadFile();
        if (!file.isOpen() || writeFailed || exceeded) return;
        const QByteArray chunk = reply->readAll();
        if (chunk.isEmpty()) return;
        // A file that is rewritten from its start (200) does not count the old offset.
        const qint64 base = appending ? offset : 0;
        if (maxBytes > 0 && base + written + chunk.size() > maxBytes) {
            exceeded = true;
            CVLOGQT_ERROR << "Download exceeds maxBytes: " << target << " limit=" << maxBytes;
            reply->abort();
            return;
        }
        written += chunk.size();
        if (file.write(chunk) != chunk.size()) {
            writeFailed = true;
            CVLOGQT_ERROR << "Write incomplete for: " << target;
            reply->abort();
        }
    };

    auto discardPartialFile = [&]() {
        if (file.isOpen()) file.close();
        if (opened && !appending) QFile::remove(target);
    };

    QEventLoop loop;
    QTimer timer;
    timer.setSingleShot(true);
    // A coarse timer may fire up to 5 % early; a request's time-out never ends it before its time.
    timer.setTimerType(Qt::PreciseTimer);
    QObject::connect(reply, &QNetworkReply::metaDataChanged, &loop, openDownloadFile);
    QObject::connect(reply, &QNetworkReply::readyRead, &loop, writeDownloadChunk);
    QObject::connect(reply, &QNetworkReply::finished, &loop, &QEventLoop::quit);
    QObject::connect(&timer, &QTimer::timeout, &loop, &QEventLoop::quit);
    if (request.redirectAllowed) {
        QObject::connect(reply, &QNetworkReply::redirected, &loop, [&, reply](const QUrl& next) {
            const QUrl current = reply->url();
            const bool downgrade = current.scheme().compare(QLatin1String("https"), Qt::CaseInsensitive) == 0 &&
                                   next.scheme().compare(QLatin1String("https"), Qt::CaseInsensitive) != 0;
            const QString nextText = next.toString(QUrl::FullyEncoded);
            if (!downgrade && request.redirectAllowed(nextText)) {
                emit reply->redirectAllowed();
                return;
            }
            redirectRefused = true;
            refusedTarget = nextText;
            reply->abort();
        });
    }
#ifndef QT_NO_SSL
    QObject::connect(reply, &QNetworkReply::sslErrors, &loop,
                     [&sslErrors](const QList<QSslError>& errors) { sslErrors += errors; });
#endif
    if (request.progress) {
        const Http::ProgressCallback progress = request.progress;
        QObject::connect(reply, &QNetworkReply::downloadProgress, &loop,
                         [progress, offset](qint64 received, qint64 total) { progress(offset + received, offset + total); });
    }
    bool aborted = false;
    QTimer abortPoll;
    QObject::connect(&abortPoll, &QTimer::timeout, &loop, [&] {
        if (Http::abortRequested()) {
            aborted = true;
            loop.quit();
        }
    });
    abortPoll.start(Http::kAbortPollMs);
    timer.start(timeoutMs);
    if (!reply->isFinished() && !Http::abortRequested()) loop.exec();
    aborted = aborted || (!reply->isFinished() && Http::abortRequested());
    abortPoll.stop();
    timer.stop();
    if (aborted && !reply->isFinished()) {
        QObject::disconnect(reply, nullptr, &loop, nullptr);
        CVLOGQT_WARN << "QtHttpClient download aborted: stop requested, url=" << maskUrlSecrets(request.url);
        reply->abort();
        discardPartialFile();
        reply->deleteLater();
        out.response = Http::Response::failure(Http::Aborted, QStringLiteral("Request aborted: stop requested"), 0);
        return out;
    }
    const bool finished = reply->isFinished();
    if (finished && reply->error() == QNetworkReply::NoError) writeDownloadChunk();   // what is still buffered
    QObject::disconnect(reply, nullptr, &loop, nullptr);

    const int status = replyStatus(reply);
    if (redirectRefused) {
        discardPartialFile();
        CVLOGQT_WARN << "QtHttpClient download redirect refused: to=" << maskUrlSecrets(refusedTarget)
                     << " url=" << maskUrlSecrets(request.url);
        reply->deleteLater();
        out.response = Http::Response::failure(
            Http::NetworkError, QStringLiteral("Redirect refused: ") + maskUrlSecrets(refusedTarget), status);
        return out;
    }
    if (exceeded) {
        file.close();
        QFile::remove(target);
        reply->deleteLater();
        out.response = Http::Response::failure(Http::FileTooLarge,
                                               QStringLiteral("Download exceeds limit of %1 bytes").arg(maxBytes), 0);
        return out;
    }
    if (out.rangeMismatch) {
        discardPartialFile();
        reply->deleteLater();
        out.response = Http::Response::failure(
            Http::NetworkError, QStringLiteral("Content-Range does not start at offset %1").arg(offset), status);
        return out;
    }
    if (finished) {
        if (openFailed) {
            discardPartialFile();
            reply->deleteLater();
            out.response = Http::Response::failure(
                Http::InvalidConfig, QStringLiteral("Cannot open download file %1: %2").arg(target, openError), 0);
            return out;
        }
        if (writeFailed) {
            discardPartialFile();
            reply->deleteLater();
            out.response = Http::Response::failure(Http::NetworkError, QStringLiteral("Write failed for: ") + target, 0);
            return out;
        }
        const QNetworkReply::NetworkError code = reply->error();
        if (status >= 400 || (status >= 300 && code == QNetworkReply::NoError)) {
            discardPartialFile();
            const QString reason = replyReason(reply);
            CVLOGQT_WARN << "QtHttpClient download http error: status=" << status << " reason=" << reason
                         << " url=" << maskUrlSecrets(request.url) << " file=" << target;
            reply->deleteLater();
            out.response = Http::Response::failure(status >= 400 ? statusToErrorType(status) : Http::NetworkError,
                                                   httpStatusMessage(status, reason), status);
            return out;
        }
        if (code != QNetworkReply::NoError) {
            discardPartialFile();
            const Http::ErrorType type = networkErrorToErrorType(code);
            const QString message = maskUrlSecrets(reply->errorString());
            CVLOGQT_WARN << "QtHttpClient download network error: code=" << static_cast<int>(code)
                         << " name=" << networkErrorName(code) << " msg=" << message
                         << " url=" << maskUrlSecrets(request.url);
            if (type == Http::SslError && !sslErrors.isEmpty()) logSslErrors(sslErrors);
            reply->deleteLater();
            out.response = Http::Response::failure(type, message, status);
            return out;
        }
        if (file.isOpen()) {
            file.flush();
            file.close();
            reply->deleteLater();
            out.response = Http::Response::saved(target, status);
            return out;
        }
        discardPartialFile();
        reply->deleteLater();
        out.response = Http::Response::failure(Http::NetworkError, QStringLiteral("No response data for: ") + target, 0);
        return out;
    }

    CVLOGQT_WARN << "QtHttpClient download timeout: after=" << timeoutMs << "ms"
                 << " url=" << maskUrlSecrets(request.url) << " file=" << target;
    reply->abort();
    discardPartialFile();
    reply->deleteLater();
    out.response = Http::Response::failure(Http::Timeout, QStringLiteral("Request timeout after %1ms").arg(timeoutMs), 0);
    return out;
}

} // namespace cv_common_qt

// Qt's HTTP connections leave Nagle's algorithm on, and a request written in several pieces (the
// head, then the body in 16 KiB blocks) then waits for the peer's delayed acknowledgement, about
// 40 ms a request. Qt offers no way to reach those sockets, so a program that links this backend
// turns Nagle off on each TCP socket it connects: every connection of the console's is a request
// and reply exchange, for which that is what is wanted. Everything else connect() does is libc's.
extern "C" int connect(int fd, const struct sockaddr* address, socklen_t length) {
    using ConnectFunction = int (*)(int, const struct sockaddr*, socklen_t);
    static const ConnectFunction next = reinterpret_cast<ConnectFunction>(::dlsym(RTLD_NEXT, "connect"));
    if (!next) {
        errno = ENOSYS;
        return -1;
    }
    if (address && (address->sa_family == AF_INET || address->sa_family == AF_INET6)) {
        int type = 0;
        socklen_t typeLength = sizeof type;
        if (::getsockopt(fd, SOL_SOCKET, SO_TYPE, &type, &typeLength) == 0 && type == SOCK_STREAM) {
            const int one = 1;
            ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        }
    }
    return next(fd, address, length);
}
