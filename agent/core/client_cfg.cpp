#include "agent/core/client_cfg.h"

#include "agent/core/config_loader.h"
#include "common/bounded_json.h"
#include "common/cv_file.h"
#include "common/cv_log.h"
#include "common/path_cfg.h"

#include <httplib.h>

#include <algorithm>
#include <chrono>
#include <exception>
#include <system_error>

namespace cv_agent {

using nlohmann::json;

namespace {

const char* const kRemoteServices[] = {"shortcutKeyBlacklist"};

std::string openModeOf(const json& document) {
    if (!document.is_object()) return std::string();
    auto webpage = document.find("webpage");
    if (webpage == document.end() || !webpage->is_object()) return std::string();
    auto mode = webpage->find("open_mode");
    if (mode == webpage->end() || !mode->is_string()) return std::string();
    return mode->get<std::string>();
}

int64_t systemNowSeconds() {
    return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
        .count();
}

} // namespace

json validateClientConfig(const json& document, std::string* warnings) {
    std::string notes;
    json out = json::object();
    if (!document.is_object()) {
        notes += "config not object;";
        if (warnings) *warnings += notes;
        return out;
    }
    auto webpage = document.find("webpage");
    if (webpage != document.end()) {
        if (!webpage->is_object()) {
            notes += " webpage not object;";
        } else {
            auto mode = webpage->find("open_mode");
            if (mode != webpage->end()) {
                if (mode->is_string() && (*mode == "app" || *mode == "kiosk"))
                    out["webpage"]["open_mode"] = *mode;
                else
                    notes += " webpage.open_mode invalid;";
            }
        }
    }
    auto service = document.find("service");
    if (service != document.end() && service->is_object()) {
        for (const char* name : kRemoteServices) {
            auto entry = service->find(name);
            if (entry == service->end()) continue;
            if (entry->is_object() && entry->contains("enabled") && (*entry)["enabled"].is_boolean())
                out["service"][name]["enabled"] = (*entry)["enabled"];
            else
                notes += std::string(" service.") + name + ".enabled invalid;";
        }
    }
    if (warnings) *warnings += notes;
    return out;
}

std::string renderClientCfgSnapshot(const json& document, int64_t fetchedAt, const std::string& source) {
    json snapshot = json::object();
    snapshot["config"] = document.is_object() ? document : json::object();
    snapshot["fetchedAt"] = fetchedAt;
    snapshot["source"] = source;
    return snapshot.dump(-1, ' ', false, json::error_handler_t::replace);
}

bool writeClientCfgSnapshot(const std::string& path, const json& document, int64_t fetchedAt,
                            const std::string& source) {
    if (path.empty()) return false;
    const std::string bytes = renderClientCfgSnapshot(document, fetchedAt, source);
    std::string existing;
    if (cv_common::CvFile::isFile(path) && cv_common::CvFile::readFile(path, existing) && existing == bytes)
        return true;
    std::string error;
    if (!cv_common::CvFile::writeFileAtomic(path, bytes, &error)) {
        CVLOG_DEBUG << "[ClientCfg] snapshot write:" << error;
        return false;
    }
    return true;
}

int64_t readSnapshotFetchedAt(const json& snapshot) {
    if (!snapshot.is_object()) return 0;
    auto at = snapshot.find("fetchedAt");
    if (at == snapshot.end()) return 0;
    if (at->is_number_integer()) return at->get<int64_t>();
    if (at->is_number_unsigned()) {
        const uint64_t v = at->get<uint64_t>();
        return v > static_cast<uint64_t>(INT64_MAX) ? INT64_MAX : static_cast<int64_t>(v);
    }
    if (at->is_number_float()) {
        const double d = at->get<double>();
        if (!(d == d)) return 0;   // NaN
        if (d >= 9.2e18) return INT64_MAX;
        if (d <= -9.2e18) return INT64_MIN;
        return static_cast<int64_t>(d);
    }
    return 0;
}

std::string clientCfgSnapshotPath() {
    const std::string dir = cv_common::PathCfg::instance().cfgDir();
    if (dir.empty()) return std::string();
    return dir + "/agent_client_config.json";
}

bool isErrorReply(const std::string& body) {
    const json doc = cv_common::parseBoundedJson(body);
    if (doc.is_discarded() || !doc.is_object()) return false;
    auto code = doc.find("code");
    if (code == doc.end()) return false;
    if (code->is_string()) return code->get<std::string>() != "0";
    return true;
}

ClientCfgReply parseClientCfgReply(const std::string& body) {
    ClientCfgReply r;
    const json doc = cv_common::parseBoundedJson(body);
    const bool wellFormed = !doc.is_discarded() && doc.is_object() && doc.contains("code") && doc["code"].is_string() &&
                            doc["code"] == "0" && doc.contains("data") && doc["data"].is_object();
    if (!wellFormed) return r;
    const json& data = doc["data"];
    auto readError = data.find("readError");
    if (readError != data.end() && readError->is_boolean() && readError->get<bool>()) {
        r.verdict = ClientCfgReply::ReadError;
        return r;
    }
    auto exists = data.find("exists");
    r.exists = exists != data.end() && exists->is_boolean() && exists->get<bool>();
    if (r.exists) {
        auto cfg = data.find("config");
        if (cfg == data.end() || !cfg->is_object()) {
            r.verdict = ClientCfgReply::ConfigMissing;
            return r;
        }
        r.document = validateClientConfig(*cfg, &r.warnings);
    }
    r.verdict = ClientCfgReply::Ok;
    return r;
}

ClientCfgSnapshotRead parseClientCfgSnapshot(const std::string& bytes) {
    ClientCfgSnapshotRead r;
    if (static_cast<int64_t>(bytes.size()) > kClientCfgSnapshotMaxBytes) {
        r.verdict = ClientCfgSnapshotRead::TooLarge;
        return r;
    }
    const json doc = cv_common::parseBoundedJson(bytes);
    if (doc.is_discarded() || !doc.is_object()) return r;
    auto config = doc.find("config");
    r.document =
        validateClientConfig(config != doc.end() && config->is_object() ? *config : json::object(), &r.warnings);
    r.fetchedAt = readSnapshotFetchedAt(doc);
    r.verdict = ClientCfgSnapshotRead::Ok;
    return r;
}

// ---- ClientCfg ----------------------------------------------------------------------------------

ClientCfg& ClientCfg::instance() {
    static ClientCfg cfg;
    return cfg;
}

ClientCfg::ClientCfg(ConfigLoader* config) : config_(config) {}

ClientCfg::~ClientCfg() {
    joinRefresh();
}

ConfigLoader& ClientCfg::loader() const {
    return config_ ? *config_ : ConfigLoader::instance();
}

void ClientCfg::setSnapshotPath(const std::string& path) {
    std::lock_guard<std::mutex> lock(pathMu_);
    pathSet_ = true;
    path_ = path;
}

std::string ClientCfg::snapshotPath() const {
    {
        std::lock_guard<std::mutex> lock(pathMu_);
        if (pathSet_) return path_;
    }
    return clientCfgSnapshotPath();
}

void ClientCfg::apply(const json& document, int64_t fetchedAt, const std::string& source) {
    const json doc = document.is_object() ? document : json::object();
    const std::string mode = openModeOf(doc);
    std::lock_guard<std::mutex> lock(mu_);
    config_doc_ = doc;
    openMode_ = mode;
    fetchedAt_ = fetchedAt;
    source_ = source;
    lastError_.clear();
}

void ClientCfg::setLastError(const std::string& text) {
    std::lock_guard<std::mutex> lock(mu_);
    lastError_ = text;
}

void ClientCfg::loadSnapshot() {
    const std::string path = snapshotPath();
    if (path.empty()) {
        CVLOG_WARN << "[ClientCfg] cvCfg empty; remote config layer unavailable";
        return;
    }
    std::lock_guard<std::mutex> snapshotLock(snapshotMu_);
    std::string bytes;
    const int64_t size = cv_common::CvFile::isFile(path) ? cv_common::CvFile::fileSize(path) : -1;
    if (size > kClientCfgSnapshotMaxBytes) {
        CVLOG_WARN << "[ClientCfg] snapshot too large (" + std::to_string(size) + "B), ignored; INI values apply:"
                   << path;
        apply(json::object(), 0, "ini");
        setLastError("snapshot too large");
        return;
    }
    if (size < 0 || !cv_common::CvFile::readFile(path, bytes)) {
        CVLOG_INFO << "[ClientCfg] no snapshot (" + path + "); INI values apply";
        apply(json::object(), 0, "ini");
        return;
    }
    const ClientCfgSnapshotRead read = parseClientCfgSnapshot(bytes);
    if (read.verdict == ClientCfgSnapshotRead::TooLarge) {   // it grew between the size check and the read
        CVLOG_WARN << "[ClientCfg] snapshot too large (" + std::to_string(bytes.size()) + "B), ignored; INI values apply:"
                   << path;
        apply(json::object(), 0, "ini");
        setLastError("snapshot too large");
        return;
    }
    if (read.verdict == ClientCfgSnapshotRead::NotJson) {
        CVLOG_WARN << "[ClientCfg] snapshot is not valid JSON, ignored (kept for diagnosis):" << path;
        apply(json::object(), 0, "ini");
        setLastError("snapshot parse failed");
        return;
    }
    if (!read.warnings.empty()) CVLOG_WARN << "[ClientCfg] snapshot ignored fields:" << read.warnings;
    const int64_t at = read.fetchedAt;
    apply(read.document, at, "disk");
    const std::string mode = openMode();
    CVLOG_INFO << "[ClientCfg] snapshot loaded: source=" + source() << "openMode=" + (mode.empty() ? "ini" : mode)
               << "fetchedAt=" + std::to_string(at);
}

bool ClientCfg::fetch(int budgetMs) {
    ConfigLoader& config = loader();
    const std::string host = config.teacherHost();
    const int port = config.teacherPort();
    if (host.empty() || port <= 0) {
        setLastError("teacher host not configured");
        return false;
    }
    const int budget = budgetMs > 0 ? budgetMs : 500;
    const int connectMs = std::min(budget, 300);
    const std::string where = host + ":" + std::to_string(port);

    httplib::Client client(host, port);
    client.set_connection_timeout(std::chrono::microseconds(static_cast<int64_t>(connectMs) * 1000));
    client.set_read_timeout(std::chrono::microseconds(static_cast<int64_t>(budget) * 1000));
    client.set_write_timeout(std::chrono::microseconds(static_cast<int64_t>(budget) * 1000));
    client.set_keep_alive(false);
    auto reply = client.Get(kConfigPath);
    if (!reply) {
        const std::string error = "connect failed (" + where + ")";
        setLastError(error);
        CVLOG_WARN << "[ClientCfg] " + error + "; keeping source=" + source();
        return false;
    }
    if (reply->status != 200) {
        const std::string error = "http " + std::to_string(reply->status);
        setLastError(error);
        CVLOG_WARN << "[ClientCfg] " + error << "from" << where + "; keeping source=" + source();
        return false;
    }
    const ClientCfgReply parsed = parseClientCfgReply(reply->body);
    switch (parsed.verdict) {
    case ClientCfgReply::Malformed:
        setLastError("malformed response");
        CVLOG_WARN << "[ClientCfg] malformed response from" << where;
        return false;
    case ClientCfgReply::ReadError:
        setLastError("teacher config read error");
        CVLOG_WARN << "[ClientCfg] teacher reports readError; snapshot kept";
        return false;
    case ClientCfgReply::ConfigMissing:
        setLastError("config field missing");
        CVLOG_WARN << "[ClientCfg] exists=true but config missing; snapshot kept";
        return false;
    case ClientCfgReply::Ok:
        break;
    }
    if (!parsed.warnings.empty()) CVLOG_WARN << "[ClientCfg] remote fields ignored:" << parsed.warnings;
    const bool exists = parsed.exists;
    const json& document = parsed.document;
    const int64_t now = nowSeconds_ ? nowSeconds_() : systemNowSeconds();
    const std::string path = snapshotPath();
    {
        // The apply and its write as one step: the file always ends up with the values in force.
        std::lock_guard<std::mutex> snapshotLock(snapshotMu_);
        apply(document, now, "remote");
        if (!writeClientCfgSnapshot(path, document, now, where)) {
            setLastError("snapshot write failed");
            CVLOG_WARN << "[ClientCfg] snapshot write failed (memory applied):" << path;
        }
    }
    const std::string mode = openModeOf(document);
    CVLOG_INFO << "[ClientCfg] fetched from" << where << "exists=" + std::string(exists ? "true" : "false")
               << "openMode=" + (mode.empty() ? std::string("ini") : mode);
    return true;
}

bool ClientCfg::startRefresh(int budgetMs) {
    bool expected = false;
    if (!busy_.compare_exchange_strong(expected, true)) return false;
    std::lock_guard<std::mutex> lock(threadMu_);
    if (refresh_.joinable()) refresh_.join();
    try {
        refresh_ = std::thread([this, budgetMs] {
            try {
                fetch(budgetMs);
            } catch (...) {
                setLastError("refresh threw");
                CVLOG_WARN << "[ClientCfg] refresh threw exception";
            }
            busy_ = false;
        });
    } catch (const std::system_error&) {
        busy_ = false;
        CVLOG_WARN << "[ClientCfg] failed to start refresh thread";
        return false;
    }
    return true;
}

void ClientCfg::joinRefresh() {
    std::lock_guard<std::mutex> lock(threadMu_);
    if (refresh_.joinable()) refresh_.join();
}

bool ClientCfg::serviceEnabled(const std::string& name, bool fallback) const {
    std::lock_guard<std::mutex> lock(mu_);
    auto service = config_doc_.find("service");
    if (service == config_doc_.end() || !service->is_object()) return fallback;
    auto entry = service->find(name);
    if (entry == service->end() || !entry->is_object()) return fallback;
    auto enabled = entry->find("enabled");
    if (enabled == entry->end() || !enabled->is_boolean()) return fallback;
    return enabled->get<bool>();
}

std::string ClientCfg::openMode() const {
    std::lock_guard<std::mutex> lock(mu_);
    return openMode_;
}

int64_t ClientCfg::fetchedAt() const {
    std::lock_guard<std::mutex> lock(mu_);
    return fetchedAt_;
}

std::string ClientCfg::source() const {
    std::lock_guard<std::mutex> lock(mu_);
    return source_;
}

std::string ClientCfg::lastError() const {
    std::lock_guard<std::mutex> lock(mu_);
    return lastError_;
}

json ClientCfg::config() const {
    std::lock_guard<std::mutex> lock(mu_);
    return config_doc_;
}

} // namespace cv_agent
