#include "common/qt/mask_secret_qt.h"

#include "common/mask_secret.h"

namespace cv_common_qt {

QString maskSecret(const QString& secret) {
    return QString::fromStdString(cv_common::maskSecret(secret.toStdString()));
}

} // namespace cv_common_qt
