#include "console/cloud/ctyun_cloud_sdk.h"

#include "console/cloud/s3_log.h"

#include "common/qt/cv_log_qt.h"

namespace cv_cloud {

using s3::Logging::LogLevel;

namespace {

const char kTag[] = "FileLogger";

} // namespace

bool CtyunCloudSdk::bucketExists(const s3::S3Client& client, const QString& bucket) {
    const s3::HeadBucketOutcome outcome = client.HeadBucket(bucket);
    const std::string name = bucket.toStdString();
    if (outcome.IsSuccess()) {
        s3::Logging::logStream(LogLevel::Info, kTag, "Bucket exists: " + name);
        return true;
    }
    const s3::S3Error& e = outcome.error;
    if (e.httpCode == 404) {
        CVLOGQT_WARN << (QStringLiteral("[CtyunCloudSdk] bucket is not exist: ") + bucket);
        s3::Logging::logStream(LogLevel::Warn, kTag, "Bucket does not exist: " + name);
        return false;
    }
    s3::Logging::logStream(LogLevel::Warn, kTag,
                           "ERROR:\n HttpCode=" + std::to_string(e.httpCode) + "\n ErrorType=" +
                               std::to_string(e.errorType) + "\n Message=" + e.message.toStdString() +
                               "\n Exception=" + e.exceptionName.toStdString() + "\n");
    return false;
}

} // namespace cv_cloud
