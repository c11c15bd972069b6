// The paper readers' number and id coercions over cv_common_qt::CvNumber; 32-bit fields keep the
// low 32 bits of the integer.
#pragma once

#include "common/qt/qt_utils.h"

#include <QJsonObject>
#include <initializer_list>
#include <QJsonValue>
#include <QString>

namespace cv_paper {
namespace json_number {

inline QString toText(const QJsonValue& value) {
    return cv_common_qt::CvNumber::toString(value);
}

inline double toDouble(const QJsonValue& value) {
    return cv_common_qt::CvNumber::toDouble(value);
}

inline qint32 toInt(const QJsonValue& value) {
    const qint64 v = cv_common_qt::CvNumber::toInt(value);
    return static_cast<qint32>(static_cast<quint32>(static_cast<quint64>(v)));
}

// The members of `obj` other than the known ones, kept so that a document round-trips whole.
inline QJsonObject extraOf(const QJsonObject& obj, std::initializer_list<const char*> known) {
    QJsonObject extra = obj;
    for (const char* k : known)
        extra.remove(QLatin1String(k));
    return extra;
}

} // namespace json_number
} // namespace cv_paper
