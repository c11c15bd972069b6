// The page opener with the real Chromium on a loopback page, under the tests' X desktop: an app
// window that is maximised, focused on the second open and closed; a kiosk window in full
// screen. Chromium gets a fresh profile and no network beyond the page (tests/support).
#include "webpage/page_open.h"

#include "common/path_cfg.h"
#include "tests/support/x_desktop.h"
#include "tests/webpage/webpage_test_support.h"
#include "tests/webpage/x11_desktop_env.h"
#include "common/httplib_serve.h"

#include <gtest/gtest.h>
#include <httplib.h>

#include <signal.h>

#include <memory>
#include <thread>

using namespace cv_webpage;
using cv_webpage_test::waitUntil;
using cv_webpage_x11::activeWindow;
using cv_webpage_x11::windowProperty;
using cv_webpage_x11::windowTitled;

namespace {

class RealChromium : public ::testing::Test {
protected:
    void SetUp() override {
        CV_REQUIRE_DESKTOP();
        std::string why;
        browser_ = cv_test::quietChromium(tmp_.path(), &why);
        if (browser_.empty()) CV_SKIP_OR_FAIL(why);
        data_ = std::make_unique<cv_test::ScopedEnv>("LOCALAPPDATA", tmp_.file("data"));
        ASSERT_TRUE(cv_common::PathCfg::instance().init("corvelware", "cv_mivo"));

        server_.Get("/page", [](const httplib::Request& req, httplib::Response& res) {
            const std::string title = req.has_param("t") ? req.get_param_value("t") : "untitled";
            res.set_content("<!doctype html><html><head><meta charset=\"utf-8\"><title>" + title +
                                "</title></head><body>" + title + "</body></html>",
                            "text/html; charset=utf-8");
        });
        port_ = server_.bind_to_any_port("127.0.0.1");
        ASSERT_GT(port_, 0);
        thread_ = cv_common::serveInBackground(server_);
    }
    void TearDown() override {
        server_.stop();
        if (thread_.joinable()) thread_.join();
    }

    std::string url(const std::string& title) const {
        return "http://127.0.0.1:" + std::to_string(port_) + "/page?t=" + title;
    }
    static bool gone(int pid) {
        return waitUntil([pid] { return ::kill(pid, 0) != 0; }, 20000);
    }
    static bool stateHas(unsigned long w, const char* a, const char* b = nullptr) {
        return waitUntil(
            [&] {
                const std::string s = windowProperty(w, "_NET_WM_STATE");
                return s.find(a) != std::string::npos && (!b || s.find(b) != std::string::npos);
            },
            10000);
    }

    cv_test::TempDir tmp_{"cvchromium"};
    std::unique_ptr<cv_test::ScopedEnv> data_;
    std::string browser_;
    httplib::Server server_;
    std::thread thread_;
    int port_ = 0;
};

TEST_F(RealChromium, AppWindowIsMaximisedFocusedOnTheSecondOpenAndClosed) {
    const std::string title = "QuorinAppWindowTest";
    BrowserConfig cfg;
    cfg.browserPath = browser_;
    cfg.titleMatch = title;
    cfg.startMaximized = true;
    PageLauncher launcher;

    OpenResult r = launcher.openPage(url(title), cfg, defaultPlatformOps());
    ASSERT_EQ(r.outcome, Launched) << r.detail;
    EXPECT_EQ(r.browser, browser_);
    // Maximised at once, unless a loaded machine shows the window later than the maximise waits
    // (about 4 s); the open after it maximises again.
    EXPECT_EQ(r.detail.rfind("app mode; maximize", 0), 0u) << r.detail;
    const int pid = launcher.lastPid();
    ASSERT_GT(pid, 0);
    ASSERT_TRUE(waitUntil([&] { return windowTitled(title) != 0; }, 30000)) << "the page never showed";
    const unsigned long w = windowTitled(title);

    // The same page again: the window comes forward, nothing new starts.
    r = launcher.openPage(url(title), cfg, defaultPlatformOps());
    EXPECT_EQ(r.outcome, Reused) << r.detail;
    EXPECT_EQ(r.detail, "title match; maximized via title match");
    EXPECT_EQ(activeWindow(), w);
    EXPECT_EQ(launcher.lastPid(), pid);
    EXPECT_TRUE(stateHas(w, "_NET_WM_STATE_MAXIMIZED_VERT", "_NET_WM_STATE_MAXIMIZED_HORZ"))
        << windowProperty(w, "_NET_WM_STATE");

    std::string detail;
    EXPECT_EQ(launcher.closePage(cfg, defaultPlatformOps(), &detail), 1) << detail;
    EXPECT_EQ(detail, "closed 1; close requested");
    EXPECT_TRUE(gone(pid)) << "the browser did not exit";
    EXPECT_EQ(windowTitled(title), 0ul);
}

// A second start on the profile of a running browser hands the page over and exits at once; the
// new page's window is then found by its title.
TEST_F(RealChromium, AStartOnARunningProfileIsFoundByTitle) {
    BrowserConfig first;
    first.browserPath = browser_;
    first.titleMatch = "QuorinFirstPage";
    first.startMaximized = true;
    PageLauncher one;
    ASSERT_EQ(one.openPage(url("QuorinFirstPage"), first, defaultPlatformOps()).outcome, Launched);
    ASSERT_TRUE(waitUntil([&] { return windowTitled("QuorinFirstPage") != 0; }, 30000));
    const int browserPid = one.lastPid();

    BrowserConfig second = first;
    second.titleMatch = "QuorinSecondPage";
    PageLauncher two;
    const OpenResult r = two.openPage(url("QuorinSecondPage"), second, defaultPlatformOps());
    EXPECT_EQ(r.outcome, Launched) << r.detail;
    // Its own process is gone at once, so only the title can find the window (in time for the
    // maximise unless the machine is loaded).
    if (r.detail.find("maximized via") != std::string::npos)
        EXPECT_NE(r.detail.find("maximized via title match"), std::string::npos) << r.detail;
    EXPECT_TRUE(gone(two.lastPid())) << "the second start did not hand over";
    ASSERT_TRUE(waitUntil([&] { return windowTitled("QuorinSecondPage") != 0; }, 20000));
    EXPECT_EQ(findBrowserByTitle("QuorinSecondPage", nullptr), browserPid);

    std::string text;
    EXPECT_EQ(closeBrowserWindows(browserPid, "", &text), 2) << text;
    EXPECT_TRUE(gone(browserPid)) << "the browser did not exit";
}

TEST_F(RealChromium, KioskWindowFillsTheScreen) {
    const std::string title = "QuorinKioskWindowTest";
    BrowserConfig cfg;
    cfg.browserPath = browser_;
    cfg.titleMatch = title;
    cfg.openMode = Kiosk;
    PageLauncher launcher;

    const OpenResult r = launcher.openPage(url(title), cfg, defaultPlatformOps());
    ASSERT_EQ(r.outcome, Launched) << r.detail;
    EXPECT_EQ(r.detail, "kiosk mode");
    ASSERT_TRUE(waitUntil([&] { return windowTitled(title) != 0; }, 30000)) << "the page never showed";
    const unsigned long w = windowTitled(title);
    EXPECT_TRUE(stateHas(w, "_NET_WM_STATE_FULLSCREEN")) << windowProperty(w, "_NET_WM_STATE");

    const int pid = launcher.lastPid();
    std::string detail;
    EXPECT_EQ(launcher.closePage(cfg, defaultPlatformOps(), &detail), 1) << detail;
    EXPECT_TRUE(gone(pid)) << "the browser did not exit";
    EXPECT_TRUE(waitUntil([&] { return windowTitled(title) == 0; }, 20000));
}

} // namespace
