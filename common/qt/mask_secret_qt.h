// maskSecret for Qt strings: the same rule as cv_common::maskSecret (common/mask_secret.h),
// applied to the UTF-8 form of the text.
#pragma once

#include <QString>

namespace cv_common_qt {

QString maskSecret(const QString& secret);

} // namespace cv_common_qt
