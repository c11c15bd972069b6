// The agent's tray: the abstract icon the run function drives, the one-shot desktop notice, and
// the factory hook an in-process test uses to put a tray of its own in place of the X11 one.
#pragma once

#include "agent/core/run_records.h"

#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace cv_agent {

// The agent's tray icon. All operations but the posting ones (postNotification, postQuit,
// requestSettingsDialog, injectSettingsCandidates, setSettingsEnabled) run on the tray thread,
// the thread that called init and run.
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

    // The tray object for the tray name, not yet shown: the factory's when one is set, else the
    // X11 tray.
    static std::unique_ptr<TrayIcon> create(const std::string& trayName);
};

using TrayFactory = std::function<std::unique_ptr<TrayIcon>(const std::string& trayName)>;

// Process-wide: TrayIcon::create asks this factory first. Set only by a test in this process
// (before Agent::run) and reset (empty) after it.
void setTrayFactory(TrayFactory factory);

// A one-shot notice beside the tray area for about 4 s on a display connection of its own; it
// returns when the notice is gone. Without a display it only logs the texts.
void showDesktopNotice(const std::string& title, const std::string& text);

} // namespace cv_agent
