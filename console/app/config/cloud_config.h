// CloudConfig: one cloud storage configuration (local, Upyun or an S3-compatible store) and its
// JSON form {"type": "...", "data": {...}}; and the cloud configurations built into the console.
//
// The built-in configurations are the Qt resources ":/config/cloud-<name>.json". Their accounts
// and credentials are deployment settings: the shipped files leave them empty, and a file of the
// same name in the configuration folder (PathCfg::cfgDir, e.g. cv_cfg/cloud-upyun.json) takes the
// place of the built-in one. That file must be owner-only (admitDeploymentFile); otherwise it is
// refused with a warning and the name has no configuration at all (the resource does not stand
// in for it). embeddedCloudConfigJson gives the text in effect for one name.
#pragma once

#include <QByteArray>
#include <QJsonObject>
#include <QList>
#include <QString>
#include <QStringList>

#include <string>
#include <vector>

namespace cv_cloud {

struct CloudConfig {
    enum Type : int { Local = 0, Upyun = 1, Ctyun = 2, None = 3 };

    // The vendors' fixed endpoints, used unless a configuration names its own.
    static constexpr const char* kDefaultUpyunApiBaseUrl = "https://api.upyun.com/";
    static constexpr const char* kDefaultUpyunUploadUrl = "https://v0.api.upyun.com";
    static constexpr const char* kDefaultUpyunRestUrl = "https://v0.api.upyun.com";
    static constexpr const char* kDefaultCtyunEndpoint = "https://oos-cn.ctyunapi.cn";

    int type = None;
    QJsonObject raw;            // the whole object as given
    // Upyun
    QString serverName;
    QString serverKey;
    QString resUrl;
    QString operatorName;
    QString operatorPassword;
    QString apiUsername;
    QString apiPassword;
    QString apiBaseUrl = QLatin1String(kDefaultUpyunApiBaseUrl);
    QString uploadUrl = QLatin1String(kDefaultUpyunUploadUrl);
    QString restUrl = QLatin1String(kDefaultUpyunRestUrl);   // root of the bucket check, no trailing "/"
    // S3-compatible
    QString endpoint = QLatin1String(kDefaultCtyunEndpoint);
    QString accessKey;
    QString secretKey;
    QString bucket;
    bool verifySSL = true;      // off only for a JSON false

    // Never fails: an unknown "type" gives type None (with a warning).
    static CloudConfig fromJson(const QJsonObject& obj);
    // Complete for its type: local always; Upyun needs the seven account fields; S3 needs bucket
    // and both keys; None never.
    bool isValid() const;
};

struct EmbeddedCloudConfig {
    QString name;            // "upyun" for cloud-upyun.json
    QString publicBaseUrl;   // without trailing "/"
    QString kind;            // "upyun", "ctyun" or "other"
};

// The JSON text in effect for the built-in configuration `name`: the configuration folder's
// cloud-<name>.json when present, else the resource. False when the one in effect cannot be read
// or the configuration folder's file is refused.
// `source` receives the path that was read.
bool embeddedCloudConfigJson(const QString& name, QByteArray* out, QString* source = nullptr);

// The usable built-in configurations, ordered upyun, ctyun, then the others by name. Incomplete
// ones, refused configuration-folder files and ones without a public base URL are skipped with a
// warning.
QList<EmbeddedCloudConfig> loadEmbeddedCloudConfigs();
// The same over explicit folders (resource folder, override folder; an empty override folder
// means no overrides).
QList<EmbeddedCloudConfig> loadEmbeddedCloudConfigs(const QString& resourceDir, const QString& overrideDir);

// publicBaseUrl of every entry of loadEmbeddedCloudConfigs(), in order.
QStringList embeddedCloudPublicBaseUrls();

// Warns when none of the configured update bases shares a host with the built-in cloud
// configurations, and for every base that is not a bucket root (has a path).
void checkUpdateBaseHosts(const std::vector<std::string>& bases);
void checkUpdateBaseHosts(const std::vector<std::string>& bases, const QStringList& embeddedUrls);

} // namespace cv_cloud
