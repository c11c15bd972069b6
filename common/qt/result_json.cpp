#include "common/qt/result_json.h"

namespace cv_common_qt {

QJsonObject ResultJson::make(const QString& code, const QJsonObject& data, const QString& msg) {
    QJsonObject o;
    o.insert(QStringLiteral("code"), code);
    o.insert(QStringLiteral("data"), data);
    o.insert(QStringLiteral("msg"), msg);
    return o;
}

QJsonObject ResultJson::ok(const QJsonObject& data) {
    return make(QStringLiteral("0"), data, QStringLiteral("ok"));
}

QJsonObject ResultJson::okMsg(const QString& msg) {
    return make(QStringLiteral("0"), QJsonObject(), msg);
}

QJsonObject ResultJson::error(const QJsonObject& data) {
    return make(QStringLiteral("1"), data, QStringLiteral("error"));
}

QJsonObject ResultJson::errorWithData(const QJsonObject& data, const QString& msg) {
    return make(QStringLiteral("1"), data, msg);
}

QJsonObject ResultJson::errorMsg(const QString& msg) {
    return make(QStringLiteral("1"), QJsonObject(), msg);
}

} // namespace cv_common_qt
