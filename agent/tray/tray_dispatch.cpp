#include "agent/tray/tray_dispatch.h"

#include "agent/core/agent_msg_catalog.h"
#include "common/cv_log.h"

#include <set>

namespace cv_agent {

namespace {

using namespace std::chrono;

std::mutex gUnknownMu;
std::set<int> gUnknownLogged;

bool isIgnored(int event) {
    return event == kTrayEventMouseMove || event == kTrayEventLeftDown || event == kTrayEventRightDown ||
           (event >= 1026 && event <= 1029);
}

} // namespace

std::vector<TrayMenuItem> trayMenuItems(bool settingsEnabled, bool settingsDialogOpen) {
    std::vector<TrayMenuItem> items;
    items.push_back({kCmdOpenPage, msgText("agent.menu.openMivo")});
    if (settingsEnabled && !settingsDialogOpen) items.push_back({kCmdSettings, msgText("agent.menu.settingsEllipsis")});
    items.push_back({0, std::string()});
    items.push_back({kCmdQuit, msgText("agent.menu.quit")});
    return items;
}

TrayDispatch::TrayDispatch(NowFunction now) : now_(std::move(now)) {}

void TrayDispatch::onTrayEvent(int event) {
    switch (event) {
    case kTrayEventContextMenu:
    case kTrayEventRightUp:
        if (showMenu_) showMenu_();
        return;
    case kTrayEventLeftUp:
    case kTrayEventSelect:
    case kTrayEventKeySelect: {
        const Clock::time_point at = now();
        {
            std::lock_guard<std::mutex> lock(timingMu_);
            if (haveClick_ && at >= lastClick_ && at - lastClick_ < milliseconds(60)) return;
            haveClick_ = true;
            lastClick_ = at;
        }
        openStudentPage("left click");
        return;
    }
    case kTrayEventLeftDouble:
        openStudentPage("WM_LBUTTONDBLCLK");
        return;
    default:
        break;
    }
    if (isIgnored(event)) return;
    bool first = false;
    {
        std::lock_guard<std::mutex> lock(gUnknownMu);
        first = gUnknownLogged.insert(event).second;
    }
    if (first) CVLOG_WARN << "[Tray] unknown tray event=" + std::to_string(event) << "(logged once per code)";
}

void TrayDispatch::openStudentPage(const std::string& via) {
    const Clock::time_point at = now();
    {
        std::lock_guard<std::mutex> lock(timingMu_);
        if (haveOpen_ && at >= lastOpen_ && at - lastOpen_ < milliseconds(500)) return;
        haveOpen_ = true;
        lastOpen_ = at;
    }
    CVLOG_INFO << "[Tray] open student page (via " + via + ")";
    if (callbacks_.onOpenStudentPage) callbacks_.onOpenStudentPage();
}

void TrayDispatch::onMenuCommand(int command) {
    switch (command) {
    case kCmdSettings:
        CVLOG_INFO << "[Tray] popup -> onSettings";
        if (callbacks_.onSettings) callbacks_.onSettings();
        break;
    case kCmdShowInfo:
        CVLOG_INFO << "[Tray] popup -> onShowInfo";
        if (callbacks_.onShowInfo) callbacks_.onShowInfo();
        break;
    case kCmdAbout:
        CVLOG_INFO << "[Tray] popup -> onAbout";
        if (callbacks_.onAbout) callbacks_.onAbout();
        break;
    case kCmdQuit:
        CVLOG_INFO << "[Tray] popup -> onQuit";
        if (callbacks_.onQuit) callbacks_.onQuit();
        break;
    case kCmdOpenPage:
        CVLOG_INFO << "[Tray] popup -> open student page";
        openStudentPage("popup menu");
        break;
    default:
        break;
    }
}

bool TrayDispatch::menuMayOpen() const {
    const Clock::time_point at = now();
    std::lock_guard<std::mutex> lock(timingMu_);
    if (!haveMenuClose_) return true;
    return at >= lastMenuClose_ && at - lastMenuClose_ >= milliseconds(250);
}

void TrayDispatch::menuClosed() {
    const Clock::time_point at = now();
    std::lock_guard<std::mutex> lock(timingMu_);
    haveMenuClose_ = true;
    lastMenuClose_ = at;
}

int TrayPointerMapper::buttonRelease(unsigned button, Clock::time_point at) {
    if (button == 3) return kTrayEventRightUp;
    if (button != 1) return 0;
    if (havePrevious_ && at >= previous_ && at - previous_ <= std::chrono::milliseconds(kDoubleClickMs)) {
        havePrevious_ = false;
        return kTrayEventLeftDouble;
    }
    havePrevious_ = true;
    previous_ = at;
    return kTrayEventLeftUp;
}

} // namespace cv_agent
