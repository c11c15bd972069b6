// The window operations under Xvfb with openbox, against a small X client of the tests that
// runs under a browser-like name or not.
#include "webpage/platform_ops.h"

#include "common/child_process.h"
#include "tests/webpage/webpage_test_support.h"
#include "tests/webpage/x11_desktop_env.h"
#include "tests/support/test_support.h"

#include <gtest/gtest.h>

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <sys/stat.h>

#include <chrono>
#include <memory>
#include <sstream>
#include <thread>

using namespace cv_webpage;
using cv_webpage_test::LogCapture;
using cv_webpage_test::waitUntil;
using cv_webpage_x11::activeWindow;
using cv_webpage_x11::windowProperty;
using cv_webpage_x11::windowTitled;

namespace {

// Copies of the test window: "chromium" stands for a browser, "texteditor" for anything else.
class Windows : public ::testing::Test {
protected:
    void SetUp() override {
        CV_REQUIRE_DESKTOP();
        for (int i = 0; i < 20 && !dir_; ++i) {
            auto d = std::make_unique<cv_test::TempDir>("cvxwin");
            if (!isBrowserExeName(asciiLower(d->path() + "/other/texteditor"))) dir_ = std::move(d);
        }
        ASSERT_TRUE(dir_);
        const std::string program = cv_test::readFile(CV_X_TEST_WINDOW);
        ASSERT_FALSE(program.empty());
        for (const char* rel : {"bin/chromium", "other/texteditor"}) {
            ASSERT_TRUE(cv_test::writeFile(dir_->file(rel), program));
            ASSERT_EQ(::chmod(dir_->file(rel).c_str(), 0755), 0);
        }
    }

    // Starts a window; pid of its process, which the test ends with its object.
    int start(bool browser, const std::string& title, std::vector<std::string> extra = {}) {
        auto p = std::make_unique<cv_common::ChildProcess>();
        std::vector<std::string> args{"--title", title};
        args.insert(args.end(), extra.begin(), extra.end());
        EXPECT_TRUE(p->spawn(dir_->file(browser ? "bin/chromium" : "other/texteditor"), args, "", ""));
        const int pid = static_cast<int>(p->pid());
        children_.push_back(std::move(p));
        return pid;
    }
    bool shown(const std::string& title) {
        return waitUntil([&] { return windowTitled(title) != 0; }, 60000);   // a guard only
    }
    cv_common::ChildProcess& child(size_t i) { return *children_.at(i); }

    std::unique_ptr<cv_test::TempDir> dir_;
    std::vector<std::unique_ptr<cv_common::ChildProcess>> children_;
};

TEST_F(Windows, TheTitleBeatsTheProcessAndOnlyBrowsersCount) {
    LogCapture log;
    const int titled = start(true, "Quorin exam page one");
    const int other = start(true, "Something else");
    const int editor = start(false, "Quorin exam page two");
    ASSERT_TRUE(shown("Quorin exam page one") && shown("Something else") && shown("Quorin exam page two"));

    std::string how;
    int found = 0;
    EXPECT_EQ(findBrowserWindow(other, "Quorin exam page", &how, &found), windowTitled("Quorin exam page one"));
    EXPECT_EQ(how, "title match");
    EXPECT_EQ(found, titled);
    EXPECT_EQ(findBrowserWindow(other, "", &how, &found), windowTitled("Something else"));
    EXPECT_EQ(how, "pid match");
    EXPECT_EQ(found, other);
    EXPECT_EQ(findBrowserWindow(other, "no such title", &how, &found), windowTitled("Something else"));
    EXPECT_EQ(how, "pid match");
    EXPECT_EQ(findBrowserByTitle("exam page one", &how), titled);
    EXPECT_EQ(how, "title match");

    // The editor's window is never found, focused or closed, by title or by process.
    EXPECT_EQ(findBrowserWindow(editor, "Quorin exam page two"), 0ul);
    EXPECT_EQ(findBrowserByTitle("Quorin exam page two", &how), 0);
    EXPECT_EQ(how, "no matching window");
    std::string text;
    EXPECT_FALSE(activateWindow(editor, "Quorin exam page two", &text));
    EXPECT_EQ(text, "no matching window");
    EXPECT_EQ(closeBrowserWindows(editor, "Quorin exam page two", &text), 0);
    EXPECT_EQ(text, "no matching window");
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_FALSE(child(2).wait(0));
    EXPECT_NE(windowTitled("Quorin exam page two"), 0ul);

    // A title that is not UTF-8 is skipped; the process still finds its window.
    EXPECT_EQ(findBrowserWindow(other, "bad\xff", &how), windowTitled("Something else"));
    EXPECT_TRUE(log.has("browser: title_match is not valid UTF-8/ACP, skip title match"));
}

TEST_F(Windows, MaximiseWaitsForALateWindowAndGivesUpAfterFortyTries) {
    const int late = start(true, "Late window", {"--delay-ms", "1000"});
    std::string text;
    const auto t0 = std::chrono::steady_clock::now();
    const bool maximised = maximizeWindow(late, "", &text);
    const auto waited = std::chrono::steady_clock::now() - t0;
    EXPECT_GE(waited, std::chrono::milliseconds(900));
    if (!maximised) {
        // A loaded machine showed the window only after the maximise waits (about 4 s): the
        // call gives up and leaves the window alone; the next one (the next open) maximises it.
        EXPECT_EQ(text, "no matching window");
        EXPECT_GE(waited, std::chrono::milliseconds(3900));
        ASSERT_TRUE(shown("Late window"));
        EXPECT_EQ(windowProperty(windowTitled("Late window"), "_NET_WM_STATE").find("_NET_WM_STATE_MAXIMIZED"),
                  std::string::npos);
        EXPECT_TRUE(maximizeWindow(late, "", &text));
    }
    EXPECT_EQ(text, "maximized via pid match");
    const unsigned long w = windowTitled("Late window");
    ASSERT_NE(w, 0ul);
    EXPECT_TRUE(waitUntil(
        [&] {
            const std::string state = windowProperty(w, "_NET_WM_STATE");
            return state.find("_NET_WM_STATE_MAXIMIZED_VERT") != std::string::npos &&
                   state.find("_NET_WM_STATE_MAXIMIZED_HORZ") != std::string::npos;
        },
        60000))
        << windowProperty(w, "_NET_WM_STATE");

    // A process without a window: 40 tries, 100 ms apart.
    cv_common::ChildProcess sleeper;
    ASSERT_TRUE(sleeper.spawn(dir_->file("bin/chromium"), {"--title", "never shown", "--delay-ms", "60000"}, "", ""));
    const auto t1 = std::chrono::steady_clock::now();
    EXPECT_FALSE(maximizeWindow(static_cast<int>(sleeper.pid()), "", &text));
    const auto gaveUp = std::chrono::steady_clock::now() - t1;
    EXPECT_EQ(text, "no matching window");
    EXPECT_GE(gaveUp, std::chrono::milliseconds(3900));
    EXPECT_LT(gaveUp, std::chrono::milliseconds(8000));
}

TEST_F(Windows, CloseFallsBackToTheProcessAfterATitleMismatch) {
    LogCapture log;
    const int pid = start(true, "Alpha page");
    ASSERT_TRUE(shown("Alpha page"));
    std::string text;
    EXPECT_EQ(closeBrowserWindows(pid, "Zeta", &text), 1);
    EXPECT_EQ(text, "close requested");
    EXPECT_TRUE(log.has("browser: title mismatch, close by pid"));
    int code = -1;
    EXPECT_TRUE(child(0).wait(5000, &code));
    EXPECT_EQ(code, 0);   // it ended on the window manager's close request
    EXPECT_TRUE(waitUntil([&] { return windowTitled("Alpha page") == 0; }, cv_test::kHangGuardMs));

    // With the title: only that process's windows that carry it.
    const int other = start(true, "Beta page");
    ASSERT_TRUE(shown("Beta page"));
    EXPECT_EQ(closeBrowserWindows(other, "Beta", &text), 1);
    EXPECT_TRUE(child(1).wait(5000, &code));
}

TEST_F(Windows, ActivateBringsBackAMinimisedWindow) {
    const int front = start(true, "Front window");
    ASSERT_TRUE(shown("Front window"));
    const int pid = start(true, "Minimised window", {"--iconic"});
    ASSERT_TRUE(shown("Minimised window"));
    const unsigned long w = windowTitled("Minimised window");
    ASSERT_TRUE(waitUntil([&] { return windowProperty(w, "_NET_WM_STATE").find("_NET_WM_STATE_HIDDEN") != std::string::npos; },
                          cv_test::kHangGuardMs))
        << windowProperty(w, "_NET_WM_STATE");
    (void)front;

    std::string text;
    EXPECT_TRUE(activateWindow(pid, "Minimised", &text));
    EXPECT_EQ(text, "title match");
    EXPECT_EQ(activeWindow(), w);
    EXPECT_EQ(windowProperty(w, "_NET_WM_STATE").find("_NET_WM_STATE_HIDDEN"), std::string::npos);

    // By process alone, the other one comes forward.
    EXPECT_TRUE(activateWindow(front, "", &text));
    EXPECT_EQ(text, "pid match");
    EXPECT_EQ(activeWindow(), windowTitled("Front window"));
}

// A window that is gone by the time it is asked about (here an id that never existed, put in the
// client list) is an X error: it counts as not found and the process goes on.
TEST_F(Windows, AWindowGoneMidCallIsNotFoundAndEndsNothing) {
    const int pid = start(true, "Survivor window");
    ASSERT_TRUE(shown("Survivor window"));
    Display* d = XOpenDisplay(nullptr);
    ASSERT_NE(d, nullptr);
    const Window root = DefaultRootWindow(d);
    const Atom list = XInternAtom(d, "_NET_CLIENT_LIST", False);
    const unsigned long bogus[] = {0x7ffff01, 0x7ffff02, windowTitled("Survivor window")};
    XChangeProperty(d, root, list, XA_WINDOW, 32, PropModeReplace, reinterpret_cast<const unsigned char*>(bogus), 3);
    XSync(d, False);

    std::string how, text;
    EXPECT_EQ(findBrowserWindow(pid, "Survivor", &how), bogus[2]);
    EXPECT_EQ(how, "title match");
    EXPECT_EQ(findBrowserByTitle("no such window", &text), 0);
    EXPECT_EQ(closeBrowserWindows(pid, "no such title", &text), 1);   // the bogus ones are skipped
    EXPECT_TRUE(child(0).wait(5000));
    XCloseDisplay(d);
}

TEST_F(Windows, WorkAreaIsTheCurrentDesktops) {
    int w = 0, h = 0;
    ASSERT_TRUE(readWorkArea(&w, &h));
    const std::string desk = cv_webpage_x11::rootProperty("_NET_CURRENT_DESKTOP");
    const std::string area = cv_webpage_x11::rootProperty("_NET_WORKAREA");
    const size_t eq = desk.find('=');
    ASSERT_NE(eq, std::string::npos) << desk;
    const int d = std::stoi(desk.substr(eq + 1));
    std::vector<int> values;
    std::istringstream in(area.substr(area.find('=') + 1));
    std::string item;
    while (std::getline(in, item, ',')) values.push_back(std::stoi(item));
    ASSERT_GE(values.size(), static_cast<size_t>(4 * (d + 1))) << area;
    EXPECT_EQ(w, values[4 * d + 2]);
    EXPECT_EQ(h, values[4 * d + 3]);
    EXPECT_GT(w, 0);
}

} // namespace
