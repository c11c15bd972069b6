#include "console/controller/json_whole_int.h"

#include <cmath>
#include <limits>

namespace cv_mivo {

int32_t jsonWholeIntOr(const QJsonValue& value, int32_t fallback) {
    if (!value.isDouble()) return fallback;
    const double d = value.toDouble();
    if (!std::isfinite(d) || std::trunc(d) != d) return fallback;
    if (d < static_cast<double>(std::numeric_limits<int32_t>::min()) ||
        d > static_cast<double>(std::numeric_limits<int32_t>::max()))
        return fallback;
    return static_cast<int32_t>(d);
}

} // namespace cv_mivo

namespace cv_mivo {

int32_t jsonIntOr(const QJsonValue& value, int32_t fallback) {
    if (value.isDouble()) return jsonWholeIntOr(value, fallback);
    if (!value.isString()) return fallback;
    bool ok = false;
    const int parsed = value.toString().trimmed().toInt(&ok, 10);
    return ok ? static_cast<int32_t>(parsed) : fallback;
}

} // namespace cv_mivo
