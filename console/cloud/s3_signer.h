// AWS Signature Version 4 for our S3 client: canonical request, string to sign, signing key,
// signature and the Authorization header, as AWS documents them for S3 (payload hash always
// given, each path segment URI-encoded once).
#pragma once

#include <QByteArray>
#include <QList>
#include <QPair>

#include <cstdint>

namespace cv_cloud {
namespace s3 {

using BytePairs = QList<QPair<QByteArray, QByteArray>>;

struct SignableRequest {
    QByteArray method;          // "HEAD", "GET", ...
    QByteArray canonicalUri;    // the path as sent: "/" + encoded segments ("/" for the root)
    BytePairs query;            // decoded names and values, in any order
    BytePairs headers;          // the headers to sign (names in any case, host included)
    QByteArray payloadHash;     // lower-case hex SHA-256 of the body
};

class SigV4Signer {
public:
    // RFC 3986 encoding of every byte but A-Z a-z 0-9 - . _ ~ ("/" kept unless encodeSlash).
    static QByteArray uriEncode(const QByteArray& bytes, bool encodeSlash);
    // "name=value" pairs, names and values encoded, sorted, joined by "&".
    static QByteArray canonicalQuery(const BytePairs& query);
    // "name:value\n" per header (lower-case names, trimmed values with inner runs of spaces
    // made one, repeated names joined by ","), sorted by name; `signedHeaders` gets the names
    // joined by ";".
    static QByteArray canonicalHeaders(const BytePairs& headers, QByteArray* signedHeaders);
    static QByteArray canonicalRequest(const SignableRequest& request, QByteArray* signedHeaders = nullptr);
    // "<yyyyMMdd>/<region>/<service>/aws4_request".
    static QByteArray scope(const QByteArray& date, const QByteArray& region, const QByteArray& service);
    static QByteArray stringToSign(const QByteArray& amzDate, const QByteArray& scope,
                                   const QByteArray& canonicalRequest);
    static QByteArray signingKey(const QByteArray& secretKey, const QByteArray& date, const QByteArray& region,
                                 const QByteArray& service);
    // Lower-case hex signature of the request at amzDate ("yyyyMMddTHHmmssZ").
    static QByteArray signature(const SignableRequest& request, const QByteArray& secretKey,
                                const QByteArray& amzDate, const QByteArray& region, const QByteArray& service);
    // "AWS4-HMAC-SHA256 Credential=<key>/<scope>, SignedHeaders=<names>, Signature=<hex>".
    static QByteArray authorization(const SignableRequest& request, const QByteArray& accessKeyId,
                                    const QByteArray& secretKey, const QByteArray& amzDate,
                                    const QByteArray& region, const QByteArray& service);
    // The UTC time as "yyyyMMddTHHmmssZ".
    static QByteArray amzDate(int64_t secs);
    static QByteArray sha256Hex(const QByteArray& bytes);
};

} // namespace s3
} // namespace cv_cloud
