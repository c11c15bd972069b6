#include "console/cloud/s3_client.h"

#include "console/cloud/s3_log.h"
#include "console/cloud/s3_signer.h"

#include "common/qt/http.h"

#include <QHostAddress>
#include <QUrl>

#include <ctime>

namespace cv_cloud {
namespace s3 {

using cv_common_qt::Http;
using Logging::LogLevel;

namespace {

const char kTag[] = "S3Client";

std::string text(const QString& s) { return s.toStdString(); }

} // namespace

S3Client::S3Client(Credentials credentials, ClientConfiguration configuration)
    : credentials_(std::move(credentials)), config_(std::move(configuration)) {}

QByteArray S3Client::hostHeader(const QString& endpoint) {
    // As the HTTP client writes it: an address as it is (IPv6 in brackets), a name in ACE form.
    const QUrl url(endpoint);
    const QString name = url.host();
    const QHostAddress address(name);
    QByteArray host;
    if (address.isNull())
        host = QUrl::toAce(name);
    else if (address.protocol() == QAbstractSocket::IPv6Protocol)
        host = '[' + name.toLatin1() + ']';
    else
        host = name.toLatin1();
    if (url.port() != -1)
        host += ':' + QByteArray::number(url.port());
    return host;
}

QString S3Client::errorCodeOf(const QByteArray& body) {
    const int open = body.indexOf("<Code>");
    if (open < 0)
        return QString();
    const int start = open + 6;
    const int close = body.indexOf("</Code>", start);
    if (close < 0 || close - start > 256)
        return QString();
    const QByteArray code = body.mid(start, close - start).trimmed();
    for (char c : code)
        if (static_cast<unsigned char>(c) < 0x20 || c == '<' || c == '>')
            return QString();
    return QString::fromUtf8(code);
}

HeadBucketOutcome S3Client::HeadBucket(const QString& bucket) const {
    HeadBucketOutcome outcome;
    const QString endpoint = config_.endpointOverride;
    const QUrl base(endpoint);
    if (!base.isValid() || (base.scheme() != QLatin1String("https") && base.scheme() != QLatin1String("http")) ||
        base.host().isEmpty()) {
        outcome.error.errorType = Http::InvalidUrl;
        outcome.error.message = QStringLiteral("Invalid S3 endpoint: ") + endpoint;
        Logging::logStream(LogLevel::Error, kTag, "HeadBucket: " + text(outcome.error.message));
        return outcome;
    }

    QByteArray basePath = base.path(QUrl::FullyEncoded).toUtf8();
    while (basePath.endsWith('/'))
        basePath.chop(1);
    const QByteArray path = basePath + '/' + SigV4Signer::uriEncode(bucket.toUtf8(), true);
    const QString url = base.scheme() + QStringLiteral("://") + base.authority(QUrl::FullyEncoded) +
                        QString::fromLatin1(path);

    const int64_t now = clock ? clock() : static_cast<int64_t>(std::time(nullptr));
    const QByteArray amzDate = SigV4Signer::amzDate(now);
    SignableRequest req;
    req.method = "HEAD";
    req.canonicalUri = path;
    req.payloadHash = SigV4Signer::sha256Hex(QByteArray());
    req.headers = {{"host", hostHeader(endpoint)}, {"x-amz-content-sha256", req.payloadHash},
                   {"x-amz-date", amzDate}};
    if (!credentials_.sessionToken.isEmpty())
        req.headers.append({"x-amz-security-token", credentials_.sessionToken.toUtf8()});
    const QByteArray authorization =
        SigV4Signer::authorization(req, credentials_.accessKeyId.toUtf8(), credentials_.secretKey.toUtf8(), amzDate,
                                   config_.region.toUtf8(), "s3");

    Logging::logStream(LogLevel::Debug, kTag, "HeadBucket request: HEAD " + text(url));
    Http::Call call = Http::Call::head(url);
    for (const auto& h : req.headers)
        if (h.first != "host")
            call.header(QString::fromLatin1(h.first), QString::fromUtf8(h.second));
    call.header(QStringLiteral("Authorization"), QString::fromLatin1(authorization));
    const Http::Response r = call.timeout(config_.requestTimeoutMs).verifySsl(config_.verifySSL).noRetry().execute();

    if (r.errorType == Http::NoError) {
        outcome.success = true;
        return outcome;
    }
    outcome.error.httpCode = r.httpStatus;
    outcome.error.errorType = r.errorType;
    outcome.error.message = r.message;
    outcome.error.exceptionName = errorCodeOf(r.body);
    Logging::logStream(LogLevel::Error, kTag,
                       "HeadBucket failed: HttpCode=" + std::to_string(r.httpStatus) + " ErrorType=" +
                           std::to_string(static_cast<int>(r.errorType)) + " Message=" + text(r.message));
    return outcome;
}

} // namespace s3
} // namespace cv_cloud
