// This platform's operations that need no X display: argument quoting, starting a browser (a
// recorder named like a browser gets the whole command line), the desktop's URL opener, the
// browser-process test and the window operations without a display.
#include "webpage/page_open.h"
#include "webpage/platform_ops.h"

#include "common/child_process.h"
#include "common/path_cfg.h"
#include "tests/webpage/webpage_test_support.h"
#include "tests/support/test_support.h"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <regex>
#include <sstream>

using namespace cv_webpage;
using cv_webpage_test::waitUntil;
using cv_webpage_test::writeScript;

namespace {

const char* const kDisable =
    "--disable-features=LocalNetworkAccessChecks,LocalNetworkAccessChecksWebSockets,LocalNetworkAccessChecksWebRTC,"
    "LocalNetworkAccessChecksWebTransport";

// A temporary folder whose path does not itself look like a browser's.
std::unique_ptr<cv_test::TempDir> plainTempDir() {
    for (int i = 0; i < 20; ++i) {
        auto dir = std::make_unique<cv_test::TempDir>("cvplat");
        if (!isBrowserExeName(asciiLower(dir->path() + "/sleeper"))) return dir;
    }
    return nullptr;
}

std::vector<std::string> lines(const std::string& text) {
    std::vector<std::string> out;
    std::istringstream in(text);
    std::string l;
    while (std::getline(in, l)) out.push_back(l);
    return out;
}

TEST(LinuxPlatformTest, QuotesEachElementAsTheWindowsRuntimeReadsItBack) {
    struct Case {
        std::string in, out;
    } cases[] = {
        {"--app=http://h/p?a=1", "--app=http://h/p?a=1"},
        {"C:\\no\\spaces\\", "C:\\no\\spaces\\"},
        {"", "\"\""},
        {"C:\\Users\\Some One\\profile\\", "\"C:\\Users\\Some One\\profile\\\\\""},
        {"a\"b", "\"a\\\"b\""},
        {"a\\\"b", "\"a\\\\\\\"b\""},
        {"a\\\\b c", "\"a\\\\b c\""},
        {"tab\there", "\"tab\there\""},
        {"line\nfeed", "\"line\nfeed\""},
        {"v\vt", "\"v\vt\""},
    };
    for (const Case& c : cases) EXPECT_EQ(quoteWindowsArg(c.in), c.out) << c.in;
}

class RecorderTest : public ::testing::Test {
protected:
    RecorderTest() : data_("LOCALAPPDATA", tmp_.path()), display_("DISPLAY", std::nullopt) {
        EXPECT_TRUE(cv_common::PathCfg::instance().init("corvelware", "cv_mivo"));
    }

    // A program named `name` that writes its arguments, one a line, to `out`.
    std::string recorder(const std::string& name, const std::string& out) {
        const std::string p = tmp_.file("rec/" + name);
        writeScript(p, "for a in \"$@\"; do printf '%s\\n' \"$a\"; done > \"" + out + ".part\"; /bin/mv \"" + out +
                           ".part\" \"" + out + "\"");
        return p;
    }
    std::vector<std::string> recorded(const std::string& out) {
        EXPECT_TRUE(waitUntil([&] { return cv_test::fileExists(out); }, cv_test::kHangGuardMs)) << out;
        return lines(cv_test::readFile(out));
    }
    std::string dataDir() const { return tmp_.path() + "/corvelware/cv_mivo/cv_data"; }

    cv_test::TempDir tmp_{"cvrec"};
    cv_test::ScopedEnv data_;
    cv_test::ScopedEnv display_;
    cv_webpage_test::LogCapture log_;
};

TEST_F(RecorderTest, ABrowserBuildGetsTheCommandLinesOfEachMode) {
    struct Case {
        const char* name;
        int mode;
        std::vector<std::string> expected;   // "URL" stands for the launch URL
        std::string urlPattern;
        std::string detail;
    } cases[] = {
        {"chromium", App,
         {"--app=URL", "--user-data-dir=" + dataDir() + "/browser_profile", "--no-first-run", "--no-default-browser-check",
          kDisable, "--window-position=0,0"},
         R"(http://127\.0\.0\.1:9/web_teacher/\?lang=zh&cv_v=\d+&cv_shell=app)", "app mode; maximize failed: no X display"},
        {"chromium", Kiosk,
         {"--kiosk", "--user-data-dir=" + dataDir() + "/browser_profile_kiosk", "--no-first-run",
          "--no-default-browser-check", kDisable, "URL"},
         R"(http://127\.0\.0\.1:9/web_teacher/\?lang=zh&cv_v=\d+&cv_shell=kiosk)", "kiosk mode"},
        {"firefox", App, {"--new-instance", "--profile", dataDir() + "/browser_profile", "URL"},
         R"(http://127\.0\.0\.1:9/web_teacher/\?lang=zh&cv_v=\d+&cv_shell=app)",
         "app-mode unsupported; maximize failed: no X display"},
        {"firefox", Kiosk, {"--kiosk", "--new-instance", "--profile", dataDir() + "/browser_profile_kiosk", "URL"},
         R"(http://127\.0\.0\.1:9/web_teacher/\?lang=zh&cv_v=\d+&cv_shell=kiosk)", "kiosk mode"},
    };
    int n = 0;
    for (const Case& c : cases) {
        const std::string out = tmp_.file("out" + std::to_string(n++));
        BrowserConfig cfg;
        cfg.browserPath = recorder(c.name, out);
        cfg.openMode = c.mode;
        cfg.startMaximized = true;
        PageLauncher launcher;
        const OpenResult r = launcher.openPage("http://127.0.0.1:9/web_teacher/?lang=zh", cfg, defaultPlatformOps());
        EXPECT_EQ(r.outcome, Launched) << c.name << " " << c.mode << ": " << r.detail;
        EXPECT_EQ(r.browser, cfg.browserPath);
        EXPECT_EQ(r.detail, c.detail);
        ASSERT_EQ(launcher.ownedIds().size(), 1u);
        EXPECT_GT(launcher.ownedIds()[0], 0);

        const std::vector<std::string> got = recorded(out);
        ASSERT_EQ(got.size(), c.expected.size()) << c.name << " " << c.mode << ": " << cv_test::readFile(out);
        for (size_t i = 0; i < got.size(); ++i) {
            if (c.expected[i] == "URL") EXPECT_TRUE(std::regex_match(got[i], std::regex(c.urlPattern))) << got[i];
            else if (c.expected[i] == "--app=URL")
                EXPECT_TRUE(std::regex_match(got[i], std::regex("--app=" + c.urlPattern))) << got[i];
            else EXPECT_EQ(got[i], c.expected[i]) << c.name << " " << c.mode << " #" << i;
        }
    }
    EXPECT_TRUE(log_.has("browser: no window size ( workarea unavailable for maximize ), browser decides"));
}

TEST_F(RecorderTest, LaunchRefusals) {
    const std::string out = tmp_.file("direct");
    const std::string rec = recorder("chromium", out);
    int pid = 0;
    std::string text;
    EXPECT_FALSE(launchBrowser(BrowserCandidate(), {}, &pid, &text));
    EXPECT_EQ(text, "empty argv");
    EXPECT_FALSE(launchBrowser(BrowserCandidate(), {""}, &pid, &text));
    EXPECT_EQ(text, "empty browser path");
    EXPECT_FALSE(launchBrowser(BrowserCandidate{"bad\xff", ChromiumFamily, "config"}, {"x"}, &pid, &text));
    EXPECT_EQ(text, "empty browser path");
    ASSERT_TRUE(cv_test::writeFile(tmp_.file("plain"), "not a program"));
    EXPECT_FALSE(launchBrowser(BrowserCandidate{tmp_.file("plain"), ChromiumFamily, "config"}, {"x"}, &pid, &text));
    EXPECT_EQ(text, "CreateProcessW failed");

    // Without a candidate path the first element is the program; the arguments go as they are.
    text = "untouched";
    EXPECT_TRUE(launchBrowser(BrowserCandidate(), {rec, "two words", "\"quoted\""}, &pid, &text));
    EXPECT_GT(pid, 0);
    EXPECT_EQ(text, "untouched");
    EXPECT_EQ(recorded(out), (std::vector<std::string>{"two words", "\"quoted\""}));
}

TEST_F(RecorderTest, TheDesktopOpenerGetsTheDecoratedUrl) {
    const std::string out = tmp_.file("opened");
    cv_test::ScopedEnv path("PATH", tmp_.file("bin"));
    BrowserConfig cfg;
    cfg.openMode = Default;

    // Not installed.
    PageLauncher launcher;
    OpenResult r = launcher.openPage("http://127.0.0.1:9/p?cv_shell=app#top", cfg, defaultPlatformOps());
    EXPECT_EQ(r.outcome, Failed);
    EXPECT_EQ(r.detail, "open_mode=default; ShellExecuteW failed");

    writeScript(tmp_.file("bin/xdg-open"), "printf '%s\\n' \"$@\" > \"" + out + ".part\"; /bin/mv \"" + out + ".part\" \"" +
                                               out + "\"");
    r = launcher.openPage("http://127.0.0.1:9/p?cv_shell=app#top", cfg, defaultPlatformOps());
    EXPECT_EQ(r.outcome, SystemOpener);
    EXPECT_EQ(r.detail, "open_mode=default; shell open");
    const std::vector<std::string> got = recorded(out);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_TRUE(std::regex_match(got[0], std::regex(R"(http://127\.0\.0\.1:9/p\?cv_v=\d+#top)"))) << got[0];

    writeScript(tmp_.file("bin/xdg-open"), "exit 4");
    r = launcher.openPage("http://127.0.0.1:9/p", cfg, defaultPlatformOps());
    EXPECT_EQ(r.outcome, Failed);
    EXPECT_EQ(r.detail, "open_mode=default; ShellExecuteW failed");

    // An opener that is still busy after 2 s has taken the URL.
    writeScript(tmp_.file("bin/xdg-open"), "exec /bin/sleep 5");
    const auto start = std::chrono::steady_clock::now();
    std::string text;
    EXPECT_TRUE(shellOpenUrl("http://127.0.0.1:9/p", &text));
    EXPECT_EQ(text, "shell open");
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count();
    EXPECT_GE(ms, 1900);
    EXPECT_LT(ms, 4500);
    EXPECT_FALSE(shellOpenUrl("http://h/\xff", &text));
    EXPECT_EQ(text, "url conversion failed");
}

TEST(LinuxPlatformTest, OnlyProcessesWhoseExecutableLooksLikeABrowserAreBrowsers) {
    auto dir = plainTempDir();
    ASSERT_TRUE(dir);
    const std::string browser = dir->file("bin/chromium");
    const std::string other = dir->file("sleeper");
    for (const std::string& p : {browser, other}) {
        ASSERT_TRUE(cv_test::writeFile(p, cv_test::readFile("/bin/sleep"))) << p;
        ASSERT_EQ(::chmod(p.c_str(), 0755), 0);
    }
    cv_common::ChildProcess a, b;
    ASSERT_TRUE(a.spawn(browser, {"30"}, "", ""));
    ASSERT_TRUE(b.spawn(other, {"30"}, "", ""));
    EXPECT_TRUE(waitUntil([&] { return isBrowserProcess(static_cast<int>(a.pid())); }, cv_test::kHangGuardMs));
    EXPECT_FALSE(isBrowserProcess(static_cast<int>(b.pid())));
    EXPECT_FALSE(isBrowserProcess(0));
    EXPECT_FALSE(isBrowserProcess(-5));
    a.terminateTree();
    a.wait(3000);
}

TEST(LinuxPlatformTest, WindowOperationsWithoutADisplay) {
    cv_test::ScopedEnv display("DISPLAY", std::nullopt);
    std::string text;
    EXPECT_FALSE(activateWindow(1, "Page", &text));
    EXPECT_EQ(text, "no X display");
    const auto start = std::chrono::steady_clock::now();
    EXPECT_FALSE(maximizeWindow(1, "Page", &text));
    EXPECT_EQ(text, "no X display");
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(1));   // no 40 tries
    EXPECT_EQ(closeBrowserWindows(1, "Page", &text), 0);
    EXPECT_EQ(text, "no X display");
    EXPECT_EQ(closeBrowserWindows(0, "Page", &text), 0);
    EXPECT_EQ(text, "invalid pid");
    EXPECT_EQ(findBrowserByTitle("", &text), 0);
    EXPECT_EQ(text, "empty title");
    EXPECT_EQ(findBrowserByTitle("Page", &text), 0);
    EXPECT_EQ(text, "no X display");
    int w = 0, h = 0;
    EXPECT_FALSE(readWorkArea(&w, &h));
    EXPECT_EQ(findBrowserWindow(1, "Page"), 0ul);

    // The machine's table holds all eight operations.
    const PlatformOps& ops = defaultPlatformOps();
    EXPECT_TRUE(ops.detect && ops.launch && ops.activate && ops.shellOpen && ops.workArea && ops.maximize &&
                ops.closeWindows && ops.findByTitle);
    EXPECT_EQ(&ops, &defaultPlatformOps());
}

} // namespace
