// The agent tests' tray: no screen; notices and dialogs are recorded and logged as "[tray]"
// lines, questions take scripted answers (false / not confirmed when none is queued), run waits
// until postQuit or quit. An in-process run puts it in place of the X11 tray:
//
//   cv_agent_test::ScriptedTrayFactory factory;      // setTrayFactory until destroyed
//   ... Agent::run ...;  factory.tray()->queueConfirmAnswer(true);
#pragma once

#include "agent/tray/tray_icon.h"
#include "common/cv_log.h"

#include <atomic>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace cv_agent_test {

using cv_agent::TeacherEndpoint;
using cv_agent::TrayCallbacks;

class ScriptedTray : public cv_agent::TrayIcon {
public:
    explicit ScriptedTray(std::string name = std::string()) : name_(std::move(name)) {}

    bool init(const std::string&, const TrayCallbacks& callbacks) override {
        std::lock_guard<std::mutex> lock(mu_);
        callbacks_ = callbacks;
        CVLOG_INFO << "[tray] scripted tray up:" << (name_.empty() ? std::string("-") : name_);
        return initResult_;
    }
    void showNotification(const std::string& title, const std::string& text) override {
        {
            std::lock_guard<std::mutex> lock(mu_);
            notices_.push_back(title + "|" + text);
        }
        CVLOG_INFO << "[tray] notification:" << title << "|" << text;
    }
    void showMessageDialog(const std::string& title, const std::string& text) override {
        {
            std::lock_guard<std::mutex> lock(mu_);
            dialogs_.push_back(title + "|" + text);
        }
        CVLOG_INFO << "[tray] dialog:" << title << "|" << text;
    }
    bool confirm(const std::string& title, const std::string& text) override {
        bool yes = false;
        {
            std::lock_guard<std::mutex> lock(mu_);
            if (!confirmAnswers_.empty()) {
                yes = confirmAnswers_.front();
                confirmAnswers_.pop_front();
            }
            ++confirms_;
        }
        CVLOG_INFO << "[tray] confirm:" << title << "|" << text << "->" << (yes ? "true" : "false");
        return yes;
    }
    bool showSettingsDialog(TeacherEndpoint& endpoint, const std::vector<TeacherEndpoint>& candidates) override {
        std::pair<bool, TeacherEndpoint> answer{false, endpoint};
        {
            std::lock_guard<std::mutex> lock(mu_);
            if (!settingsAnswers_.empty()) {
                answer = settingsAnswers_.front();
                settingsAnswers_.pop_front();
            }
            settingsCandidates_ = candidates;
        }
        CVLOG_INFO << "[tray] settings dialog: candidates=" << static_cast<int>(candidates.size()) << "->"
                   << (answer.first ? "true" : "false");
        if (answer.first) endpoint = answer.second;
        return answer.first;
    }
    void setSettingsEnabled(bool enabled) override {
        {
            std::lock_guard<std::mutex> lock(mu_);
            settingsEnabled_ = enabled;
        }
        CVLOG_INFO << "[tray] settings item" << (enabled ? "enabled" : "disabled");
    }
    void requestSettingsDialog() override { CVLOG_INFO << "[tray] settings dialog requested"; }
    void injectSettingsCandidates(const std::vector<TeacherEndpoint>& candidates) override {
        std::lock_guard<std::mutex> lock(mu_);
        injected_ = candidates;
    }
    void postNotification(const std::string& title, const std::string& text) override { showNotification(title, text); }
    void run() override {
        std::unique_lock<std::mutex> lock(mu_);
        running_ = true;
        cv_.wait(lock, [this] { return quit_; });
        running_ = false;
    }
    void quit() override { postQuit(); }
    void postQuit() override {
        {
            std::lock_guard<std::mutex> lock(mu_);
            quit_ = true;
        }
        cv_.notify_all();
    }

    // Scripted answers, taken in order.
    void queueConfirmAnswer(bool yes) {
        std::lock_guard<std::mutex> lock(mu_);
        confirmAnswers_.push_back(yes);
    }
    void queueSettingsAnswer(bool confirmed, const TeacherEndpoint& choice) {
        std::lock_guard<std::mutex> lock(mu_);
        settingsAnswers_.emplace_back(confirmed, choice);
    }
    // init's answer (true unless set).
    void setInitResult(bool ok) {
        std::lock_guard<std::mutex> lock(mu_);
        initResult_ = ok;
    }

    // What was shown, as "title|text", in order.
    std::vector<std::string> notices() const {
        std::lock_guard<std::mutex> lock(mu_);
        return notices_;
    }
    std::vector<std::string> dialogs() const {
        std::lock_guard<std::mutex> lock(mu_);
        return dialogs_;
    }
    int confirms() const {
        std::lock_guard<std::mutex> lock(mu_);
        return confirms_;
    }
    bool settingsEnabled() const {
        std::lock_guard<std::mutex> lock(mu_);
        return settingsEnabled_;
    }
    std::vector<TeacherEndpoint> injected() const {
        std::lock_guard<std::mutex> lock(mu_);
        return injected_;
    }
    TrayCallbacks callbacks() const {
        std::lock_guard<std::mutex> lock(mu_);
        return callbacks_;
    }
    bool running() const {
        std::lock_guard<std::mutex> lock(mu_);
        return running_;
    }

private:
    std::string name_;
    mutable std::mutex mu_;
    std::condition_variable cv_;
    bool quit_ = false;
    bool running_ = false;
    bool initResult_ = true;
    bool settingsEnabled_ = true;
    int confirms_ = 0;
    TrayCallbacks callbacks_;
    std::vector<std::string> notices_, dialogs_;
    std::deque<bool> confirmAnswers_;
    std::deque<std::pair<bool, TeacherEndpoint>> settingsAnswers_;
    std::vector<TeacherEndpoint> injected_, settingsCandidates_;
};

// Sets the process-wide tray factory to one that makes ScriptedTray (remembering the last one
// made) and resets it when destroyed.
class ScriptedTrayFactory {
public:
    ScriptedTrayFactory() {
        auto last = last_;
        cv_agent::setTrayFactory([last](const std::string& name) -> std::unique_ptr<cv_agent::TrayIcon> {
            auto tray = std::make_unique<ScriptedTray>(name);
            last->store(tray.get());
            return tray;
        });
    }
    ~ScriptedTrayFactory() { cv_agent::setTrayFactory(nullptr); }
    ScriptedTrayFactory(const ScriptedTrayFactory&) = delete;
    ScriptedTrayFactory& operator=(const ScriptedTrayFactory&) = delete;
    // The tray made last (owned by the run that asked for it); null before.
    ScriptedTray* tray() const { return last_->load(); }

private:
    std::shared_ptr<std::atomic<ScriptedTray*>> last_ = std::make_shared<std::atomic<ScriptedTray*>>(nullptr);
};

} // namespace cv_agent_test
