#include "console/cloud/cloud_config_resolver.h"

#include "common/cv_encrypt.h"
#include "common/cv_file.h"
#include "common/key_store.h"
#include "common/qt/cv_log_qt.h"
#include "common/qt/mask_secret_qt.h"
#include "console/app/config/mivo_path_cfg.h"
#include "console/app/config/server_config.h"
#include "console/cloud/cloud_service.h"
#include "console/cloud/server_api_client.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonDocument>
#include <QJsonValue>

#include <sys/stat.h>

#include <atomic>
#include <mutex>
#include <string>

namespace cv_mivo {

using cv_cloud::CloudConfig;

namespace {

const char* const kOverridableKeys[] = {"serverName", "serverKey", "resUrl"};
constexpr int kPullTimeoutMs = 20000;

std::atomic<int> g_state{kCloudDeferred};
std::mutex g_refreshMutex;

std::mutex g_hookMutex;
std::function<bool(const CloudConfig&)> g_initializeHook;

bool initializeCloud(const CloudConfig& config) {
    std::function<bool(const CloudConfig&)> hook;
    {
        std::lock_guard<std::mutex> lock(g_hookMutex);
        hook = g_initializeHook;
    }
    return hook ? hook(config) : cv_cloud::CloudService::instance().initialize(config);
}

QByteArray documentKey() {
    const std::vector<uint8_t> key = cv_common::KeyStore::instance().documentKey();
    return QByteArray(reinterpret_cast<const char*>(key.data()), static_cast<int>(key.size()));
}

QString cachePath() { return MivoPathCfg::instance().cloudConfigCachePath(); }

// A member of the data object as a log shows it; the server key redacted.
QString shown(const QJsonObject& data, const char* key) {
    const QString value = data.value(QLatin1String(key)).toVariant().toString();
    return qstrcmp(key, "serverKey") == 0 ? cv_common_qt::maskSecret(value) : value;
}

} // namespace

int cloudResolveState() { return g_state.load(); }

QJsonObject filterAllowedCloudKeys(const QJsonObject& object) {
    QJsonObject out;
    for (const char* key : kOverridableKeys) {
        const auto it = object.constFind(QLatin1String(key));
        if (it != object.constEnd())
            out.insert(QLatin1String(key), it.value());
    }
    return out;
}

CloudConfig mergeServerCloudConfig(const CloudConfig& base, const QJsonObject& override) {
    QJsonObject whole = base.raw;
    QJsonObject data = whole.value(QStringLiteral("data")).toObject();
    for (const char* key : kOverridableKeys) {
        const auto it = override.constFind(QLatin1String(key));
        if (it != override.constEnd())
            data.insert(QLatin1String(key), it.value());
    }
    whole.insert(QStringLiteral("data"), data);
    return CloudConfig::fromJson(whole);
}

CloudConfig loadQrcDefaultConfig() {
    QByteArray bytes;
    if (!cv_cloud::embeddedCloudConfigJson(QStringLiteral("upyun"), &bytes)) {
        CVLOGQT_WARN << "loadQrcDefaultConfig: no QRC cloud-upyun.json, cloud disabled";
        return CloudConfig::fromJson(QJsonObject());
    }
    const QJsonObject obj = QJsonDocument::fromJson(bytes).object();
    if (obj.isEmpty()) {
        CVLOGQT_WARN << "loadQrcDefaultConfig: empty QRC cloud config";
        return CloudConfig::fromJson(QJsonObject());
    }
    return CloudConfig::fromJson(obj);
}

ServerCloudConfigResult loadCloudConfigFromServer() {
    ServerCloudConfigResult r;
    r.config = loadQrcDefaultConfig();
    if (!r.config.isValid() || !ServerConfig::instance().isConfigured())
        return r;

    const ServerApiResult reply =
        ServerApiClient::instance().httpForm(QJsonObject(), QStringLiteral("/sys/getUpYunConfig"), kPullTimeoutMs);
    if (!reply.ok) {
        CVLOGQT_WARN << "loadCloudConfigFromServer: getUpYunConfig failed, keep QRC default:" << reply.error;
        return r;
    }
    r.ok = true;
    const QJsonObject f = filterAllowedCloudKeys(reply.data);
    if (f.isEmpty()) {
        CVLOGQT_WARN << "loadCloudConfigFromServer: response ok but no serverName/serverKey/resUrl in data, "
                        "keep QRC default";
        return r;
    }
    r.config = mergeServerCloudConfig(r.config, f);
    r.overridden = true;
    r.serverData = f;
    CVLOGQT_INFO << "loadCloudConfigFromServer: refreshed serverName/serverKey/resUrl from /sys/getUpYunConfig";
    auto received = [&f](const char* key) {
        return f.contains(QLatin1String(key)) ? shown(f, key) : QStringLiteral("<unchanged>");
    };
    CVLOGQT_INFO << "loadCloudConfigFromServer: server config" << QStringLiteral("serverName=") + received("serverName")
                 << QStringLiteral("serverKey=") + received("serverKey")
                 << QStringLiteral("resUrl=") + received("resUrl");
    return r;
}

// ---- the cache --------------------------------------------------------------------------------

bool decodeCloudConfigCache(const QByteArray& blob, const QByteArray& key, const QString& path, QJsonObject* data,
                            QString* baseUrl) {
    if (data)
        *data = QJsonObject();
    if (baseUrl)
        baseUrl->clear();
    QByteArray plain;
    if (!cv_common::CvEncrypt::decryptGcmBytes(blob, key, plain)) {
        CVLOGQT_WARN << "loadCloudConfigCache: decrypt failed:" << path;
        return false;
    }
    const QJsonDocument doc = QJsonDocument::fromJson(plain);
    if (!doc.isObject()) {
        CVLOGQT_WARN << "loadCloudConfigCache: invalid JSON:" << path;
        return false;
    }
    const QJsonObject obj = doc.object();
    if (obj.value(QStringLiteral("schema")).toInt(0) != 1) {
        CVLOGQT_WARN << "loadCloudConfigCache: unsupported schema:" << path;
        return false;
    }
    const QString base = obj.value(QStringLiteral("baseUrl")).toString();
    if (base.isEmpty()) {
        CVLOGQT_WARN << "loadCloudConfigCache: empty baseUrl:" << path;
        return false;
    }
    const QJsonObject stored = obj.value(QStringLiteral("data")).toObject();
    if (filterAllowedCloudKeys(stored).isEmpty()) {
        CVLOGQT_WARN << "loadCloudConfigCache: no override fields:" << path;
        return false;
    }
    if (data)
        *data = stored;
    if (baseUrl)
        *baseUrl = base;
    return true;
}

bool loadCloudConfigCache(const QString& path, const QByteArray& key, QJsonObject* data, QString* baseUrl) {
    if (data)
        *data = QJsonObject();
    if (baseUrl)
        baseUrl->clear();
    if (path.isEmpty() || !QFileInfo::exists(path))
        return false;
    QFile f(path);
    if (!f.open(QIODevice::ReadOnly)) {
        CVLOGQT_WARN << "loadCloudConfigCache: open failed:" << path;
        return false;
    }
    return decodeCloudConfigCache(f.readAll(), key, path, data, baseUrl);
}

bool loadCloudConfigCache(QJsonObject* data, QString* baseUrl) {
    return loadCloudConfigCache(cachePath(), documentKey(), data, baseUrl);
}

bool writeCloudConfigCache(const QString& path, const QByteArray& key, const QJsonObject& data,
                           const QString& baseUrl) {
    if (path.isEmpty()) {
        CVLOGQT_WARN << "writeCloudConfigCache: empty cache path (PathCfg uninitialized)";
        return false;
    }
    const QJsonObject doc{{QStringLiteral("schema"), 1}, {QStringLiteral("baseUrl"), baseUrl},
                          {QStringLiteral("data"), data}};
    const QByteArray blob =
        cv_common::CvEncrypt::encryptGcmBytes(QJsonDocument(doc).toJson(QJsonDocument::Compact), key);
    if (blob.isEmpty()) {
        CVLOGQT_WARN << "writeCloudConfigCache: encrypt failed";
        return false;
    }

    // The cache holds the platform's form-API key: its folder is the owner's alone.
    const QString dir = QFileInfo(path).absolutePath();
    if (!QDir().mkpath(dir) || ::chmod(QFile::encodeName(dir).constData(), 0700) != 0) {
        CVLOGQT_WARN << "writeCloudConfigCache: mkpath failed:" << dir;
        return false;
    }

    std::string error;
    const std::string target = QFile::encodeName(path).toStdString();
    if (!cv_common::CvFile::writeFileAtomic(target, blob.toStdString(), &error)) {
        if (error.rfind("open-tmp:", 0) == 0)
            CVLOGQT_WARN << "writeCloudConfigCache: open failed:" << path;
        else if (error.rfind("write:", 0) == 0 || error.rfind("fsync:", 0) == 0 || error.rfind("close:", 0) == 0)
            CVLOGQT_WARN << "writeCloudConfigCache: write failed:" << path;
        else
            CVLOGQT_WARN << "writeCloudConfigCache: commit failed:" << path;
        return false;
    }
    // A replacement keeps the mode of the file it replaced, and a new file gets the umask's.
    if (::chmod(target.c_str(), 0600) != 0) {
        QFile::remove(path);
        CVLOGQT_WARN << "writeCloudConfigCache: commit failed:" << path;
        return false;
    }
    CVLOGQT_INFO << "writeCloudConfigCache: cached server cloud override at" << path;
    return true;
}

bool writeCloudConfigCache(const QJsonObject& data, const QString& baseUrl) {
    return writeCloudConfigCache(cachePath(), documentKey(), data, baseUrl);
}

// ---- start-up and login -------------------------------------------------------------------------

void initCloudAtStartup() {
    const CloudConfig config = loadQrcDefaultConfig();
    QJsonObject data;
    QString cachedBase;
    const bool cacheOk = loadCloudConfigCache(&data, &cachedBase);
    const QString base = ServerConfig::instance().baseUrl();
    const bool configured = ServerConfig::instance().isConfigured();

    if (cacheOk && cachedBase == base && config.isValid()) {
        const CloudConfig merged = mergeServerCloudConfig(config, data);
        if (initializeCloud(merged)) {
            g_state.store(kCloudFromCache);
            const QJsonObject m = merged.raw.value(QStringLiteral("data")).toObject();
            CVLOGQT_INFO << "startup cloud initialized from cache" << QStringLiteral("serverName=") + shown(m, "serverName")
                         << QStringLiteral("resUrl=") + shown(m, "resUrl")
                         << QStringLiteral("serverKey=") + shown(m, "serverKey");
        } else {
            g_state.store(kCloudDeferred);
            CVLOGQT_WARN << "startup: cloud initialize from cache failed,"
                         << "uploads deferred until next login refresh";
        }
        return;
    }

    if (cacheOk && configured && cachedBase != base) {
        const QString path = cachePath();
        QFile::remove(path);
        CVLOGQT_WARN << "startup: removed stale cloud config cache (baseUrl mismatch):" << path;
    }
    g_state.store(kCloudDeferred);
    if (configured)
        CVLOGQT_WARN << "startup: no usable cloud config (server configured, cache missing/stale),"
                     << "uploads deferred until next successful login refresh";
    else
        CVLOGQT_WARN << "startup: server not configured, cloud disabled (fail-closed)";
}

void refreshCloudConfigFromServer() {
    std::lock_guard<std::mutex> lock(g_refreshMutex);
    if (g_state.load() == kCloudResolved) {
        CVLOGQT_INFO << "refreshCloudConfigFromServer: already resolved this process, skip";
        return;
    }
    const ServerCloudConfigResult r = loadCloudConfigFromServer();
    if (!r.config.isValid()) {
        g_state.store(kCloudDeferred);
        CVLOGQT_WARN << "refreshCloudConfigFromServer: cloud config invalid, cloud disabled";
        return;
    }
    if (!r.ok) {
        // The cloud keeps what it had (the cached configuration, for instance).
        CVLOGQT_WARN << "refreshCloudConfigFromServer: server pull failed, defer cloud initialization";
        g_state.store(kCloudDeferred);
        return;
    }
    if (r.overridden && r.config.type == CloudConfig::Upyun)
        writeCloudConfigCache(r.serverData, ServerConfig::instance().baseUrl());   // a failure is logged there
    if (!initializeCloud(r.config)) {
        g_state.store(kCloudDeferred);
        CVLOGQT_WARN << "refreshCloudConfigFromServer: cloud initialize failed";
        return;
    }
    g_state.store(kCloudResolved);
    if (r.overridden)
        CVLOGQT_INFO << "refreshCloudConfigFromServer: cloud re-initialized from server, type=" << r.config.type;
    else
        CVLOGQT_INFO << "refreshCloudConfigFromServer: server consulted, QRC config authoritative, type="
                     << r.config.type;
}

// ---- tests --------------------------------------------------------------------------------------

void resetCloudResolveForTest() {
    std::lock_guard<std::mutex> lock(g_refreshMutex);
    g_state.store(kCloudDeferred);
    setCloudInitializeForTest({});
}

void setCloudInitializeForTest(std::function<bool(const CloudConfig&)> initialize) {
    std::lock_guard<std::mutex> lock(g_hookMutex);
    g_initializeHook = std::move(initialize);
}

} // namespace cv_mivo
