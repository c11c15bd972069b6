#include "console/app/config/cloud_config.h"

#include "common/path_cfg.h"
#include "common/qt/cv_log_qt.h"
#include "console/app/config/deployment_file.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonDocument>
#include <QJsonValue>
#include <QRegularExpression>
#include <QUrl>

#include <algorithm>

namespace cv_cloud {

namespace {

const char* const kResourceDir = ":/config";

QString overrideDirFromPathCfg() {
    return QString::fromStdString(cv_common::PathCfg::instance().cfgDir());
}

QString stripTrailingSlashes(QString s) {
    s = s.trimmed();
    while (s.endsWith(QLatin1Char('/')))
        s.chop(1);
    return s;
}

// True when something (a file, a link, a folder) stands at `path`; links are not followed.
bool entryPresent(const QString& path) {
    const QFileInfo info(path);
    return info.exists() || info.isSymLink();
}

// The configuration folder's file takes the place of the resource. A file there that is not
// owner-only is refused and the name has no configuration at all (`refused` set): the resource
// does not stand in for it.
bool readJsonText(const QString& name, const QString& resourceDir, const QString& overrideDir, QByteArray* out,
                  QString* source, bool* refused = nullptr) {
    if (refused)
        *refused = false;
    const QString fileName = QStringLiteral("cloud-%1.json").arg(name);
    QString path;
    if (!overrideDir.isEmpty() && entryPresent(QDir(overrideDir).filePath(fileName))) {
        path = QDir(overrideDir).filePath(fileName);
        QString reason;
        if (!admitDeploymentFile(path, &reason)) {
            CVLOGQT_WARN << "[cloud] deployment cloud config refused (must be an owner-only file, mode 0600):" << path
                         << reason;
            if (refused)
                *refused = true;
            return false;
        }
    } else {
        path = resourceDir + QLatin1Char('/') + fileName;
        if (!QFileInfo(path).isFile())
            return false;
    }
    QFile f(path);
    if (!f.open(QIODevice::ReadOnly))
        return false;
    if (out)
        *out = f.readAll();
    if (source)
        *source = path;
    return true;
}

int orderRank(const QString& name) {
    if (name == QLatin1String("upyun"))
        return 0;
    if (name == QLatin1String("ctyun"))
        return 1;
    return 2;
}

} // namespace

CloudConfig CloudConfig::fromJson(const QJsonObject& obj) {
    CloudConfig c;
    c.raw = obj;
    const QString typeText = obj.value(QStringLiteral("type")).toString();
    const QJsonObject data = obj.value(QStringLiteral("data")).toObject();
    auto text = [&data](const char* key) { return data.value(QLatin1String(key)).toString(); };

    if (typeText == QLatin1String("local")) {
        c.type = Local;
    } else if (typeText == QLatin1String("upyun")) {
        c.type = Upyun;
        c.serverName = text("serverName");
        c.serverKey = text("serverKey");
        c.resUrl = text("resUrl");
        c.operatorName = text("operatorName");
        c.operatorPassword = text("operatorPassword");
        c.apiUsername = text("apiUsername");
        c.apiPassword = text("apiPassword");
        if (data.contains(QStringLiteral("apiBaseUrl")))
            c.apiBaseUrl = text("apiBaseUrl");
        if (data.contains(QStringLiteral("uploadUrl")))
            c.uploadUrl = text("uploadUrl");
        if (data.contains(QStringLiteral("restUrl")))
            c.restUrl = text("restUrl");
    } else if (typeText == QLatin1String("ctyun")) {
        c.type = Ctyun;
        c.bucket = text("serverName");
        c.accessKey = text("accessKey");
        c.secretKey = text("secretKey");
        if (data.contains(QStringLiteral("endpoint")))
            c.endpoint = text("endpoint");
        // Verification is turned off only by an explicit JSON false; a text, a number or null
        // keeps it on.
        const QJsonValue v = data.value(QStringLiteral("verifySSL"));
        if (v.isBool() && !v.toBool())
            c.verifySSL = false;
    } else {
        c.type = None;
        CVLOGQT_WARN << "[CloudConfig] unknown cloud type:" << typeText;
    }
    return c;
}

bool CloudConfig::isValid() const {
    switch (type) {
    case Local:
        return true;
    case Upyun:
        return !serverName.isEmpty() && !serverKey.isEmpty() && !resUrl.isEmpty() && !operatorName.isEmpty()
               && !operatorPassword.isEmpty() && !apiUsername.isEmpty() && !apiPassword.isEmpty();
    case Ctyun:
        return !bucket.isEmpty() && !accessKey.isEmpty() && !secretKey.isEmpty();
    default:
        return false;
    }
}

bool embeddedCloudConfigJson(const QString& name, QByteArray* out, QString* source) {
    return readJsonText(name, QLatin1String(kResourceDir), overrideDirFromPathCfg(), out, source);
}

QList<EmbeddedCloudConfig> loadEmbeddedCloudConfigs() {
    return loadEmbeddedCloudConfigs(QLatin1String(kResourceDir), overrideDirFromPathCfg());
}

QList<EmbeddedCloudConfig> loadEmbeddedCloudConfigs(const QString& resourceDir, const QString& overrideDir) {
    static const QRegularExpression prefixRe(QStringLiteral("^cloud-"));
    static const QRegularExpression suffixRe(QStringLiteral("\\.json$"));

    QList<EmbeddedCloudConfig> out;
    const QStringList files =
        QDir(resourceDir).entryList({QStringLiteral("cloud-*.json")}, QDir::Files, QDir::Name);
    for (const QString& fileName : files) {
        QString name = fileName;
        name.remove(prefixRe);
        name.remove(suffixRe);
        if (name.isEmpty())
            continue;

        QByteArray bytes;
        QString source;
        bool refused = false;
        if (!readJsonText(name, resourceDir, overrideDir, &bytes, &source, &refused)) {
            if (!refused)
                CVLOGQT_WARN << "[cloud] embedded cloud config unreadable:" << fileName;
            continue;
        }
        if (source != resourceDir + QLatin1Char('/') + fileName)
            CVLOGQT_INFO << "[cloud] embedded cloud config taken from configuration folder:" << source;
        QJsonParseError perr{};
        const QJsonDocument doc = QJsonDocument::fromJson(bytes, &perr);
        if (perr.error != QJsonParseError::NoError || !doc.isObject()) {
            CVLOGQT_WARN << "[cloud] embedded cloud config is not a JSON object:" << fileName;
            continue;
        }
        const CloudConfig cfg = CloudConfig::fromJson(doc.object());
        if (!cfg.isValid()) {
            CVLOGQT_WARN << "[cloud] embedded cloud config incomplete:" << fileName;
            continue;
        }

        QString url;
        QString kind;
        if (cfg.type == CloudConfig::Upyun) {
            url = cfg.resUrl;
            kind = QStringLiteral("upyun");
        } else if (cfg.type == CloudConfig::Ctyun) {
            kind = QStringLiteral("ctyun");
            const QString given =
                doc.object().value(QStringLiteral("data")).toObject().value(QStringLiteral("publicBaseUrl")).toString().trimmed();
            if (!given.isEmpty()) {
                url = given;
            } else {
                const QString host = QUrl(cfg.endpoint).host();
                if (!host.isEmpty())
                    url = QStringLiteral("https://%1.%2").arg(cfg.bucket, host);
            }
        } else {
            kind = QStringLiteral("other");
        }
        url = stripTrailingSlashes(url);
        if (url.isEmpty()) {
            CVLOGQT_WARN << "[cloud] no public base URL derivable for embedded cloud:" << name;
            continue;
        }
        out.append({name, url, kind});
    }

    std::stable_sort(out.begin(), out.end(), [](const EmbeddedCloudConfig& a, const EmbeddedCloudConfig& b) {
        const int ra = orderRank(a.name);
        const int rb = orderRank(b.name);
        if (ra != rb)
            return ra < rb;
        if (ra < 2)
            return false;
        return a.name < b.name;
    });
    return out;
}

QStringList embeddedCloudPublicBaseUrls() {
    QStringList urls;
    for (const EmbeddedCloudConfig& e : loadEmbeddedCloudConfigs())
        urls << e.publicBaseUrl;
    return urls;
}

void checkUpdateBaseHosts(const std::vector<std::string>& bases) {
    checkUpdateBaseHosts(bases, embeddedCloudPublicBaseUrls());
}

void checkUpdateBaseHosts(const std::vector<std::string>& bases, const QStringList& embeddedUrls) {
    if (embeddedUrls.isEmpty() || bases.empty())
        return;
    QStringList baseTexts;
    for (const std::string& b : bases)
        baseTexts << QString::fromStdString(b);

    auto hostsOf = [](const QStringList& urls) {
        QStringList hosts;
        for (const QString& u : urls) {
            const QString h = QUrl(u).host().toLower();
            if (!h.isEmpty() && !hosts.contains(h))
                hosts << h;
        }
        return hosts;
    };
    const QStringList baseHosts = hostsOf(baseTexts);
    const QStringList cloudHosts = hostsOf(embeddedUrls);
    if (!baseHosts.isEmpty() && !cloudHosts.isEmpty()) {
        bool shared = false;
        for (const QString& h : baseHosts)
            shared = shared || cloudHosts.contains(h);
        if (!shared) {
            CVLOGQT_WARN << "[update] update_base host(s)" << baseHosts << "与内嵌 cloud 配置" << cloudHosts
                         << "不同源；若使用反代/CDN 可忽略，否则上传与下载会指向不同桶";
        }
    }
    for (const QString& b : baseTexts) {
        const QUrl url(b);
        if (!url.isValid() || url.host().isEmpty())
            continue;
        const QString path = url.path(QUrl::FullyDecoded);
        if (!path.isEmpty() && path != QLatin1String("/"))
            CVLOGQT_WARN << "[update] update_base should be the bucket root" << "(no path suffix):" << b;
    }
}

} // namespace cv_cloud
