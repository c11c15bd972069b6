#include "agent/update/update_wiring.h"

#include "agent/core/agent_msg_catalog.h"
#include "agent/core/agent_state.h"
#include "agent/core/config_loader.h"
#include "agent/tray/tray_icon.h"
#include "common/cv_log.h"

#include <httplib.h>

#include <chrono>
#include <cmath>
#include <cstdint>
#include <thread>

namespace cv_agent {

using nlohmann::json;

std::string platformName() {
    return "linux";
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

// Minutes: a week at most, any value below 1 stays below 1.
int readInterval(const ConfigLoader& config, const char* key, int fallback) {
    const json v = updateValue(config, key);
    int64_t n = fallback;
    if (v.is_boolean()) {
        n = v.get<bool>() ? 1 : 0;
    } else if (v.is_number_unsigned()) {
        const uint64_t u = v.get<uint64_t>();
        n = u > static_cast<uint64_t>(kMaxUpdateIntervalMinutes) ? kMaxUpdateIntervalMinutes : static_cast<int64_t>(u);
    } else if (v.is_number_integer()) {
        n = v.get<int64_t>();
    } else if (v.is_number_float()) {
        const double d = v.get<double>();
        if (!std::isfinite(d)) return fallback;
        n = d >= kMaxUpdateIntervalMinutes ? kMaxUpdateIntervalMinutes : d < 0 ? -1 : static_cast<int64_t>(d);
    }
    if (n > kMaxUpdateIntervalMinutes) n = kMaxUpdateIntervalMinutes;
    if (n < 0) n = 0;
    return static_cast<int>(n);
}

std::string readString(const ConfigLoader& config, const char* key, const std::string& fallback) {
    const json v = updateValue(config, key);
    return v.is_string() ? v.get<std::string>() : fallback;
}

// Waits the interval in one-second steps while the agent runs; false once it stops.
bool waitInterval(int intervalMinutes, const std::function<void()>& step) {
    int64_t minutes = intervalMinutes;
    if (minutes > kMaxUpdateIntervalMinutes) minutes = kMaxUpdateIntervalMinutes;
    const int64_t steps = minutes * 60;
    for (int64_t i = 0; i < steps; ++i) {
        if (!agentRunning.load()) return false;
        if (step) step();
        else std::this_thread::sleep_for(std::chrono::seconds(1));
    }
    return agentRunning.load();
}

void sendBody(httplib::Response& res, int status, const json& body) {
    res.status = status;
    res.headers.erase("Content-Type");
    res.set_content(body.dump(-1, ' ', false, json::error_handler_t::replace), "application/json");
}

bool forceFromText(const std::string& text, bool query) {
    if (text == "true" || text == "1") return true;
    return query && text == "yes";
}

} // namespace

bool readUpdateEnabled(const ConfigLoader& config) {
    const json v = updateValue(config, "enabled");
    return v.is_boolean() ? v.get<bool>() : true;
}

int readUpdateCheckInterval(const ConfigLoader& config) {
    return readInterval(config, "check_interval", 360);
}

int readUpdateReportInterval(const ConfigLoader& config) {
    return readInterval(config, "report_interval", 30);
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

void reportUpdateCheckOutcome(const UpdateCheckResult& r, TrayIcon* tray, bool onTrayThread) {
    switch (r.kind) {
    case UpdateCheckKind::Skipped:
        CVLOG_DEBUG << "[update] check skipped:" << r.message;
        return;
    case UpdateCheckKind::UpToDate:
        CVLOG_INFO << "[update] no update (current" << r.currentVersion << "build" << r.currentBuild << ")";
        return;
    case UpdateCheckKind::Rejected:
        CVLOG_WARN << "[update] check failed: signature/manifest rejected:" << r.message;
        return;
    case UpdateCheckKind::Failed:
        CVLOG_WARN << "[update] check failed:" << r.message;
        return;
    case UpdateCheckKind::Available:
        return;
    case UpdateCheckKind::Downloaded:
        break;
    }
    CVLOG_INFO << "[update] new version" << r.newVersion << "(build" << r.newBuild << ") downloaded; policy="
               << r.policy << "file=" << fileNameOf(r.path) << "path=" << r.path << "sha256=" << r.sha256;
    if (!tray || r.policy == "silent") return;
    const std::string title = msgText("agent.tray.update.title");
    const std::string text =
        msgText("agent.tray.update.prefix") + r.newVersion + msgText("agent.tray.update.stagedSuffix");
    if (!onTrayThread) tray->postNotification(title, text);
    else if (r.policy == "force") tray->showMessageDialog(title, text);
    else tray->showNotification(title, text);
}

void recordStagedUpdate(const UpdateCheckResult& r, UpdateInstaller& installer) {
    if (r.kind != UpdateCheckKind::Downloaded || r.path.empty()) return;
    std::string digest = r.sha256;
    if (digest.empty()) {
        std::string v, b, d;
        if (installer.readStagedMeta(v, b, d)) digest = d;
    }
    std::string error;
    if (!installer.recordStaged(r.newVersion, r.newBuild, digest, error))
        CVLOG_WARN << "[update] cannot record staged metadata:" << error;
    AgentUpdateStatus::instance().set(UpdateDownloaded, r.newVersion, std::string());
    CVLOG_DEBUG << "[update] staged update ready (pendingUpdate=true):" << r.newVersion << "build" << r.newBuild
                << "— apply via POST /local/update/apply";
}

void periodicUpdateCheck(UpdateChecker& checker, int intervalMinutes, TrayIcon* tray,
                         const std::function<void()>& step) {
    bool warned = false;
    if (intervalMinutes < 1) return;
    while (agentRunning.load()) {
        if (!waitInterval(intervalMinutes, step)) return;
        const UpdateCheckResult r = checker.check();
        if (r.kind == UpdateCheckKind::Available) {
            CVLOG_DEBUG << "[update] periodic: available" << r.newVersion << "build" << r.newBuild
                        << "policy=" << r.policy;
            if (tray && r.policy != "silent")
                tray->postNotification(msgText("agent.tray.update.title"),
                                       msgText("agent.tray.update.prefix") + r.newVersion + " (" + r.newBuild + ")" +
                                           msgText("agent.tray.update.foundSuffix"));
        } else if (r.kind == UpdateCheckKind::Rejected || r.kind == UpdateCheckKind::Failed) {
            if (!warned) CVLOG_WARN << "[update] periodic check failed:" << r.message;
            else CVLOG_DEBUG << "[update] periodic check failed:" << r.message;
            warned = true;
        }
    }
}

std::thread startUpdateChecks(UpdateChecker& checker, UpdateInstaller& installer, TrayIcon* tray, bool startupCheck,
                              int intervalMinutes) {
    return std::thread([&checker, &installer, tray, startupCheck, intervalMinutes] {
        if (startupCheck) {
            const UpdateCheckResult r = checker.checkAndDownload();
            reportUpdateCheckOutcome(r, tray, false);
            recordStagedUpdate(r, installer);
        }
        if (intervalMinutes >= 1) {
            CVLOG_DEBUG << "[Agent] update check thread started";
            periodicUpdateCheck(checker, intervalMinutes, tray);
        }
    });
}

AgentServer::Handler handleUpdateApply(UpdateInstaller& installer, bool selfUpdateActive) {
    return [&installer, selfUpdateActive](const httplib::Request& req, httplib::Response& res) {
        bool force = req.has_param("force") && forceFromText(req.get_param_value("force"), true);
        if (!req.body.empty()) {
            const json body = json::parse(req.body, nullptr, false);
            if (!body.is_discarded() && body.is_object()) {
                const auto it = body.find("force");
                if (it != body.end()) {
                    if (it->is_string()) force = forceFromText(it->get<std::string>(), false);
                    else if (it->is_boolean()) force = it->get<bool>();
                    else if (it->is_number_unsigned()) force = it->get<uint64_t>() != 0;
                    else if (it->is_number_integer()) force = it->get<int64_t>() != 0;
                }
            }
        }
        if (!selfUpdateActive) {
            sendBody(res, 409,
                     json{{"code", "1"},
                          {"msg", msgText("agent.api.update.notActive")},
                          {"msgKey", "agent.api.update.notActive"}});
            return;
        }
        const UpdateApplyResult r = installer.apply(force);
        const json data = {{"restart", r.restart}, {"updateState", updateStateName(r.state)}};
        if (r.ok) {
            sendBody(res, 200,
                     json{{"code", "0"},
                          {"data", data},
                          {"msg", msgText("agent.api.update.restarting")},
                          {"msgKey", "agent.api.update.restarting"}});
            setPendingRelaunchPath(installer.exePath());
            agentRunning = false;
            if (TrayIcon* tray = activeTray.load()) tray->postQuit();
            return;
        }
        CVLOG_WARN << "[update] apply failed: state=" << updateStateName(r.state) << "error=" << r.error;
        sendBody(res, 409,
                 json{{"code", "1"},
                      {"data", data},
                      {"msg", msgText("agent.api.update.applyFailed")},
                      {"msgKey", "agent.api.update.applyFailed"}});
    };
}

ExamActivity examActivityProvider(const ConfigLoader& config, const AgentProfile& profile) {
    const std::string host = config.teacherHost();
    if (host.empty()) return ExamActivity::Unknown;
    return probeExamActivity("http://" + host + ":" + std::to_string(profile.teacherPort))();
}

} // namespace cv_agent
