// Which cloud configuration the console's CloudService runs on, and when it gets it.
//
// The default is the deployment's own account, embeddedCloudConfigJson("upyun"): the
// configuration folder's owner-only cloud-upyun.json, else the built-in resource (shipped without
// an account, so the cloud stays off). The central platform may override three members of it
// ("serverName", "serverKey", "resUrl") through /sys/getUpYunConfig, which needs a logged-in
// session. So that the next start can turn the cloud on before anyone logs in, the platform's
// override is kept in an encrypted cache (MivoPathCfg::cloudConfigCachePath, SM4-GCM under the key
// store's document key, file 0600 in a 0700 folder) together with the platform address it came
// from:
//
//   start-up   initCloudAtStartup: the default with the cached override, when the cache was
//              written for the current platform address (state 0); a cache of another address is
//              deleted; without a platform address the cloud stays off (fail-closed).
//   login      refreshCloudConfigFromServer, after every successful login: until one refresh has
//              succeeded in this process, the default with the platform's override (state 1); the
//              cache is rewritten when the platform overrode something of an Upyun default.
//
// No failure here stops the console or a login: the cloud stays off, or on what it had, and the
// uploaders defer. The resolution state is one process-wide atomic; refreshes are serialised by a
// process-wide mutex. initCloudAtStartup runs on the GUI thread before the HTTP server accepts
// requests; refreshCloudConfigFromServer on the login request's connection thread.
#pragma once

#include "console/app/config/cloud_config.h"

#include <QByteArray>
#include <QJsonObject>
#include <QString>

#include <functional>

namespace cv_mivo {

// Resolution states (cloudResolveState).
enum CloudResolveState : int {
    kCloudFromCache = 0,       // initialised from the cache at start-up
    kCloudResolved = 1,        // resolved with the platform in this process
    kCloudDeferred = 2,        // deferred or disabled (the initial state)
};

struct ServerCloudConfigResult {
    cv_cloud::CloudConfig config;   // the default, merged with the platform's override when there was one
    bool ok = false;                // the platform answered with success
    bool overridden = false;        // at least one overridable member came from the platform
    QJsonObject serverData;         // the overridable members the platform sent
};

// Start-up: see above. Always returns; the cloud step of start-up reports success.
void initCloudAtStartup();
// After every successful login (teacher or family), after the server time sync.
void refreshCloudConfigFromServer();
int cloudResolveState();

// The default with the platform's override; asks the platform (form POST /sys/getUpYunConfig,
// 20000 ms) only when the default is complete and a platform address is set.
ServerCloudConfigResult loadCloudConfigFromServer();
// The default configuration; an empty one (type none) when it is missing or empty.
cv_cloud::CloudConfig loadQrcDefaultConfig();

// The cache at MivoPathCfg::cloudConfigCachePath under KeyStore::documentKey. Reading clears both
// outputs first; a missing file is false without a word, any other refusal false with a warning
// (the file stays where it is). The data comes back as stored, unfiltered.
bool loadCloudConfigCache(QJsonObject* data, QString* baseUrl);
bool writeCloudConfigCache(const QJsonObject& data, const QString& baseUrl);
// The same at an explicit path under an explicit key.
bool loadCloudConfigCache(const QString& path, const QByteArray& key, QJsonObject* data, QString* baseUrl);
bool writeCloudConfigCache(const QString& path, const QByteArray& key, const QJsonObject& data,
                           const QString& baseUrl);
// The checks of a cache file's content (`path` only names it in warnings).
bool decodeCloudConfigCache(const QByteArray& blob, const QByteArray& key, const QString& path, QJsonObject* data,
                            QString* baseUrl);

// The base's whole document with the overridable members of `override` put into its "data".
cv_cloud::CloudConfig mergeServerCloudConfig(const cv_cloud::CloudConfig& base, const QJsonObject& override);
// The overridable members of `object`, unchanged.
QJsonObject filterAllowedCloudKeys(const QJsonObject& object);

// Tests: back to the initial state (2), and the real CloudService::instance().initialize.
void resetCloudResolveForTest();
// Tests: what hands a configuration to the cloud (empty: CloudService::instance().initialize).
void setCloudInitializeForTest(std::function<bool(const cv_cloud::CloudConfig&)> initialize);

} // namespace cv_mivo
