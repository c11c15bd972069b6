// JSON text of Qt's JSON values, compact, byte for byte what QJsonDocument::toJson(Compact) writes,
// built straight into a byte array.
#pragma once

#include <QByteArray>
#include <QJsonObject>

namespace cv_common_qt {

QByteArray compactJson(const QJsonObject& object);
// Appends the object's text to `out`.
void appendCompactJson(const QJsonObject& object, QByteArray& out);

} // namespace cv_common_qt
