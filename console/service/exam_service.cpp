#include "console/service/exam_service.h"

#include <QMutexLocker>

namespace cv_mivo {

ExamService& ExamService::instance() {
    static ExamService s;
    return s;
}

bool ExamService::isBeingCreated(const QString& serviceId) const {
    QMutexLocker lock(&creatingMutex_);
    return creatingIds_.contains(serviceId);
}

bool ExamService::isFinishing(const QString& serviceId) const {
    QMutexLocker lock(&finishingMutex_);
    return !serviceId.isEmpty() && serviceId == finishingServiceId_;
}

QString ExamService::finishingServiceId() const {
    QMutexLocker lock(&finishingMutex_);
    return finishingServiceId_;
}

bool ExamService::isUploadAborted(const QString& serviceId) const {
    QMutexLocker lock(&uploadAbortedMutex_);
    return !serviceId.isEmpty() && serviceId == uploadAbortedServiceId_;
}

bool ExamService::markCreating(const QString& serviceId) {
    QMutexLocker lock(&creatingMutex_);
    if (creatingIds_.contains(serviceId))
        return false;
    creatingIds_.insert(serviceId);
    return true;
}

void ExamService::unmarkCreating(const QString& serviceId) {
    QMutexLocker lock(&creatingMutex_);
    creatingIds_.remove(serviceId);
}

void ExamService::setFinishing(const QString& serviceId) {
    QMutexLocker lock(&finishingMutex_);
    finishingServiceId_ = serviceId;
}

void ExamService::clearFinishing(const QString& serviceId) {
    QMutexLocker lock(&finishingMutex_);
    if (finishingServiceId_ == serviceId) {
        finishingServiceId_.clear();
        finishPhase_.clear();
    }
}

QString ExamService::finishPhase(const QString& serviceId) const {
    QMutexLocker lock(&finishingMutex_);
    return !serviceId.isEmpty() && serviceId == finishingServiceId_ ? finishPhase_ : QString();
}

void ExamService::setFinishPhase(const QString& serviceId, const char* phase) {
    QMutexLocker lock(&finishingMutex_);
    if (finishingServiceId_ == serviceId)
        finishPhase_ = QLatin1String(phase);
}

void ExamService::setUploadAborted(const QString& serviceId) {
    QMutexLocker lock(&uploadAbortedMutex_);
    uploadAbortedServiceId_ = serviceId;
}

void ExamService::clearUploadAborted(const QString& serviceId) {
    QMutexLocker lock(&uploadAbortedMutex_);
    if (uploadAbortedServiceId_ == serviceId)
        uploadAbortedServiceId_.clear();
}

} // namespace cv_mivo
