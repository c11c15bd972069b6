#include "common/qt/bounded_json_qt.h"

#include "common/bounded_json.h"

namespace cv_common_qt {

QJsonDocument parseBoundedJson(const QByteArray& bytes, QJsonParseError* error)
{
    if (!cv_common::jsonNestingWithin(bytes.constData(), static_cast<size_t>(bytes.size()))) {
        if (error) {
            error->error = QJsonParseError::DeepNesting;
            error->offset = 0;
        }
        return QJsonDocument();
    }
    return QJsonDocument::fromJson(bytes, error);
}

} // namespace cv_common_qt
