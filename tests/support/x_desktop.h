// An X desktop of the tests' own: Xvfb on a display number claimed for it, openbox as the
// (EWMH) window manager and, when asked, trayer as the system tray. Everything it started is
// stopped when it goes. start() says why when a program is missing or does not come up, so that
// callers skip cleanly (fail under CI=true):
//
//   cv_test::XDesktop desktop;
//   std::string why;
//   if (!desktop.start({}, &why)) CV_SKIP_OR_FAIL(why);
//   setenv("DISPLAY", desktop.display().c_str(), 1);
#pragma once

#include "tests/support/test_support.h"

#include <sys/types.h>

#include <string>
#include <vector>

namespace cv_test {

class XDesktop {
public:
    struct Options {
        bool withTray = false;
        int width = 1280;
        int height = 800;
        int depth = 24;
        std::vector<std::string> extensionsOff;   // e.g. "MIT-SHM": Xvfb -extension <name>
    };

    XDesktop() = default;
    ~XDesktop();
    XDesktop(const XDesktop&) = delete;
    XDesktop& operator=(const XDesktop&) = delete;

    bool start(const Options& options, std::string* why);
    void stop();
    // Ends the system tray (when one runs); restartTray starts a new one and waits for it.
    void stopTray();
    bool restartTray();

    // ":<n>" once started.
    const std::string& display() const { return display_; }

    // What `program args...` prints on standard output, run on this display; it returns when the
    // program ends, `timeoutMs` is only a guard for a loaded machine.
    std::string run(const std::vector<std::string>& argv, int timeoutMs = 20000) const;

private:
    pid_t xvfb_ = -1;
    pid_t wm_ = -1;
    pid_t tray_ = -1;
    std::string display_;
};

// An X display number no server uses, claimed for the rest of this process: no other desktop of
// the tests takes it, also after this process's own server on it was stopped (so a test that ends
// its server sees it gone, not another test's desktop). The numbers start above those Xvfb
// -displayfd and xvfb-run pick from; -1 when none is left.
int claimUnusedDisplayNumber();

// Waits until a system tray (the _NET_SYSTEM_TRAY_S0 selection) is there on `display`.
bool waitForTray(const std::string& display, int ms);

// The first executable named `name` on $PATH; empty when none.
std::string findProgram(const std::string& name);

// Writes `dir`/chromium, the tests' Chromium: Debian's (as root through
// scripts/root-chromium/chromium) with its home, configuration and cache under `dir` and the
// switches that keep it from reaching anything but the pages it is given (no background
// networking, component updates, sync, QUIC, pings or GPU). Its name keeps it a Chromium build
// for the launcher. Empty (with the reason) when Chromium is not installed.
std::string quietChromium(const std::string& dir, std::string* why);

} // namespace cv_test
