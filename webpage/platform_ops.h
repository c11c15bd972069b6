// PlatformOps: the eight operations through which the page opener reaches the operating system,
// so that its logic runs against this platform or against test doubles. Every entry may be
// empty; the page opener checks each one before it calls it.
//
// defaultPlatformOps() is the process-wide table of this platform, built on first use:
//   detect       detectBrowser
//   launch       the command line as argv (no shell, output to /dev/null), let go at once
//   activate     un-minimise the window and ask the window manager to activate it
//                (_NET_ACTIVE_WINDOW), then raise and focus it; checked against _NET_ACTIVE_WINDOW
//   shellOpen    xdg-open from PATH; failed when it cannot start or exits non-zero within 2 s
//   workArea     _NET_WORKAREA of the current desktop, else the screen
//   maximize     find the window (up to 40 tries, 100 ms apart), add both _NET_WM_STATE_MAXIMIZED_*
//   closeWindows _NET_CLOSE_WINDOW to every window of the process
//   findByTitle  the process of the browser window whose title contains the text
//
// Windows are the X11 window manager's client list (_NET_CLIENT_LIST, minimised ones included),
// titled by _NET_WM_NAME (else WM_NAME), owned by the process of _NET_WM_PID; only windows of a
// process whose executable (/proc/<pid>/exe) looks like a browser count. Each call opens its own
// display connection. An X error (a window gone mid-call) counts as not found and never ends the
// process. Without a display every window operation fails with "no X display"; launching still
// works. The operations keep no state besides a one-line warning latch and may run on any thread.
#pragma once

#include "webpage/browser_config.h"

#include <functional>
#include <string>
#include <vector>

namespace cv_webpage {

struct PlatformOps {
    std::function<bool(const BrowserConfig& config, BrowserCandidate* out, std::string* error)> detect;
    std::function<bool(const BrowserCandidate& candidate, const std::vector<std::string>& argv, int* pid,
                       std::string* text)>
        launch;
    std::function<bool(int pid, const std::string& title, std::string* text)> activate;
    std::function<bool(const std::string& url, std::string* text)> shellOpen;
    std::function<bool(int* width, int* height)> workArea;
    std::function<bool(int pid, const std::string& title, std::string* text)> maximize;
    std::function<int(int pid, const std::string& title, std::string* text)> closeWindows;   // windows asked
    std::function<int(const std::string& title, std::string* text)> findByTitle;             // pid, 0: none
};

const PlatformOps& defaultPlatformOps();

// The individual operations of this platform (what defaultPlatformOps holds).
bool launchBrowser(const BrowserCandidate& candidate, const std::vector<std::string>& argv, int* pid, std::string* text);
bool activateWindow(int pid, const std::string& title, std::string* text);
bool shellOpenUrl(const std::string& url, std::string* text);
bool readWorkArea(int* width, int* height);
bool maximizeWindow(int pid, const std::string& title, std::string* text);
int closeBrowserWindows(int pid, const std::string& title, std::string* text);
int findBrowserByTitle(const std::string& title, std::string* text);

// The browser window of the title (first) or of the process; 0 when none. `how` gets
// "title match" or "pid match", `foundPid` the window's process.
unsigned long findBrowserWindow(int pid, const std::string& title, std::string* how = nullptr, int* foundPid = nullptr);
// Whether the process's executable looks like a browser; false when it cannot be read.
bool isBrowserProcess(int pid);
// One command-line element quoted as the Microsoft C runtime reads it back.
std::string quoteWindowsArg(const std::string& arg);

} // namespace cv_webpage
