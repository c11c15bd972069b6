#include "console/service/log_once.h"

#include <QDateTime>
#include <QFileInfo>
#include <QMutexLocker>

namespace cv_mivo {

bool LogOnce::shouldLog(const QString& key) {
    QMutexLocker lock(&mutex_);
    if (seen_.contains(key))
        return false;
    if (seen_.size() > 256)
        seen_.clear();
    seen_.insert(key);
    return true;
}

QString fileVersionKey(const QString& path) {
    return path + QLatin1Char(':') + QString::number(QFileInfo(path).lastModified().toMSecsSinceEpoch());
}

} // namespace cv_mivo
