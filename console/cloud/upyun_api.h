// UpyunApi: the Upyun purge API for one CDN refresh: a short-lived bearer token, the purge request,
// its progress and the token's deletion.
//
// Every call answers with the envelope {"code", "data", "msg"} (cv_common_qt::ResultJson): "code"
// "0" or "1", "data" the vendor's answer object (empty when none was read), "msg" "ok"/"error"
// when an answer was read, else the HTTP client's failure text.
#pragma once

#include <QJsonObject>
#include <QString>
#include <QStringList>

#include <cstdint>

namespace cv_cloud {

class UpyunApi {
public:
    static constexpr int kTokenTimeoutMs = 20000;
    static constexpr int kPurgeTimeoutMs = 20000;
    static constexpr int kProgressTimeoutMs = 10000;

    QString baseUrl;       // ends with "/"
    QString username;
    QString password;
    QString scope;
    QString accessToken;   // set by createToken, cleared by deleteToken
    QString tokenName;

    // POST baseUrl + "oauth/tokens".
    QJsonObject createToken();
    // POST baseUrl + "purge" with {"bucket", "urls"} (urls: the URLs joined by line feeds).
    QJsonObject purge(const QString& urls, const QString& bucket);
    // GET baseUrl + "purge?task_ids=" + the ids, each percent-encoded, joined by ",".
    QJsonObject purgeProgress(const QStringList& taskIds);
    // DELETE baseUrl + "oauth/tokens?name=" + the percent-encoded token name.
    QJsonObject deleteToken();

    // The token request for a time text "yyyy-MMdd-hhmmss" in the console's zone and the
    // machine's Unix time: code "tarnCode-" + text, expired_at secs + 7200, name "tarn-" + the
    // text's last 11 characters, password, scope, username.
    QJsonObject tokenRequest(const QString& timeText, int64_t machineSecs) const;
    // The answer body as an object; anything else reads as an empty object.
    static QJsonObject answerObject(const QByteArray& body);
};

} // namespace cv_cloud
