// openPage and closePage over the launcher's process-wide state.
#include "webpage/page_open.h"

#include "common/cv_file.h"
#include "common/cv_log.h"

#include <algorithm>
#include <chrono>

namespace cv_webpage {

namespace {

int64_t steadyNs() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

void appendDetail(std::string& detail, const std::string& text) {
    if (!detail.empty()) detail += "; ";
    detail += text;
}

} // namespace

PageLauncher::PageLauncher(MonotonicNs clock) : clock_(clock ? std::move(clock) : MonotonicNs(steadyNs)) {}

PageLauncher& PageLauncher::instance() {
    static PageLauncher launcher;
    return launcher;
}

std::vector<int> PageLauncher::ownedIds() const {
    std::lock_guard<std::mutex> lock(mu_);
    return owned_;
}

int PageLauncher::lastPid() const {
    std::lock_guard<std::mutex> lock(mu_);
    return lastPid_;
}

std::string PageLauncher::lastPageKey() const {
    std::lock_guard<std::mutex> lock(mu_);
    return lastPageKey_;
}

BrowserCandidate PageLauncher::cachedCandidate() const {
    std::lock_guard<std::mutex> lock(mu_);
    return cached_;
}

void PageLauncher::addOwned(int pid) {
    if (pid <= 0) return;
    if (std::find(owned_.begin(), owned_.end(), pid) != owned_.end()) return;
    if (owned_.size() >= kMaxOwned) owned_.erase(owned_.begin());
    owned_.push_back(pid);
}

OpenResult PageLauncher::fallback(const std::string& reason, const std::string& decoratedUrl,
                                  const PlatformOps& ops) const {
    OpenResult r;
    std::string text;
    const bool ok = ops.shellOpen && ops.shellOpen(withoutParam(decoratedUrl, "cv_shell"), &text);
    r.outcome = ok ? SystemOpener : Failed;
    r.detail = reason;
    if (!text.empty()) r.detail += "; " + text;
    return r;
}

OpenResult PageLauncher::openPage(const std::string& url, const BrowserConfig& configIn, const PlatformOps& ops) {
    std::lock_guard<std::mutex> lock(mu_);
    OpenResult r;

    if (!isValidPageUrl(url)) {
        r.outcome = Failed;
        r.detail = "invalid url";
        CVLOG_WARN << "browser: reject open, invalid url";
        return r;
    }
    const std::string decorated = decoratePageUrl(url, 0);
    BrowserConfig config = configIn;

    if (!config.enabled) {
        CVLOG_INFO << "browser: disabled by config, fallback to system opener";
        return fallback("disabled", decorated, ops);
    }
    if (config.width < 0) config.width = 0;
    if (config.height < 0) config.height = 0;
    if (config.openMode == Kiosk && !config.reuseWindow)
        CVLOG_WARN << "browser: kiosk with reuse_window=false stacks fullscreen windows";
    std::string diagnostics;
    diagnoseBrowserConfig(config, &diagnostics);
    if (!diagnostics.empty()) CVLOG_INFO << "browser: config diagnostics: " << diagnostics;
    if (config.coldStartPolicy == "relaunch")
        CVLOG_WARN << "browser: cold_start_policy=relaunch not implemented, fallback to focus";
    if (config.openMode == Default) return fallback("open_mode=default", decorated, ops);

    const std::string key = pageKey(url);
    const std::string launchUrl = applyShellParam(decorated, config.openMode);
    const bool samePage = lastPageKey_.empty() || lastPageKey_ == key;
    const bool maximizeWanted = config.startMaximized && config.openMode != Kiosk;

    // Reuse an open window of the page.
    if (config.reuseWindow && samePage && ops.activate) {
        std::string activateText;
        if (ops.activate(lastPid_, config.titleMatch, &activateText)) {
            if (lastPid_ > 0) {
                addOwned(lastPid_);
            } else if (ops.findByTitle) {
                const int adopted = ops.findByTitle(config.titleMatch, nullptr);
                if (adopted > 0) addOwned(adopted);
            }
            r.outcome = Reused;
            r.browser = cached_.exePath;
            r.detail = activateText;
            if (maximizeWanted) {
                std::string maxText;
                if (ops.maximize && ops.maximize(lastPid_, config.titleMatch, &maxText)) {
                    appendDetail(r.detail, maxText.empty() ? std::string("maximized") : maxText);
                } else {
                    CVLOG_WARN << "browser: maximize on reuse failed: " << maxText;
                }
            }
            CVLOG_INFO << "browser: focused existing window, pid=" << lastPid_;
            return r;
        }
    }

    // A start of the same page is still under way.
    if (!lastPageKey_.empty() && lastPageKey_ == key && clock_() - lastLaunchNs_ < kLaunchGuardNs) {
        r.outcome = Launched;
        r.browser = cached_.exePath;
        r.detail = "starting";
        CVLOG_INFO << "browser: launch in progress, skip duplicate start";
        return r;
    }

    // The browser: the cached one while the setting is unchanged, else detection.
    BrowserCandidate candidate;
    if (!cached_.exePath.empty() && cachedBrowserPath_ == config.browserPath) {
        candidate = cached_;
    } else {
        std::string error;
        BrowserCandidate found;
        const bool ok = ops.detect && ops.detect(config, &found, &error);
        cachedBrowserPath_ = config.browserPath;
        if (!ok) {
            cached_ = BrowserCandidate();
            CVLOG_WARN << "browser: detect failed: " << error;
            return fallback("detect failed", decorated, ops);
        }
        cached_ = found;
        candidate = found;
        CVLOG_INFO << "browser: detected " << found.exePath << " source=" << found.source;
    }
    if (candidate.kind == Unsupported) return fallback("unsupported browser", decorated, ops);

    const std::string profile = resolveProfileDir(config, config.openMode == Kiosk);
    if (profile.empty()) {
        CVLOG_WARN << "browser: profile dir unresolved (PathCfg not initialized?)";
    } else if (!cv_common::CvFile::mkdirs(profile)) {
        CVLOG_WARN << "browser: mkdirs failed: " << profile;
    }

    int areaW = 0, areaH = 0;
    const bool haveArea = ops.workArea && ops.workArea(&areaW, &areaH);
    int width = 0, height = 0;
    std::string sizeNote;
    if (!chooseWindowSize(config, haveArea, areaW, areaH, &width, &height, &sizeNote))
        CVLOG_INFO << "browser: no window size (" << sizeNote << "), browser decides";

    std::string note;
    const std::vector<std::string> args =
        buildBrowserArgs(candidate, config.openMode, launchUrl, profile, width, height, &note);
    if (args.empty()) return fallback("argv unsupported", decorated, ops);

    int pid = 0;
    std::string launchText;
    if (!ops.launch || !ops.launch(candidate, args, &pid, &launchText)) {
        CVLOG_WARN << "browser: launch failed: " << launchText;
        return fallback("launch failed", decorated, ops);
    }
    lastPid_ = pid;
    lastPageKey_ = key;
    lastLaunchNs_ = clock_();
    addOwned(pid);

    r.outcome = Launched;
    r.browser = candidate.exePath;
    r.detail = note;
    if (!launchText.empty()) r.detail += "; " + launchText;
    if (maximizeWanted) {
        std::string maxText;
        if (ops.maximize && ops.maximize(pid, config.titleMatch, &maxText)) {
            appendDetail(r.detail, maxText.empty() ? std::string("maximized") : maxText);
        } else {
            CVLOG_WARN << "browser: maximize failed: " << maxText;
            appendDetail(r.detail, maxText.empty() ? std::string("maximize failed") : "maximize failed: " + maxText);
        }
    }
    CVLOG_INFO << "browser: launched pid=" << pid << " profile=" << profile << " detail=" << r.detail;
    return r;
}

int PageLauncher::closePage(const BrowserConfig& config, const PlatformOps& ops, std::string* detail) {
    std::lock_guard<std::mutex> lock(mu_);
    if (detail) detail->clear();

    if (owned_.empty()) {
        int adopted = 0;
        if (ops.findByTitle && config.openMode != Default && !config.titleMatch.empty())
            adopted = ops.findByTitle(config.titleMatch, nullptr);
        if (adopted > 0) {
            addOwned(adopted);
            CVLOG_INFO << "browser: closePage adopted window by title, pid=" << adopted;
        } else {
            if (detail) *detail = "no owned window";
            CVLOG_INFO << "browser: closePage skipped, no owned window in this session";
            return 0;
        }
    }
    if (!ops.closeWindows) {
        if (detail) *detail = "close not supported";
        CVLOG_WARN << "browser: closePage unsupported on this platform";
        return 0;
    }

    int total = 0;
    std::string lastText;
    std::vector<int> closed;
    for (const int pid : owned_) {
        std::string text;
        const int count = ops.closeWindows(pid, config.titleMatch, &text);
        if (!text.empty()) lastText = text;
        if (count < 1) {
            CVLOG_WARN << "browser: no window closed for pid=" << pid << " title=" << config.titleMatch
                       << " detail=" << text;
            continue;
        }
        total += count;
        closed.push_back(pid);
        CVLOG_INFO << "browser: close request sent pid=" << pid << " windows=" << count << " title=" << config.titleMatch;
    }
    // A browser that was already running takes the new window over and the started process ends at
    // once: its window then belongs to another process, found by its title.
    if (total == 0 && ops.findByTitle && config.openMode != Default && !config.titleMatch.empty()) {
        const int holder = ops.findByTitle(config.titleMatch, nullptr);
        if (holder > 0 && std::find(owned_.begin(), owned_.end(), holder) == owned_.end()) {
            std::string text;
            const int count = ops.closeWindows(holder, config.titleMatch, &text);
            if (!text.empty()) lastText = text;
            if (count >= 1) {
                total += count;
                CVLOG_INFO << "browser: close request sent to the window found by title, pid=" << holder
                           << " windows=" << count << " title=" << config.titleMatch;
            }
        }
    }
    if (total >= 1) {
        lastPid_ = 0;
        lastPageKey_.clear();
        std::vector<int> kept;
        for (const int pid : owned_)
            if (std::find(closed.begin(), closed.end(), pid) == closed.end()) kept.push_back(pid);
        owned_.swap(kept);
    }
    if (detail) {
        *detail = "closed " + std::to_string(total);
        if (!lastText.empty()) *detail += "; " + lastText;
    }
    return total;
}

OpenResult openPage(const std::string& url, const BrowserConfig& config) {
    return PageLauncher::instance().openPage(url, config, defaultPlatformOps());
}

OpenResult openPage(const std::string& url, const BrowserConfig& config, const PlatformOps& ops) {
    return PageLauncher::instance().openPage(url, config, ops);
}

int closePage(const BrowserConfig& config, std::string* detail) {
    return PageLauncher::instance().closePage(config, defaultPlatformOps(), detail);
}

int closePage(const BrowserConfig& config, const PlatformOps& ops, std::string* detail) {
    return PageLauncher::instance().closePage(config, ops, detail);
}

} // namespace cv_webpage
