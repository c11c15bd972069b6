#include "console/cloud/s3_signer.h"

#include "common/sm_crypto.h"

#include <algorithm>
#include <ctime>
#include <map>

namespace cv_cloud {
namespace s3 {

namespace crypto = cv_common::sm_crypto;

namespace {

std::string str(const QByteArray& b) { return b.toStdString(); }
QByteArray bytes(const std::string& s) { return QByteArray::fromStdString(s); }

QByteArray hmac(const QByteArray& key, const QByteArray& data) { return bytes(crypto::hmacSha256(str(key), str(data))); }

// Trimmed, with every run of spaces inside made one space.
QByteArray normalizeValue(const QByteArray& value) {
    const QByteArray t = value.trimmed();
    QByteArray out;
    out.reserve(t.size());
    bool space = false;
    for (char c : t) {
        if (c == ' ' || c == '\t') {
            if (!space)
                out.append(' ');
            space = true;
        } else {
            out.append(c);
            space = false;
        }
    }
    return out;
}

} // namespace

QByteArray SigV4Signer::uriEncode(const QByteArray& in, bool encodeSlash) {
    static const char kHex[] = "0123456789ABCDEF";
    QByteArray out;
    out.reserve(in.size() * 3);
    for (unsigned char c : in) {
        const bool unreserved = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                                c == '-' || c == '.' || c == '_' || c == '~';
        if (unreserved || (c == '/' && !encodeSlash)) {
            out.append(static_cast<char>(c));
        } else {
            out.append('%');
            out.append(kHex[c >> 4]);
            out.append(kHex[c & 0x0f]);
        }
    }
    return out;
}

QByteArray SigV4Signer::canonicalQuery(const BytePairs& query) {
    std::vector<std::pair<QByteArray, QByteArray>> pairs;
    for (const auto& q : query)
        pairs.emplace_back(uriEncode(q.first, true), uriEncode(q.second, true));
    std::sort(pairs.begin(), pairs.end());
    QByteArray out;
    for (const auto& p : pairs) {
        if (!out.isEmpty())
            out.append('&');
        out.append(p.first).append('=').append(p.second);
    }
    return out;
}

QByteArray SigV4Signer::canonicalHeaders(const BytePairs& headers, QByteArray* signedHeaders) {
    std::map<QByteArray, QByteArray> byName;
    for (const auto& h : headers) {
        const QByteArray name = h.first.trimmed().toLower();
        QByteArray& v = byName[name];
        if (!v.isEmpty())
            v.append(',');
        v.append(normalizeValue(h.second));
    }
    QByteArray out, names;
    for (const auto& e : byName) {
        out.append(e.first).append(':').append(e.second).append('\n');
        if (!names.isEmpty())
            names.append(';');
        names.append(e.first);
    }
    if (signedHeaders)
        *signedHeaders = names;
    return out;
}

QByteArray SigV4Signer::canonicalRequest(const SignableRequest& r, QByteArray* signedHeaders) {
    QByteArray names;
    const QByteArray headers = canonicalHeaders(r.headers, &names);
    if (signedHeaders)
        *signedHeaders = names;
    return r.method + '\n' + (r.canonicalUri.isEmpty() ? QByteArray("/") : r.canonicalUri) + '\n' +
           canonicalQuery(r.query) + '\n' + headers + '\n' + names + '\n' + r.payloadHash;
}

QByteArray SigV4Signer::scope(const QByteArray& date, const QByteArray& region, const QByteArray& service) {
    return date + '/' + region + '/' + service + "/aws4_request";
}

QByteArray SigV4Signer::stringToSign(const QByteArray& amzDate, const QByteArray& scope,
                                     const QByteArray& canonicalRequest) {
    return QByteArray("AWS4-HMAC-SHA256\n") + amzDate + '\n' + scope + '\n' + sha256Hex(canonicalRequest);
}

QByteArray SigV4Signer::signingKey(const QByteArray& secretKey, const QByteArray& date, const QByteArray& region,
                                   const QByteArray& service) {
    const QByteArray kDate = hmac(QByteArray("AWS4") + secretKey, date);
    const QByteArray kRegion = hmac(kDate, region);
    const QByteArray kService = hmac(kRegion, service);
    return hmac(kService, "aws4_request");
}

QByteArray SigV4Signer::signature(const SignableRequest& request, const QByteArray& secretKey,
                                  const QByteArray& amzDate, const QByteArray& region, const QByteArray& service) {
    const QByteArray date = amzDate.left(8);
    const QByteArray toSign = stringToSign(amzDate, scope(date, region, service), canonicalRequest(request));
    return bytes(crypto::toHex(str(hmac(signingKey(secretKey, date, region, service), toSign))));
}

QByteArray SigV4Signer::authorization(const SignableRequest& request, const QByteArray& accessKeyId,
                                      const QByteArray& secretKey, const QByteArray& amzDate,
                                      const QByteArray& region, const QByteArray& service) {
    QByteArray names;
    canonicalHeaders(request.headers, &names);
    return QByteArray("AWS4-HMAC-SHA256 Credential=") + accessKeyId + '/' +
           scope(amzDate.left(8), region, service) + ", SignedHeaders=" + names +
           ", Signature=" + signature(request, secretKey, amzDate, region, service);
}

QByteArray SigV4Signer::amzDate(int64_t secs) {
    const time_t t = static_cast<time_t>(secs);
    struct tm tmv {};
    gmtime_r(&t, &tmv);
    char buf[32];
    std::strftime(buf, sizeof buf, "%Y%m%dT%H%M%SZ", &tmv);
    return QByteArray(buf);
}

QByteArray SigV4Signer::sha256Hex(const QByteArray& b) { return bytes(crypto::toHex(crypto::sha256(str(b)))); }

} // namespace s3
} // namespace cv_cloud
