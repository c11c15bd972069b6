// What the tray does with icon events and menu commands, without a screen: the click rules
// (60 ms between accepted left clicks, 500 ms between page opens, 250 ms after the menu closed),
// the menu's items for the tray's state, the commands, and the pointer events of the icon window
// turned into the tray's event codes.
#pragma once

#include "agent/core/run_records.h"

#include <chrono>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

namespace cv_agent {

// Icon event codes (those of the notification-area protocol the tray logic is written for).
constexpr int kTrayEventContextMenu = 123;
constexpr int kTrayEventMouseMove = 512;
constexpr int kTrayEventLeftDown = 513;
constexpr int kTrayEventLeftUp = 514;
constexpr int kTrayEventLeftDouble = 515;
constexpr int kTrayEventRightDown = 516;
constexpr int kTrayEventRightUp = 517;
constexpr int kTrayEventSelect = 1024;
constexpr int kTrayEventKeySelect = 1025;
constexpr int kTrayEventPopupOpen = 1030;
constexpr int kTrayEventPopupClose = 1031;

// Menu commands.
constexpr int kCmdSettings = 1002;
constexpr int kCmdShowInfo = 1003;
constexpr int kCmdAbout = 1004;
constexpr int kCmdQuit = 1005;
constexpr int kCmdOpenPage = 1006;

struct TrayMenuItem {
    int command = 0;      // 0: a separator
    std::string text;
};

// The menu: open the page; the settings item only when enabled and no settings dialog is open;
// a separator; quit.
std::vector<TrayMenuItem> trayMenuItems(bool settingsEnabled, bool settingsDialogOpen);

class TrayDispatch {
public:
    using Clock = std::chrono::steady_clock;
    using NowFunction = std::function<Clock::time_point()>;

    explicit TrayDispatch(NowFunction now = NowFunction());

    void setCallbacks(const TrayCallbacks& callbacks) { callbacks_ = callbacks; }
    const TrayCallbacks& callbacks() const { return callbacks_; }
    void setShowMenu(std::function<void()> showMenu) { showMenu_ = std::move(showMenu); }

    // A posted icon event on the tray thread.
    void onTrayEvent(int event);
    void openStudentPage(const std::string& via);
    void onMenuCommand(int command);

    // Whether the menu may open now (not within 250 ms of its last close, nor before it by the clock).
    bool menuMayOpen() const;
    void menuClosed();

    Clock::time_point now() const { return now_ ? now_() : Clock::now(); }

private:
    NowFunction now_;
    TrayCallbacks callbacks_;
    std::function<void()> showMenu_;
    mutable std::mutex timingMu_;
    bool haveClick_ = false;
    Clock::time_point lastClick_;
    bool haveOpen_ = false;
    Clock::time_point lastOpen_;
    bool haveMenuClose_ = false;
    Clock::time_point lastMenuClose_;
};

// Turns the icon window's pointer events into event codes: a button-1 release gives 514, or 515
// when it comes within 400 ms of the previous one (which then starts no new pair); a button-3
// release 517; entering 1030, leaving 1031. 0: nothing to post.
class TrayPointerMapper {
public:
    using Clock = std::chrono::steady_clock;
    static constexpr int kDoubleClickMs = 400;

    int buttonRelease(unsigned button, Clock::time_point at);
    static int enter() { return kTrayEventPopupOpen; }
    static int leave() { return kTrayEventPopupClose; }

private:
    bool havePrevious_ = false;
    Clock::time_point previous_;
};

} // namespace cv_agent
