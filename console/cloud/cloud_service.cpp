#include "console/cloud/cloud_service.h"

#include "console/cloud/ctyun_storage.h"
#include "console/cloud/local_storage.h"
#include "console/cloud/upyun_storage.h"

#include "common/qt/cv_log_qt.h"

#include <QMutexLocker>

namespace cv_cloud {

CloudService& CloudService::instance() {
    static CloudService service;
    return service;
}

bool CloudService::initialize(const CloudConfig& config) {
    std::shared_ptr<ICloudStorage> next;
    switch (config.type) {
    case CloudConfig::Local: next = std::make_shared<LocalStorage>(); break;
    case CloudConfig::Upyun: next = std::make_shared<UpyunStorage>(); break;
    case CloudConfig::Ctyun: next = std::make_shared<CtyunStorage>(); break;
    default:
        CVLOGQT_WARN << "[CloudService] unknown cloud type";
        return false;
    }
    if (!next->init(config)) {
        CVLOGQT_WARN << "[CloudService] storage init failed, type:" << config.type;
        return false;
    }
    std::shared_ptr<ICloudStorage> previous;
    {
        QMutexLocker lock(&mutex_);
        if (initialized_ && storage_) {
            if (storage_->type() == next->type())
                CVLOGQT_INFO << "[CloudService] re-initializing (same type" << next->type() << "), refreshing config";
            else
                CVLOGQT_WARN << "[CloudService] re-initializing, previous type:" << storage_->type()
                             << " new type:" << next->type();
        }
        previous.swap(storage_);
        storage_ = next;
        initialized_ = true;
    }
    // `previous` goes here, or when its last upload ends.
    CVLOGQT_INFO << "[CloudService] initialized with type:" << next->type();
    return true;
}

bool CloudService::isInitialized() const {
    QMutexLocker lock(&mutex_);
    return initialized_;
}

int CloudService::type() const {
    QMutexLocker lock(&mutex_);
    return storage_ ? storage_->type() : CloudConfig::None;
}

QString CloudService::publicBaseUrl() const {
    QMutexLocker lock(&mutex_);
    return storage_ ? storage_->publicBaseUrl() : QString();
}

CloudUploadResult CloudService::upload(const QString& localPath, const QString& objectKey, int64_t serverSecs,
                                       int timeoutMs) {
    std::shared_ptr<ICloudStorage> storage;
    {
        QMutexLocker lock(&mutex_);
        if (initialized_)
            storage = storage_;
    }
    if (!storage) {
        CloudUploadResult r;
        r.error = QStringLiteral("云服务配置缺失");
        return r;
    }
    return storage->upload(localPath, objectKey, serverSecs, timeoutMs);
}

} // namespace cv_cloud
