// ICloudStorage: one object store the console puts files into (local, Upyun or an S3-compatible
// store), and the result records of its operations.
//
// A storage is configured once by init() and not changed afterwards, so its operations may run on
// several threads at once. CloudService owns the active one; every upload goes through it.
#pragma once

#include "console/app/config/cloud_config.h"

#include <QString>
#include <QStringList>

#include <cstdint>

namespace cv_cloud {

struct CloudUploadResult {
    bool ok = false;
    QString url;        // the public URL of the stored object on success
    QString error;      // the reason on failure (a user-facing text or the vendor's message)
    // The store answered (a refusal included); false for transport failures, time-outs, uploads
    // that never left the console and an uninitialised service.
    bool reached = false;
};

struct CdnPurgeResult {
    bool ok = false;
    QStringList pending;   // URLs whose refresh was not confirmed
    QString error;
};

class ICloudStorage {
public:
    virtual ~ICloudStorage() = default;

    // 0 local, 1 Upyun, 2 S3-compatible.
    virtual int type() const = 0;
    // Accepts and keeps the configuration when it is complete for this storage.
    virtual bool init(const CloudConfig& config) = 0;
    // Stores the file at localPath under objectKey. serverSecs: seconds since the Unix epoch on the
    // server-synchronised clock; timeoutMs: time-out of the request.
    virtual CloudUploadResult upload(const QString& localPath, const QString& objectKey, int64_t serverSecs,
                                     int timeoutMs) = 0;
    // Asks the CDN to refresh the URLs and waits up to waitMs for it.
    virtual CdnPurgeResult purgeCdn(const QStringList& urls, int64_t waitMs) = 0;
    virtual QString publicBaseUrl() const = 0;
    virtual bool bucketExists() = 0;
};

} // namespace cv_cloud
