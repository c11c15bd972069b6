#include "console/cloud/ctyun_storage.h"

#include "console/cloud/aws_sdk.h"
#include "console/cloud/ctyun_cloud_sdk.h"

#include "common/qt/cv_log_qt.h"
#include "common/qt/http.h"
#include "common/qt/result_json.h"
#include "common/sm_crypto.h"

#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QUrl>

#include <ctime>

namespace cv_cloud {

using cv_common_qt::Http;
using cv_common_qt::ResultJson;

namespace {

const char kConfigMissing[] = "云服务配置缺失";
const char kPublicRead[] = "public-read";

} // namespace

bool CtyunStorage::init(const CloudConfig& c) {
    QStringList missing;
    if (c.bucket.isEmpty())
        missing << QStringLiteral("bucket");
    if (c.accessKey.isEmpty())
        missing << QStringLiteral("accessKey");
    if (c.secretKey.isEmpty())
        missing << QStringLiteral("secretKey");
    if (!missing.isEmpty()) {
        CVLOGQT_WARN << "[CtyunStorage] config incomplete, missing:" << missing.join(QStringLiteral(", "));
        return false;
    }
    endpoint_ = c.endpoint;
    accessKey_ = c.accessKey;
    secretKey_ = c.secretKey;
    bucket_ = c.bucket;
    verifySSL_ = c.verifySSL;
    if (!endpoint_.isEmpty() && QUrl(endpoint_).scheme() != QLatin1String("https"))
        CVLOGQT_WARN << "[CtyunStorage] endpoint is not https:" << endpoint_;
    if (!verifySSL_)
        CVLOGQT_WARN << "[CtyunStorage] TLS verification off, bucket:" << bucket_;
    CVLOGQT_INFO << "[CtyunStorage] initialized, bucket:" << bucket_;
    return true;
}

QString CtyunStorage::formKey(const QString& objectKey) {
    return objectKey.startsWith(QLatin1Char('/')) ? objectKey.mid(1) : objectKey;
}

QString CtyunStorage::isoExpiration(int64_t secs) {
    const time_t t = static_cast<time_t>(secs);
    struct tm tmv {};
    gmtime_r(&t, &tmv);
    char buf[32];
    std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%SZ", &tmv);
    return QString::fromLatin1(buf);
}

QString CtyunStorage::buildPolicy(const QString& bucket, const QString& key, int64_t serverSecs) {
    const QJsonArray conditions{QJsonObject{{QStringLiteral("bucket"), bucket}},
                                QJsonObject{{QStringLiteral("key"), key}},
                                QJsonObject{{QStringLiteral("acl"), QLatin1String(kPublicRead)}}};
    // QJsonObject writes its keys sorted: "conditions" before "expiration".
    const QJsonObject policy{{QStringLiteral("conditions"), conditions},
                             {QStringLiteral("expiration"), isoExpiration(serverSecs + 3600)}};
    return QString::fromLatin1(QJsonDocument(policy).toJson(QJsonDocument::Compact).toBase64());
}

QString CtyunStorage::signPolicy(const QString& policy, const QString& secretKey) {
    const std::string mac =
        cv_common::sm_crypto::hmacSha1(secretKey.toUtf8().toStdString(), policy.toUtf8().toStdString());
    return QString::fromLatin1(QByteArray::fromStdString(mac).toBase64());
}

CloudUploadResult CtyunStorage::upload(const QString& localPath, const QString& objectKey, int64_t serverSecs,
                                       int timeoutMs) {
    CloudUploadResult r;
    if (bucket_.isEmpty() || accessKey_.isEmpty() || secretKey_.isEmpty()) {
        r.error = QString::fromUtf8(kConfigMissing);
        CVLOGQT_WARN << "[CtyunStorage]" << r.error;
        return r;
    }
    const QJsonObject reply = postUpload(localPath, objectKey, serverSecs, timeoutMs, &r.reached);
    if (reply.value(QStringLiteral("code")).toString() != QLatin1String("0")) {
        r.error = reply.value(QStringLiteral("msg")).toString();
        CVLOGQT_WARN << "[CtyunStorage] upload failed:" << r.error;
        return r;
    }
    r.ok = true;
    r.url = reply.value(QStringLiteral("url")).toString();
    CVLOGQT_INFO << "[CtyunStorage] upload success, url:" << r.url;
    return r;
}

QJsonObject CtyunStorage::postUpload(const QString& localPath, const QString& objectKey, int64_t serverSecs,
                                     int timeoutMs, bool* reached) const {
    if (reached)
        *reached = false;
    const QString path = QFileInfo(localPath).absoluteFilePath();
    const QString key = formKey(objectKey);
    if (accessKey_.isEmpty() || secretKey_.isEmpty() || endpoint_.isEmpty() || bucket_.isEmpty())
        return ResultJson::errorMsg(QStringLiteral("配置信息缺失"));
    const QString policy = buildPolicy(bucket_, key, serverSecs);
    if (policy.isEmpty())
        return ResultJson::errorMsg(QStringLiteral("生成策略失败"));
    const QString signature = signPolicy(policy, secretKey_);
    if (signature.isEmpty())
        return ResultJson::errorMsg(QStringLiteral("生成签名失败"));

    const Http::Response r = Http::Call::upload(endpoint_ + QLatin1Char('/') + bucket_)
                                 .formField(QStringLiteral("acl"), QLatin1String(kPublicRead))
                                 .formField(QStringLiteral("key"), key)
                                 .formField(QStringLiteral("AWSAccessKeyId"), accessKey_)
                                 .formField(QStringLiteral("policy"), policy)
                                 .formField(QStringLiteral("signature"), signature)
                                 .formFile(QStringLiteral("file"), path)
                                 .timeout(timeoutMs)
                                 .execute();
    if (reached)
        *reached = r.httpStatus > 0;
    if (r.errorType != Http::NoError) {
        CVLOGQT_WARN << "ctyun上传失败:" << r.message;
        return ResultJson::errorMsg(QStringLiteral("ctyun上传失败"));
    }
    QJsonObject reply = ResultJson::okMsg(QStringLiteral("ctyun上传成功"));
    reply.insert(QStringLiteral("url"), endpoint_ + QLatin1Char('/') + bucket_ + QLatin1Char('/') + key);
    return reply;
}

CdnPurgeResult CtyunStorage::purgeCdn(const QStringList&, int64_t) {
    CdnPurgeResult r;
    r.ok = true;
    return r;
}

std::shared_ptr<s3::S3Client> CtyunStorage::client() {
    std::lock_guard<std::mutex> lock(clientMutex_);
    if (client_)
        return client_;
    AwsSdk::initOnce();
    s3::ClientConfiguration config;
    config.endpointOverride = endpoint_;
    config.verifySSL = verifySSL_;
    config.requestTimeoutMs = 10000;
    s3::Credentials credentials;
    credentials.accessKeyId = accessKey_;
    credentials.secretKey = secretKey_;
    client_ = std::make_shared<s3::S3Client>(credentials, config);
    return client_;
}

bool CtyunStorage::bucketExists() {
    if (bucket_.isEmpty() || accessKey_.isEmpty() || secretKey_.isEmpty())
        return false;
    const std::shared_ptr<s3::S3Client> c = client();
    return CtyunCloudSdk::bucketExists(*c, bucket_);
}

} // namespace cv_cloud
