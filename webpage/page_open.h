// The page opener: shows one page of the system in a browser window it controls, and closes it.
//
// openPage validates and marks the URL, focuses a window that already shows the same page or
// starts the detected browser with a command line of its own (app or kiosk mode), and falls back
// to the system's URL opener whenever no browser window can be used. closePage closes the windows
// this process opened (or adopted by title). Both hold the launcher's process-wide lock for their
// whole run, maximise wait included, so call openPage from a worker thread (PageOpener does).
//
//   cv_webpage::OpenResult r = cv_webpage::openPage("http://127.0.0.1:29292/web_teacher/", cfg);
//   if (r.outcome == cv_webpage::Launched) ... r.browser, r.detail
//   std::string summary;
//   int closed = cv_webpage::closePage(cfg, &summary);
//
// Log lines start with "browser: ". Every failure becomes an OpenResult; nothing throws.
#pragma once

#include "webpage/browser_config.h"
#include "webpage/platform_ops.h"

#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

namespace cv_webpage {

enum OpenOutcome : int { Reused = 0, Launched = 1, SystemOpener = 2, Failed = 3, Blocked = 4 };

struct OpenResult {
    int outcome = Failed;       // OpenOutcome
    std::string browser;        // the browser showing the page (Reused, Launched)
    std::string detail;         // facts joined with "; "
    std::string host;           // a gate's refusal (Blocked); openPage never sets these three
    int port = 0;
    std::string reason;
};

// ---- URL marks ----------------------------------------------------------------------------------

// http:// or https:// (any letter case) and more; no byte <= 0x20, no 0x7F, no quotes.
bool isValidPageUrl(const std::string& url);
// cv_v=<version> (the wall clock in ms since 1970 when version <= 0) replaces every cv_v, last.
std::string decoratePageUrl(const std::string& url, int64_t version);
// Mode 0 unchanged; else cv_shell=kiosk (mode 2) or cv_shell=app replaces every cv_shell, last.
std::string applyShellParam(const std::string& url, int openMode);
// The URL without cv_shell and cv_v: the same page across opens.
std::string pageKey(const std::string& url);
// The URL without the query parameters of that key ("?" only while parameters are left); a URL
// without such a parameter is returned as it is.
std::string withoutParam(const std::string& url, const std::string& key);

// ---- command line -------------------------------------------------------------------------------

// The browser's command line, first element the executable; empty for mode 0, an Unsupported
// candidate or an empty path. `note` gets "app mode", "kiosk mode" or "app-mode unsupported".
std::vector<std::string> buildBrowserArgs(const BrowserCandidate& candidate, int openMode, const std::string& url,
                                          const std::string& profileDir, int width, int height, std::string* note);
// Kiosk: <dataDir>/browser_profile_kiosk; else userDataDir, else <dataDir>/browser_profile
// (PathCfg::dataDir); empty while the data folder is unknown.
std::string resolveProfileDir(const BrowserConfig& config, bool kiosk);

// The app window's size: with startMaximized the work area; else the configured size, else 90% of
// the work area within 1024..1600 x 700..1000. False (0 x 0, `note` says why) without a size.
bool chooseWindowSize(const BrowserConfig& config, bool haveWorkArea, int areaWidth, int areaHeight, int* width,
                      int* height, std::string* note);

// ---- the launcher -------------------------------------------------------------------------------

// The launcher's state: the browser processes this process started or adopted, the last page
// started and the browser detected. One per process (instance()); tests build their own with a
// clock of their own.
class PageLauncher {
public:
    using MonotonicNs = std::function<int64_t()>;
    static constexpr size_t kMaxOwned = 4;
    static constexpr int64_t kLaunchGuardNs = 2500000000LL;

    explicit PageLauncher(MonotonicNs clock = MonotonicNs());
    static PageLauncher& instance();

    OpenResult openPage(const std::string& url, const BrowserConfig& config, const PlatformOps& ops);
    int closePage(const BrowserConfig& config, const PlatformOps& ops, std::string* detail);

    // Snapshots for tests.
    std::vector<int> ownedIds() const;
    int lastPid() const;
    std::string lastPageKey() const;
    BrowserCandidate cachedCandidate() const;

private:
    void addOwned(int pid);
    OpenResult fallback(const std::string& reason, const std::string& decoratedUrl, const PlatformOps& ops) const;

    MonotonicNs clock_;
    mutable std::mutex mu_;
    std::vector<int> owned_;
    int lastPid_ = 0;
    std::string lastPageKey_;
    int64_t lastLaunchNs_ = 0;
    BrowserCandidate cached_;
    std::string cachedBrowserPath_;
};

OpenResult openPage(const std::string& url, const BrowserConfig& config);
OpenResult openPage(const std::string& url, const BrowserConfig& config, const PlatformOps& ops);
int closePage(const BrowserConfig& config, std::string* detail = nullptr);
int closePage(const BrowserConfig& config, const PlatformOps& ops, std::string* detail = nullptr);

} // namespace cv_webpage
