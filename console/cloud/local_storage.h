// LocalStorage: the storage of the "local" configuration. Results stay on the teacher machine:
// every upload fails with a fixed text, so the uploaders keep their work pending.
#pragma once

#include "console/cloud/cloud_storage.h"

namespace cv_cloud {

class LocalStorage : public ICloudStorage {
public:
    int type() const override { return CloudConfig::Local; }
    bool init(const CloudConfig& config) override;
    CloudUploadResult upload(const QString& localPath, const QString& objectKey, int64_t serverSecs,
                             int timeoutMs) override;
    CdnPurgeResult purgeCdn(const QStringList& urls, int64_t waitMs) override;
    QString publicBaseUrl() const override { return QString(); }
    bool bucketExists() override { return false; }
};

} // namespace cv_cloud
