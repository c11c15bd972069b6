// The small callables the run function hands out: the tray's settings, information, about and
// quit actions, a second start of the agent, a pinned teacher, the monitor's shortcut hook and
// status provider, the page opener's configuration hook, and the quit request of SIGTERM and
// SIGINT. Two of them are where the console's client configuration overrides the INI: the page's
// open mode and the shortcut blacklist's switch.
#pragma once

#include "agent/core/run_records.h"
#include "agent/monitor/monitor.h"
#include "agent/monitor/process_blacklist.h"
#include "agent/monitor/shortcut_blacklist.h"
#include "webpage/browser_config.h"

#include <atomic>
#include <string>
#include <thread>
#include <vector>

namespace cv_agent {

class TrayIcon;

// The configured teacher host, or "未配置（自动发现中）" without one.
std::string teacherHostDisplay();

// The settings dialog on the current teacher (host, the teacher port, name) and the candidates.
// A confirmed pin refuses it ("[Agent] settings ignored: ... (restart required)"). While the pin is
// still unconfirmed the dialog opens on the pinned host: saving that host confirms the pin and
// turns the settings item off; another host is refused with the same line and the save-failed
// notice.
void onSettings(TrayIcon* tray, TeacherCandidateList& candidates, int teacherPort);
// The information and about dialogs.
std::string infoText();
std::string aboutText();
void onShowInfo(TrayIcon* tray);
void onAbout(TrayIcon* tray);
// Asks the published tray (none: no question), closes the agent's pages, clears agentRunning and
// posts the quit.
void onQuit();

// The monitor's shortcut hook: the switch and-ed with the remote shortcut switch.
void shortcutHook(bool on, const std::vector<std::string>& shortcuts);
// The monitor's shortcut status provider.
ShortcutStatus shortcutStatus();

// The page opener's configuration hook: a synchronous fetch of the client configuration (500 ms),
// then the remote open mode and shortcut switch.
void applyClientCfgBeforeOpen(const std::string& url, cv_webpage::BrowserConfig& config);
// Remote "app" or "kiosk" replaces the open mode; kiosk is never maximised.
void applyRemoteOpenMode(cv_webpage::BrowserConfig& config);
// A remote shortcutKeyBlacklist.enabled false releases the keyboard lock.
void applyRemoteShortcutSwitch();

// A second start sent "ACTIVATE": the tray's "already running" notice, or a log line headless.
void onSecondInstance(TrayIcon* tray);

// The teacher host was pinned: once the pin is confirmed (saved) the tray stops offering its
// settings item; an unconfirmed pin leaves it, so that the pin can be confirmed there.
void onTeacherPinnedTray(TrayIcon* tray);

// Clears agentRunning and posts a quit to activeTray (when one is published).
void requestAgentQuit();

// SIGTERM and SIGINT as a quit request: the handlers only write to a pipe; a watcher thread reads
// it and calls requestAgentQuit. stop() (also the destructor) puts the previous handlers back.
class QuitSignalWatcher {
public:
    QuitSignalWatcher() = default;
    ~QuitSignalWatcher();
    QuitSignalWatcher(const QuitSignalWatcher&) = delete;
    QuitSignalWatcher& operator=(const QuitSignalWatcher&) = delete;

    bool start();
    void stop();

private:
    std::thread thread_;
    bool started_ = false;
};

} // namespace cv_agent
