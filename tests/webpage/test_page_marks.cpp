// The page URL's check and marks, the browser command lines, the window size and the profile
// folders.
#include "webpage/page_open.h"

#include "common/path_cfg.h"
#include "tests/webpage/webpage_test_support.h"

#include <gtest/gtest.h>

#include <chrono>
#include <regex>

using namespace cv_webpage;

namespace {

int64_t nowMs() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
        .count();
}

TEST(PageMarksTest, UrlCheck) {
    struct Case {
        std::string url;
        bool ok;
    } cases[] = {
        {"http://127.0.0.1:29292/web_teacher/", true},
        {"HTTPS://host/p?a=1#x", true},
        {"https://学校.example/页面", true},
        {"http://", false},
        {"https://", false},
        {"ftp://host/", false},
        {"host/page", false},
        {"http://host/a b", false},
        {"http://host/a\tb", false},
        {"http://host/\x7f", false},
        {"http://host/\"x\"", false},
        {"http://host/'x'", false},
        {std::string("http://host/\0x", 14), false},
        {"", false},
    };
    for (const Case& c : cases) EXPECT_EQ(isValidPageUrl(c.url), c.ok) << c.url;
}

TEST(PageMarksTest, VersionShellAndKey) {
    struct Case {
        std::string url;
        std::string decorated;   // version 42
        std::string app;         // applyShellParam(decorated, App)
        std::string key;
    } cases[] = {
        {"http://h/p", "http://h/p?cv_v=42", "http://h/p?cv_v=42&cv_shell=app", "http://h/p"},
        {"http://h/p?a=1#frag", "http://h/p?a=1&cv_v=42#frag", "http://h/p?a=1&cv_v=42&cv_shell=app#frag",
         "http://h/p?a=1#frag"},
        {"http://h/p?cv_v=1&a=1&cv_shell=kiosk&cv_v", "http://h/p?a=1&cv_shell=kiosk&cv_v=42",
         "http://h/p?a=1&cv_v=42&cv_shell=app", "http://h/p?a=1"},
        {"http://h/p?&&a=1&&", "http://h/p?a=1&cv_v=42", "http://h/p?a=1&cv_v=42&cv_shell=app", "http://h/p?a=1"},
        {"http://h/p?cv_shell=app", "http://h/p?cv_shell=app&cv_v=42", "http://h/p?cv_v=42&cv_shell=app", "http://h/p"},
        {"http://h/p#a?b", "http://h/p?cv_v=42#a?b", "http://h/p?cv_v=42&cv_shell=app#a?b", "http://h/p#a?b"},
        {"http://h/p?cv_vx=1", "http://h/p?cv_vx=1&cv_v=42", "http://h/p?cv_vx=1&cv_v=42&cv_shell=app",
         "http://h/p?cv_vx=1"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(decoratePageUrl(c.url, 42), c.decorated) << c.url;
        EXPECT_EQ(applyShellParam(c.decorated, App), c.app) << c.url;
        EXPECT_EQ(pageKey(c.url), c.key) << c.url;
        EXPECT_EQ(pageKey(c.app), pageKey(c.url)) << "the marks never change the key: " << c.url;
    }
    EXPECT_EQ(decoratePageUrl("", 42), "");
    EXPECT_EQ(applyShellParam("http://h/p?cv_shell=app", Kiosk), "http://h/p?cv_shell=kiosk");
    EXPECT_EQ(applyShellParam("http://h/p?cv_shell=app", Default), "http://h/p?cv_shell=app");
    EXPECT_EQ(applyShellParam("http://h/p", 7), "http://h/p?cv_shell=app");
    EXPECT_EQ(withoutParam("http://h/p?cv_v=1&cv_shell=app#f", "cv_shell"), "http://h/p?cv_v=1#f");
    EXPECT_EQ(withoutParam("http://h/p?cv_shell=app", "cv_shell"), "http://h/p");
    EXPECT_EQ(withoutParam("http://h/p?&a", "cv_shell"), "http://h/p?&a");

    // Version 0 stamps the wall clock.
    const int64_t before = nowMs();
    const std::string stamped = decoratePageUrl("http://h/p?a=1", 0);
    const int64_t after = nowMs();
    std::smatch m;
    ASSERT_TRUE(std::regex_match(stamped, m, std::regex(R"(http://h/p\?a=1&cv_v=(\d+))"))) << stamped;
    const int64_t v = std::stoll(m[1]);
    EXPECT_GE(v, before);
    EXPECT_LE(v, after);
}

TEST(PageMarksTest, CommandLinesByKindAndMode) {
    const std::string disable =
        "--disable-features=LocalNetworkAccessChecks,LocalNetworkAccessChecksWebSockets,LocalNetworkAccessChecksWebRTC,"
        "LocalNetworkAccessChecksWebTransport";
    const BrowserCandidate chromium{"/usr/bin/chromium", ChromiumFamily, "install_path"};
    const BrowserCandidate firefox{"/usr/bin/firefox", Firefox, "path_probe"};
    const BrowserCandidate other{"/usr/bin/xterm", Unsupported, "config"};
    const BrowserCandidate noPath{"", ChromiumFamily, "config"};
    const std::string u = "http://h/p?cv_v=1&cv_shell=app";
    using Args = std::vector<std::string>;
    struct Case {
        const char* label;
        BrowserCandidate candidate;
        int mode;
        std::string profile;
        int w, h;
        Args args;
        std::string note;
    } cases[] = {
        {"chromium app", chromium, App, "/d/browser_profile", 1600, 936,
         {"/usr/bin/chromium", "--app=" + u, "--user-data-dir=/d/browser_profile", "--no-first-run",
          "--no-default-browser-check", disable, "--window-size=1600,936", "--window-position=0,0"},
         "app mode"},
        {"chromium app, no size, no profile", chromium, App, "", 0, 700,
         {"/usr/bin/chromium", "--app=" + u, "--no-first-run", "--no-default-browser-check", disable,
          "--window-position=0,0"},
         "app mode"},
        {"chromium kiosk", chromium, Kiosk, "/d/browser_profile_kiosk", 1600, 936,
         {"/usr/bin/chromium", "--kiosk", "--user-data-dir=/d/browser_profile_kiosk", "--no-first-run",
          "--no-default-browser-check", disable, u},
         "kiosk mode"},
        {"chromium, unknown mode is kiosk", chromium, 5, "", 0, 0,
         {"/usr/bin/chromium", "--kiosk", "--no-first-run", "--no-default-browser-check", disable, u}, "kiosk mode"},
        {"firefox kiosk", firefox, Kiosk, "/d/k", 0, 0,
         {"/usr/bin/firefox", "--kiosk", "--new-instance", "--profile", "/d/k", u}, "kiosk mode"},
        {"firefox app", firefox, App, "/d/p", 1600, 936, {"/usr/bin/firefox", "--new-instance", "--profile", "/d/p", u},
         "app-mode unsupported"},
        {"firefox app, no profile", firefox, App, "", 0, 0, {"/usr/bin/firefox", "--new-instance", u},
         "app-mode unsupported"},
        {"default mode", chromium, Default, "/d/p", 0, 0, {}, ""},
        {"unsupported", other, App, "/d/p", 0, 0, {}, ""},
        {"no path", noPath, App, "/d/p", 0, 0, {}, ""},
    };
    for (const Case& c : cases) {
        std::string note;
        EXPECT_EQ(buildBrowserArgs(c.candidate, c.mode, u, c.profile, c.w, c.h, &note), c.args) << c.label;
        EXPECT_EQ(note, c.note) << c.label;
    }
}

TEST(PageMarksTest, WindowSize) {
    struct Case {
        const char* label;
        bool maximized;
        int cw, ch;
        bool area;
        int aw, ah;
        bool sized;
        int w, h;
        std::string note;
    } cases[] = {
        {"maximised: the work area", true, 800, 600, true, 1280, 776, true, 1280, 776, ""},
        {"maximised without work area", true, 0, 0, false, 0, 0, false, 0, 0, "workarea unavailable for maximize"},
        {"maximised, empty work area", true, 0, 0, true, 0, 900, false, 0, 0, "workarea unavailable for maximize"},
        {"configured size", false, 800, 600, true, 1920, 1040, true, 800, 600, ""},
        {"configured size without area", false, 800, 600, false, 0, 0, true, 800, 600, ""},
        {"half a size is none", false, 800, 0, true, 1920, 1040, true, 1600, 936, ""},
        {"90% of 1920x1040", false, 0, 0, true, 1920, 1040, true, 1600, 936, ""},
        {"lower limits", false, 0, 0, true, 1024, 700, true, 1024, 700, ""},
        {"narrow area still 1024", false, 0, 0, true, 1100, 760, true, 1024, 700, ""},
        {"upper height limit", false, 0, 0, true, 1500, 1200, true, 1350, 1000, ""},
        {"no area", false, 0, 0, false, 0, 0, false, 0, 0, "workarea unavailable"},
    };
    for (const Case& c : cases) {
        BrowserConfig cfg;
        cfg.startMaximized = c.maximized;
        cfg.width = c.cw;
        cfg.height = c.ch;
        int w = -1, h = -1;
        std::string note = "stale";
        EXPECT_EQ(chooseWindowSize(cfg, c.area, c.aw, c.ah, &w, &h, &note), c.sized) << c.label;
        EXPECT_EQ(w, c.w) << c.label;
        EXPECT_EQ(h, c.h) << c.label;
        EXPECT_EQ(note, c.note) << c.label;
    }
}

TEST(PageMarksTest, ProfileFolders) {
    cv_test::TempDir tmp;
    BrowserConfig cfg;
    cfg.userDataDir = "/custom/profile";
    // Before the folders are known only a configured app profile exists.
    if (cv_common::PathCfg::instance().dataDir().empty()) {
        EXPECT_EQ(resolveProfileDir(cfg, false), "/custom/profile");
        EXPECT_EQ(resolveProfileDir(cfg, true), "");
        EXPECT_EQ(resolveProfileDir(BrowserConfig(), false), "");
    }

    cv_test::ScopedEnv data("LOCALAPPDATA", tmp.path());
    ASSERT_TRUE(cv_common::PathCfg::instance().init("corvelware", "cv_mivo"));
    const std::string dataDir = tmp.path() + "/corvelware/cv_mivo/cv_data";
    EXPECT_EQ(resolveProfileDir(cfg, false), "/custom/profile");
    EXPECT_EQ(resolveProfileDir(cfg, true), dataDir + "/browser_profile_kiosk");   // never the configured one
    EXPECT_EQ(resolveProfileDir(BrowserConfig(), false), dataDir + "/browser_profile");
}

} // namespace
