// Whole numbers from request bodies.
#pragma once

#include <QJsonValue>

#include <cstdint>

namespace cv_mivo {

// The value as a 32-bit integer when it is a JSON number with no fraction inside the range of
// int32_t; anything else (text, boolean, null, a fraction, a number out of range, a missing
// member) gives `fallback`. No conversion wraps: 4294967317 is not 21.
int32_t jsonWholeIntOr(const QJsonValue& value, int32_t fallback);

} // namespace cv_mivo
