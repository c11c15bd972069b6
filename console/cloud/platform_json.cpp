#include "console/cloud/platform_json.h"

#include "common/qt/bounded_json_qt.h"

#include <QJsonDocument>
#include <QJsonParseError>

namespace cv_mivo {

bool parsePlatformJsonObject(const QByteArray& bytes, QJsonObject* out, QString* error) {
    if (out) *out = QJsonObject();
    QJsonParseError err{};
    const QJsonDocument doc = cv_common_qt::parseBoundedJson(bytes, &err);
    if (err.error != QJsonParseError::NoError) {
        if (error) *error = err.errorString();
        return false;
    }
    if (!doc.isObject()) {
        if (error) *error = QStringLiteral("not a JSON object");
        return false;
    }
    if (out) *out = doc.object();
    return true;
}

QString compactJsonText(const QJsonObject& object) {
    return QString::fromUtf8(QJsonDocument(object).toJson(QJsonDocument::Compact));
}

} // namespace cv_mivo
