// TEMPORARY stand-in for the agent's self-update until it is built: an installer with nothing staged, a checker that finds no update, a reporter that skips, an apply route that answers "agent.api.update.notActive"; the update-section readers, the platform name, the executable path and the staging path are real.
#include "agent/update/update_placeholder.h"

#include "agent/core/agent_state.h"
#include "agent/core/config_loader.h"
#include "agent/relay/local_api_reply.h"
#include "common/cv_log.h"

#include <unistd.h>

#include <chrono>
#include <climits>
#include <cmath>
#include <thread>

namespace cv_agent {

using nlohmann::json;

std::string platformName() {
    return "linux";
}

std::string currentExePath() {
    char buf[PATH_MAX];
    const ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
    if (n <= 0) return std::string();
    return std::string(buf, static_cast<size_t>(n));
}

std::string stagingPathFor(const std::string& path) {
    return path.empty() ? std::string() : path + ".new";
}

namespace {

// The update member `key`, or null when the document, the section or the key is missing.
json updateValue(const ConfigLoader& config, const char* key) {
    const json doc = config.document();
    if (!doc.is_object()) return nullptr;
    auto section = doc.find("update");
    if (section == doc.end() || !section->is_object()) return nullptr;
    auto it = section->find(key);
    return it == section->end() ? json(nullptr) : *it;
}

int readInteger(const ConfigLoader& config, const char* key, int fallback) {
    const json v = updateValue(config, key);
    if (v.is_boolean()) return v.get<bool>() ? 1 : 0;
    if (v.is_number_integer()) {
        const long long n = v.is_number_unsigned() ? static_cast<long long>(std::min<unsigned long long>(
                                                         v.get<unsigned long long>(), static_cast<unsigned long long>(INT_MAX)))
                                                   : v.get<long long>();
        if (n < INT_MIN || n > INT_MAX) return fallback;
        return static_cast<int>(n);
    }
    if (v.is_number_float()) {
        const double d = v.get<double>();
        if (!std::isfinite(d) || d < INT_MIN || d > INT_MAX) return fallback;
        return static_cast<int>(d);
    }
    return fallback;   // missing, or a value of another type
}

std::string readString(const ConfigLoader& config, const char* key, const std::string& fallback) {
    const json v = updateValue(config, key);
    return v.is_string() ? v.get<std::string>() : fallback;
}

} // namespace

bool readUpdateEnabled(const ConfigLoader& config) {
    const json v = updateValue(config, "enabled");
    return v.is_boolean() ? v.get<bool>() : true;
}

int readUpdateCheckInterval(const ConfigLoader& config) {
    return readInteger(config, "check_interval", 360);
}

int readUpdateReportInterval(const ConfigLoader& config) {
    return readInteger(config, "report_interval", 30);
}

std::string readUpdatePolicyOverride(const ConfigLoader& config) {
    return readString(config, "policy_override", "none");
}

std::string readUpdateManifestPath(const ConfigLoader& config, const AgentProfile& profile) {
    return readString(config, "manifest_path", profile.releaseManifestRoute);
}

std::string readUpdateDownloadPath(const ConfigLoader& config) {
    return readString(config, "download_path", std::string());
}

AgentUpdateStatus& AgentUpdateStatus::instance() {
    static AgentUpdateStatus* s = new AgentUpdateStatus;
    return *s;
}

void AgentUpdateStatus::set(int state, const std::string& version, const std::string& error) {
    std::lock_guard<std::mutex> lock(mu_);
    s_.state = state;
    s_.version = version;
    s_.error = error;
}

void AgentUpdateStatus::setInstallerTarget(const std::string& path) {
    std::lock_guard<std::mutex> lock(mu_);
    s_.installerTarget = path;
}

AgentUpdateStatus::Snapshot AgentUpdateStatus::snapshot() const {
    std::lock_guard<std::mutex> lock(mu_);
    return s_;
}

bool UpdateInstaller::readStagedMeta(StagedMeta* meta) const {
    if (meta) *meta = StagedMeta();
    return false;
}

UpdateCheckResult UpdateChecker::checkAndDownload() {
    UpdateCheckResult r;
    r.ok = true;
    r.message = "no update";
    return r;
}

void AgentReporter::report() {
    CVLOG_INFO << "[report] skipped: reporting not available yet";
}

void reportUpdateCheckOutcome(const UpdateCheckResult& result, TrayIcon*) {
    CVLOG_INFO << "[update] check:" << (result.ok ? "ok" : "failed") << result.message;
}

void recordStagedUpdate(const UpdateCheckResult& result, UpdateInstaller&) {
    if (result.downloaded) AgentUpdateStatus::instance().set(1, result.version, std::string());
}

void periodicUpdateCheck(UpdateChecker& checker, int intervalMinutes, TrayIcon* tray, int stepMs) {
    const long long steps = static_cast<long long>(intervalMinutes) * 60;
    UpdateInstaller unused;
    while (agentRunning.load()) {
        for (long long i = 0; i < steps && agentRunning.load(); ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(stepMs));
        if (!agentRunning.load()) break;
        const UpdateCheckResult r = checker.checkAndDownload();
        reportUpdateCheckOutcome(r, tray);
        recordStagedUpdate(r, unused);
    }
}

AgentServer::Handler handleUpdateApply(UpdateInstaller&, bool) {
    return [](const httplib::Request&, httplib::Response& res) {
        sendError(res, "agent.api.update.notActive", nullptr);
    };
}

bool relaunchAfterUpdate(const std::string& exePath, std::string* error) {
    if (error) *error = exePath.empty() ? "empty executable path" : "relaunch not available yet";
    return false;
}

} // namespace cv_agent
