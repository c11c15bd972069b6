// TEMPORARY stand-in for the agent tray until it is built: a tray that logs (LoggingTray) and the desktop notice.
#pragma once

#include "agent/core/run_records.h"

#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace cv_agent {

// Shows a one-shot notice with the title and text, usable before the tray exists or without one.
// For now it only logs "[tray] notice: <title> | <text>".
void showDesktopNotice(const std::string& title, const std::string& text);

// The agent's tray. The operations keep the order of the real tray's interface.
class TrayIcon {
public:
    virtual ~TrayIcon() = default;
    virtual bool init(const std::string& iconPath, const TrayCallbacks& callbacks) = 0;
    virtual void showNotification(const std::string& title, const std::string& text) = 0;
    virtual void showMessageDialog(const std::string& title, const std::string& text) = 0;
    virtual bool confirm(const std::string& title, const std::string& text) = 0;
    virtual bool showSettingsDialog(TeacherEndpoint& endpoint, const std::vector<TeacherEndpoint>& candidates) = 0;
    virtual void setSettingsEnabled(bool enabled) = 0;
    virtual void requestSettingsDialog() = 0;
    virtual void injectSettingsCandidates(const std::vector<TeacherEndpoint>& candidates) = 0;
    // Any thread.
    virtual void postNotification(const std::string& title, const std::string& text) = 0;
    // The message loop on the calling thread, until quit or postQuit.
    virtual void run() = 0;
    virtual void quit() = 0;
    // Any thread; returns at once.
    virtual void postQuit() = 0;

    // The tray object for the tray name, not yet shown. For now a LoggingTray.
    static std::unique_ptr<TrayIcon> create(const std::string& trayName);
};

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
