#include "console/cloud/upyun_api.h"

#include "common/qt/http.h"
#include "common/qt/qt_utils.h"
#include "common/qt/result_json.h"

#include <QJsonDocument>
#include <QJsonValue>
#include <QUrl>

#include <ctime>

namespace cv_cloud {

using cv_common_qt::Http;
using cv_common_qt::ResultJson;

namespace {

QString bearer(const QString& token) { return QStringLiteral("Bearer ") + token; }

QString queryValue(const QString& value) { return QString::fromLatin1(QUrl::toPercentEncoding(value)); }

// The facade's failure, or the answer as an object.
bool answerOf(const Http::Response& r, QJsonObject* answer, QJsonObject* failure) {
    if (r.errorType != Http::NoError) {
        *failure = ResultJson::errorMsg(r.message);
        return false;
    }
    *answer = UpyunApi::answerObject(r.body);
    return true;
}

QJsonObject withResult(const QJsonObject& answer) {
    return answer.contains(QStringLiteral("result")) ? ResultJson::ok(answer) : ResultJson::error(answer);
}

} // namespace

QJsonObject UpyunApi::answerObject(const QByteArray& body) {
    QJsonParseError err{};
    const QJsonDocument doc = QJsonDocument::fromJson(body, &err);
    return err.error == QJsonParseError::NoError && doc.isObject() ? doc.object() : QJsonObject();
}

QJsonObject UpyunApi::tokenRequest(const QString& timeText, int64_t machineSecs) const {
    QJsonObject o;
    o.insert(QStringLiteral("code"), QStringLiteral("tarnCode-") + timeText);
    o.insert(QStringLiteral("expired_at"), static_cast<double>(machineSecs + 7200));
    o.insert(QStringLiteral("name"), QStringLiteral("tarn-") + timeText.right(11));
    o.insert(QStringLiteral("password"), password);
    o.insert(QStringLiteral("scope"), scope);
    o.insert(QStringLiteral("username"), username);
    return o;
}

QJsonObject UpyunApi::createToken() {
    const QJsonObject body = tokenRequest(cv_common_qt::nowText(QStringLiteral("yyyy-MMdd-hhmmss")),
                                          static_cast<int64_t>(std::time(nullptr)));
    const Http::Response r =
        Http::Call::post(baseUrl + QStringLiteral("oauth/tokens")).jsonBody(body).timeout(kTokenTimeoutMs).execute();
    QJsonObject answer, failure;
    if (!answerOf(r, &answer, &failure))
        return failure;
    if (!answer.contains(QStringLiteral("access_token")))
        return ResultJson::error(answer);
    accessToken = answer.value(QStringLiteral("access_token")).toString();
    tokenName = answer.value(QStringLiteral("name")).toString();
    return ResultJson::ok(answer);
}

QJsonObject UpyunApi::purge(const QString& urls, const QString& bucket) {
    QJsonObject body;
    body.insert(QStringLiteral("bucket"), bucket);
    body.insert(QStringLiteral("urls"), urls);
    const Http::Response r = Http::Call::post(baseUrl + QStringLiteral("purge"))
                                 .header(QStringLiteral("Authorization"), bearer(accessToken))
                                 .jsonBody(body)
                                 .timeout(kPurgeTimeoutMs)
                                 .execute();
    QJsonObject answer, failure;
    if (!answerOf(r, &answer, &failure))
        return failure;
    return withResult(answer);
}

QJsonObject UpyunApi::purgeProgress(const QStringList& taskIds) {
    QStringList encoded;
    for (const QString& id : taskIds)
        encoded << queryValue(id);
    const Http::Response r =
        Http::Call::get(baseUrl + QStringLiteral("purge?task_ids=") + encoded.join(QLatin1Char(',')))
            .header(QStringLiteral("Authorization"), bearer(accessToken))
            .timeout(kProgressTimeoutMs)
            .execute();
    QJsonObject answer, failure;
    if (!answerOf(r, &answer, &failure))
        return failure;
    return withResult(answer);
}

QJsonObject UpyunApi::deleteToken() {
    const Http::Response r = Http::Call::del(baseUrl + QStringLiteral("oauth/tokens?name=") + queryValue(tokenName))
                                 .header(QStringLiteral("Authorization"), bearer(accessToken))
                                 .timeout(kTokenTimeoutMs)
                                 .execute();
    QJsonObject answer, failure;
    if (!answerOf(r, &answer, &failure))
        return failure;
    if (answer.value(QStringLiteral("result")) == QJsonValue(true)) {
        accessToken.clear();
        tokenName.clear();
        return ResultJson::ok(answer);
    }
    return ResultJson::error(answer);
}

} // namespace cv_cloud
