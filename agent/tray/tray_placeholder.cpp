// TEMPORARY stand-in for the agent tray and teacher discovery until they are built: a tray that logs (LoggingTray), a discovery that never scans, and the real health check.
#include "agent/tray/tray_placeholder.h"

#include "agent/core/agent_state.h"
#include "agent/core/config_loader.h"
#include "common/bounded_json.h"
#include "common/cv_log.h"
#include "common/version_number.h"

#include <httplib.h>

#include <chrono>

namespace cv_agent {

void showDesktopNotice(const std::string& title, const std::string& text) {
    CVLOG_INFO << "[tray] notice:" << title << "|" << text;
}

std::unique_ptr<TrayIcon> TrayIcon::create(const std::string& trayName) {
    return std::make_unique<LoggingTray>(trayName);
}

LoggingTray::LoggingTray(std::string name) : name_(std::move(name)) {}

bool LoggingTray::init(const std::string& iconPath, const TrayCallbacks& callbacks) {
    std::lock_guard<std::mutex> lock(mu_);
    callbacks_ = callbacks;
    CVLOG_INFO << "[tray] logging tray up:" << (name_.empty() ? std::string("-") : name_);
    return true;
}

void LoggingTray::showNotification(const std::string& title, const std::string& text) {
    {
        std::lock_guard<std::mutex> lock(mu_);
        notices_.push_back(title + "|" + text);
    }
    CVLOG_INFO << "[tray] notification:" << title << "|" << text;
}

void LoggingTray::showMessageDialog(const std::string& title, const std::string& text) {
    CVLOG_INFO << "[tray] dialog:" << title << "|" << text;
}

bool LoggingTray::confirm(const std::string& title, const std::string& text) {
    bool yes = false;
    {
        std::lock_guard<std::mutex> lock(mu_);
        if (!confirmAnswers_.empty()) {
            yes = confirmAnswers_.front();
            confirmAnswers_.pop_front();
        }
    }
    CVLOG_INFO << "[tray] confirm:" << title << "|" << text << "->" << yes;
    return yes;
}

bool LoggingTray::showSettingsDialog(TeacherEndpoint& endpoint, const std::vector<TeacherEndpoint>& candidates) {
    std::pair<bool, TeacherEndpoint> answer{false, endpoint};
    {
        std::lock_guard<std::mutex> lock(mu_);
        if (!settingsAnswers_.empty()) {
            answer = settingsAnswers_.front();
            settingsAnswers_.pop_front();
        }
    }
    CVLOG_INFO << "[tray] settings dialog: candidates=" << static_cast<int>(candidates.size()) << "->" << answer.first;
    if (answer.first) endpoint = answer.second;
    return answer.first;
}

void LoggingTray::setSettingsEnabled(bool enabled) {
    {
        std::lock_guard<std::mutex> lock(mu_);
        settingsEnabled_ = enabled;
    }
    CVLOG_INFO << "[tray] settings item" << (enabled ? "enabled" : "disabled");
}

void LoggingTray::requestSettingsDialog() {
    CVLOG_INFO << "[tray] settings dialog requested";
}

void LoggingTray::injectSettingsCandidates(const std::vector<TeacherEndpoint>& candidates) {
    std::lock_guard<std::mutex> lock(mu_);
    candidates_ = candidates;
}

void LoggingTray::postNotification(const std::string& title, const std::string& text) {
    showNotification(title, text);
}

void LoggingTray::run() {
    std::unique_lock<std::mutex> lock(mu_);
    cv_.wait(lock, [this] { return quit_; });
}

void LoggingTray::quit() {
    postQuit();
}

void LoggingTray::postQuit() {
    {
        std::lock_guard<std::mutex> lock(mu_);
        quit_ = true;
    }
    cv_.notify_all();
}

void LoggingTray::queueConfirmAnswer(bool yes) {
    std::lock_guard<std::mutex> lock(mu_);
    confirmAnswers_.push_back(yes);
}

void LoggingTray::queueSettingsAnswer(bool confirmed, const TeacherEndpoint& choice) {
    std::lock_guard<std::mutex> lock(mu_);
    settingsAnswers_.emplace_back(confirmed, choice);
}

std::vector<std::string> LoggingTray::notices() const {
    std::lock_guard<std::mutex> lock(mu_);
    return notices_;
}

bool LoggingTray::settingsEnabled() const {
    std::lock_guard<std::mutex> lock(mu_);
    return settingsEnabled_;
}

TrayCallbacks LoggingTray::callbacks() const {
    std::lock_guard<std::mutex> lock(mu_);
    return callbacks_;
}

// ---- discovery --------------------------------------------------------------------------------

Discovery::~Discovery() {
    stop();
}

void Discovery::start() {
    CVLOG_DEBUG << "[Discovery] scan not available yet; nothing started";
}

void Discovery::stop() {}

bool Discovery::checkHealth(const std::string& host, int port, TeacherEndpoint* result) {
    if (host.empty() || port <= 0 || port > 65535) return false;
    httplib::Client client(host, port);
    client.set_connection_timeout(0, 300000);
    client.set_read_timeout(2, 0);
    client.set_write_timeout(2, 0);
    const httplib::Result reply = client.Get("/api/health");
    if (!reply) return false;
    if (!isSuiteHealthReply(reply->status, reply->body, result)) return false;
    if (result) {
        result->host = host;
        result->port = port;
    }
    return true;
}

bool Discovery::isSuiteHealthReply(int status, const std::string& body, TeacherEndpoint* result) {
    if (status != 200) return false;
    const nlohmann::json doc = cv_common::parseBoundedJson(body);
    if (doc.is_discarded() || !doc.is_object()) return false;
    const auto code = doc.find("code");
    const auto data = doc.find("data");
    if (code == doc.end() || !code->is_string() || code->get<std::string>() != "0") return false;
    if (data == doc.end() || !data->is_object()) return false;
    const auto from = data->find("from");
    const auto version = data->find("version");
    if (from == data->end() || !from->is_string() || from->get<std::string>() != "corvelware") return false;
    if (version == data->end() || !version->is_string()) return false;
    if (cv_common::compareVersions(version->get<std::string>(), kMinTeacherVersion) < 0) return false;
    if (result) {
        result->name.clear();
        for (const char* key : {"teacherName", "name"}) {
            const auto it = data->find(key);
            if (it != data->end() && it->is_string()) {
                result->name = it->get<std::string>();
                break;
            }
        }
    }
    return true;
}

void startTeacherDiscovery(DiscoveryContext& context) {
    if (context.discovery && !context.discovery->isRunning()) context.discovery->start();
}

void discoveryRetryLoop(DiscoveryContext& context, int stepMs) {
    constexpr int kPasses = 10;
    constexpr int kStepsPerPass = 60;
    const auto unconfigured = [&] {
        return context.config == nullptr || context.config->teacherHost().empty();
    };
    for (int pass = 1; pass <= kPasses; ++pass) {
        for (int step = 0; step < kStepsPerPass; ++step) {
            if (!agentRunning.load() || !unconfigured()) return;
            std::this_thread::sleep_for(std::chrono::milliseconds(stepMs));
        }
        if (!agentRunning.load() || !unconfigured()) return;
        CVLOG_DEBUG << "[Discovery] retry" << pass << "/" << kPasses << "(teacher host still unconfigured)";
        if (context.discovery && !context.discovery->isRunning()) context.discovery->start();
    }
    CVLOG_INFO << "[Discovery] retry window finished; waiting for user input";
}

} // namespace cv_agent
