// TEMPORARY stand-in for the agent tray and teacher discovery until they are built: a tray that logs (LoggingTray), a discovery that never scans, and the real health check, reachability probe, page-open gate and page-open pin.
#pragma once

#include "agent/core/run_records.h"
#include "webpage/page_open.h"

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

// Teacher discovery. For now it never scans: start only logs, and no result ever arrives.
class Discovery {
public:
    Discovery() = default;
    ~Discovery();
    Discovery(const Discovery&) = delete;
    Discovery& operator=(const Discovery&) = delete;

    // Starts a scan unless one runs (none ever runs for now).
    void start();
    bool isRunning() const { return false; }
    void stop();

    // checkTeacherHealth (health_check.h); host, port and the teacher's name then go into *result.
    static bool checkHealth(const std::string& host, int port, TeacherEndpoint* result);
    // The reply test of checkHealth; the name (only) goes into *result.
    static bool isSuiteHealthReply(int status, const std::string& body, TeacherEndpoint* result);

    // The oldest console version the agent works with.
    static constexpr const char* kMinTeacherVersion = "3.0.0";
};

// Starts one discovery unless one runs; no result arrives for now.
void startTeacherDiscovery(DiscoveryContext& context);

// While the agent runs and no teacher host is configured: passes of 60 steps of `stepMs` (a
// second), a new scan after each when none runs, at most 10 passes; then the "retry window
// finished" line.
void discoveryRetryLoop(DiscoveryContext& context, int stepMs = 1000);

// The search of the settings dialog: runs a scan and hands the consoles found to `done`. No scan
// runs for now: `done` receives an empty list at once.
void onTrayFindTeacher(DiscoveryContext& context, const std::function<void(const std::vector<TeacherEndpoint>&)>& done);

// ---- teacher reachability ------------------------------------------------------------------------

enum class ProbeFailure { None, Invalid, Refused, Timeout, Dns, Http, Other };

struct ProbeResult {
    bool ok = false;
    std::string host;
    int port = 0;
    ProbeFailure failure = ProbeFailure::None;
    std::string message;   // "connect failed", "timed out", "probe failed" or the URL's fault
};

// One GET "/" to the URL's host and port (plain HTTP; port 80 when none is given): connect
// time-out the budget but at most 800 ms, read time-out the rest but at least 200 ms; a budget of
// 0 or less is 2000 ms. Any HTTP answer counts as reachable.
ProbeResult probeEndpoint(const std::string& url, int budgetMs);

// "invalid", "refused", "timeout", "dns", "http" or "other".
std::string probeFailureWord(ProbeFailure failure);

// The page opener's gate: true when the console of the page URL answers within 2000 ms; otherwise
// the result becomes outcome 4 with the probed host and port, the probe's message as detail and
// the failure word as reason, and the open ends as blocked.
bool classifyProbeOutcome(const std::string& url, cv_webpage::OpenResult& result);

// After a page open: for outcomes 0, 1 and 2, a configured teacher host that is not pinned yet is
// pinned ("[Agent] teacher endpoint pinned: <host> (reason=page-open)") and the tray's settings
// item turned off. The INI's own host is saved with the pin; a host given only on the command line
// is pinned for the run. `config` null: ConfigLoader::instance.
void pinTeacherOnPageOpen(TrayIcon* tray, const cv_webpage::OpenResult& result, ConfigLoader* config = nullptr);

} // namespace cv_agent
