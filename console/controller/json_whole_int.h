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

namespace cv_mivo {

// A platform's integer that may arrive as a number or as a text: a JSON number as
// jsonWholeIntOr reads it; a text, trimmed, when it parses as a decimal 32-bit integer; anything
// else (a fraction, a number or text out of range, other types, a missing member) `fallback`.
int32_t jsonIntOr(const QJsonValue& value, int32_t fallback);

} // namespace cv_mivo
