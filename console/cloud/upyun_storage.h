// UpyunStorage: Upyun cloud storage through its form API (a base64 policy signed with an MD5
// digest under the form-API key, sent as a multipart POST), the bucket check of its REST API
// under the operator account, and CDN refreshes through its purge API (UpyunApi).
#pragma once

#include "console/cloud/cloud_storage.h"

#include <QJsonObject>
#include <QMap>

namespace cv_cloud {

class UpyunStorage : public ICloudStorage {
public:
    static constexpr int kBucketCheckTimeoutMs = 10000;
    static constexpr int kMaxProgressFailures = 5;

    int type() const override { return CloudConfig::Upyun; }
    bool init(const CloudConfig& config) override;
    CloudUploadResult upload(const QString& localPath, const QString& objectKey, int64_t serverSecs,
                             int timeoutMs) override;
    CdnPurgeResult purgeCdn(const QStringList& urls, int64_t waitMs) override;
    QString publicBaseUrl() const override { return resUrl_; }
    bool bucketExists() override;

    // Pause between two progress queries of a CDN refresh.
    int purgePollIntervalMs = 7000;

    // The reply envelope of one form upload ("url" added on success); `reached` tells whether
    // the store answered.
    static QJsonObject formUpload(const QString& localPath, const QString& objectKey, const QString& bucket,
                                  const QString& apiKey, const QString& resUrl, int64_t serverSecs,
                                  const QString& uploadUrl, int timeoutMs, bool* reached);
    // The base64 form-API policy: {"bucket","content-md5","date","expiration","save-key"}.
    static QString buildPolicy(const QString& bucket, const QString& contentMd5, int64_t serverSecs,
                               const QString& saveKey);
    // md5(policy + "&" + apiKey) in lower-case hex.
    static QString signature(const QString& policy, const QString& apiKey);
    // "ddd, dd MMM yyyy hh:mm:ss GMT" in English, whatever the locale and time zone.
    static QString gmtDate(int64_t secs);
    // The upload's answer (HTTP status, facade error type and message, body) as a reply envelope.
    static QJsonObject readUploadReply(int httpStatus, int errorType, const QString& message,
                                       const QByteArray& body, const QString& resUrl);
    // Task id -> URL of a purge or progress answer's "result" array (a repeated id keeps the
    // last URL); with onlyUnfinished, the tasks whose "progress" is not 100.
    static QMap<QString, QString> taskTable(const QJsonObject& answer, bool onlyUnfinished);
    // The purge API root: apiBaseUrl, or the vendor's when it is empty.
    static QString purgeApiBase(const QString& apiBaseUrl);

private:
    CdnPurgeResult waitForPurge(class UpyunApi& api, QMap<QString, QString> tasks, int64_t waitMs) const;

    QString bucket_;
    QString apiKey_;
    QString resUrl_;
    QString operatorName_;
    QString operatorPassword_;
    QString apiUsername_;
    QString apiPassword_;
    QString apiBaseUrl_;
    QString uploadUrl_;
    QString restUrl_;
};

} // namespace cv_cloud
