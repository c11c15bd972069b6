#include "console/app/config/mivo_config.h"

#include "common/key_store.h"
#include "common/path_cfg.h"
#include "common/qt/cv_log_qt.h"
#include "common/qt/msg_catalog.h"
#include "common/update/manifest.h"
#include "console/app/config/cloud_config.h"
#include "console/app/config/mivo_path_cfg.h"
#include "console/app/config/server_config.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <algorithm>

namespace cv_mivo {

namespace {

using cv_common_qt::MsgCatalog;

constexpr int kDefaultKeepaliveMin = 9;
constexpr int kDefaultKeepaliveJitterSec = 20;
constexpr int kBrowserSizeCap = 100000;

// Base-10 integer; false when the text is not one.
bool parseInt(const QString& text, int* out) {
    bool ok = false;
    const int v = text.toInt(&ok, 10);
    if (ok)
        *out = v;
    return ok;
}

// "positive integer, else default"
int positiveOr(const QString& text, int fallback) {
    int v = 0;
    return parseInt(text, &v) && v >= 1 ? v : fallback;
}

// Agent-release flags: trimmed, lower-cased; empty keeps the default; true for "true" or "1".
bool flagRuleA(const QString& raw, bool fallback) {
    const QString v = raw.trimmed().toLower();
    if (v.isEmpty())
        return fallback;
    return v == QLatin1String("true") || v == QLatin1String("1");
}

// health_check_enabled: lower-cased but not trimmed; empty keeps the default.
bool flagRuleB(const QString& raw, bool fallback) {
    const QString v = raw.toLower();
    if (v.isEmpty())
        return fallback;
    return v == QLatin1String("true") || v == QLatin1String("1");
}

// backend_keepalive (key present): lower-cased, not trimmed; empty is false.
bool flagRuleC(const QString& raw) {
    const QString v = raw.toLower();
    return v == QLatin1String("true") || v == QLatin1String("1");
}

// Maintenance and browser flags: false only for "false" or "0".
bool flagRuleD(const QString& raw) {
    const QString v = raw.trimmed().toLower();
    return !(v == QLatin1String("false") || v == QLatin1String("0"));
}

// Browser width and height: 0..100000, anything else 0.
int sizeRule(const QString& raw) {
    int v = 0;
    if (!parseInt(raw, &v) || v < 0)
        return 0;
    return std::min(v, kBrowserSizeCap);
}

bool isKnownChannel(const QString& channel) { return cv_update::isKnownChannel(channel.toStdString()); }

QString catalogText(const char* key) {
    return MsgCatalog::translate(QString::fromLatin1(key));
}

bool failWith(QString* errorText, const QString& text) {
    if (errorText)
        *errorText = text;
    return false;
}

// The address rule of the server-address prompt: trimmed, no trailing "/", no blank, comma,
// full-width comma, ideographic full stop or backslash, "http://" put in front when there is no
// scheme, and only http:// or https:// (case-sensitive) accepted.
bool normalizeAddress(const QString& input, QString* normalized, const char** errorKey) {
    QString a = input.trimmed();
    while (a.endsWith(QLatin1Char('/')))
        a.chop(1);
    if (a.isEmpty()) {
        *errorKey = "mivo.config.validate.addrEmpty";
        return false;
    }
    static const QChar kForbidden[] = {QChar(0x0020), QChar(0x002C), QChar(0xFF0C), QChar(0x3002), QChar(0x005C)};
    for (QChar c : kForbidden) {
        if (a.contains(c)) {
            *errorKey = "mivo.config.validate.addrInvalidChars";
            return false;
        }
    }
    if (!a.contains(QLatin1String("://")))
        a.prepend(QLatin1String("http://"));
    if (!a.startsWith(QLatin1String("http://")) && !a.startsWith(QLatin1String("https://"))) {
        *errorKey = "mivo.config.validate.addrSchemeRequired";
        return false;
    }
    *normalized = a;
    return true;
}

} // namespace

MivoConfig& MivoConfig::instance() {
    static MivoConfig cfg;
    return cfg;
}

void MivoConfig::loadIni(const QString& path, IniSections& table, bool overwrite) {
    if (!QFileInfo::exists(path))
        return;
    QString err;
    if (!IniFile::readInto(path, table, overwrite, &err))
        CVLOGQT_WARN << "MivoConfig::loadIni: cannot read" << path << err;
}

bool MivoConfig::has(const char* section, const char* key) const {
    const auto s = merged_.constFind(QLatin1String(section));
    return s != merged_.cend() && s->contains(QLatin1String(key));
}

QString MivoConfig::merged(const char* section, const char* key, const QString& fallback) const {
    const auto s = merged_.constFind(QLatin1String(section));
    if (s == merged_.cend())
        return fallback;
    const auto k = s->constFind(QLatin1String(key));
    return k == s->cend() ? fallback : *k;
}

QString MivoConfig::templ(const char* section, const char* key) const {
    const auto s = templateSections_.constFind(QLatin1String(section));
    if (s == templateSections_.cend())
        return QString();
    return s->value(QLatin1String(key));
}

bool MivoConfig::initPhase1(const QString& baseName, int defaultPort) {
    cv_common::PathCfg& paths = cv_common::PathCfg::instance();
    if (!paths.init("corvelware", "cv_mivo")) {
        CVLOGQT_ERROR << "MivoConfig::initPhase1: PathCfg init failed";
        return false;
    }
    baseName_ = baseName;
    defaultPort_ = defaultPort;
    userIniPath_ = QString::fromStdString(paths.cfgDir()) + QLatin1Char('/') + baseName + QStringLiteral(".ini");

    merged_.clear();
    templateSections_.clear();

    const QString templatePath = templateDir_ + QLatin1Char('/') + baseName + QStringLiteral(".ini");
    loadIni(templatePath, templateSections_, false);
    merged_ = templateSections_;

    if (QFileInfo::exists(userIniPath_))
        loadIni(userIniPath_, merged_, true);
    else
        CVLOGQT_INFO << "MivoConfig::initPhase1: user INI not found, using QRC defaults:" << userIniPath_;

    CVLOGQT_INFO << "MivoConfig::initPhase1: merged INI (QRC + user overrides)" << "qrc:" << templatePath
                 << "user:" << userIniPath_ << "sections:" << merged_.size();

    MivoPathCfg::instance();
    phase1Done_ = true;
    return true;
}

bool MivoConfig::loadAppConfig() {
    if (!phase1Done_) {
        CVLOGQT_ERROR << "MivoConfig::loadAppConfig: initPhase1 not called yet";
        return false;
    }

    app_ = AppConfig();
    backendKeepalive_ = true;
    keepaliveMin_ = kDefaultKeepaliveMin;
    keepaliveJitterSec_ = kDefaultKeepaliveJitterSec;

    // [httpserver]
    int port = 0;
    app_.port = parseInt(merged("httpserver", "port"), &port) && port != 0 ? port : defaultPort_;
    const QString bind = merged("httpserver", "bind_address").trimmed();
    app_.bindAddress = bind.isEmpty() ? QStringLiteral("0.0.0.0") : bind;
    const QString origins = merged("httpserver", "cors_allowed_origins");
    if (!origins.isEmpty()) {
        const QStringList list = origins.split(QLatin1Char(','), Qt::SkipEmptyParts);
        if (!list.isEmpty())
            app_.corsAllowedOrigins = list;
    }
    int rate = 0;
    app_.rateLimitPerMinute = parseInt(merged("httpserver", "rate_limit_per_minute"), &rate) ? rate : 0;
    int keepAlive = 0;
    if (parseInt(merged("httpserver", "keep_alive_timeout_sec"), &keepAlive) && keepAlive > 0)
        app_.keepAliveTimeoutSec = keepAlive;
    if (has("httpserver", "health_check_enabled"))
        app_.healthCheckEnabled = flagRuleB(merged("httpserver", "health_check_enabled"), app_.healthCheckEnabled);
    // A size in MiB: a positive whole number, else `fallback` bytes.
    auto mebibytes = [this](const char* section, const char* key, qint64 fallback) {
        int v = 0;
        return parseInt(merged(section, key), &v) && v > 0 ? static_cast<qint64>(v) << 20 : fallback;
    };
    app_.bodyBudgetBytes = mebibytes("httpserver", "body_budget_mb", app_.bodyBudgetBytes);

    // [session]
    if (has("session", "backend_keepalive"))
        backendKeepalive_ = flagRuleC(merged("session", "backend_keepalive"));
    if (has("session", "keepalive_min")) {
        int v = 0;
        if (parseInt(merged("session", "keepalive_min"), &v) && v > 0)
            keepaliveMin_ = v;
    }
    if (has("session", "keepalive_jitter_sec")) {
        int v = 0;
        keepaliveJitterSec_ = parseInt(merged("session", "keepalive_jitter_sec"), &v) && v >= 1 ? v : 0;
    }

    // [upload]
    mediaStore_ = MediaStoreConfig();
    mediaStore_.studentQuotaBytes = mebibytes("upload", "student_media_quota_mb", mediaStore_.studentQuotaBytes);
    mediaStore_.serviceQuotaBytes = mebibytes("upload", "service_media_quota_mb", mediaStore_.serviceQuotaBytes);
    mediaStore_.minFreeBytes = mebibytes("upload", "media_min_free_mb", mediaStore_.minFreeBytes);
    uploadIntervalMs_ = kDefaultUploadIntervalMs;
    if (has("upload", "interval_ms")) {
        int v = 0;
        if (parseInt(merged("upload", "interval_ms"), &v) && v > 0)
            uploadIntervalMs_ = std::max(v, static_cast<int>(kMinUploadIntervalMs));
    }

    // [agent_release]
    agentRelease_ = cv_agent_release::AgentReleaseConfig();
    agentRelease_.releaseEnabled = flagRuleA(merged("agent_release", "release_enabled"), agentRelease_.releaseEnabled);
    agentRelease_.reportEnabled = flagRuleA(merged("agent_release", "report_enabled"), agentRelease_.reportEnabled);
    agentRelease_.autoRefreshOnStart =
        flagRuleA(merged("agent_release", "auto_refresh_on_start"), agentRelease_.autoRefreshOnStart);
    agentRelease_.cacheTtlMin = positiveOr(merged("agent_release", "cache_ttl_min"), agentRelease_.cacheTtlMin);
    agentRelease_.reportRateLimitPerMin =
        positiveOr(merged("agent_release", "report_rate_limit_per_min"), agentRelease_.reportRateLimitPerMin);
    agentRelease_.platforms = merged("agent_release", "platforms").trimmed();
    agentRelease_.maxConcurrentDownloads = std::clamp(
        positiveOr(merged("agent_release", "max_concurrent_downloads"), agentRelease_.maxConcurrentDownloads), 8, 16);
    agentRelease_.appId = QStringLiteral("cv_agent_mivo");
    agentRelease_.channel = QString::fromStdString(updateChannel());
    agentRelease_.updateBases = updateBaseList();

    appConfigLoaded_ = true;
    CVLOGQT_INFO << "MivoConfig::loadAppConfig: port:" << app_.port << "rateLimit:" << app_.rateLimitPerMinute << "/min";
    return true;
}

bool MivoConfig::initKeyStoreAndServerConfig() {
    if (!phase1Done_ || !appConfigLoaded_) {
        CVLOGQT_ERROR << "MivoConfig::initKeyStoreAndServerConfig: initPhase1/loadAppConfig not completed yet";
        return false;
    }

    CVLOGQT_INFO << "MivoConfig: loading KeyStore...";
    if (!cv_common::KeyStore::instance().init()) {
        // Without the document key nothing encrypted can be read or written.
        CVLOGQT_ERROR << "MivoConfig: KeyStore init failed";
        return false;
    }
    CVLOGQT_INFO << "MivoConfig: KeyStore loaded";

    const QString addr = merged("center", "server_addr").trimmed();
    if (addr.isEmpty()) {
        CVLOGQT_INFO << "MivoConfig: [center] server_addr empty — server access disabled";
    } else if (addr.startsWith(QLatin1String("http://")) || addr.startsWith(QLatin1String("https://"))) {
        ServerConfig::instance().setBaseUrl(addr);
        CVLOGQT_INFO << "MivoConfig: server configured, baseUrl=" << ServerConfig::instance().baseUrl();
    } else {
        CVLOGQT_ERROR << "MivoConfig: invalid server_addr (must start with http:// or https://):" << addr;
    }

    serverStepDone_ = true;
    return true;
}

bool MivoConfig::persistServerAddr(const QString& addr, QString* errorText) {
    QString a;
    const char* errorKey = nullptr;
    if (!normalizeAddress(addr, &a, &errorKey))
        return failWith(errorText, catalogText(errorKey));

    if (userIniPath_.isEmpty())
        return failWith(errorText, catalogText("mivo.config.iniPathEmpty"));

    const QFileInfo info(userIniPath_);
    const QString folder = info.absolutePath();
    if (!QDir().mkpath(folder))
        return failWith(errorText, catalogText("mivo.config.mkdirFailed").arg(folder));

    if (info.exists()) {
        const QFileDevice::Permissions perms = QFile::permissions(userIniPath_);
        const bool readOnly = !perms.testFlag(QFileDevice::WriteOwner) || !info.isWritable();
        if (readOnly) {
            // Only the owner gets write access back; group and others stay as they were.
            QFile::setPermissions(userIniPath_, perms | QFileDevice::WriteOwner | QFileDevice::WriteUser);
            const QFileInfo again(userIniPath_);
            if (!QFile::permissions(userIniPath_).testFlag(QFileDevice::WriteOwner) || !again.isWritable())
                return failWith(errorText, catalogText("mivo.config.fileReadonly").arg(userIniPath_));
            CVLOGQT_WARN << "persistServerAddr: INI 原为只读，已自动解除只读:" << userIniPath_;
        }
    }

    QString writeError;
    if (!IniFile::setValue(userIniPath_, QStringLiteral("center"), QStringLiteral("server_addr"), a, &writeError)) {
        CVLOGQT_ERROR << "persistServerAddr: write failed:" << userIniPath_ << writeError;
        return failWith(errorText, catalogText("mivo.config.writeFailed").arg(userIniPath_));
    }

    IniSections readBack;
    IniFile::readInto(userIniPath_, readBack, true);
    const QString stored = readBack.value(QStringLiteral("center")).value(QStringLiteral("server_addr"));
    if (stored != a)
        return failWith(errorText, catalogText("mivo.config.readbackMismatch").arg(a, stored, userIniPath_));

    merged_[QStringLiteral("center")][QStringLiteral("server_addr")] = a;
    ServerConfig::instance().setBaseUrl(a);
    CVLOGQT_INFO << "persistServerAddr: saved" << a << "->" << userIniPath_;
    return true;
}

QString MivoConfig::serverAddr() const { return merged("center", "server_addr").trimmed(); }

QString MivoConfig::webTeacherUrl() const { return merged("center", "web_teacher_url"); }

QString MivoConfig::webFamilyUrl() const { return merged("center", "web_family_url"); }

QString MivoConfig::updateBase() const {
    const QString v = merged("update", "update_base").trimmed();
    return v.isEmpty() ? templ("update", "update_base").trimmed() : v;
}

std::string MivoConfig::updateChannel() const {
    const QString v = templ("update", "channel").trimmed();
    if (v.isEmpty())
        return "beta";
    if (!isKnownChannel(v)) {
        CVLOGQT_WARN << "[update] unknown channel in QRC:" << v << "; falling back to" << "beta";
        return "beta";
    }
    return v.toStdString();
}

bool MivoConfig::updateCenterFallback() const {
    QString v = merged("update", "center_fallback").trimmed();
    if (v.isEmpty())
        v = templ("update", "center_fallback").trimmed();
    if (v.isEmpty())
        return false;
    const QString lower = v.toLower();
    if (lower == QLatin1String("on") || lower == QLatin1String("1") || lower == QLatin1String("true"))
        return true;
    if (lower == QLatin1String("off") || lower == QLatin1String("0") || lower == QLatin1String("false"))
        return false;
    CVLOGQT_WARN << "[update] center_fallback has invalid value, treated as off:" << v;
    return false;
}

QString MivoConfig::updateCenterManifestPath() const {
    QString v = merged("update", "center_manifest_path").trimmed();
    if (v.isEmpty())
        v = templ("update", "center_manifest_path").trimmed();
    return v.isEmpty() ? QStringLiteral("/update/manifest") : v;
}

QStringList MivoConfig::updateBaseList() const {
    QStringList out;
    for (const QString& piece : updateBase().split(QLatin1Char(','))) {
        const QString p = piece.trimmed();
        if (!p.isEmpty() && !out.contains(p))
            out << p;
    }
    if (out.isEmpty()) {
        out = cv_cloud::embeddedCloudPublicBaseUrls();
        if (!out.isEmpty())
            CVLOGQT_INFO << "[update] update_base empty; derived from embedded cloud config:"
                         << out.join(QLatin1Char(','));
    }
    return out;
}

bool MivoConfig::autoPurgeOnSchemaChange() const {
    return flagRuleD(merged("maintenance", "auto_purge_on_schema_change", QStringLiteral("true")));
}

bool MivoConfig::allowRemoteTeacherLogin() const {
    return flagRuleC(merged("auth", "allow_remote_teacher_login").trimmed());
}

QStringList MivoConfig::opDownloadHosts() const {
    QStringList out;
    const QString raw = merged("op", "download_hosts").trimmed();
    for (const QString& piece : raw.split(QLatin1Char(','), Qt::SkipEmptyParts)) {
        const QString p = piece.trimmed();
        if (!p.isEmpty() && !out.contains(p))
            out << p;
    }
    return out;
}

QString MivoConfig::opVdiskDrive() const {
    const QString raw = merged("op", "vdisk_drive");
    const QString v = raw.trimmed().toUpper();
    if (v.isEmpty())
        return QStringLiteral("X");
    if (v == QLatin1String("W") || v == QLatin1String("X") || v == QLatin1String("Y") || v == QLatin1String("Z"))
        return v;
    CVLOGQT_ERROR << "MivoConfig: invalid [op] vdisk_drive=" << raw << "(only W/X/Y/Z allowed), falling back to X";
    return QStringLiteral("X");
}

QString MivoConfig::browserPath() const { return merged("browser", "browser_path"); }

bool MivoConfig::browserEnabled() const {
    return flagRuleD(merged("browser", "enabled", QStringLiteral("true")));
}

QString MivoConfig::browserOpenMode() const { return merged("browser", "open_mode", QStringLiteral("app")); }

QString MivoConfig::browserUserDataDir() const { return merged("browser", "user_data_dir"); }

QString MivoConfig::browserTitleMatch() const {
    // The window title of the central platform's teacher page.
    return merged("browser", "title_match", QStringLiteral("Quorin智慧教学平台"));
}

int MivoConfig::browserWidth() const { return sizeRule(merged("browser", "width")); }

int MivoConfig::browserHeight() const { return sizeRule(merged("browser", "height")); }

bool MivoConfig::browserReuseWindow() const {
    return flagRuleD(merged("browser", "reuse_window", QStringLiteral("true")));
}

bool MivoConfig::browserStartMaximized() const {
    return flagRuleD(merged("browser", "start_maximized", QStringLiteral("true")));
}

QString MivoConfig::browserColdStartPolicy() const {
    return merged("browser", "cold_start_policy", QStringLiteral("focus"));
}

int MivoConfig::statsAbortPaperBytes() const { return positiveOr(merged("stats", "abort_paper_bytes"), 8388608); }

int MivoConfig::statsWarnPaperBytes() const { return positiveOr(merged("stats", "warn_paper_bytes"), 2097152); }

int MivoConfig::statsArchiveDrainTimeoutMs() const {
    return positiveOr(merged("stats", "archive_drain_timeout_ms"), 5000);
}

int MivoConfig::statsUploadTimeoutMs() const { return positiveOr(merged("stats", "upload_timeout_ms"), 7000); }

int MivoConfig::uploadFinishPassMs() const { return positiveOr(merged("upload", "finish_pass_ms"), 60000); }

bool MivoConfig::isServerConfigured() const { return ServerConfig::instance().isConfigured(); }

QString MivoConfig::serverBaseUrl() const { return ServerConfig::instance().baseUrl(); }

cv_common::PathCfg& MivoConfig::pathCfg() const { return cv_common::PathCfg::instance(); }

} // namespace cv_mivo
