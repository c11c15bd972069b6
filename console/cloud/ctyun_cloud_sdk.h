// CtyunCloudSdk: the S3 client calls of the S3-compatible storage, with their lines in the SDK
// log (tag "FileLogger").
#pragma once

#include "console/cloud/s3_client.h"

#include <QString>

namespace cv_cloud {

class CtyunCloudSdk {
public:
    // HeadBucket: true when the bucket exists. A 404 answer, and every other failure, is false
    // with its lines in the SDK log.
    static bool bucketExists(const s3::S3Client& client, const QString& bucket);
};

} // namespace cv_cloud
