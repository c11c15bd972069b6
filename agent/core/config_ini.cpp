// The INI file of the agent configuration: reading (grammar, typing, aliases, overlay, legacy
// keys), the agent id, and writing back what differs from the built-in defaults.
#include "agent/core/config_loader.h"

#include "agent/core/config_text.h"
#include "common/cv_file.h"
#include "common/cv_log.h"
#include "common/platform/net_util.h"
#include "common/sm_crypto.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <sstream>

namespace cv_agent {

using nlohmann::json;

namespace {

struct Alias {
    const char* ini;
    const char* config;
};

const Alias kAgentAliases[] = {
    {"id", "agentId"},
    {"teacher_host", "teacherHost"},
    {"teacher_name", "teacherName"},
    {"teacher_port", "teacherPort"},
    {"local_port", "localPort"},
    {"bind_address", "bindAddress"},
    {"keep_alive_timeout_sec", "keepAliveTimeoutSec"},
    {"allowed_origins", "allowedOrigins"},
};

struct LegacyRow {
    const char* legacy;
    const char* group;
    const char* key;
};

// Applied in this order; the writer's flattened record keys read back through the last three.
const LegacyRow kLegacyMonitorKeys[] = {
    {"screenshot_enabled", "screenshot", "enabled"},
    {"screenshot_interval_sec", "screenshot", "interval_secs"},
    {"screenshot_interval_secs", "screenshot", "interval_secs"},
    {"screenshot_format", "screenshot", "format"},
    {"screenshot_quality", "screenshot", "quality"},
    {"screenshot_lossless", "screenshot", "lossless"},
    {"upload_enabled", "upload", "enabled"},
    {"record_enabled", "record", "enabled"},
    {"record_fps", "record", "fps"},
    {"record_scale_width", "record", "scale_width"},
    {"record_budget_mb", "record", "budget_mb"},
    {"record_max_minutes", "record", "max_minutes"},
    {"video_cq_level", "record", "cq_level"},
    {"video_bitrate_kbps", "record", "bitrate_kbps"},
    {"video_keyframe_sec", "record", "keyframe_sec"},
    {"record_cq_level", "record", "cq_level"},
    {"record_bitrate_kbps", "record", "bitrate_kbps"},
    {"record_keyframe_sec", "record", "keyframe_sec"},
};

// Top-level keys that are free text: an id made of digits or a teacher name with a comma stays
// what it was written as.
bool isTextKey(const std::string& configKey) {
    return configKey == "agentId" || configKey == "teacherHost" || configKey == "teacherName" ||
           configKey == "bindAddress";
}

// The trimmed, non-empty pieces between commas, as a list (also for a single name).
json listValue(const std::string& text) {
    json list = json::array();
    const std::string v = trimBlank(text);
    size_t start = 0;
    for (;;) {
        const size_t comma = v.find(',', start);
        const std::string piece = trimBlank(v.substr(start, comma == std::string::npos ? std::string::npos : comma - start));
        if (!piece.empty()) list.push_back(piece);
        if (comma == std::string::npos) break;
        start = comma + 1;
    }
    return list;
}

json& objectMember(json& parent, const std::string& key) {
    json& member = parent[key];
    if (!member.is_object()) member = json::object();
    return member;
}

std::string joinTexts(const json& list) {
    std::string out;
    bool first = true;
    for (const json& e : list) {
        if (!e.is_string()) continue;
        if (!first) out += ",";
        out += e.get<std::string>();
        first = false;
    }
    return out;
}

bool isTextList(const json& v) {
    if (!v.is_array()) return false;
    for (const json& e : v)
        if (!e.is_string()) return false;
    return true;
}

// Present in `doc` and missing from `defaults` or different there.
bool keyDiffers(const json& doc, const json& defaults, const char* key) {
    if (!doc.is_object()) return false;
    auto it = doc.find(key);
    if (it == doc.end()) return false;
    if (!defaults.is_object()) return true;
    auto d = defaults.find(key);
    return d == defaults.end() || *d != *it;
}

const json& sectionOf(const json& doc, const char* name) {
    static const json kNull;
    if (!doc.is_object()) return kNull;
    auto it = doc.find(name);
    return it == doc.end() ? kNull : *it;
}

std::string numberText(const json& v) {
    if (v.is_number_unsigned()) return std::to_string(v.get<unsigned long long>());
    return std::to_string(v.get<long long>());
}

std::string generateAgentId() {
    uint32_t words[4] = {0, 0, 0, 0};
    if (!cv_common::sm_crypto::randomBytes(reinterpret_cast<uint8_t*>(words), sizeof words))
        CVLOG_ERROR << "[ConfigLoader] random source failed; agent id is not random";
    char buf[33];
    std::snprintf(buf, sizeof buf, "%08x%08x%08x%08x", words[0], words[1], words[2], words[3]);
    return buf;
}

} // namespace

// ---- reading --------------------------------------------------------------------------------

json parseIniValue(const std::string& text) {
    const std::string v = trimBlank(text);
    if (v == "true") return true;
    if (v == "false") return false;
    if (v.find(',') != std::string::npos) return listValue(v);
    if (!v.empty() && v.find_first_not_of("0123456789") == std::string::npos) {
        long long n = 0;
        bool fits = true;
        for (char c : v) {
            n = n * 10 + (c - '0');
            if (n > 2147483647LL) {
                fits = false;
                break;
            }
        }
        if (fits) return static_cast<int32_t>(n);
    }
    return v;
}

std::string iniKeyToConfigKey(const std::string& key) {
    for (const Alias& a : kAgentAliases)
        if (key == a.ini) return a.config;
    return key;
}

std::string configKeyToIniKey(const std::string& key) {
    for (const Alias& a : kAgentAliases)
        if (key == a.config) return a.ini;
    return key;
}

json ConfigLoader::parseIni(const std::string& text) {
    json doc = json::object();
    std::string section;
    size_t pos = 0;
    while (pos <= text.size()) {
        size_t end = text.find('\n', pos);
        if (end == std::string::npos) end = text.size();
        const std::string line = trimBlank(text.substr(pos, end - pos));
        pos = end + 1;
        if (line.empty() || line[0] == '#' || line[0] == ';') continue;
        if (line[0] == '[') {
            const size_t close = line.find(']');
            if (close != std::string::npos) section = trimBlank(line.substr(1, close - 1));
            continue;
        }
        const size_t eq = line.find('=');
        if (eq == std::string::npos) continue;
        const std::string key = trimBlank(line.substr(0, eq));
        if (key.empty()) continue;
        const std::string raw = line.substr(eq + 1);

        if (section.empty() || section == "agent") {
            const std::string target = section.empty() ? key : iniKeyToConfigKey(key);
            if (isTextKey(target)) doc[target] = trimBlank(raw);
            else if (target == "allowedOrigins") doc[target] = listValue(raw);
            else doc[target] = parseIniValue(raw);
            continue;
        }
        const size_t dot = section.find('.');
        if (dot != std::string::npos) {
            const std::string kind = section.substr(0, dot);
            const std::string name = section.substr(dot + 1);
            if (kind != "service" && kind != "plugin") continue;
            json& group = objectMember(doc, kind == "service" ? "services" : "plugins");
            json& entry = objectMember(group, name);
            entry[key] = (kind == "service" && key == "blacklist") ? listValue(raw) : parseIniValue(raw);
            continue;
        }
        objectMember(doc, section)[key] = parseIniValue(raw);
    }
    return doc;
}

void mergeConfig(json& target, const json& parsed) {
    if (!parsed.is_object()) return;
    if (!target.is_object()) target = json::object();
    for (auto it = parsed.begin(); it != parsed.end(); ++it) {
        const json& v = it.value();
        if (v.is_object()) {
            json& t = target[it.key()];
            if (!t.is_object()) t = json::object();
            mergeConfig(t, v);
        } else if (v.is_string()) {
            if (!v.get<std::string>().empty()) target[it.key()] = v;
        } else if (v.is_number_integer()) {
            const long long n = v.is_number_unsigned() ? static_cast<long long>(v.get<unsigned long long>())
                                                       : v.get<long long>();
            if (n != 0) target[it.key()] = n;
        } else if (v.is_array()) {
            if (!v.empty()) target[it.key()] = v;
        } else if (v.is_boolean()) {
            target[it.key()] = v;
        }
    }
}

void moveLegacyKey(json& monitor, const char* legacyKey, const char* group, const char* key) {
    if (!monitor.is_object()) return;
    auto it = monitor.find(legacyKey);
    if (it == monitor.end()) return;
    json value = *it;
    monitor.erase(legacyKey);
    objectMember(monitor, group)[key] = std::move(value);
}

void migrateLegacyMonitorKeys(json& document) {
    if (!document.is_object()) return;
    auto services = document.find("services");
    if (services == document.end() || !services->is_object()) return;
    auto monitor = services->find("monitor");
    if (monitor == services->end() || !monitor->is_object()) return;
    for (const LegacyRow& row : kLegacyMonitorKeys) moveLegacyKey(*monitor, row.legacy, row.group, row.key);
}

std::string normalizeTeacherHost(const std::string& text) {
    std::string h = trimBlank(text);
    if (h.compare(0, 7, "http://") == 0) h.erase(0, 7);
    else if (h.compare(0, 8, "https://") == 0) h.erase(0, 8);
    while (!h.empty() && (h.back() == '/' || h.back() == ' ' || h.back() == '\t' || h.back() == '\r')) h.pop_back();
    if (h.empty()) return std::string();
    return cv_common::net_util::isValidHost(h) ? h : std::string();
}

bool ConfigLoader::load() {
    std::lock_guard<std::mutex> lock(mu_);
    const std::string path = iniPathLocked();
    unreadable_ = false;
    // A load starts the run's configuration afresh: no pin and no command-line value survive it.
    pinned_ = false;
    pinConfirmed_ = false;

    struct stat st {};
    const bool present = ::lstat(path.c_str(), &st) == 0;
    const int statErr = present ? 0 : errno;
    std::string text;
    std::string readError;
    if (present && cv_common::CvFile::readFileWithError(path, text, &readError)) {
        buildDefaults();
        mergeConfig(config_, parseIni(text));
        migrateLegacyMonitorKeys(config_);
        applyConfig();
        ensureAgentId(true);
        CVLOG_INFO << "[ConfigLoader] loaded config from " << path;
        return true;
    }
    if (present || (statErr != ENOENT && statErr != ENOTDIR)) {
        // It is there (or cannot even be looked at) but cannot be read: replacing it would lose
        // the agent id and whatever else it holds.
        if (readError.empty()) readError = cv_common::CvFile::errorDetail(statErr);
        CVLOG_ERROR << "[ConfigLoader] cannot read config; running on built-in defaults, file left untouched: " << path
                    << readError;
        unreadable_ = true;
        buildDefaults();
        applyConfig();
        ensureAgentId(false);
        return false;
    }

    CVLOG_WARN << "[ConfigLoader] config file not found, creating default: " << path;
    const size_t cut = path.find_last_of("/\\");
    const std::string folder = cut == std::string::npos ? std::string(".") : path.substr(0, cut);
    buildDefaults();
    applyConfig();
    ensureAgentId(false);
    if (!cv_common::CvFile::mkdirs(folder)) {
        CVLOG_ERROR << "[ConfigLoader] failed to create config dir: " << folder;
        return false;
    }
    if (!save()) {
        CVLOG_ERROR << "[ConfigLoader] failed to save default config: " << path;
        return false;
    }
    CVLOG_INFO << "[ConfigLoader] default config created and saved";
    return true;
}

// ---- identity and writing -------------------------------------------------------------------

void ConfigLoader::ensureAgentId(bool persist) {
    if (!agentId_.empty() && agentId_ != "uuid") return;
    agentId_ = generateAgentId();
    if (!config_.is_object()) config_ = json::object();
    config_["agentId"] = agentId_;
    CVLOG_INFO << "[ConfigLoader] generated agentId: " << agentId_;
    if (persist && !save())
        CVLOG_WARN << "[ConfigLoader] failed to persist generated agentId; it will be regenerated on next start";
}

bool ConfigLoader::save() {
    const std::string path = iniPathLocked();
    if (unreadable_) {
        CVLOG_ERROR << "[ConfigLoader] config was unreadable at start-up; refusing to overwrite it: " << path;
        return false;
    }
    std::string error;
    if (!cv_common::CvFile::writeFileAtomic(path, render(), &error)) {
        CVLOG_ERROR << "[ConfigLoader] cannot open config for write: " << path << error;
        return false;
    }
    return true;
}

std::string ConfigLoader::renderIni() const {
    std::lock_guard<std::mutex> lock(mu_);
    return render();
}

std::string ConfigLoader::render() const {
    std::ostringstream out;
    out << "; " << profile_.iniFileName << " —— 首次启动自动生成\n";
    out << "; 这里只写出与内置默认不同的项；未出现的项取内置默认值，可按需手写补充。\n";
    out << "; 可选段：[log] / [browser] / [service.*]（默认值已内置，按需手写覆盖）。\n";
    out << "; [log] level=debug|info|warn|error（缺省 info）：排障时改 debug，改完需重启。\n";
    out << "; teacher_host 留空 = 未配置：启动后自动发现；若页面先到，会按页面 Origin 定稿并回写本项\n";
    out << "; teacher_port 已废弃：教师机端口固定（mivo=29292 / exam=29291），本项会被忽略\n";
    out << "; 手工修改本文件需重启 agent 生效（端口/绑定地址/白名单等均为启动期快照）。\n";
    out << "; 注意：请勿用发行包同名文件覆盖现场文件，否则 [agent] id 会重置。\n";
    out << "\n";

    const json& doc = config_;
    if (!doc.is_object()) return out.str();

    // [agent]
    bool agentHeader = false;
    auto agentLine = [&](const std::string& configKey, const std::string& value) {
        if (!agentHeader) {
            out << "[agent]\n";
            agentHeader = true;
        }
        out << configKeyToIniKey(configKey) << "=" << value << "\n";
    };
    for (const char* key : {"agentId", "teacherHost"}) {
        auto it = doc.find(key);
        if (it != doc.end() && it->is_string()) agentLine(key, it->get<std::string>());
    }
    {
        auto it = doc.find("teacherName");
        if (it != doc.end() && it->is_string() && !it->get<std::string>().empty())
            agentLine("teacherName", it->get<std::string>());
    }
    for (const char* key : {"localPort", "bindAddress"}) {
        if (!keyDiffers(doc, defaults_, key)) continue;
        const json& v = doc.at(key);
        if (v.is_string()) agentLine(key, v.get<std::string>());
        else if (v.is_number_integer()) agentLine(key, numberText(v));
    }
    {
        auto it = doc.find("allowedOrigins");
        if (it != doc.end() && it->is_array() && !it->empty()) {
            const std::string joined = joinTexts(*it);
            if (!joined.empty()) agentLine("allowedOrigins", joined);
        }
    }
    if (agentHeader) out << "\n";

    // [browser]
    const json& browser = sectionOf(doc, "browser");
    if (browser.is_object()) {
        const json& defBrowser = sectionOf(defaults_, "browser");
        json differing = json::object();
        for (auto it = browser.begin(); it != browser.end(); ++it)
            if (keyDiffers(browser, defBrowser, it.key().c_str())) differing[it.key()] = it.value();
        writeIniSection(out, "browser", differing);
    }

    // [log]
    const json& log = sectionOf(doc, "log");
    if (log.is_object()) {
        auto level = log.find("level");
        if (level != log.end() && level->is_string() && keyDiffers(log, sectionOf(defaults_, "log"), "level"))
            out << "[log]\nlevel=" << level->get<std::string>() << "\n\n";
    }

    // [service.<name>]
    const json& services = sectionOf(doc, "services");
    if (services.is_object()) {
        const json& defServices = sectionOf(defaults_, "services");
        for (auto it = services.begin(); it != services.end(); ++it) {
            const json& entry = it.value();
            if (!entry.is_object() || !keyDiffers(services, defServices, it.key().c_str())) continue;
            out << "[service." << it.key() << "]\n";
            auto enabled = entry.find("enabled");
            if (enabled != entry.end() && enabled->is_boolean())
                out << "enabled=" << (enabled->get<bool>() ? "true" : "false") << "\n";
            auto interval = entry.find("interval");
            if (interval != entry.end() && interval->is_number_integer())
                out << "interval=" << numberText(*interval) << "\n";
            auto blacklist = entry.find("blacklist");
            if (blacklist != entry.end() && isTextList(*blacklist))
                out << "blacklist=" << joinTexts(*blacklist) << "\n";
            for (auto m = entry.begin(); m != entry.end(); ++m) {
                if (m.key() == "enabled" || m.key() == "interval" || m.key() == "blacklist") continue;
                if (m.value().is_object()) {
                    for (auto inner = m.value().begin(); inner != m.value().end(); ++inner)
                        writeIniKey(out, m.key() + "_" + inner.key(), inner.value());
                } else {
                    writeIniKey(out, m.key(), m.value());
                }
            }
            out << "\n";
        }
    }

    // [update]
    const json& update = sectionOf(doc, "update");
    if (update.is_object()) {
        const json& defUpdate = sectionOf(defaults_, "update");
        std::ostringstream lines;
        for (const char* key : {"enabled", "check_interval", "report_interval", "policy_override", "manifest_path",
                                "download_path"}) {
            if (!keyDiffers(update, defUpdate, key)) continue;
            const json& v = update.at(key);
            const std::string k = key;
            if (k == "enabled") {
                if (v.is_boolean()) lines << k << "=" << (v.get<bool>() ? "true" : "false") << "\n";
            } else if (k == "check_interval" || k == "report_interval") {
                if (v.is_number_integer()) lines << k << "=" << numberText(v) << "\n";
            } else if (v.is_string()) {
                lines << k << "=" << v.get<std::string>() << "\n";
            }
        }
        if (!lines.str().empty()) out << "[update]\n" << lines.str() << "\n";
    }
    return out.str();
}

} // namespace cv_agent
