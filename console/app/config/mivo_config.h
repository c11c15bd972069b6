// MivoConfig: the console's configuration.
//
// The built-in INI template (the Qt resource ":/config/cv_mivo.ini") is overlaid key by key with
// the user's INI (<cfgDir>/cv_mivo.ini); getters answer typed questions about the merged table,
// each with its own default and coercion rule, so a bad value never fails start-up. The user file
// holds only what a person or persistServerAddr put there.
//
// Start-up fills it in three steps, in this order, on the GUI thread:
//   initPhase1("cv_mivo", 29292)      data folders, read and merge both INI files
//   loadAppConfig()                   parse [httpserver], [session] and [agent_release]
//   initKeyStoreAndServerConfig()     key store, central-server base URL
// persistServerAddr may run in between, as often as the user retries. Afterwards the object is
// only read, from any thread, without a lock.
#pragma once

#include "console/app/config/agent_release_config.h"
#include "console/app/config/ini_file.h"

#include <QString>
#include <QStringList>

#include <string>

namespace cv_common {
class PathCfg;
}

namespace cv_mivo {

// The HTTP server settings.
struct AppConfig {
    int port = 0;
    QString bindAddress;
    QStringList corsAllowedOrigins{QStringLiteral("*")};
    int rateLimitPerMinute = 0;      // per minute and client; 0 = no limit
    bool healthCheckEnabled = true;  // whether /api/health is answered
    // Seconds an idle keep-alive connection stays open; above the student page's 10 s heartbeat
    // with room, so a beat never meets a connection the console has just closed.
    int keepAliveTimeoutSec = 30;
    // [httpserver] body_budget_mb: memory that request bodies above the small routes' limit may
    // hold at once; a further one waits unread, then gets 503.
    qint64 bodyBudgetBytes = 64LL << 20;
};

// [upload] what students' media (screenshots, traces, videos) may hold on the console:
// student_media_quota_mb per student and service_media_quota_mb per service (beyond either an
// upload is refused with "mivo.student.upload.quotaExceeded"), and media_min_free_mb: below this
// much free space under the data root media are refused (answers never are).
struct MediaStoreConfig {
    qint64 studentQuotaBytes = 300LL << 20;
    qint64 serviceQuotaBytes = 32768LL << 20;
    qint64 minFreeBytes = 1024LL << 20;
};

class MivoConfig {
public:
    static MivoConfig& instance();

    bool initPhase1(const QString& baseName, int defaultPort);
    bool loadAppConfig();
    // False when an earlier step has not run or the key store cannot be initialised.
    bool initKeyStoreAndServerConfig();
    // Validates and normalises a central-server address and stores it as [center] server_addr in
    // the user INI; on failure `errorText` (may be null) receives the catalogue text.
    bool persistServerAddr(const QString& addr, QString* errorText);

    // Parsed by loadAppConfig (initial values before it runs).
    const AppConfig& appConfig() const { return app_; }
    int port() const { return app_.port; }
    const cv_agent_release::AgentReleaseConfig& agentReleaseConfig() const { return agentRelease_; }
    bool backendKeepalive() const { return backendKeepalive_; }
    int keepaliveMin() const { return keepaliveMin_; }
    int keepaliveJitterSec() const { return keepaliveJitterSec_; }
    // [upload] interval_ms: the tick of the upload and media workers (default 60000, at least 1000).
    int uploadIntervalMs() const { return uploadIntervalMs_; }
    const MediaStoreConfig& mediaStore() const { return mediaStore_; }
    static constexpr int kDefaultUploadIntervalMs = 60000;
    static constexpr int kMinUploadIntervalMs = 1000;

    // Read from the merged table on every call.
    QString serverAddr() const;     // trimmed
    QString webTeacherUrl() const;
    QString webFamilyUrl() const;
    QString updateBase() const;
    std::string updateChannel() const;   // from the template only: "stable", "beta" or "alpha"
    bool updateCenterFallback() const;
    QString updateCenterManifestPath() const;
    QStringList updateBaseList() const;
    bool autoPurgeOnSchemaChange() const;
    // [auth] allow_remote_teacher_login: "true" or "1" (trimmed, any case) admits teacher logins
    // from machines other than the console's own; anything else, or no value, does not.
    bool allowRemoteTeacherLogin() const;
    QStringList opDownloadHosts() const;
    QString opVdiskDrive() const;        // "W", "X", "Y" or "Z"

    QString browserPath() const;
    bool browserEnabled() const;
    QString browserOpenMode() const;
    QString browserUserDataDir() const;
    QString browserTitleMatch() const;
    int browserWidth() const;
    int browserHeight() const;
    bool browserReuseWindow() const;
    bool browserStartMaximized() const;
    QString browserColdStartPolicy() const;

    int statsAbortPaperBytes() const;
    int statsWarnPaperBytes() const;
    int statsArchiveDrainTimeoutMs() const;
    int statsUploadTimeoutMs() const;
    // [upload] finish_pass_ms: how long a finish's last upload pass may take (default 60000).
    int uploadFinishPassMs() const;

    bool isServerConfigured() const;
    QString serverBaseUrl() const;
    cv_common::PathCfg& pathCfg() const;

    QString baseName() const { return baseName_; }
    QString userIniPath() const { return userIniPath_; }
    bool phase1Done() const { return phase1Done_; }
    bool appConfigLoaded() const { return appConfigLoaded_; }
    bool serverStepDone() const { return serverStepDone_; }

    // The tables themselves (merged = template overlaid with the user file).
    const IniSections& mergedSections() const { return merged_; }
    const IniSections& templateSections() const { return templateSections_; }

    // Reads one INI file into `table`; a missing file changes nothing.
    static void loadIni(const QString& path, IniSections& table, bool overwrite);

    // Where the template resource is looked for (default ":/config"); tests point it elsewhere.
    void setTemplateDir(const QString& dir) { templateDir_ = dir; }

    MivoConfig() = default;  // tests may build their own; the console uses instance()
    MivoConfig(const MivoConfig&) = delete;
    MivoConfig& operator=(const MivoConfig&) = delete;

private:
    bool has(const char* section, const char* key) const;
    QString merged(const char* section, const char* key, const QString& fallback = QString()) const;
    QString templ(const char* section, const char* key) const;

    IniSections merged_;
    IniSections templateSections_;
    QString baseName_;
    QString userIniPath_;
    int defaultPort_ = 0;
    bool phase1Done_ = false;
    bool appConfigLoaded_ = false;
    bool serverStepDone_ = false;
    bool backendKeepalive_ = true;
    int keepaliveMin_ = 9;
    int keepaliveJitterSec_ = 20;
    int uploadIntervalMs_ = kDefaultUploadIntervalMs;
    MediaStoreConfig mediaStore_;
    AppConfig app_;
    cv_agent_release::AgentReleaseConfig agentRelease_;
    QString templateDir_ = QStringLiteral(":/config");
};

} // namespace cv_mivo
