// The teacher settings dialog of the X11 tray in this process, on a desktop of the tests' own,
// with the agent's settings callback and the discovery's search against loopback fake consoles:
// a search lists them, a selection fills the header, OK saves the INI host; injected candidates
// appear in the open dialog; an invalid host keeps it open in red; Cancel during a search drops
// it; a second request brings the open dialog back.
// GoogleTest and httplib before Xlib: its macros (None, Bool, Status) would break their headers.
#include <gtest/gtest.h>

#include "tests/agent/agent_singletons_fixture.h"
#include "tests/agent/tray/fake_consoles.h"

#include "agent/agent_callbacks.h"
#include "agent/tray/discovery.h"
#include "agent/tray/teacher_selection.h"
#include "common/platform/net_util.h"
#include "tests/support/log_capture.h"
#include "tests/support/loopback_ports.h"
#include "tests/support/x_desktop.h"

#include "agent/tray/x11_tray.h"
#include "tests/agent/tray/x11_desktop_input.h"

#include <condition_variable>
#include <future>
#include <mutex>

using namespace cv_agent;
using cv_discovery_test::FakeConsole;
using cv_discovery_test::healthReply;
using cv_discovery_test::suiteData;
using cv_tray_test::DesktopInput;
using cv_tray_test::WindowBox;

namespace {

using Clock = std::chrono::steady_clock;

// How long a wait for the dialog, the desktop or the search may take before the test gives up:
// only a guard, every wait ends as soon as what it waits for happened.
constexpr int kGuardMs = 60000;

bool settingsWaitUntil(const std::function<bool()>& done, int ms = kGuardMs) {
    const auto until = Clock::now() + std::chrono::milliseconds(ms);
    while (!done()) {
        if (Clock::now() >= until) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return true;
}

// The X input focus is on `w` or a window inside it.
bool settingsFocusIn(Display* d, Window w) {
    Window focus = 0;
    int revert = 0;
    XGetInputFocus(d, &focus, &revert);
    while (focus != 0 && focus != PointerRoot) {
        if (focus == w) return true;
        Window root = 0, parent = 0;
        Window* children = nullptr;
        unsigned n = 0;
        if (!XQueryTree(d, focus, &root, &parent, &children, &n)) return false;
        if (children) XFree(children);
        if (parent == root) return false;
        focus = parent;
    }
    return false;
}

struct DialogView {
    bool open = false;
    std::string status, name, address;
    std::vector<std::string> lines;
    bool error = false;
    bool searching = false;
};

struct SettingsOnDesktop : cv_agent_test::AgentSingletons {
    cv_test::XDesktop desktop;
    std::unique_ptr<cv_test::ScopedEnv> displayEnv, networks;
    std::unique_ptr<DesktopInput> input;
    int teacherPort = cv_test::portFreeOnAll({"127.0.0.2", "127.0.0.3"});
    std::unique_ptr<FakeConsole> a, b;
    std::unique_ptr<TrayIconX11> tray;
    TrayIcon* trayPtr = nullptr;
    TeacherCandidateList candidates;
    Discovery discovery;
    DiscoveryContext context;
    std::thread trayThread;
    std::atomic<bool> trayUp{false};

    void SetUp() override {
        AgentSingletons::SetUp();
        std::string why;
        cv_test::XDesktop::Options o;
        o.withTray = true;
        if (!desktop.start(o, &why)) CV_SKIP_OR_FAIL(why);
        displayEnv = std::make_unique<cv_test::ScopedEnv>("DISPLAY", desktop.display());
        input = std::make_unique<DesktopInput>(desktop.display());
        networks = std::make_unique<cv_test::ScopedEnv>(cv_common::net_util::kTestNetworksVariable, "127.0.0.0/29");
        cv_common::net_util::setAdapterSource({});
        a = std::make_unique<FakeConsole>("127.0.0.2", teacherPort);
        b = std::make_unique<FakeConsole>("127.0.0.3", teacherPort);
        ASSERT_TRUE(a->port() == teacherPort && b->port() == teacherPort) << "port " << teacherPort << " taken meanwhile";
        a->answer(200, healthReply(suiteData("3.0.0", R"(,"teacherName":"Li")")));
        b->answer(200, healthReply(suiteData("3.0.0", R"(,"teacherName":"Wang")")));
        loadIni("", teacherPort);
        context.discovery = &discovery;
        context.config = &ConfigLoader::instance();
        context.candidates = &candidates;
        context.tray = &trayPtr;

        tray = std::make_unique<TrayIconX11>("mivo_student");
        trayPtr = tray.get();
        TrayCallbacks cb;
        cb.onSettings = [this] { onSettings(trayPtr, candidates, teacherPort); };
        cb.onTrayFindTeacher = [this](std::function<void(const std::vector<TeacherEndpoint>&)> done) {
            onTrayFindTeacher(context, done);
        };
        std::promise<bool> inited;
        trayThread = std::thread([this, cb, &inited] {
            const bool ok = tray->init("", cb);
            inited.set_value(ok);
            if (ok) tray->run();
        });
        trayUp = inited.get_future().get();
        ASSERT_TRUE(trayUp) << "the tray did not dock";
    }
    void TearDown() override {
        if (tray) {
            if (trayUp) tray->postQuit();
            if (trayThread.joinable()) trayThread.join();
            tray.reset();
        }
        discovery.stop();
        a.reset();
        b.reset();
        networks.reset();
        cv_common::net_util::setAdapterSource({});
        input.reset();
        displayEnv.reset();
        desktop.stop();
        AgentSingletons::TearDown();
    }

    // The open dialog's state, read on the tray thread.
    DialogView view() {
        auto p = std::make_shared<std::promise<DialogView>>();
        std::future<DialogView> f = p->get_future();
        tray->postToTrayThread([this, p] {
            DialogView v;
            if (const SettingsDialogState* s = tray->openSettingsState()) {
                v.open = true;
                v.status = s->statusText();
                v.name = s->nameLabelText();
                v.address = s->addressLabelText();
                v.lines = s->lines();
                v.error = s->error();
                v.searching = s->searching();
            }
            p->set_value(v);
        });
        if (f.wait_for(std::chrono::seconds(kGuardMs / 1000)) != std::future_status::ready) return DialogView();
        return f.get();
    }
    bool viewUntil(const std::function<bool(const DialogView&)>& done, int ms, DialogView* out = nullptr) {
        const auto until = Clock::now() + std::chrono::milliseconds(ms);
        DialogView v;
        do {
            v = view();
            if (done(v)) break;
            DesktopInput::pause(100);
        } while (Clock::now() < until);
        if (out) *out = v;
        return done(v);
    }
    void openDialog() {
        tray->requestSettingsDialog();
        WindowBox box;
        ASSERT_TRUE(input->waitFor("mivo_student_settings", true, kGuardMs, &box));
        ASSERT_TRUE(viewUntil([](const DialogView& v) { return v.open; }, kGuardMs));
        // Keys go to it once it has the focus.
        ASSERT_TRUE(settingsWaitUntil([&] { return settingsFocusIn(input->display(), box.window); }))
            << "the dialog never got the focus";
    }
    bool waitUntilIni(const std::string& text) {
        return settingsWaitUntil([&] { return cv_test::readFile(iniPath()).find(text) != std::string::npos; });
    }
    bool waitUntilLogged(const std::string& line) {
        return settingsWaitUntil([&] { return log().find(line) != std::string::npos; });
    }
    std::string found(int n) {
        return msgText("agent.settings.foundPrefix") + std::to_string(n) + msgText("agent.settings.foundSuffix");
    }
};

} // namespace

TEST_F(SettingsOnDesktop, SearchSelectAndOkSavesTheHost) {
    openDialog();
    EXPECT_EQ(view().status, msgText("agent.settings.searchHint"));
    // A second request only brings the open dialog back, with the focus on the list.
    tray->requestSettingsDialog();
    ASSERT_TRUE(waitUntilLogged("[Tray] showSettingsDialog: existing tray window surfaced (endpoint unchanged)"))
        << log();
    input->key(XK_Return);   // Enter on the list does nothing
    DesktopInput::pause(200);
    EXPECT_EQ(view().status, msgText("agent.settings.searchHint"));
    input->key(XK_Tab, true);   // back to the search button
    input->key(XK_Return);      // search
    // The search asks each console with a time-out of its own; on a loaded machine an answer can
    // come too late and the search ends with nothing. The dialog then says so, lists nothing and
    // offers the search again, which is what a teacher does: the test searches again until both
    // answered (within the guard).
    const std::string notFound = msgText("agent.settings.notFound");
    DialogView v;
    const auto searchUntil = Clock::now() + std::chrono::milliseconds(kGuardMs);
    for (;;) {
        ASSERT_TRUE(viewUntil(
            [&](const DialogView& x) { return !x.searching && (x.lines.size() == 2 || x.status == notFound); },
            kGuardMs, &v))
            << v.status;
        if (v.lines.size() == 2 || Clock::now() >= searchUntil) break;
        EXPECT_TRUE(v.lines.empty());
        // A dialog that gave up may leave the scan running; a search started meanwhile would end
        // at once with nothing.
        ASSERT_TRUE(settingsWaitUntil([&] { return !discovery.isRunning(); })) << "the search never ended";
        input->key(XK_Return);   // the focus stays on the search button
        ASSERT_TRUE(viewUntil([&](const DialogView& x) { return x.status != notFound; }, kGuardMs, &v)) << v.status;
    }
    ASSERT_EQ(v.lines.size(), 2u) << v.status;
    EXPECT_EQ(v.status, found(2));
    EXPECT_EQ(v.lines[0], "教师姓名：Li\tIP：127.0.0.2");
    input->key(XK_Tab);      // to the list
    input->key(XK_Down);     // the first line
    ASSERT_TRUE(viewUntil([](const DialogView& x) { return x.address == "IP：127.0.0.2"; }, kGuardMs, &v)) << v.address;
    EXPECT_EQ(v.name, "教师姓名：Li");
    input->key(XK_Tab);      // to OK
    input->key(XK_Return);
    ASSERT_TRUE(input->waitFor("mivo_student_settings", false, kGuardMs));
    ASSERT_TRUE(viewUntil([](const DialogView& x) { return !x.open; }, kGuardMs));
    EXPECT_TRUE(waitUntilIni("teacher_host=127.0.0.2"));
    const std::string text = log();
    EXPECT_NE(text.find("[Tray] showSettingsDialog: existing tray window surfaced (endpoint unchanged)"),
              std::string::npos)
        << text;
}

TEST_F(SettingsOnDesktop, InjectedCandidatesAnInvalidHostAndCancel) {
    openDialog();
    tray->injectSettingsCandidates({{"127.0.0.5", teacherPort, "Inj"}, {"bad host!", teacherPort, "Bad"}});
    DialogView v;
    ASSERT_TRUE(viewUntil([](const DialogView& x) { return x.lines.size() == 2; }, kGuardMs, &v));
    EXPECT_EQ(v.status, found(2));
    EXPECT_EQ(v.lines[0], "教师姓名：Inj\tIP：127.0.0.5");
    input->key(XK_Tab);
    input->key(XK_End);      // the invalid one
    input->key(XK_Tab);      // OK
    input->key(XK_Return);
    ASSERT_TRUE(viewUntil([](const DialogView& x) { return x.error; }, kGuardMs, &v));
    EXPECT_EQ(v.status, msgText("agent.settings.hostInvalid"));
    EXPECT_TRUE(v.open) << "an invalid host keeps the dialog open";

    // Cancel while a search runs: its results never land, nothing is saved. The first console
    // holds its answer until the dialog is gone, so the search is still running when Escape comes.
    struct Hold {
        std::mutex mu;
        std::condition_variable cv;
        bool released = false;
        void release() {
            {
                std::lock_guard<std::mutex> lock(mu);
                released = true;
            }
            cv.notify_all();
        }
    };
    auto hold = std::make_shared<Hold>();
    struct Releaser {
        std::shared_ptr<Hold> hold;
        ~Releaser() { hold->release(); }   // also when an assertion ends the test early
    } releaser{hold};
    a->setOnHit([hold] {
        std::unique_lock<std::mutex> lock(hold->mu);
        hold->cv.wait_for(lock, std::chrono::milliseconds(kGuardMs), [&] { return hold->released; });
    });
    input->key(XK_Tab, true);   // the refused OK put the focus on the list: back to the search button
    input->key(XK_Return);
    ASSERT_TRUE(viewUntil([](const DialogView& x) { return x.searching; }, kGuardMs, &v)) << v.status;
    input->key(XK_Escape);
    ASSERT_TRUE(input->waitFor("mivo_student_settings", false, kGuardMs));
    hold->release();
    // The cancelled search runs to its end and answers into the dropped search; once the
    // discovery is idle again that answer has been given, and a round trip through the tray
    // thread (view) lets anything it could have posted there run first.
    ASSERT_TRUE(settingsWaitUntil([&] { return !discovery.isRunning(); })) << "the cancelled search never ended";
    EXPECT_FALSE(view().open);
    EXPECT_EQ(cv_test::readFile(iniPath()).find("teacher_host=127.0.0."), std::string::npos) << "nothing saved";
}
