#include "console/service/open_operations.h"

#include <QMutexLocker>

#include <algorithm>

namespace cv_mivo {

OpenOperations& OpenOperations::instance() {
    static OpenOperations s;
    return s;
}

void OpenOperations::opened(const QString& serviceId, const QString& studentCode) {
    QMutexLocker lock(&mutex_);
    open_[serviceId].insert(studentCode);
}

QStringList OpenOperations::studentsOf(const QString& serviceId) const {
    QStringList out;
    {
        QMutexLocker lock(&mutex_);
        const auto it = open_.constFind(serviceId);
        if (it != open_.constEnd())
            out = it->values();
    }
    std::sort(out.begin(), out.end());
    return out;
}

void OpenOperations::dropService(const QString& serviceId) {
    QMutexLocker lock(&mutex_);
    open_.remove(serviceId);
}

} // namespace cv_mivo
