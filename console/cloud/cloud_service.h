// CloudService: the one owner of the active cloud storage. The cloud configuration hands it a
// CloudConfig (initialize), at start-up and again after the teacher's login; every uploader puts
// files into storage only through upload().
//
// The mutex guards the storage reference and the initialised flag only; an upload works on a
// shared reference taken under it, so a re-initialisation never destroys a storage that is still
// uploading. The service also keeps the S3 client library alive (AwsSdkGuard): at the service's
// end the storage is released first, then the library is shut down.
#pragma once

#include "console/cloud/aws_sdk.h"
#include "console/cloud/cloud_storage.h"

#include <QMutex>

#include <memory>

namespace cv_cloud {

class CloudService {
public:
    // The process-wide service, made on first use.
    static CloudService& instance();

    // Production code uses instance(); tests make services of their own.
    CloudService() = default;
    CloudService(const CloudService&) = delete;
    CloudService& operator=(const CloudService&) = delete;

    // True when a new storage of the record's type accepted the record and became current; on
    // false the current storage (if any) stays.
    bool initialize(const CloudConfig& config);
    bool isInitialized() const;
    // The current storage's type; 3 when there is none.
    int type() const;
    // The current storage's public base URL (under which stored objects are served); empty when
    // there is none.
    QString publicBaseUrl() const;
    // The current storage's upload, run outside the lock; "云服务配置缺失" before a successful
    // initialize.
    CloudUploadResult upload(const QString& localPath, const QString& objectKey, int64_t serverSecs,
                             int timeoutMs);

private:
    AwsSdkGuard sdk_;   // declared first: it outlives the storage
    mutable QMutex mutex_;
    std::shared_ptr<ICloudStorage> storage_;
    bool initialized_ = false;
};

} // namespace cv_cloud
