// CtyunStorage: an S3-compatible object store. Uploads are browser-style POSTs built here (a
// base64 policy signed with HMAC-SHA1 under the secret key, sent as a multipart form, objects
// publicly readable, URL endpoint/bucket/key); the bucket check is a HeadBucket of our S3 client,
// built on first use.
#pragma once

#include "console/cloud/cloud_storage.h"
#include "console/cloud/s3_client.h"

#include <QJsonObject>

#include <memory>
#include <mutex>

namespace cv_cloud {

class CtyunStorage : public ICloudStorage {
public:
    int type() const override { return CloudConfig::Ctyun; }
    bool init(const CloudConfig& config) override;
    CloudUploadResult upload(const QString& localPath, const QString& objectKey, int64_t serverSecs,
                             int timeoutMs) override;
    CdnPurgeResult purgeCdn(const QStringList& urls, int64_t waitMs) override;
    QString publicBaseUrl() const override { return endpoint_ + QLatin1Char('/') + bucket_; }
    bool bucketExists() override;

    // The shared S3 client, built under the storage's lock on first use.
    std::shared_ptr<s3::S3Client> client();

    // One POST upload: the reply envelope ("url" added on success); `reached` tells whether the
    // store answered.
    QJsonObject postUpload(const QString& localPath, const QString& objectKey, int64_t serverSecs, int timeoutMs,
                           bool* reached) const;
    // The base64 policy {"conditions": [{"bucket"}, {"key"}, {"acl": "public-read"}],
    // "expiration": serverSecs + 3600 as yyyy-MM-ddThh:mm:ssZ}.
    static QString buildPolicy(const QString& bucket, const QString& key, int64_t serverSecs);
    // base64 of HMAC-SHA1 under the secret key over the base64 policy text.
    static QString signPolicy(const QString& policy, const QString& secretKey);
    // The key without one leading "/".
    static QString formKey(const QString& objectKey);
    static QString isoExpiration(int64_t secs);

private:
    QString endpoint_;
    QString accessKey_;
    QString secretKey_;
    QString bucket_;
    bool verifySSL_ = true;
    std::mutex clientMutex_;
    std::shared_ptr<s3::S3Client> client_;
};

} // namespace cv_cloud
