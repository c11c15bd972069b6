#include "agent/tray/tray_icon.h"

#include <mutex>

namespace cv_agent {

namespace {

std::mutex gFactoryMu;
TrayFactory gFactory;

} // namespace

void setTrayFactory(TrayFactory factory) {
    std::lock_guard<std::mutex> lock(gFactoryMu);
    gFactory = std::move(factory);
}

// Declared in x11_tray.h; the tray of this platform.
std::unique_ptr<TrayIcon> createPlatformTray(const std::string& trayName);

std::unique_ptr<TrayIcon> TrayIcon::create(const std::string& trayName) {
    TrayFactory factory;
    {
        std::lock_guard<std::mutex> lock(gFactoryMu);
        factory = gFactory;
    }
    if (factory) return factory(trayName);
    return createPlatformTray(trayName);
}

} // namespace cv_agent
