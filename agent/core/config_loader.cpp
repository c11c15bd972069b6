// The configuration model: defaults, typed values, accessors, pinning and the teacher setting.
#include "agent/core/config_loader.h"

#include "agent/core/config_text.h"
#include "common/cv_log.h"
#include "common/path_cfg.h"
#include "common/platform/net_util.h"

namespace cv_agent {

using nlohmann::json;

namespace {

constexpr int kDefaultMetricsIntervalSec = 30;

// The name fits on one INI line.
std::string oneLine(std::string text) {
    for (char& c : text)
        if (c == '\r' || c == '\n') c = ' ';
    return text;
}

} // namespace

ConfigLoader& ConfigLoader::instance() {
    static ConfigLoader loader(defaultAgentProfile());
    return loader;
}

ConfigLoader::ConfigLoader(const AgentProfile& profile) : profile_(profile) {}

void ConfigLoader::setProfile(const AgentProfile& profile) {
    std::lock_guard<std::mutex> lock(mu_);
    profile_ = profile;
}

void ConfigLoader::setMetricsIntervalHook(MetricsIntervalHook hook) {
    std::lock_guard<std::mutex> lock(mu_);
    metricsHook_ = std::move(hook);
}

std::string ConfigLoader::iniPath() const {
    std::lock_guard<std::mutex> lock(mu_);
    return iniPathLocked();
}

std::string ConfigLoader::iniPathLocked() const {
    return cv_common::PathCfg::instance().cfgDir() + "/" + profile_.iniFileName;
}

json defaultBrowserSection(const AgentProfile& profile) {
    json b = json::object();
    b["enabled"] = true;
    b["open_mode"] = "app";
    b["browser_path"] = "";
    b["user_data_dir"] = "";
    b["title_match"] = profile.displayName;
    b["width"] = 0;
    b["height"] = 0;
    b["reuse_window"] = true;
    b["start_maximized"] = true;
    b["cold_start_policy"] = "focus";
    return b;
}

void ConfigLoader::buildDefaults() {
    json d = json::object();
    d["agentId"] = "uuid";
    d["teacherHost"] = profile_.defaultTeacherHost;
    d["teacherName"] = "";
    d["localPort"] = profile_.localPort;
    d["bindAddress"] = "127.0.0.1";
    d["log"]["level"] = "info";

    json& services = d["services"];
    services["processBlacklist"]["enabled"] = true;
    services["processBlacklist"]["blacklist"] = json::array({"wechat.exe", "qq.exe"});
    services["shortcutKeyBlacklist"]["enabled"] = true;
    services["shortcutKeyBlacklist"]["blacklist"] = json::array({"Ctrl+Esc", "Win"});
    services["hardwareMonitor"]["enabled"] = true;
    services["hardwareMonitor"]["interval"] = 30;
    json& monitor = services["monitor"];
    monitor["enabled"] = false;
    monitor["screenshot"]["enabled"] = false;
    monitor["screenshot"]["interval_secs"] = 60;
    monitor["screenshot"]["format"] = "jpeg";
    monitor["screenshot"]["quality"] = 85;
    monitor["screenshot"]["lossless"] = false;
    monitor["upload"]["enabled"] = true;
    monitor["record"]["enabled"] = false;
    monitor["record"]["fps"] = 1;
    monitor["record"]["scale_width"] = 1280;
    monitor["record"]["bitrate_kbps"] = 250;
    monitor["record"]["cq_level"] = 44;
    monitor["record"]["keyframe_sec"] = 60;
    monitor["record"]["max_minutes"] = 15;
    monitor["record"]["budget_mb"] = 30;
    monitor["recover_orphan"] = true;
    monitor["heartbeat_stale_secs"] = 45;
    monitor["shortcut_mode"] = "hook";
    monitor["quota_bytes"] = 314572800;

    d["update"]["enabled"] = true;
    d["update"]["check_interval"] = 360;
    d["update"]["report_interval"] = 30;
    d["update"]["policy_override"] = "none";
    d["update"]["manifest_path"] = profile_.releaseManifestRoute;
    d["update"]["download_path"] = "";

    config_ = std::move(d);
    config_["browser"] = defaultBrowserSection(profile_);
    defaults_ = config_;
}

void ConfigLoader::applyConfig() {
    if (!config_.is_object()) config_ = json::object();

    const auto text = [this](const char* key, bool* isText) {
        auto it = config_.find(key);
        *isText = it != config_.end() && it->is_string();
        return *isText ? it->get<std::string>() : std::string();
    };
    bool isText = false;

    const std::string id = text("agentId", &isText);
    agentId_ = isText ? id : "uuid";

    const std::string rawHost = text("teacherHost", &isText);
    std::string host = normalizeTeacherHost(rawHost);
    if (host.empty()) {
        if (!rawHost.empty()) CVLOG_WARN << "[ConfigLoader] invalid teacher_host in config, ignored: " << rawHost;
        host = profile_.defaultTeacherHost;
    }
    teacherHost_ = host;
    config_["teacherHost"] = teacherHost_;

    teacherName_.clear();
    const std::string name = text("teacherName", &isText);
    if (isText) teacherName_ = trimBlank(name);
    config_["teacherName"] = teacherName_;

    if (config_.contains("teacherPort")) {
        config_.erase("teacherPort");
        CVLOG_WARN << "[ConfigLoader] teacher_port 已废弃：教师机端口固定为 " << profile_.teacherPort;
    }

    localPort_ = profile_.localPort;
    auto port = config_.find("localPort");
    if (port != config_.end() && port->is_number_integer()) {
        const long long v = port->get<long long>();
        if (v >= 1 && v <= 65535) localPort_ = static_cast<int>(v);
    }

    const std::string bind = text("bindAddress", &isText);
    bindAddress_ = isText ? bind : "127.0.0.1";

    allowedOrigins_.clear();
    auto origins = config_.find("allowedOrigins");
    if (origins != config_.end()) {
        if (origins->is_array()) {
            for (const json& o : *origins)
                if (o.is_string() && !o.get<std::string>().empty()) allowedOrigins_.push_back(o.get<std::string>());
        } else if (origins->is_string()) {
            const std::string all = origins->get<std::string>();
            size_t start = 0;
            for (;;) {
                const size_t comma = all.find(',', start);
                const std::string piece = trimBlank(all.substr(start, comma == std::string::npos ? std::string::npos : comma - start));
                if (!piece.empty()) allowedOrigins_.push_back(piece);
                if (comma == std::string::npos) break;
                start = comma + 1;
            }
        }
    }
    for (const std::string& o : allowedOrigins_) {
        if (o == "*") {
            CVLOG_WARN << "[ConfigLoader] allowedOrigins contains '*': every origin is accepted (CORS protection "
                          "effectively disabled)";
            break;
        }
    }

    int interval = kDefaultMetricsIntervalSec;
    auto services = config_.find("services");
    if (services != config_.end() && services->is_object()) {
        auto hw = services->find("hardwareMonitor");
        if (hw != services->end() && hw->is_object()) {
            auto iv = hw->find("interval");
            if (iv != hw->end() && iv->is_number()) {
                const double v = iv->get<double>();
                if (v >= -2147483648.0 && v <= 2147483647.0) interval = static_cast<int>(v);
            }
        }
    }
    if (metricsHook_) metricsHook_(interval);
}

// ---- accessors ------------------------------------------------------------------------------

std::string ConfigLoader::agentId() const {
    std::lock_guard<std::mutex> lock(mu_);
    return agentId_;
}

std::string ConfigLoader::teacherHost() const {
    std::lock_guard<std::mutex> lock(mu_);
    return teacherHost_;
}

std::string ConfigLoader::teacherName() const {
    std::lock_guard<std::mutex> lock(mu_);
    return teacherName_;
}

bool ConfigLoader::isTeacherHostPinned() const {
    std::lock_guard<std::mutex> lock(mu_);
    return pinned_;
}

bool ConfigLoader::isTeacherPinConfirmed() const {
    std::lock_guard<std::mutex> lock(mu_);
    return pinned_ && pinConfirmed_;
}

std::string ConfigLoader::documentTeacherHost() const {
    std::lock_guard<std::mutex> lock(mu_);
    if (!config_.is_object()) return std::string();
    auto it = config_.find("teacherHost");
    if (it == config_.end() || !it->is_string()) return std::string();
    return normalizeTeacherHost(it->get<std::string>());
}

int ConfigLoader::localPort() const {
    std::lock_guard<std::mutex> lock(mu_);
    return localPort_;
}

std::string ConfigLoader::bindAddress() const {
    std::lock_guard<std::mutex> lock(mu_);
    return bindAddress_;
}

int ConfigLoader::keepAliveTimeoutSec() const {
    std::lock_guard<std::mutex> lock(mu_);
    auto it = config_.find("keepAliveTimeoutSec");
    if (it != config_.end() && it->is_number_integer()) {
        const long long v = it->get<long long>();
        if (v >= 1 && v <= 3600) return static_cast<int>(v);
    }
    return 30;
}

std::vector<std::string> ConfigLoader::allowedOrigins() const {
    std::lock_guard<std::mutex> lock(mu_);
    return allowedOrigins_;
}

json ConfigLoader::document() const {
    std::lock_guard<std::mutex> lock(mu_);
    return config_;
}

json ConfigLoader::defaults() const {
    std::lock_guard<std::mutex> lock(mu_);
    return defaults_;
}

std::string ConfigLoader::logLevel() const {
    std::lock_guard<std::mutex> lock(mu_);
    std::string raw;
    auto log = config_.is_object() ? config_.find("log") : config_.end();
    if (config_.is_object() && log != config_.end() && log->is_object()) {
        auto level = log->find("level");
        if (level != log->end() && level->is_string()) raw = level->get<std::string>();
    }
    std::string level = trimBlank(raw);
    if (level.empty()) return "info";
    for (char& c : level)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (level == "warning") level = "warn";
    if (level == "debug" || level == "info" || level == "warn" || level == "error") return level;
    return std::string();
}

std::string ConfigLoader::teacherBaseUrl() const {
    std::lock_guard<std::mutex> lock(mu_);
    if (teacherHost_.empty()) return std::string();
    return "http://" + teacherHost_ + ":" + std::to_string(profile_.teacherPort);
}

int ConfigLoader::teacherPort() const {
    std::lock_guard<std::mutex> lock(mu_);
    return profile_.teacherPort;
}

void ConfigLoader::applyCommandLine(const std::string& teacherHost, int port, const std::string& bindAddress,
                                    const std::vector<std::string>& allowedOrigins) {
    std::lock_guard<std::mutex> lock(mu_);
    if (!teacherHost.empty()) {
        const std::string host = normalizeTeacherHost(teacherHost);
        if (host.empty()) CVLOG_WARN << "[ConfigLoader] invalid --teacher-host ignored: " << teacherHost;
        else teacherHost_ = host;
    }
    if (port != 0 && port != profile_.localPort) localPort_ = port;
    if (!bindAddress.empty()) bindAddress_ = bindAddress;
    if (!allowedOrigins.empty()) allowedOrigins_ = allowedOrigins;
}

// ---- services -------------------------------------------------------------------------------

bool ConfigLoader::isServiceEnabled(const std::string& name) const {
    std::lock_guard<std::mutex> lock(mu_);
    if (!config_.is_object()) return false;
    auto services = config_.find("services");
    if (services == config_.end() || !services->is_object()) return false;
    auto entry = services->find(name);
    if (entry == services->end() || !entry->is_object()) return false;
    auto enabled = entry->find("enabled");
    return enabled != entry->end() && enabled->is_boolean() && enabled->get<bool>();
}

json ConfigLoader::serviceConfig(const std::string& name) const {
    std::lock_guard<std::mutex> lock(mu_);
    if (!config_.is_object()) return json::object();
    auto services = config_.find("services");
    if (services == config_.end() || !services->is_object()) return json::object();
    auto entry = services->find(name);
    if (entry == services->end() || !entry->is_object()) return json::object();
    return *entry;
}

// ---- the teacher ----------------------------------------------------------------------------

bool ConfigLoader::pinTeacherHost(const std::string& host, bool persist) {
    const std::string normalized = normalizeTeacherHost(host);
    if (normalized.empty()) return false;
    std::lock_guard<std::mutex> lock(mu_);
    const bool same = normalized == teacherHost_;
    if (pinned_) return same;
    teacherHost_ = normalized;
    if (!same) teacherName_.clear();
    pinned_ = true;
    pinConfirmed_ = persist;
    if (!persist) return true;
    if (!config_.is_object()) config_ = json::object();
    config_["teacherHost"] = normalized;
    if (!same) config_["teacherName"] = "";
    if (!save()) CVLOG_WARN << "[ConfigLoader] teacher host pinned in memory but INI write failed: " << normalized;
    return true;
}

bool ConfigLoader::setTeacherHost(const std::string& host, const std::string& name) {
    const std::string normalized = normalizeTeacherHost(host);
    if (normalized.empty() && !trimBlank(host).empty()) {
        CVLOG_WARN << "[ConfigLoader] invalid teacher host rejected: " << host;
        return false;
    }
    const std::string newName = normalized.empty() ? std::string() : oneLine(trimBlank(name));
    std::lock_guard<std::mutex> lock(mu_);
    if (pinned_ && normalized != teacherHost_) {
        CVLOG_WARN << "[ConfigLoader] teacher host pinned to " << teacherHost_ << "; refused change to "
                   << (normalized.empty() ? std::string("<empty>") : normalized) << " (restart required)";
        return false;
    }
    teacherHost_ = normalized;
    teacherName_ = newName;
    if (!config_.is_object()) config_ = json::object();
    config_["teacherHost"] = teacherHost_;
    config_["teacherName"] = teacherName_;
    const bool saved = save();
    if (saved && pinned_) pinConfirmed_ = true;
    return saved;
}

} // namespace cv_agent
