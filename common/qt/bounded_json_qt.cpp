#include "common/qt/bounded_json_qt.h"

namespace cv_common_qt {

QJsonDocument parseBoundedJson(const QByteArray& bytes, QJsonParseError* error, size_t maxValues) {
    const cv_common::JsonBoundsScan scan = cv_common::scanJsonBounds(
        bytes.constData(), static_cast<size_t>(bytes.size()), cv_common::kMaxJsonDepth, maxValues);
    if (scan != cv_common::JsonBoundsScan::Within) {
        if (error) {
            error->error = scan == cv_common::JsonBoundsScan::TooDeep ? QJsonParseError::DeepNesting
                                                                       : QJsonParseError::DocumentTooLarge;
            error->offset = 0;
        }
        return QJsonDocument();
    }
    return QJsonDocument::fromJson(bytes, error);
}

} // namespace cv_common_qt
