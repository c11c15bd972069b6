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

#include <future>

using namespace cv_agent;
using cv_discovery_test::FakeConsole;
using cv_discovery_test::healthReply;
using cv_discovery_test::suiteData;
using cv_tray_test::DesktopInput;
using cv_tray_test::WindowBox;

namespace {

using Clock = std::chrono::steady_clock;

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
        if (f.wait_for(std::chrono::seconds(5)) != std::future_status::ready) return DialogView();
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
        ASSERT_TRUE(input->waitFor("mivo_student_settings", true, 5000));
        ASSERT_TRUE(viewUntil([](const DialogView& v) { return v.open; }, 3000));
        DesktopInput::pause(300);   // the window manager gives it the focus
    }
    bool waitUntilIni(const std::string& text) {
        const auto until = Clock::now() + std::chrono::seconds(5);
        while (Clock::now() < until) {
            if (cv_test::readFile(iniPath()).find(text) != std::string::npos) return true;
            DesktopInput::pause(50);
        }
        return false;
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
    DesktopInput::pause(300);
    input->key(XK_Return);   // Enter on the list does nothing
    DesktopInput::pause(200);
    EXPECT_EQ(view().status, msgText("agent.settings.searchHint"));
    input->key(XK_Tab, true);   // back to the search button
    input->key(XK_Return);      // search
    DialogView v;
    ASSERT_TRUE(viewUntil([&](const DialogView& x) { return !x.searching && x.lines.size() == 2; }, 20000, &v))
        << v.status;
    EXPECT_EQ(v.status, found(2));
    EXPECT_EQ(v.lines[0], "教师姓名：Li\tIP：127.0.0.2");
    input->key(XK_Tab);      // to the list
    input->key(XK_Down);     // the first line
    ASSERT_TRUE(viewUntil([](const DialogView& x) { return x.address == "IP：127.0.0.2"; }, 3000, &v)) << v.address;
    EXPECT_EQ(v.name, "教师姓名：Li");
    input->key(XK_Tab);      // to OK
    input->key(XK_Return);
    ASSERT_TRUE(input->waitFor("mivo_student_settings", false, 5000));
    ASSERT_TRUE(viewUntil([](const DialogView& x) { return !x.open; }, 3000));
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
    ASSERT_TRUE(viewUntil([](const DialogView& x) { return x.lines.size() == 2; }, 3000, &v));
    EXPECT_EQ(v.status, found(2));
    EXPECT_EQ(v.lines[0], "教师姓名：Inj\tIP：127.0.0.5");
    input->key(XK_Tab);
    input->key(XK_End);      // the invalid one
    input->key(XK_Tab);      // OK
    input->key(XK_Return);
    ASSERT_TRUE(viewUntil([](const DialogView& x) { return x.error; }, 3000, &v));
    EXPECT_EQ(v.status, msgText("agent.settings.hostInvalid"));
    EXPECT_TRUE(v.open) << "an invalid host keeps the dialog open";

    // Cancel while a search runs: its results never land, nothing is saved.
    input->key(XK_Tab, true);   // the refused OK put the focus on the list: back to the search button
    input->key(XK_Return);
    ASSERT_TRUE(viewUntil([](const DialogView& x) { return x.searching; }, 3000, &v)) << v.status;
    input->key(XK_Escape);
    ASSERT_TRUE(input->waitFor("mivo_student_settings", false, 5000));
    DesktopInput::pause(3000);
    EXPECT_FALSE(view().open);
    EXPECT_EQ(cv_test::readFile(iniPath()).find("teacher_host=127.0.0."), std::string::npos) << "nothing saved";
}
