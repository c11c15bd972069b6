// TEMPORARY stand-in for the agent tray until it is built: a tray that logs (LoggingTray) and the desktop notice.
#include "agent/tray/tray_placeholder.h"

#include "common/cv_log.h"

namespace cv_agent {

void showDesktopNotice(const std::string& title, const std::string& text) {
    CVLOG_INFO << "[tray] notice:" << title << "|" << text;
}

std::unique_ptr<TrayIcon> createPlatformTray(const std::string& trayName) {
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

} // namespace cv_agent
