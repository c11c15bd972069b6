#include "webpage/browser_config.h"

#include "tests/webpage/webpage_test_support.h"

#include <gtest/gtest.h>

#include <chrono>

using namespace cv_webpage;
using cv_webpage_test::MapRegistry;
using cv_webpage_test::writeFileMode;
using cv_webpage_test::writeScript;

namespace {

TEST(BrowserConfigTest, DiagnosticsCollectEveryWarningInOrder) {
    cv_test::TempDir tmp;
    ASSERT_TRUE(cv_test::writeFile(tmp.file("browser"), "x"));
    auto cfg = [](auto change) {
        BrowserConfig c;
        c.titleMatch = "Page";
        c.browserPath = "/usr/bin/anything-present";
        change(c);
        return c;
    };
    const std::string present = tmp.file("browser");
    struct Case {
        const char* label;
        BrowserConfig config;
        std::string expected;
    } cases[] = {
        {"nothing doubtful", cfg([&](BrowserConfig& c) { c.browserPath = present; }), ""},
        {"a directory counts as present", cfg([&](BrowserConfig& c) { c.browserPath = tmp.path(); }), ""},
        {"negative size", cfg([&](BrowserConfig& c) { c.browserPath = present; c.height = -1; }), "negative window size; "},
        {"kiosk without reuse",
         cfg([&](BrowserConfig& c) { c.browserPath = present; c.openMode = Kiosk; c.reuseWindow = false; }),
         "kiosk with reuse_window=false stacks fullscreen windows; "},
        {"missing path", cfg([&](BrowserConfig& c) { c.browserPath = tmp.file("gone"); }), "browser_path not found; "},
        {"default mode, empty path", cfg([](BrowserConfig& c) { c.openMode = Default; c.browserPath.clear(); }), ""},
        {"relaunch", cfg([&](BrowserConfig& c) { c.browserPath = present; c.coldStartPolicy = "relaunch"; }),
         "cold_start_policy=relaunch is not implemented yet; treated as focus; "},
        {"Relaunch is case-sensitive", cfg([&](BrowserConfig& c) { c.browserPath = present; c.coldStartPolicy = "Relaunch"; }), ""},
        {"the defaults, maximised with a width",
         cfg([](BrowserConfig& c) { c = BrowserConfig(); c.startMaximized = true; c.width = 1280; }),
         "browser_path empty (auto detect); reuse_window=true but title_match empty: window reuse disabled; "
         "start_maximized ignores width/height; "},
        {"all at once",
         cfg([&](BrowserConfig& c) {
             c.width = -3;
             c.openMode = Kiosk;
             c.reuseWindow = false;
             c.browserPath = tmp.file("gone");
             c.startMaximized = true;
             c.coldStartPolicy = "relaunch";
         }),
         "negative window size; kiosk with reuse_window=false stacks fullscreen windows; browser_path not found; "
         "cold_start_policy=relaunch is not implemented yet; treated as focus; "},
    };
    for (const Case& c : cases) {
        std::string out = "stale";
        EXPECT_TRUE(diagnoseBrowserConfig(c.config, &out)) << c.label;
        EXPECT_EQ(out, c.expected) << c.label;
    }
    EXPECT_TRUE(diagnoseBrowserConfig(BrowserConfig(), nullptr));
}

TEST(BrowserConfigTest, KindAndNameOfBrowserExecutables) {
    struct Case {
        std::string path;
        int kind;
    } cases[] = {
        {"C:\\Program Files\\Mozilla Firefox\\firefox.exe", Firefox},
        {"/usr/lib/firefox-esr/firefox-esr", Firefox},
        {"/usr/bin/firefox", Firefox},
        {"/opt/FIREFOX", Firefox},
        {"chrome.exe", ChromiumFamily},
        {"msedge.exe", ChromiumFamily},
        {"brave.exe", ChromiumFamily},
        {"360se.exe", ChromiumFamily},
        {"360chrome.exe", ChromiumFamily},
        {"360browser.exe", ChromiumFamily},
        {"C:\\x\\Qaxbrowser.exe", ChromiumFamily},
        {"uosbrowser.exe", ChromiumFamily},
        {"browser.exe", ChromiumFamily},
        {"/usr/bin/chromium", ChromiumFamily},
        {"/usr/bin/google-chrome-stable", ChromiumFamily},
        {"/usr/bin/brave-browser", ChromiumFamily},
        {"/work/scripts/root-chromium/chromium", ChromiumFamily},
        {"firefox", Firefox},   // exactly "firefox" (7 characters)
        {"C:\\Windows\\notepad.exe", Unsupported},
        {"/usr/bin/xterm", Unsupported},
        {"/usr/bin/chromium/notes", Unsupported},   // only the file name counts
        {"", Unsupported},
    };
    for (const Case& c : cases) EXPECT_EQ(browserKindOf(c.path), c.kind) << c.path;

    struct Name {
        std::string text;
        bool browser;
    } names[] = {
        {"chrome", true},           {"chrome.exe", true},      {"chromium-browser", true}, {"msedge", true},
        {"/usr/lib/chromium/chromium", true}, {"/opt/qaxbrowser/bin/q", true}, {"/opt/360/app", true},
        {"mybrowserthing", true},   {"firefox-bin", true},     {".exe", false},            {"notepad.exe", false},
        {"/usr/bin/python3", false}, {"Chrome", false},       // callers lower-case first
    };
    for (const Name& n : names) EXPECT_EQ(isBrowserExeName(n.text), n.browser) << n.text;
}

TEST(BrowserConfigTest, TextHelpers) {
    struct Cmd {
        std::string line, exe;
    } commands[] = {
        {"\"C:\\Program Files\\Google\\Chrome\\Application\\chrome.exe\" --single-argument %1",
         "C:\\Program Files\\Google\\Chrome\\Application\\chrome.exe"},
        {"  \t\"/opt/my browser/run\"", "/opt/my browser/run"},
        {"\"/unclosed/path --x", ""},
        {"/usr/bin/firefox-esr %u", "/usr/bin/firefox-esr"},
        {"chromium\t%U", "chromium"},
        {"   ", ""},
        {"", ""},
    };
    for (const Cmd& c : commands) EXPECT_EQ(commandExecutable(c.line), c.exe) << c.line;

    EXPECT_EQ(fileNameOf("C:\\a\\b.exe"), "b.exe");
    EXPECT_EQ(fileNameOf("/a/b/c"), "c");
    EXPECT_EQ(fileNameOf("plain"), "plain");
    EXPECT_EQ(toWideLenient("Quorin智慧教学平台"), "Quorin智慧教学平台");
    EXPECT_EQ(toWideLenient("bad\xff"), "");
    EXPECT_EQ(toWideLenient("\xc0\xaf"), "");   // overlong
    EXPECT_EQ(asciiLower("AbC-ÄÖ"), "abc-ÄÖ");

    MapRegistry reg;
    reg.set(RegRoot::CurrentUser, "K", "", std::string("value\0rest", 10));
    reg.set(RegRoot::CurrentUser, "K", "empty", "");
    std::string v;
    EXPECT_TRUE(readRegString(reg, RegRoot::CurrentUser, "K", "", &v));
    EXPECT_EQ(v, "value");
    EXPECT_FALSE(readRegString(reg, RegRoot::CurrentUser, "K", "empty", &v));
    EXPECT_FALSE(readRegString(reg, RegRoot::LocalMachine, "K", "", &v));
    EXPECT_FALSE(readRegString(platformRegistry(), RegRoot::LocalMachine, "SOFTWARE", "", &v));
}

// Detection over a fixture: a registry view, install paths, a PATH folder of executables named
// like browsers, a stub xdg-settings and .desktop files in the XDG data folders.
class DetectTest : public ::testing::Test {
protected:
    DetectTest()
        : path_("PATH", tmp_.file("bin")), dataHome_("XDG_DATA_HOME", tmp_.file("home-share")),
          dataDirs_("XDG_DATA_DIRS", tmp_.file("share")) {
        sources_.registry = &reg_;
    }

    std::string exe(const std::string& rel) {
        const std::string p = tmp_.file(rel);
        writeScript(p, "exit 0");
        return p;
    }
    std::string appPathsKey(const std::string& name) {
        return "SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\App Paths\\" + name;
    }
    BrowserCandidate detect(const BrowserConfig& c = BrowserConfig(), std::string* error = nullptr) {
        BrowserCandidate out;
        std::string err;
        ok_ = detectBrowser(c, sources_, &out, &err);
        if (error) *error = err;
        return out;
    }

    cv_test::TempDir tmp_{"cvdetect"};
    cv_test::ScopedEnv path_, dataHome_, dataDirs_;
    MapRegistry reg_;
    DetectSources sources_;
    bool ok_ = false;
};

TEST_F(DetectTest, ConfiguredPathFirstEvenForAnUnknownProgram) {
    const std::string notepad = exe("tools/notepad");
    exe("bin/chromium");
    BrowserConfig c;
    c.browserPath = notepad;
    std::string err;
    const BrowserCandidate b = detect(c, &err);
    EXPECT_TRUE(ok_);
    EXPECT_EQ(b.exePath, notepad);
    EXPECT_EQ(b.source, "config");
    EXPECT_EQ(b.kind, Unsupported);
    EXPECT_EQ(err, "");
}

TEST_F(DetectTest, ADirectoryAsConfiguredPathFallsBackToAppPaths) {
    const std::string edge = exe("apps/msedge.exe");
    reg_.set(RegRoot::LocalMachine, appPathsKey("msedge.exe"), "", edge);
    BrowserConfig c;
    c.browserPath = tmp_.path();
    std::string err;
    const BrowserCandidate b = detect(c, &err);
    EXPECT_TRUE(ok_);
    EXPECT_EQ(b.source, "app_paths");
    EXPECT_EQ(b.exePath, edge);
    EXPECT_EQ(b.kind, ChromiumFamily);
    EXPECT_EQ(err, "configured browser_path not found");   // left over from step 1
}

TEST_F(DetectTest, AppPathsTriesEveryMachineNameBeforeTheUsersAndSkipsBadValues) {
    reg_.set(RegRoot::LocalMachine, appPathsKey("chrome.exe"), "", "");                       // empty
    reg_.set(RegRoot::LocalMachine, appPathsKey("msedge.exe"), "", tmp_.file("gone.exe"));     // missing
    reg_.set(RegRoot::LocalMachine, appPathsKey("brave.exe"), "", tmp_.path());               // a folder
    reg_.set(RegRoot::CurrentUser, appPathsKey("chrome.exe"), "", exe("user/chrome.exe"));
    const std::string last = exe("machine/browser.exe");
    reg_.set(RegRoot::LocalMachine, appPathsKey("browser.exe"), "", last);
    const BrowserCandidate b = detect();
    EXPECT_TRUE(ok_);
    EXPECT_EQ(b.exePath, last);
    EXPECT_EQ(b.source, "app_paths");
}

TEST_F(DetectTest, InstallPathsThenThePathProbeInNameOrder) {
    exe("bin/firefox");
    const std::string chrome = exe("bin/google-chrome");
    writeFileMode(tmp_.file("bin/chromium"), "not executable", 0644);
    // chromium-browser is a folder, not a program.
    ASSERT_TRUE(cv_test::writeFile(tmp_.file("bin/chromium-browser/x"), "x"));
    sources_.installPaths = {tmp_.file("opt/missing/chromium")};
    BrowserCandidate b = detect();
    EXPECT_TRUE(ok_);
    EXPECT_EQ(b.exePath, chrome);
    EXPECT_EQ(b.source, "path_probe");
    EXPECT_EQ(b.kind, ChromiumFamily);

    const std::string installed = exe("opt/chromium/chromium");
    sources_.installPaths.push_back(installed);
    b = detect();
    EXPECT_EQ(b.exePath, installed);
    EXPECT_EQ(b.source, "install_path");

    // The machine's own sources name Debian's Chromium.
    EXPECT_EQ(defaultDetectSources().installPaths, std::vector<std::string>{"/usr/bin/chromium"});
    EXPECT_EQ(defaultDetectSources().registry, &platformRegistry());
}

TEST_F(DetectTest, UserChoiceFromTheRegistryView) {
    const std::string exePath = exe("Program Files/Vendor/vendorbrowser.exe");
    reg_.set(RegRoot::CurrentUser,
             "Software\\Microsoft\\Windows\\Shell\\Associations\\UrlAssociations\\http\\UserChoice", "ProgId", "VendorHTML");
    reg_.set(RegRoot::ClassesRoot, "VendorHTML\\shell\\open\\command", "", "\"" + exePath + "\" --single-argument %1");
    BrowserCandidate b = detect();
    EXPECT_TRUE(ok_);
    EXPECT_EQ(b.exePath, exePath);
    EXPECT_EQ(b.source, "user_choice");

    // A store-app launcher yields nothing, even with a desktop default configured.
    const std::string launcher = exe("win/LaunchWinApp.exe");
    reg_.set(RegRoot::ClassesRoot, "VendorHTML\\shell\\open\\command", "", launcher + " %1");
    writeScript(tmp_.file("bin/xdg-settings"), "echo mybrowser.desktop");
    std::string err;
    b = detect(BrowserConfig(), &err);
    EXPECT_FALSE(ok_);
    EXPECT_EQ(err, "no browser found");
}

TEST_F(DetectTest, UserChoiceFromTheDesktopDefault) {
    writeScript(tmp_.file("bin/xdg-settings"), "[ \"$1 $2\" = \"get default-web-browser\" ] && echo mybrowser.desktop");
    const std::string program = exe("bin/mybrowser-bin");
    // The user's data folder comes before the system's.
    ASSERT_TRUE(cv_test::writeFile(tmp_.file("share/applications/mybrowser.desktop"),
                                   "[Desktop Entry]\nExec=/nowhere/else %u\n"));
    ASSERT_TRUE(cv_test::writeFile(tmp_.file("home-share/applications/mybrowser.desktop"),
                                   "[Desktop Entry]\nName=My\n# Exec=/commented\nExec=mybrowser-bin %u\n"
                                   "[Desktop Action new]\nExec=/other %u\n"));
    BrowserCandidate b = detect();
    EXPECT_TRUE(ok_);
    EXPECT_EQ(b.exePath, program);   // a bare name is looked up on PATH
    EXPECT_EQ(b.source, "user_choice");
    EXPECT_EQ(b.kind, ChromiumFamily);

    // An absolute Exec program is taken as it stands, quoted or not.
    const std::string quoted = exe("opt/Fire Fox/firefox");
    ASSERT_TRUE(cv_test::writeFile(tmp_.file("home-share/applications/mybrowser.desktop"),
                                   "[Desktop Entry]\nExec=\"" + quoted + "\" %u\n"));
    b = detect();
    EXPECT_EQ(b.exePath, quoted);
    EXPECT_EQ(b.kind, Firefox);

    // Ids that are not a plain .desktop file name are not looked up.
    for (const char* id : {"../applications/mybrowser.desktop", ".desktop", "mybrowser", ".hidden.desktop"}) {
        writeScript(tmp_.file("bin/xdg-settings"), std::string("echo '") + id + "'");
        ASSERT_TRUE(cv_test::writeFile(tmp_.file("home-share/" + std::string(id)), "[Desktop Entry]\nExec=" + quoted + "\n"));
        detect();
        EXPECT_FALSE(ok_) << id;
    }
}

TEST_F(DetectTest, AHangingXdgSettingsIsGivenTwoSeconds) {
    writeScript(tmp_.file("bin/xdg-settings"), "exec /bin/sleep 30");
    const auto start = std::chrono::steady_clock::now();
    std::string err;
    detect(BrowserConfig(), &err);
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count();
    EXPECT_FALSE(ok_);
    EXPECT_EQ(err, "no browser found");
    EXPECT_GE(ms, 1900);
    EXPECT_LT(ms, 5000);
}

TEST_F(DetectTest, NothingFound) {
    std::string err;
    BrowserConfig c;
    c.browserPath = "bad\xff";
    detect(c, &err);
    EXPECT_FALSE(ok_);
    EXPECT_EQ(err, "no browser found");
}

} // namespace
