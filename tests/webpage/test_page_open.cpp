// openPage and closePage on a recording stand-in of the platform operations and a clock of the
// test's own.
#include "webpage/page_open.h"

#include "common/cv_file.h"
#include "common/path_cfg.h"
#include "tests/webpage/webpage_test_support.h"

#include <gtest/gtest.h>

#include <map>
#include <regex>

using namespace cv_webpage;
using cv_webpage_test::LogCapture;

namespace {

struct FakePlatform {
    // What the operations answer.
    bool detectOk = true;
    BrowserCandidate candidate{"/usr/bin/chromium", ChromiumFamily, "install_path"};
    bool launchOk = true;
    int nextPid = 100;
    std::string launchText;
    bool activateOk = false;
    bool shellOk = true;
    bool areaOk = true;
    bool maximizeOk = true;
    std::map<int, int> closeCountFor;   // default 1
    int titlePid = 0;

    // What they were asked.
    int detects = 0;
    std::vector<std::vector<std::string>> launches;
    std::vector<std::pair<int, std::string>> activates, maximizes, closes;
    std::vector<std::string> shellUrls;
    int titleLookups = 0;

    PlatformOps ops() {
        PlatformOps o;
        o.detect = [this](const BrowserConfig&, BrowserCandidate* out, std::string* err) {
            ++detects;
            if (!detectOk) {
                *err = "no browser found";
                return false;
            }
            *out = candidate;
            return true;
        };
        o.launch = [this](const BrowserCandidate&, const std::vector<std::string>& argv, int* pid, std::string* text) {
            launches.push_back(argv);
            if (!launchOk) {
                *text = "CreateProcessW failed";
                return false;
            }
            *pid = nextPid++;
            *text = launchText;
            return true;
        };
        o.activate = [this](int pid, const std::string& title, std::string* text) {
            activates.push_back({pid, title});
            *text = activateOk ? "title match" : "no matching window";
            return activateOk;
        };
        o.shellOpen = [this](const std::string& url, std::string* text) {
            shellUrls.push_back(url);
            *text = shellOk ? "shell open" : "ShellExecuteW failed";
            return shellOk;
        };
        o.workArea = [this](int* w, int* h) {
            *w = 1920;
            *h = 1040;
            return areaOk;
        };
        o.maximize = [this](int pid, const std::string& title, std::string* text) {
            maximizes.push_back({pid, title});
            *text = maximizeOk ? "maximized via pid match" : "no matching window";
            return maximizeOk;
        };
        o.closeWindows = [this](int pid, const std::string& title, std::string* text) {
            closes.push_back({pid, title});
            const auto it = closeCountFor.find(pid);
            const int n = it == closeCountFor.end() ? 1 : it->second;
            *text = n > 0 ? "close requested" : "no matching window";
            return n;
        };
        o.findByTitle = [this](const std::string&, std::string* text) {
            ++titleLookups;
            if (text) *text = titlePid ? "title match" : "no matching window";
            return titlePid;
        };
        return o;
    }
};

class PageOpenTest : public ::testing::Test {
protected:
    PageOpenTest() : data_("LOCALAPPDATA", tmp_.path()), launcher_([this] { return now_; }) {
        EXPECT_TRUE(cv_common::PathCfg::instance().init("corvelware", "cv_mivo"));
        cfg_.titleMatch = "Page";
        cfg_.startMaximized = true;
    }

    OpenResult open(const std::string& url) { return launcher_.openPage(url, cfg_, fake_.ops()); }
    std::string profile(const char* name) const { return tmp_.path() + "/corvelware/cv_mivo/cv_data/" + name; }

    cv_test::TempDir tmp_{"cvpageopen"};
    cv_test::ScopedEnv data_;
    LogCapture log_;
    int64_t now_ = 1000000000000LL;
    PageLauncher launcher_;
    FakePlatform fake_;
    BrowserConfig cfg_;
};

TEST_F(PageOpenTest, InvalidUrlsTouchNothing) {
    for (const char* url : {"ftp://host/p", "http://", "http://host/a b", "http://host/'q'", ""}) {
        const OpenResult r = open(url);
        EXPECT_EQ(r.outcome, Failed) << url;
        EXPECT_EQ(r.detail, "invalid url") << url;
        EXPECT_EQ(r.browser, "") << url;
    }
    EXPECT_EQ(fake_.detects + fake_.launches.size() + fake_.activates.size() + fake_.shellUrls.size(), 0u);
    EXPECT_TRUE(log_.has("browser: reject open, invalid url"));
}

TEST_F(PageOpenTest, EachFallbackReasonGoesToTheSystemOpener) {
    struct Case {
        const char* label;
        std::function<void(FakePlatform&, BrowserConfig&, PlatformOps&)> setup;
        int outcome;
        std::string detail;
        std::string logLine;
    } cases[] = {
        {"disabled", [](FakePlatform&, BrowserConfig& c, PlatformOps&) { c.enabled = false; }, SystemOpener,
         "disabled; shell open", "browser: disabled by config, fallback to system opener"},
        {"default mode", [](FakePlatform&, BrowserConfig& c, PlatformOps&) { c.openMode = Default; }, SystemOpener,
         "open_mode=default; shell open", ""},
        {"detect failed", [](FakePlatform& f, BrowserConfig&, PlatformOps&) { f.detectOk = false; }, SystemOpener,
         "detect failed; shell open", "browser: detect failed:  no browser found"},
        {"no detect operation", [](FakePlatform&, BrowserConfig&, PlatformOps& o) { o.detect = nullptr; },
         SystemOpener, "detect failed; shell open", ""},
        {"unsupported", [](FakePlatform& f, BrowserConfig&, PlatformOps&) { f.candidate.kind = Unsupported; },
         SystemOpener, "unsupported browser; shell open", ""},
        {"no command line", [](FakePlatform& f, BrowserConfig&, PlatformOps&) { f.candidate.exePath.clear(); },
         SystemOpener, "argv unsupported; shell open", ""},
        {"launch failed", [](FakePlatform& f, BrowserConfig&, PlatformOps&) { f.launchOk = false; }, SystemOpener,
         "launch failed; shell open", "browser: launch failed:  CreateProcessW failed"},
        {"no launch operation", [](FakePlatform&, BrowserConfig&, PlatformOps& o) { o.launch = nullptr; },
         SystemOpener, "launch failed; shell open", ""},
        {"opener fails", [](FakePlatform& f, BrowserConfig& c, PlatformOps&) { f.shellOk = false; c.enabled = false; },
         Failed, "disabled; ShellExecuteW failed", ""},
        {"no opener", [](FakePlatform&, BrowserConfig& c, PlatformOps& o) { c.openMode = Default; o.shellOpen = nullptr; },
         Failed, "open_mode=default", ""},
    };
    for (const Case& c : cases) {
        FakePlatform fake;
        BrowserConfig cfg = cfg_;
        PlatformOps ops = fake.ops();
        c.setup(fake, cfg, ops);
        PageLauncher launcher;
        const OpenResult r = launcher.openPage("http://h/p?cv_shell=kiosk&a=1#f", cfg, ops);
        EXPECT_EQ(r.outcome, c.outcome) << c.label;
        EXPECT_EQ(r.detail, c.detail) << c.label;
        EXPECT_EQ(r.browser, "") << c.label;
        if (ops.shellOpen) {
            ASSERT_EQ(fake.shellUrls.size(), 1u) << c.label;
            EXPECT_TRUE(std::regex_match(fake.shellUrls[0], std::regex(R"(http://h/p\?a=1&cv_v=\d+#f)")))
                << c.label << ": " << fake.shellUrls[0];
        }
        if (!c.logLine.empty()) EXPECT_TRUE(log_.has(c.logLine)) << c.label;
    }
}

TEST_F(PageOpenTest, LaunchBuildsTheCommandLineAndMaximizes) {
    fake_.launchText = "spawned";
    const OpenResult r = open("http://h/p?a=1#frag");
    EXPECT_EQ(r.outcome, Launched);
    EXPECT_EQ(r.browser, "/usr/bin/chromium");
    EXPECT_EQ(r.detail, "app mode; spawned; maximized via pid match");
    ASSERT_EQ(fake_.launches.size(), 1u);
    const std::vector<std::string>& a = fake_.launches[0];
    ASSERT_EQ(a.size(), 8u);
    EXPECT_EQ(a[0], "/usr/bin/chromium");
    EXPECT_TRUE(std::regex_match(a[1], std::regex(R"(--app=http://h/p\?a=1&cv_v=\d+&cv_shell=app#frag)"))) << a[1];
    EXPECT_EQ(a[2], "--user-data-dir=" + profile("browser_profile"));
    EXPECT_EQ(a[6], "--window-size=1920,1040");   // maximised: the work area
    EXPECT_EQ(a[7], "--window-position=0,0");
    EXPECT_TRUE(cv_common::CvFile::isDir(profile("browser_profile")));
    EXPECT_EQ(fake_.activates, (std::vector<std::pair<int, std::string>>{{0, "Page"}}));
    EXPECT_EQ(fake_.maximizes, (std::vector<std::pair<int, std::string>>{{100, "Page"}}));
    EXPECT_EQ(launcher_.ownedIds(), std::vector<int>{100});
    EXPECT_EQ(launcher_.lastPageKey(), "http://h/p?a=1#frag");
    EXPECT_TRUE(log_.has("browser: detected  /usr/bin/chromium  source= install_path"));
    EXPECT_TRUE(log_.has("browser: launched pid= 100  profile= " + profile("browser_profile") +
                         "  detail= app mode; spawned; maximized via pid match"));

    // A failed maximise is noted; the page is open all the same.
    fake_.maximizeOk = false;
    fake_.launchText.clear();
    const OpenResult again = open("http://h/other");
    EXPECT_EQ(again.outcome, Launched);
    EXPECT_EQ(again.detail, "app mode; maximize failed: no matching window");
    EXPECT_TRUE(log_.has("browser: maximize failed:  no matching window"));

    // Kiosk: its own profile, no size, no maximise.
    cfg_.openMode = Kiosk;
    cfg_.userDataDir = tmp_.file("ignored");
    const size_t maximizes = fake_.maximizes.size();
    const OpenResult kiosk = open("http://h/kiosk");
    EXPECT_EQ(kiosk.detail, "kiosk mode");
    EXPECT_EQ(fake_.maximizes.size(), maximizes);
    const std::vector<std::string>& k = fake_.launches.back();
    EXPECT_EQ(k[1], "--kiosk");
    EXPECT_EQ(k[2], "--user-data-dir=" + profile("browser_profile_kiosk"));
    EXPECT_TRUE(std::regex_match(k.back(), std::regex(R"(http://h/kiosk\?cv_v=\d+&cv_shell=kiosk)"))) << k.back();

    // Without a work area the browser picks the size.
    cfg_.openMode = App;
    cfg_.startMaximized = false;
    fake_.areaOk = false;
    open("http://h/nosize");
    for (const std::string& arg : fake_.launches.back()) EXPECT_EQ(arg.find("--window-size"), std::string::npos) << arg;
    EXPECT_TRUE(log_.has("browser: no window size ( workarea unavailable ), browser decides"));
}

TEST_F(PageOpenTest, ReuseFocusesTheWindowAndTheGuardStopsASecondStart) {
    EXPECT_EQ(open("http://h/p").outcome, Launched);

    // The window is not there yet: the start is still under way.
    OpenResult r = open("http://h/p?cv_v=5");
    EXPECT_EQ(r.outcome, Launched);
    EXPECT_EQ(r.detail, "starting");
    EXPECT_EQ(r.browser, "/usr/bin/chromium");
    EXPECT_EQ(fake_.launches.size(), 1u);
    EXPECT_TRUE(log_.has("browser: launch in progress, skip duplicate start"));

    // 2.5 s later a missing window means a new start.
    now_ += PageLauncher::kLaunchGuardNs - 1;
    EXPECT_EQ(open("http://h/p").detail, "starting");
    now_ += 1;
    EXPECT_EQ(open("http://h/p").outcome, Launched);
    EXPECT_EQ(fake_.launches.size(), 2u);
    EXPECT_EQ(launcher_.lastPid(), 101);

    // The window is open: it is focused and maximised, nothing is started.
    fake_.activateOk = true;
    r = open("http://h/p");
    EXPECT_EQ(r.outcome, Reused);
    EXPECT_EQ(r.browser, "/usr/bin/chromium");
    EXPECT_EQ(r.detail, "title match; maximized via pid match");
    EXPECT_EQ(fake_.activates.back(), (std::pair<int, std::string>{101, "Page"}));
    EXPECT_EQ(fake_.maximizes.back(), (std::pair<int, std::string>{101, "Page"}));
    EXPECT_EQ(fake_.launches.size(), 2u);
    EXPECT_TRUE(log_.has("browser: focused existing window, pid= 101"));

    // A failed maximise on reuse is only logged.
    fake_.maximizeOk = false;
    r = open("http://h/p");
    EXPECT_EQ(r.detail, "title match");
    EXPECT_TRUE(log_.has("browser: maximize on reuse failed:  no matching window"));

    // Another page is never looked for: it gets a window of its own.
    const size_t activates = fake_.activates.size();
    EXPECT_EQ(open("http://h/other").outcome, Launched);
    EXPECT_EQ(fake_.activates.size(), activates);
    EXPECT_EQ(launcher_.lastPid(), 102);

    // Without reuse the open page starts again once the guard has passed.
    cfg_.reuseWindow = false;
    now_ += PageLauncher::kLaunchGuardNs;
    EXPECT_EQ(open("http://h/other").outcome, Launched);
    EXPECT_EQ(fake_.activates.size(), activates);
}

TEST_F(PageOpenTest, DetectionRunsOnlyWhenTheSettingChanges) {
    open("http://h/1");
    open("http://h/2");
    EXPECT_EQ(fake_.detects, 1);
    cfg_.browserPath = "/opt/other/chromium";
    open("http://h/3");
    EXPECT_EQ(fake_.detects, 2);
    fake_.detectOk = false;
    cfg_.browserPath = "/opt/third/chromium";
    EXPECT_EQ(open("http://h/4").detail, "detect failed; shell open");
    EXPECT_EQ(launcher_.cachedCandidate().exePath, "");
    fake_.detectOk = true;
    open("http://h/5");   // nothing cached: detect again, same setting
    EXPECT_EQ(fake_.detects, 4);
    EXPECT_EQ(launcher_.cachedCandidate().exePath, "/usr/bin/chromium");
}

TEST_F(PageOpenTest, TheNewestFourIdsAreOwnedAndClosed) {
    for (int i = 0; i < 5; ++i) open("http://h/page" + std::to_string(i));
    EXPECT_EQ(launcher_.ownedIds(), (std::vector<int>{101, 102, 103, 104}));

    fake_.closeCountFor[102] = 0;
    std::string detail;
    EXPECT_EQ(launcher_.closePage(cfg_, fake_.ops(), &detail), 3);
    EXPECT_EQ(detail, "closed 3; close requested");
    EXPECT_EQ(fake_.closes, (std::vector<std::pair<int, std::string>>{{101, "Page"}, {102, "Page"}, {103, "Page"}, {104, "Page"}}));
    EXPECT_EQ(launcher_.ownedIds(), std::vector<int>{102});   // its window did not close
    EXPECT_EQ(launcher_.lastPid(), 0);
    EXPECT_EQ(launcher_.lastPageKey(), "");
    EXPECT_EQ(launcher_.cachedCandidate().exePath, "/usr/bin/chromium");
    EXPECT_TRUE(log_.has("browser: no window closed for pid= 102  title= Page  detail= no matching window"));
    EXPECT_TRUE(log_.has("browser: close request sent pid= 104  windows= 1  title= Page"));

    // Nothing closed: the state stays.
    open("http://h/again");
    fake_.closeCountFor[105] = 0;
    EXPECT_EQ(launcher_.closePage(cfg_, fake_.ops(), &detail), 0);
    EXPECT_EQ(detail, "closed 0; no matching window");
    EXPECT_EQ(launcher_.lastPid(), 105);
}

// A browser already running took the page over: the started process has no window; the window
// is found by its title and closed.
TEST_F(PageOpenTest, AWindowTakenOverByARunningBrowserIsClosedByItsTitle) {
    open("http://h/page");
    ASSERT_EQ(launcher_.ownedIds(), std::vector<int>{100});
    fake_.closeCountFor[100] = 0;
    fake_.titlePid = 300;
    std::string detail;
    EXPECT_EQ(launcher_.closePage(cfg_, fake_.ops(), &detail), 1);
    EXPECT_EQ(fake_.closes, (std::vector<std::pair<int, std::string>>{{100, "Page"}, {300, "Page"}}));
    EXPECT_TRUE(log_.has("browser: close request sent to the window found by title, pid= 300  windows= 1  title= Page"))
        << log_.text();
    EXPECT_EQ(launcher_.lastPid(), 0);
}

TEST_F(PageOpenTest, ClosePageAdoptsByTitleOrSaysWhyNot) {
    std::string detail = "stale";
    BrowserConfig noTitle = cfg_;
    noTitle.titleMatch.clear();
    EXPECT_EQ(launcher_.closePage(noTitle, fake_.ops(), &detail), 0);
    EXPECT_EQ(detail, "no owned window");
    EXPECT_EQ(fake_.titleLookups, 0);
    EXPECT_TRUE(log_.has("browser: closePage skipped, no owned window in this session"));

    BrowserConfig defaultMode = cfg_;
    defaultMode.openMode = Default;
    fake_.titlePid = 77;
    EXPECT_EQ(launcher_.closePage(defaultMode, fake_.ops(), &detail), 0);
    EXPECT_EQ(fake_.titleLookups, 0);

    fake_.titlePid = 0;
    EXPECT_EQ(launcher_.closePage(cfg_, fake_.ops(), &detail), 0);
    EXPECT_EQ(detail, "no owned window");
    EXPECT_EQ(fake_.titleLookups, 1);

    fake_.titlePid = 77;
    PlatformOps noClose = fake_.ops();
    noClose.closeWindows = nullptr;
    EXPECT_EQ(launcher_.closePage(cfg_, noClose, &detail), 0);
    EXPECT_EQ(detail, "close not supported");
    EXPECT_TRUE(log_.has("browser: closePage unsupported on this platform"));
    EXPECT_EQ(launcher_.ownedIds(), std::vector<int>{77});   // adopted all the same

    EXPECT_EQ(launcher_.closePage(cfg_, fake_.ops(), &detail), 1);
    EXPECT_EQ(detail, "closed 1; close requested");
    EXPECT_EQ(fake_.closes, (std::vector<std::pair<int, std::string>>{{77, "Page"}}));
    EXPECT_TRUE(log_.has("browser: closePage adopted window by title, pid= 77"));
    EXPECT_TRUE(launcher_.ownedIds().empty());
}

TEST_F(PageOpenTest, AWindowOfAnEarlierRunIsFocusedAndAdoptedByTitle) {
    fake_.activateOk = true;
    fake_.titlePid = 55;
    const OpenResult r = open("http://h/p");
    EXPECT_EQ(r.outcome, Reused);
    EXPECT_EQ(r.browser, "");   // nothing detected in this run
    EXPECT_EQ(fake_.activates, (std::vector<std::pair<int, std::string>>{{0, "Page"}}));
    EXPECT_EQ(fake_.maximizes, (std::vector<std::pair<int, std::string>>{{0, "Page"}}));
    EXPECT_EQ(launcher_.ownedIds(), std::vector<int>{55});
    EXPECT_EQ(fake_.detects, 0);
    EXPECT_TRUE(fake_.launches.empty());
}

TEST_F(PageOpenTest, SettingsAreCheckedAndLoggedButNeverStopTheOpen) {
    cfg_.width = -20;
    cfg_.height = -1;
    cfg_.coldStartPolicy = "relaunch";
    cfg_.openMode = Kiosk;
    cfg_.reuseWindow = false;
    EXPECT_EQ(open("http://h/p").outcome, Launched);
    EXPECT_TRUE(log_.has("browser: kiosk with reuse_window=false stacks fullscreen windows"));
    // Negative sizes are set to 0 before the check, so only the other warnings remain.
    EXPECT_TRUE(log_.has("browser: config diagnostics:  kiosk with reuse_window=false stacks fullscreen windows; "
                         "browser_path empty (auto detect); cold_start_policy=relaunch"));
    EXPECT_TRUE(log_.has("browser: cold_start_policy=relaunch not implemented, fallback to focus"));
}

TEST_F(PageOpenTest, TheProcessWideFormsShareOneLauncher) {
    // Invalid URLs return before any platform operation, so the machine's own table is safe here.
    EXPECT_EQ(openPage("ftp://x/", cfg_).detail, "invalid url");
    EXPECT_EQ(&PageLauncher::instance(), &PageLauncher::instance());
    BrowserConfig none;
    std::string detail;
    PlatformOps ops = fake_.ops();
    EXPECT_EQ(closePage(none, ops, &detail), 0);
    EXPECT_EQ(detail, "no owned window");
}

} // namespace
