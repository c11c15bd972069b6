#include "console/cloud/local_storage.h"

#include "common/qt/cv_log_qt.h"

namespace cv_cloud {

bool LocalStorage::init(const CloudConfig&) {
    CVLOGQT_INFO << "[LocalStorage] initialized";
    return true;
}

CloudUploadResult LocalStorage::upload(const QString&, const QString&, int64_t, int) {
    CloudUploadResult r;
    r.error = QStringLiteral("暂不支持本地存储上传");
    return r;
}

CdnPurgeResult LocalStorage::purgeCdn(const QStringList&, int64_t) {
    CdnPurgeResult r;
    r.ok = true;
    return r;
}

} // namespace cv_cloud
