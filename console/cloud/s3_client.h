// S3Client: our client of an S3-compatible store, in the place of aws-sdk-cpp's Aws::S3::S3Client.
// It signs every request with AWS Signature Version 4 (host, x-amz-date and x-amz-content-sha256
// signed, the payload hash always given), addresses buckets path-style (endpoint/bucket) and sends
// through the console's HTTP client facade on the calling thread. The store checks the request
// time against real time, so dates come from the machine's UTC clock.
//
// Only the operations the console needs exist: HeadBucket. The client writes its own lines to the
// S3 log (s3_log.h): requests at Debug, failures at Error, tag "S3Client".
#pragma once

#include <QByteArray>
#include <QString>

#include <cstdint>
#include <functional>

namespace cv_cloud {
namespace s3 {

struct ClientConfiguration {
    QString profileName;                    // no profiles are read; kept for the caller's record
    bool disableImdsLookup = true;          // no instance metadata lookup is ever made
    QString endpointOverride;               // scheme, host and optional port (and path), no trailing "/"
    QString region = QStringLiteral("us-east-1");
    bool verifySSL = true;
    // One limit for connecting and for the whole request: the facade has a single time-out.
    int requestTimeoutMs = 10000;
};

struct Credentials {
    QString accessKeyId;
    QString secretKey;
    QString sessionToken;                   // sent (and signed) as x-amz-security-token when set
};

struct S3Error {
    int httpCode = 0;                       // 0: no HTTP answer
    int errorType = 0;                      // the HTTP facade's error type
    QString message;                        // the facade's failure text
    QString exceptionName;                  // the S3 error code of an XML error body, else empty
};

struct HeadBucketOutcome {
    bool success = false;
    S3Error error;
    bool IsSuccess() const { return success; }
};

class S3Client {
public:
    S3Client(Credentials credentials, ClientConfiguration configuration);

    HeadBucketOutcome HeadBucket(const QString& bucket) const;

    // The "Host" value the HTTP client sends for the endpoint (host, and ":port" when the URL
    // names one); it is the signed host.
    static QByteArray hostHeader(const QString& endpoint);
    // The <Code> of an S3 XML error body; empty when there is none.
    static QString errorCodeOf(const QByteArray& body);

    // The clock the request dates come from (tests); empty: the machine's clock.
    std::function<int64_t()> clock;

private:
    Credentials credentials_;
    ClientConfiguration config_;
};

} // namespace s3
} // namespace cv_cloud
