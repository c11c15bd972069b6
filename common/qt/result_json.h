// ResultJson: the envelope {"code": string, "data": object, "msg": string} in which the cloud
// storage code hands back its results. "code" is "0" for success and "1" for an error.
// (Not the console's HTTP reply body, which has a "msgKey" as well.)
#pragma once

#include <QJsonObject>
#include <QString>

namespace cv_common_qt {

class ResultJson {
public:
    static QJsonObject make(const QString& code, const QJsonObject& data, const QString& msg);
    static QJsonObject ok(const QJsonObject& data = QJsonObject());      // "0", data, "ok"
    static QJsonObject okMsg(const QString& msg);                       // "0", {}, msg
    static QJsonObject error(const QJsonObject& data = QJsonObject());   // "1", data, "error"
    static QJsonObject errorWithData(const QJsonObject& data, const QString& msg);  // "1", data, msg
    static QJsonObject errorMsg(const QString& msg);                    // "1", {}, msg
};

} // namespace cv_common_qt
