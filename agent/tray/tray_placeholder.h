// TEMPORARY stand-in for the agent tray until it is built: a tray that logs (LoggingTray) and the desktop notice.
#pragma once

#include "agent/core/run_records.h"
#include "agent/tray/tray_icon.h"

#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace cv_agent {

// A tray without a screen: notices and dialogs become "[tray]" log lines, questions take scripted
// answers (false / not confirmed when none is queued), run waits until postQuit or quit.
class LoggingTray : public TrayIcon {
public:
    explicit LoggingTray(std::string name = std::string());

    bool init(const std::string& iconPath, const TrayCallbacks& callbacks) override;
    void showNotification(const std::string& title, const std::string& text) override;
    void showMessageDialog(const std::string& title, const std::string& text) override;
    bool confirm(const std::string& title, const std::string& text) override;
    bool showSettingsDialog(TeacherEndpoint& endpoint, const std::vector<TeacherEndpoint>& candidates) override;
    void setSettingsEnabled(bool enabled) override;
    void requestSettingsDialog() override;
    void injectSettingsCandidates(const std::vector<TeacherEndpoint>& candidates) override;
    void postNotification(const std::string& title, const std::string& text) override;
    void run() override;
    void quit() override;
    void postQuit() override;

    // Scripted answers, taken in order.
    void queueConfirmAnswer(bool yes);
    void queueSettingsAnswer(bool confirmed, const TeacherEndpoint& choice);

    // What was shown, as "title|text", in order.
    std::vector<std::string> notices() const;
    bool settingsEnabled() const;
    TrayCallbacks callbacks() const;

private:
    std::string name_;
    mutable std::mutex mu_;
    std::condition_variable cv_;
    bool quit_ = false;
    bool settingsEnabled_ = true;
    TrayCallbacks callbacks_;
    std::vector<std::string> notices_;
    std::deque<bool> confirmAnswers_;
    std::deque<std::pair<bool, TeacherEndpoint>> settingsAnswers_;
    std::vector<TeacherEndpoint> candidates_;
};

} // namespace cv_agent
