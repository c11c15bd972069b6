#include "agent/monitor/monitor.h"

#include "agent/monitor/monitor_outbox.h"
#include "tests/agent/monitor/monitor_fixture.h"

#include <httplib.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <thread>

namespace {

using namespace cv_agent;
using cv_test::countOf;
using nlohmann::json;

constexpr int64_t kSecond = 1000;

const char* kLogin = R"({"code":"0","data":{"serviceInfo":{"id":"svc-9"},"studentInfo":{"studentCode":"S042"},"token":"tk-secret-77"}})";

// A Monitor of the test's own under test clocks and a small fake screen.
struct MonitorRig : cv_monitor_test::MonitorDirs {
    std::atomic<int64_t> steady{5000000};
    std::atomic<int64_t> wall{1700000000};
    std::atomic<int> grabs{0};
    std::atomic<bool> grabFails{false};
    std::unique_ptr<Monitor> owned = std::make_unique<Monitor>();
    Monitor& m = *owned;

    void SetUp() override {
        MonitorDirs::SetUp();
        MonitorCredentials::instance().clear();
        m.setClocks([this] { return steady.load(); }, [this] { return wall.load(); });
        m.setCapture(
            [this](CapturedFrame* f, std::string* error) {
                ++grabs;
                if (grabFails) {
                    *error = "XGetImage failed";
                    return false;
                }
                f->width = 8;
                f->height = 4;
                f->stride = 32;
                f->pixels.assign(128, '\x40');
                return true;
            },
            [](int* w, int* h, std::string*) {
                *w = 1920;
                *h = 1080;
                return true;
            });
        m.setTeacherHostProvider([] { return std::string(); });
    }
    void TearDown() override {
        owned.reset();
        MonitorCredentials::instance().clear();
        MonitorDirs::TearDown();
    }
    static AgentMonitorPolicy policy(bool upload = false) {
        AgentMonitorPolicy p;
        p.enabled = true;
        p.screenshot.enabled = true;
        p.screenshot.interval_secs = 10;
        p.screenshot.format = "png";
        p.upload.enabled = upload;
        p.heartbeat_stale_secs = 15;
        return p;
    }
    void advance(int64_t ms) { steady += ms; wall += ms / 1000; }
    size_t outboxCount() { return listOutbox().size(); }
    void login() {
        ASSERT_TRUE(MonitorCredentials::instance().updateFromLogin(json::parse(kLogin), ""));
    }
};

TEST_F(MonitorRig, InitPrefixesAndGeometry) {
    const std::pair<std::string, std::string> cases[] = {
        {"", "/api/mivo"}, {"/", "/api/mivo"}, {"///", "/api/mivo"}, {"/api/exam//", "/api/exam"}, {"/x", "/x"}};
    for (const auto& c : cases) {
        Monitor one;
        one.setCapture(nullptr, [](int*, int*, std::string* e) {
            *e = "noDisplay";
            return false;
        });
        one.init(AgentMonitorPolicy(), "h", 1, c.first);
        EXPECT_EQ(one.apiPrefix(), c.second) << c.first;
        EXPECT_EQ(one.statusJson()["capture"]["captureError"], "no-display");
    }
    EXPECT_NE(log().find("[Monitor] capture geometry unavailable: noDisplay (backend=x11-root)"), std::string::npos);
    AgentMonitorPolicy clamped;
    clamped.clamped = {"quota_bytes", "shortcut_mode"};
    m.init(clamped, "h", 1, "/api/mivo");
    EXPECT_NE(log().find("[Monitor] policy clamped: quota_bytes,shortcut_mode"), std::string::npos);
    const json capture = m.statusJson()["capture"];
    EXPECT_EQ(capture, json::parse(R"({"backend":"x11-root","captureAvailable":true,"captureError":"","height":1080,"width":1920})"));
    EXPECT_TRUE(m.uploadThreadAlive()) << "the upload thread runs also under a disabled policy";
    EXPECT_FALSE(m.tickThreadRunning());
}

TEST_F(MonitorRig, PeriodicCapturesOnlyWhileArmedOnTheSteadyClock) {
    AgentMonitorPolicy p = policy();
    p.heartbeat_stale_secs = 300;
    m.init(p, "", 0, "");
    m.tick();
    EXPECT_EQ(grabs, 0) << "not armed";
    m.arm(true, "command", "test");
    m.tick();
    EXPECT_EQ(grabs, 1);
    EXPECT_EQ(outboxCount(), 1u);
    EXPECT_EQ(listOutbox()[0].name.rfind("screen_unknown_", 0), 0u);
    advance(9 * kSecond);
    m.tick();
    EXPECT_EQ(grabs, 1);
    advance(1 * kSecond);
    m.tick();
    EXPECT_EQ(grabs, 2);
    // The wall clock set back an hour: the interval is kept.
    wall -= 3600;
    advance(10 * kSecond);
    m.tick();
    EXPECT_EQ(grabs, 3);
    // A failing capture waits its interval too.
    grabFails = true;
    advance(10 * kSecond);
    m.tick();
    EXPECT_EQ(grabs, 4);
    advance(1 * kSecond);
    m.tick();
    EXPECT_EQ(grabs, 4);
    const json last = m.statusJson()["lastCapture"];
    EXPECT_FALSE(last["ok"].get<bool>());
    EXPECT_EQ(last["error"], "XGetImage failed");
    EXPECT_EQ(m.statusJson()["capture"]["captureError"], "capture-failed");
    EXPECT_NE(log().find("[Monitor] periodic capture failed: agent.monitor.captureFailed (capture failed: XGetImage failed)"),
              std::string::npos);
    advance(9 * kSecond);
    grabFails = false;
    m.tick();
    EXPECT_EQ(grabs, 5);
    m.arm(false, "command", "submit");
    advance(60 * kSecond);
    m.tick();
    EXPECT_EQ(grabs, 5) << "disarmed";
    EXPECT_EQ(outboxCount(), 4u) << "upload off: the files wait";
}

TEST_F(MonitorRig, CaptureRefusalsAndNames) {
    std::string key;
    m.init(AgentMonitorPolicy(), "", 0, "");
    EXPECT_FALSE(m.capture("manual", &key));
    EXPECT_EQ(key, "agent.monitor.disabled");
    EXPECT_EQ(m.lastCaptureError(), "monitor disabled by policy");
    EXPECT_EQ(m.statusJson()["lastCapture"]["at"], 0) << "a refusal is no attempt";
    AgentMonitorPolicy p = policy();
    p.screenshot.format = "jpeg";
    m.applyPolicy(p, "test");
    login();
    EXPECT_TRUE(m.capture("pre submit/../x", &key));
    EXPECT_EQ(m.lastCaptureFile().rfind("screen_S042_", 0), 0u);
    EXPECT_NE(m.lastCaptureFile().find("_001_presubmitx.jpg"), std::string::npos) << m.lastCaptureFile();
    grabFails = true;
    EXPECT_FALSE(m.capture("x", &key));
    grabFails = false;
    m.setCapture([](CapturedFrame*, std::string* e) { *e = "wayland"; return false; }, nullptr);
    EXPECT_FALSE(m.capture("x", &key));
    EXPECT_EQ(key, "agent.monitor.captureUnavailable");
    EXPECT_EQ(m.statusJson()["capture"]["captureError"], "wayland");
    m.setCapture([](CapturedFrame* f, std::string*) { f->width = 2; f->height = 2; f->stride = 4; f->pixels = "xxxxxxxxxxxxxxxx"; return true; },
                 nullptr);
    EXPECT_FALSE(m.capture("x", &key));
    EXPECT_EQ(key, "agent.monitor.encodeFailed");
    EXPECT_EQ(m.lastCaptureError(), "encode failed: invalid frame stride");
    m.setCapture([](CapturedFrame* f, std::string*) { f->width = 1; f->height = 1; f->stride = 4; f->pixels = "abcd"; return true; },
                 nullptr);
    EXPECT_TRUE(m.capture("", &key));
    EXPECT_NE(m.lastCaptureFile().find("_002.jpg"), std::string::npos) << "failed grabs and encodes take no number";
    EXPECT_NE(log().find("reason=- "), std::string::npos);
}

TEST_F(MonitorRig, QueuedRequestWhileACaptureRuns) {
    std::mutex mu;
    std::condition_variable cv;
    bool inside = false, release = false;
    m.setCapture(
        [&](CapturedFrame* f, std::string*) {
            std::unique_lock<std::mutex> lock(mu);
            inside = true;
            cv.notify_all();
            cv.wait(lock, [&] { return release; });
            f->width = f->height = 1;
            f->stride = 4;
            f->pixels = "abcd";
            return true;
        },
        nullptr);
    m.init(policy(), "", 0, "");
    std::thread first([&] {
        bool ran = false;
        std::string key;
        EXPECT_TRUE(m.requestCapture("first", &ran, &key));
        EXPECT_TRUE(ran);
    });
    {
        std::unique_lock<std::mutex> lock(mu);
        cv.wait(lock, [&] { return inside; });
    }
    bool ran = true;
    EXPECT_TRUE(m.requestCapture("second", &ran, nullptr));
    EXPECT_FALSE(ran);
    EXPECT_TRUE(m.requestCapture("third", &ran, nullptr));
    {
        std::lock_guard<std::mutex> lock(mu);
        release = true;
    }
    cv.notify_all();
    first.join();
    m.tick();   // not armed: only the queued request runs
    std::vector<std::string> files;
    for (const OutboxEntry& e : listOutbox()) files.push_back(e.name.substr(e.name.rfind('_') + 1));
    std::sort(files.begin(), files.end());
    EXPECT_EQ(files, (std::vector<std::string>{"first.png", "third.png"}));
    EXPECT_NE(log().find("[Monitor] capture request queued (busy) reason=second"), std::string::npos);
}

TEST_F(MonitorRig, StaleHeartbeatDisarmsOncePerPeriodAndTheReport) {
    m.init(policy(), "", 0, "");
    EXPECT_FALSE(m.statusJson()["heartbeat"]["stale"].get<bool>()) << "never armed, no heartbeat";
    m.arm(true, "command", "start");
    advance(14 * kSecond);
    m.tick();
    EXPECT_TRUE(m.isArmed());
    EXPECT_FALSE(m.statusJson()["heartbeat"]["stale"].get<bool>()) << "one second short";
    advance(1 * kSecond);
    EXPECT_TRUE(m.statusJson()["heartbeat"]["stale"].get<bool>()) << "exactly staleSecs";
    m.tick();
    EXPECT_FALSE(m.isArmed());
    EXPECT_TRUE(m.statusJson()["heartbeat"]["reported"].get<bool>());
    EXPECT_TRUE(m.statusJson()["heartbeat"]["stale"].get<bool>()) << "disarmed with an old heartbeat";
    EXPECT_NE(log().find("-> disarm (reason=heartbeatStale)"), std::string::npos);
    EXPECT_NE(log().find("[Monitor] disarmed source=command reason=heartbeatStale"), std::string::npos);
    m.arm(true, "command", "start");
    advance(10 * kSecond);
    m.touchHeartbeat();
    advance(14 * kSecond);
    m.tick();
    EXPECT_TRUE(m.isArmed()) << "the heartbeat restarted the period";
    advance(1 * kSecond);
    m.tick();
    m.tick();
    EXPECT_FALSE(m.isArmed());
    EXPECT_EQ(countOf(log(), "heartbeat stale:"), 2);
    // A wall clock set forward makes no heartbeat stale.
    m.arm(true, "command", "start");
    wall += 3600;
    m.tick();
    EXPECT_TRUE(m.isArmed());
    EXPECT_FALSE(m.statusJson()["heartbeat"]["stale"].get<bool>());
}

TEST_F(MonitorRig, QuotaPassEverySixtySeconds) {
    AgentMonitorPolicy p = policy();
    p.quota_bytes = 52428800;
    m.init(p, "", 0, "");
    std::filesystem::create_directories(failed());
    const auto sparse = [&](const std::string& name) {
        put(failed(), name, 1);
        std::filesystem::resize_file(failed() + "/" + name, 60LL * 1024 * 1024);
    };
    sparse("a.jpg");
    m.tick();
    EXPECT_FALSE(cv_test::fileExists(failed() + "/a.jpg")) << "the first tick runs the pass";
    sparse("b.jpg");
    advance(59 * kSecond);
    m.tick();
    EXPECT_TRUE(cv_test::fileExists(failed() + "/b.jpg"));
    wall -= 7200;   // the wall clock set back changes nothing
    advance(1 * kSecond);
    m.tick();
    EXPECT_FALSE(cv_test::fileExists(failed() + "/b.jpg"));
}

TEST_F(MonitorRig, ApplyPolicyStartsAndStopsTheTickThread) {
    m.init(AgentMonitorPolicy(), "", 0, "");
    m.start();
    EXPECT_FALSE(m.tickThreadRunning());
    EXPECT_NE(log().find("[Monitor] disabled by policy; tick thread not started"), std::string::npos);
    m.applyPolicy(policy(), "login");
    EXPECT_TRUE(m.tickThreadRunning());
    std::string text = log();
    EXPECT_NE(text.find("[Monitor] enabled false -> true"), std::string::npos);
    EXPECT_NE(text.find("[Monitor] policy enabled -> starting tick thread"), std::string::npos);
    EXPECT_NE(text.find("[Monitor] started (backend=x11-root interval=10s screenshot=on upload=off)"), std::string::npos);
    EXPECT_NE(text.find("[Monitor] policy applied source=login enabled=true screenshot=on/10s record=off/1fps/1280w shortcuts=off(0 keys)"),
              std::string::npos) << text;
    m.start();
    EXPECT_EQ(countOf(log(), "[Monitor] started"), 1) << "a second start does nothing";
    EXPECT_EQ(m.statusJson()["policySource"], "login");
    m.applyPolicy(AgentMonitorPolicy(), "");
    EXPECT_FALSE(m.tickThreadRunning());
    EXPECT_NE(log().find("[Monitor] policy disabled -> stopping tick thread"), std::string::npos);
    EXPECT_NE(log().find("policy applied source=?"), std::string::npos);
    m.stop();
    m.stop();
    EXPECT_EQ(countOf(log(), "[Monitor] stopped"), 2);
}

TEST_F(MonitorRig, ShortcutLockFollowsArmingAndAThrowingHook) {
    AgentMonitorPolicy p = policy();
    p.shortcut_block_enabled = true;
    p.shortcuts = {"Alt+Tab"};
    m.init(p, "", 0, "");
    m.arm(true, "command", "start");
    EXPECT_NE(log().find("[Monitor] shortcut hook not wired; state=on"), std::string::npos);
    m.arm(false, "command", "end");
    std::vector<std::pair<bool, std::vector<std::string>>> calls;
    bool throwing = true;
    m.setShortcutHook([&](bool on, const std::vector<std::string>& keys) {
        calls.push_back({on, keys});
        if (throwing) throw std::runtime_error("hook");
    });
    m.arm(true, "command", "start");
    EXPECT_NE(log().find("[Monitor] shortcut hook threw; state unchanged"), std::string::npos);
    EXPECT_TRUE(m.statusJson()["shortcutBlockApplied"].get<bool>()) << "the new state is remembered";
    m.arm(true, "", "start");
    EXPECT_EQ(calls.size(), 1u) << "the same request is not repeated";
    throwing = false;
    p.shortcuts = {"Alt+Tab", "Win"};
    m.applyPolicy(p, "login");
    ASSERT_EQ(calls.size(), 2u) << "new keys while locked";
    EXPECT_EQ(calls[1].second.size(), 2u);
    EXPECT_NE(log().find("[Monitor] shortcut lock applied keys=2"), std::string::npos);
    m.arm(false, "command", "submit");
    ASSERT_EQ(calls.size(), 3u);
    EXPECT_FALSE(calls[2].first);
    m.setShortcutHook(nullptr);
}

TEST_F(MonitorRig, PreSubmitBudgetAndSource) {
    m.init(policy(true), "", 0, "");
    login();
    m.arm(true, "command", "start");
    m.preSubmitBegin("submit/paper");
    EXPECT_EQ(outboxCount(), 1u) << "the pre-submit capture stays: uploads are suppressed";
    EXPECT_EQ(m.statusJson()["upload"]["queued"], 0);
    EXPECT_EQ(m.statusJson()["policySource"], "preSubmit");
    m.arm(false, "command", "submit");
    EXPECT_NE(log().find("[Monitor] disarmed source=preSubmit reason=submit"), std::string::npos);
    advance(8000);
    m.preSubmitFlush("submit/paper");
    std::string text = log();
    EXPECT_NE(text.find("[Monitor] preSubmit flush skipped: budget exhausted by finalize (8000ms >= 8000ms); files stay in outbox"),
              std::string::npos) << text;
    EXPECT_NE(text.find("timedOut=1"), std::string::npos);
    EXPECT_EQ(outboxCount(), 1u);
    // Without a new begin the budget still counts from the last one; a fresh Monitor gets all of it.
    Monitor fresh;
    fresh.setClocks([this] { return steady.load(); }, [this] { return wall.load(); });
    std::filesystem::remove_all(outbox());
    fresh.preSubmitFlush("submit");
    EXPECT_NE(log().find("[Monitor] preSubmit done tail=submit stop->capture->finalize->flush total=0ms uploaded=0 failed=0 flushMs=0 timedOut=0"),
              std::string::npos) << log();
}

TEST_F(MonitorRig, RecordingRefusalsAndTheReport) {
    m.init(AgentMonitorPolicy(), "", 0, "");
    std::string key;
    EXPECT_FALSE(m.startRecording("manual", "q1", &key));
    EXPECT_EQ(key, "agent.monitor.recordingDisabled");
    RecordStopResult r;
    r.fileName = "x";
    r.frames = 3;
    EXPECT_FALSE(m.stopRecording("manual", &r, &key));
    EXPECT_EQ(key, "agent.monitor.recordNotActive");
    EXPECT_EQ(r.fileName, "");
    EXPECT_EQ(r.frames, 0);
    EXPECT_EQ(m.recordingStatus().size(), 15u);
    EXPECT_EQ(m.recordingStatus()["disabled"], true);
    m.onOpSession("sid1", "q1", 21, true);
    m.onOpSessionHook("sid1", "q1", 21, false);
    EXPECT_NE(log().find("[Monitor] op open ignored: record disabled sid=sid1"), std::string::npos);
    EXPECT_NE(log().find("[Monitor] op session end ignored (no recording) sid=sid1"), std::string::npos);

    json s = m.statusJson();
    EXPECT_EQ(s["policySource"], "ini");
    EXPECT_EQ(s["shortcuts"], json::parse(R"({"applied":false,"coverage":"","keys":0,"lastError":"","mode":"","uncovered":[]})"));
    EXPECT_FALSE(s["policy"].contains("clamped"));
    for (const char* member : {"enabled", "running", "armed", "recording", "capture", "policy", "policySource", "heartbeat",
                               "shortcuts", "shortcutBlockApplied", "lastCapture", "outbox", "upload", "credentials"})
        EXPECT_TRUE(s.contains(member)) << member;
    m.setShortcutStatusProvider([]() -> ShortcutStatus { throw std::runtime_error("x"); });
    s = m.statusJson();
    EXPECT_EQ(s["shortcuts"]["lastError"], "shortcut status provider threw");
    EXPECT_EQ(s["shortcuts"]["mode"], "");
    m.setShortcutStatusProvider([] {
        ShortcutStatus st;
        st.applied = true;
        st.mode = "grab";
        st.coverage = "partial";
        st.uncovered = {"Esc held, then Ctrl"};
        st.keys = 2;
        return st;
    });
    EXPECT_EQ(m.statusJson()["shortcuts"], json::parse(R"({"applied":true,"coverage":"partial","keys":2,"lastError":"","mode":"grab","uncovered":["Esc held, then Ctrl"]})"));
    login();
    s = m.statusJson();
    EXPECT_EQ(s["credentials"], json::parse(R"({"hasToken":true,"paused":false,"serviceId":"svc-9","studentCode":"S042"})"));
    EXPECT_EQ(s.dump().find("tk-secret-77"), std::string::npos);
    put(outbox(), "a.jpg", 10);
    put(outbox(), "b.jpg.part", 10);
    put(failed(), "c.jpg", 10);
    EXPECT_EQ(m.statusJson()["outbox"], json::parse(R"({"bytes":10,"failed":1,"pending":1})"));
    MonitorCredentials::instance().clear();
    EXPECT_EQ(m.statusJson()["credentials"], json::parse(R"({"hasToken":false,"paused":false,"serviceId":"","studentCode":""})"));
}

TEST_F(MonitorRig, ArmingTableThroughRelayedReplies) {
    AgentMonitorPolicy p = policy();
    p.enabled = false;
    m.init(p, "", 0, "");
    struct Step {
        const char* tail;
        const char* request;
        const char* reply;
        bool armed;
        bool creds;
    };
    const Step steps[] = {
        {"start", "", R"({"code":"1"})", false, false},
        {"start", "", "not json", false, false},
        {"start", "", R"({"code":"0"})", true, false},
        {"start", "", R"({"code":0})", true, false},
        {"login", "", R"({"code":"1","data":{"serviceInfo":{"id":"x"},"studentInfo":{"studentCode":"y"},"token":"z"}})", true, false},
        {"login", R"({"studentCode":"REQ"})", R"({"code":"0","data":{"serviceInfo":{"id":"s"},"studentInfo":{},"token":"tk-secret-77"}})", true, true},
        {"heartbeat", "", R"({"code":"1","msgKey":"other","data":{"needLogin":"true"}})", true, true},
        {"heartbeat", "", R"({"msg":"no code"})", true, true},
        {"login", "", R"({"code":"1"})", true, true},
        {"status", "", R"({"code":"1","msgKey":"mivo.auth.tokenExpired"})", true, true},
        {"heartbeat", "", R"({"code":"1","msgKey":"mivo.auth.tokenExpired"})", true, false},
        {"login", "", kLogin, true, true},
        {"heartbeat", "", R"({"code":"1","msgKey":"x","data":{"needLogin":true}})", true, false},
        {"login", "", kLogin, true, true},
        {"submit/paper", "", R"({"code":"1"})", true, true},
        {"submit/paper", "", R"({"code":"0"})", false, true},
        {"login", "", R"({"code":"0","data":{"serviceInfo":{"id":"s"},"studentInfo":{"studentCode":"c"}}})", false, false},
    };
    for (const Step& s : steps) {
        SCOPED_TRACE(std::string(s.tail) + " " + s.reply);
        m.onRelayResponse(s.tail, s.request, s.reply);
        EXPECT_EQ(m.isArmed(), s.armed);
        EXPECT_EQ(MonitorCredentials::instance().get().valid, s.creds);
    }
    const std::string text = log();
    EXPECT_NE(text.find("[Monitor] armed source=ini reason=start"), std::string::npos) << "the source is kept";
    EXPECT_NE(text.find("[Monitor] login credentials cached: serviceId=s studentCode=REQ token=***"), std::string::npos);
    EXPECT_NE(text.find("[Monitor] credentials cleared after auth failure: tail=heartbeat code=1 msgKey=mivo.auth.tokenExpired"),
              std::string::npos);
    EXPECT_NE(text.find("msgKey=x"), std::string::npos);
    EXPECT_NE(text.find("[Monitor] login succeeded but response lacks serviceInfo.id / studentCode / token"), std::string::npos);
    EXPECT_NE(text.find("[Monitor] disarmed source=command reason=submit"), std::string::npos);
    EXPECT_EQ(text.find("tk-secret-77"), std::string::npos) << "the token is never logged";
    EXPECT_EQ(countOf(text, "[Monitor] armed"), 1);

    // The console's policy from the login reply, laid over the current one.
    m.onRelayResponse("login", "", R"({"code":"0","data":{"monitor":{"screenshot":{"intervalSecs":20}},"serviceConfig":{"monitor":{"enabled":true,"screenshot":{"intervalSecs":5,"format":"GIF"}}}}})");
    EXPECT_EQ(m.currentPolicy().screenshot.interval_secs, 10) << "serviceConfig.monitor wins, clamped";
    EXPECT_TRUE(m.currentPolicy().enabled);
    EXPECT_TRUE(m.tickThreadRunning());
    EXPECT_NE(log().find("[Monitor] external policy from login: fields=enabled,screenshot.intervalSecs"), std::string::npos);
    EXPECT_NE(log().find("[Monitor] external policy ignored: screenshot.format: unsupported value"), std::string::npos);
    m.onRelayResponse("login", "", R"({"code":"0","data":{"monitor":{}}})");
    EXPECT_NE(log().find("fields=-"), std::string::npos);
    EXPECT_EQ(m.statusJson()["policySource"], "login");
    // The hook bodies catch what they call.
    m.onPreSubmitBegin("submit", "{}");
    m.onPreSubmitChain("submit", "{}");
    EXPECT_NE(log().find("[Monitor] preSubmit done tail=submit"), std::string::npos);
}

// An agent that holds no credentials (restarted while the page went on) takes them from the first
// call the console accepts; a closed service pauses the uploads without forgetting the login, the
// next accepted heartbeat ends the pause, and a finished service disarms and drops the login.
TEST_F(MonitorRig, CredentialsFromAcceptedCallsPauseAndFinish) {
    m.init(policy(), "", 0, "");
    const char* mine = R"({"serviceId":"svc-9","studentCode":"S042","token":"tk-secret-77"})";
    const char* other = R"({"serviceId":"svc-9","studentCode":"S777","token":"tk-other"})";
    const char* paused = R"({"code":"1","msgKey":"mivo.auth.serviceInterrupted"})";
    struct Step {
        const char* tail;
        const char* request;
        const char* reply;
        bool armed;
        const char* student;   // "" when the agent holds no credentials
        bool paused;
    };
    const Step steps[] = {
        {"heartbeat", mine, R"({"code":"1","msgKey":"mivo.auth.tokenMismatch"})", false, "", false},
        {"heartbeat", R"({"serviceId":"svc-9","studentCode":"S042","token":""})", R"({"code":"0"})", false, "", false},
        {"heartbeat", R"({"serviceId":"svc-9","studentCode":"S042","token":7})", R"({"code":"0"})", false, "", false},
        {"info/paper", mine, R"({"code":"0"})", false, "", false},
        {"submit/answer", "not json", R"({"code":"0"})", false, "", false},
        {"submit/answer", mine, R"({"code":"0"})", false, "S042", false},
        {"heartbeat", other, R"({"code":0})", false, "S042", false},
        {"start", mine, R"({"code":"0"})", true, "S042", false},
        {"heartbeat", mine, paused, true, "S042", true},
        {"submit/answer", mine, paused, true, "S042", true},
        {"submit/answer", mine, R"({"code":"0"})", true, "S042", true},
        {"heartbeat", mine, R"({"code":"0"})", true, "S042", false},
        {"start", mine, paused, true, "S042", true},
        {"heartbeat", mine, R"({"code":"1","msgKey":"mivo.student.service.finished"})", false, "", false},
        {"start", other, R"({"code":"0"})", true, "S777", false},
        {"submit/answer", mine, R"({"code":"1","msgKey":"mivo.student.service.finished"})", false, "", false},
    };
    for (const Step& s : steps) {
        SCOPED_TRACE(std::string(s.tail) + " " + s.request + " -> " + s.reply);
        m.onRelayResponse(s.tail, s.request, s.reply);
        const MonitorCredentials::Snapshot c = MonitorCredentials::instance().get();
        EXPECT_EQ(m.isArmed(), s.armed);
        EXPECT_EQ(c.valid, *s.student != '\0');
        EXPECT_EQ(c.studentCode, s.student);
        EXPECT_EQ(c.paused, s.paused);
        EXPECT_EQ(m.statusJson()["credentials"]["paused"], s.paused);
    }
    const std::string text = log();
    EXPECT_NE(text.find("[Monitor] credentials taken from an accepted submit/answer: serviceId=svc-9 studentCode=S042 token=***"),
              std::string::npos) << text;
    EXPECT_NE(text.find("[Monitor] service paused: uploads held until an accepted heartbeat (tail=heartbeat)"), std::string::npos);
    EXPECT_NE(text.find("[Monitor] service running again: uploads resumed"), std::string::npos);
    EXPECT_NE(text.find("[Monitor] service finished: disarmed, credentials dropped (tail=heartbeat)"), std::string::npos);
    EXPECT_NE(text.find("[Monitor] disarmed source=command reason=finished"), std::string::npos);
    EXPECT_EQ(text.find("msgKey=mivo.auth.serviceInterrupted"), std::string::npos) << "a pause is no lost login";
    EXPECT_EQ(text.find("tk-secret-77"), std::string::npos) << "the token is never logged";
    EXPECT_EQ(countOf(text, "[Monitor] service paused"), 2) << "logged when the pause begins, not at every refusal";

    // While paused: a file waits in the outbox uncounted, and the page's slower beats do not disarm.
    MonitorCredentials::instance().clear();
    m.onRelayResponse("start", mine, R"({"code":"0"})");
    m.onRelayResponse("heartbeat", mine, paused);
    ASSERT_TRUE(m.isArmed());
    put(outbox(), "held.png", 10);
    bool retryable = false;
    EXPECT_FALSE(m.uploadOne("held.png", &retryable, 0));
    EXPECT_EQ(m.lastUploadMsgKey(), "agent.monitor.servicePaused");
    EXPECT_EQ(m.statusJson()["upload"]["consecutiveFailures"], 0);
    EXPECT_TRUE(cv_test::fileExists(outbox() + "/held.png"));
    advance(60 * kSecond);
    m.tick();
    EXPECT_TRUE(m.isArmed()) << "no stale heartbeat while paused";
    m.onRelayResponse("heartbeat", mine, R"({"code":"0"})");
    advance(16 * kSecond);
    m.tick();
    EXPECT_FALSE(m.isArmed()) << "running again, silence is stale again";
}

// ---- the upload side against a loopback console -------------------------------------------------

struct UploadRig : MonitorRig {
    httplib::Server server;
    std::thread thread;
    int port = 0;
    std::mutex mu;
    std::condition_variable cv;
    int replyStatus = 200;
    std::string replyBody = R"({"code":"0"})";
    bool hold = false;
    int arrived = 0;   // requests that reached the handler, held or not
    std::vector<std::string> received;

    void SetUp() override {
        MonitorRig::SetUp();
        server.Post("/api/mivo/student/upload/screen", [this](const httplib::Request& req, httplib::Response& res) {
            std::unique_lock<std::mutex> lock(mu);
            ++arrived;
            cv.notify_all();
            cv.wait_for(lock, std::chrono::seconds(30), [this] { return !hold; });
            received.push_back(req.get_file_value("fileToUpload").filename);
            res.status = replyStatus;
            res.set_content(replyBody, "application/json");
        });
        port = server.bind_to_any_port("127.0.0.1");
        thread = std::thread([this] { server.listen_after_bind(); });
        while (!server.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    void TearDown() override {
        {
            std::lock_guard<std::mutex> lock(mu);
            hold = false;
        }
        cv.notify_all();
        owned.reset();
        server.stop();
        thread.join();
        MonitorRig::TearDown();
    }
    void reply(int status, const std::string& body) {
        std::lock_guard<std::mutex> lock(mu);
        replyStatus = status;
        replyBody = body;
    }
    size_t receivedCount() {
        std::lock_guard<std::mutex> lock(mu);
        return received.size();
    }
    // Until `n` requests have reached the handler (a guard of 30 s).
    bool waitArrived(int n) {
        std::unique_lock<std::mutex> lock(mu);
        return cv.wait_for(lock, std::chrono::seconds(30), [&] { return arrived >= n; });
    }
    // Until the upload thread has nothing more it may do now: idle with an empty queue, or idle
    // for a moment (a backoff holds the queue).
    void settle() {
        auto quietSince = std::chrono::steady_clock::now();
        json last;
        for (int i = 0; i < 400; ++i) {
            const json up = m.statusJson()["upload"];
            if (!up["busy"].get<bool>() && up["queued"] == 0) return;
            if (up != last || up["busy"].get<bool>()) {
                last = up;
                quietSince = std::chrono::steady_clock::now();
            } else if (std::chrono::steady_clock::now() - quietSince > std::chrono::milliseconds(200)) {
                return;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
    }
};

// The console's refusals as it writes them: over the media quota the file is retired at once (no
// attempt could succeed); a busy console (low disk) is tried again.
TEST_F(UploadRig, TheConsolesQuotaRefusalRetiresTheFileItsBusyReplyDoesNot) {
    m.init(policy(true), "127.0.0.1", port, "/api/mivo");
    login();
    bool retryable = true;
    put(outbox(), "full.jpg", 100);
    reply(403, R"({"code":"1","data":{},"msg":"上传空间已用完","msgKey":"mivo.student.upload.quotaExceeded"})");
    EXPECT_FALSE(m.uploadOne("full.jpg", &retryable, 0));
    EXPECT_FALSE(retryable);
    EXPECT_TRUE(cv_test::fileExists(failed() + "/full.jpg"));
    put(outbox(), "busy.jpg", 100);
    reply(503, R"({"code":"1","data":{},"msg":"服务器繁忙，请稍后重试","msgKey":"mivo.common.serverBusy"})");
    EXPECT_FALSE(m.uploadOne("busy.jpg", &retryable, 0));
    EXPECT_TRUE(retryable);
    EXPECT_TRUE(cv_test::fileExists(outbox() + "/busy.jpg"));
}

TEST_F(UploadRig, RetiresAtTheFifthFailureOrAtOnceOnARefusal) {
    m.init(policy(true), "127.0.0.1", port, "/api/mivo");
    bool retryable = false;
    EXPECT_FALSE(m.uploadOne("a.jpg", &retryable, 0));
    EXPECT_EQ(m.lastUploadMsgKey(), "agent.monitor.noCredentials");
    login();
    EXPECT_FALSE(m.uploadOne("missing.jpg", &retryable, 0));
    EXPECT_EQ(m.lastCaptureError(), "cannot read outbox file: missing.jpg");
    EXPECT_EQ(m.statusJson()["upload"]["consecutiveFailures"], 0) << "nothing counted";

    put(outbox(), "a.jpg", 100);
    reply(500, R"({"code":"1","msg":"boom"})");
    for (int i = 1; i <= 4; ++i) {
        EXPECT_FALSE(m.uploadOne("a.jpg", &retryable, 0));
        EXPECT_TRUE(retryable);
    }
    EXPECT_TRUE(cv_test::fileExists(outbox() + "/a.jpg"));
    EXPECT_EQ(m.lastCaptureError(), "upload failed: boom");
    reply(200, R"({"code":"2","msg":"later"})");
    EXPECT_FALSE(m.uploadOne("a.jpg", &retryable, 0));
    EXPECT_FALSE(cv_test::fileExists(outbox() + "/a.jpg"));
    EXPECT_TRUE(cv_test::fileExists(failed() + "/a.jpg"));
    EXPECT_NE(log().find("[Monitor] upload retired: a.jpg (http=200 code=2 retryable=1 attempts=5) -> failed/"),
              std::string::npos) << log();
    EXPECT_EQ(m.statusJson()["upload"]["retired"], 1);
    EXPECT_EQ(m.statusJson()["upload"]["consecutiveFailures"], 5);

    put(outbox(), "b.jpg", 100);
    reply(403, R"({"code":"mivo.auth.invalidToken","msg":"bad"})");
    EXPECT_FALSE(m.uploadOne("b.jpg", &retryable, 0));
    EXPECT_FALSE(retryable);
    EXPECT_TRUE(cv_test::fileExists(failed() + "/b.jpg")) << "a refusal retires at once";
    EXPECT_NE(log().find("attempts=1 -> retired to failed/"), std::string::npos);

    put(outbox(), "c.jpg", 100);
    reply(200, R"({"code":0})");
    EXPECT_TRUE(m.uploadOne("c.jpg", &retryable, 0));
    EXPECT_FALSE(cv_test::fileExists(outbox() + "/c.jpg"));
    const json up = m.statusJson()["upload"];
    EXPECT_TRUE(up["lastOk"].get<bool>());
    EXPECT_EQ(up["consecutiveFailures"], 0);
    EXPECT_TRUE(m.lastUploadOk());
    EXPECT_EQ(m.lastUploadMsgKey(), "");
    EXPECT_EQ(log().find("tk-secret-77"), std::string::npos);

    // failed/ trimmed to 50 files after a retire.
    for (int i = 0; i < 51; ++i) put(failed(), "old" + std::to_string(100 + i) + ".jpg", 1, 1000 + i);
    put(outbox(), "d.jpg", 1);
    reply(400, R"({"code":"9"})");
    m.uploadOne("d.jpg", &retryable, 0);
    EXPECT_EQ(countFailedFiles(), 50);
    EXPECT_FALSE(cv_test::fileExists(failed() + "/old100.jpg"));
    EXPECT_NE(log().find("[Monitor] failed/ over quota: evicted 4 oldest file(s), remaining=50"), std::string::npos) << log();
}

TEST_F(UploadRig, NoEndpointAndTheTrimByBytes) {
    m.init(policy(true), "", 0, "/api/mivo");
    login();
    put(outbox(), "a.jpg", 10);
    EXPECT_FALSE(m.uploadOne("a.jpg", nullptr, 0));
    EXPECT_EQ(m.lastCaptureError(), "teacher endpoint not configured");
    EXPECT_GT(m.statusJson()["upload"]["lastAt"].get<int64_t>(), 0);
    EXPECT_EQ(m.statusJson()["upload"]["consecutiveFailures"], 0);

    Monitor other;
    other.setTeacherHostProvider([] { return std::string("127.0.0.1"); });
    other.init(policy(true), "", port, "/api/mivo");
    std::filesystem::create_directories(failed());
    for (const char* n : {"big1", "big2"}) {
        put(failed(), n, 1);
        std::filesystem::resize_file(failed() + "/" + n, 60LL * 1024 * 1024);
        setMtime(failed() + "/" + n, 1000);
    }
    reply(404, R"({"code":"x"})");
    other.uploadOne("a.jpg", nullptr, 0);
    EXPECT_FALSE(cv_test::fileExists(failed() + "/big1")) << "past 100 MiB: the oldest goes";
    EXPECT_TRUE(cv_test::fileExists(failed() + "/a.jpg"));
    EXPECT_EQ(receivedCount(), 1u) << "the configured host wins over the one of init";
}

TEST_F(UploadRig, ConsoleAwayTwoMinutesRetiresNothingAndEverythingGoesUp) {
    m.init(policy(true), "127.0.0.1", port, "/api/mivo");
    login();
    for (const char* n : {"a.png", "b.png", "c.png", "d.png"}) put(outbox(), n, 64);
    reply(503, "");
    for (int t = 0; t <= 120; t += 5) {
        m.tick();
        settle();
        advance(5 * kSecond);
    }
    EXPECT_EQ(m.statusJson()["upload"]["retired"], 0);
    EXPECT_EQ(countFailedFiles(), 0);
    EXPECT_EQ(outboxCount(), 4u);
    EXPECT_LE(receivedCount(), 6u) << "one attempt per backoff period";
    reply(200, R"({"code":"0"})");
    advance(300 * kSecond);
    for (int i = 0; i < 5 && outboxCount() > 0; ++i) {
        m.tick();
        settle();
        advance(kSecond);
    }
    EXPECT_EQ(outboxCount(), 0u);
    EXPECT_EQ(countFailedFiles(), 0);
}

TEST_F(UploadRig, FlushCountsAndTheQueueHasNoDuplicates) {
    m.init(policy(true), "127.0.0.1", port, "/api/mivo");
    int32_t uploaded = -1, failedN = -1;
    int64_t elapsed = -1;
    EXPECT_FALSE(m.flushOutbox(8000, &uploaded, &failedN, &elapsed)) << "nothing to flush";
    EXPECT_EQ(uploaded, 0);
    EXPECT_EQ(failedN, 0);
    login();
    {
        std::lock_guard<std::mutex> lock(mu);
        hold = true;
    }
    put(outbox(), "a.png", 10);
    put(outbox(), "b.png", 10);
    m.enqueueUpload("a.png");
    m.enqueueUpload("a.png");
    m.enqueueUpload("b.png");
    EXPECT_LE(m.statusJson()["upload"]["queued"].get<int>(), 2);
    ASSERT_TRUE(waitArrived(1)) << "a never reached the console";
    m.enqueueUpload("a.png");   // in flight now
    EXPECT_EQ(m.statusJson()["upload"]["queued"], 1);
    // A failing console and a backoff: the flush still tries every file.
    {
        std::lock_guard<std::mutex> lock(mu);
        replyStatus = 500;
        replyBody = "";
        hold = false;
    }
    cv.notify_all();
    put(outbox(), "c.png", 10);
    settle();
    EXPECT_EQ(receivedCount(), 1u) << "b waits out the backoff";
    EXPECT_FALSE(m.flushOutbox(8000, &uploaded, &failedN, &elapsed));
    EXPECT_EQ(failedN, 3);
    EXPECT_EQ(receivedCount(), 4u) << "a once before; b, a and c in the flush";
    reply(200, R"({"code":"0"})");
    EXPECT_FALSE(m.flushOutbox(8000, &uploaded, &failedN, &elapsed));
    EXPECT_EQ(uploaded, 3);
    EXPECT_EQ(failedN, 0);
    EXPECT_EQ(outboxCount(), 0u);
}

TEST_F(UploadRig, StopEndsAHeldAttemptWithinTwoSeconds) {
    m.init(policy(true), "127.0.0.1", port, "/api/mivo");
    login();
    {
        std::lock_guard<std::mutex> lock(mu);
        hold = true;
    }
    put(outbox(), "a.png", 10);
    m.enqueueUpload("a.png");
    for (int i = 0; i < 6000 && !m.statusJson()["upload"]["busy"].get<bool>(); ++i)   // a minute, a guard
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    const auto t0 = std::chrono::steady_clock::now();
    m.stop();
    EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(2));
    EXPECT_FALSE(m.uploadThreadAlive());
    EXPECT_TRUE(cv_test::fileExists(outbox() + "/a.png")) << "the file stays for the next run";
    EXPECT_EQ(log().find("did not exit"), std::string::npos);
}

TEST_F(MonitorRig, AThreadDetachedAtStopOutlivesItsMonitor) {
    std::atomic<bool> entered{false}, released{false}, left{false};
    m.setUploadExchange([&](MonitorUploadContext&, MonitorUploadResult* r, const std::string&, int32_t,
                            const MonitorCredentials::Snapshot&, const std::string&, const std::string&, int64_t) {
        entered = true;
        // Deaf to the cancel until the stop has given up on it (a minute at most, a guard).
        for (int i = 0; i < 6000 && !released; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
        r->detail = "late";
        left = true;
    });
    m.init(policy(true), "127.0.0.1", 9, "/api/mivo");
    login();
    put(outbox(), "a.png", 10);
    m.enqueueUpload("a.png");
    for (int i = 0; i < 6000 && !entered; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    ASSERT_TRUE(entered);
    owned.reset();   // stop: 2 s, then detached; the Monitor is gone
    released = true;
    EXPECT_NE(log().find("[Monitor] upload thread did not exit within 2 s; detaching"), std::string::npos);
    for (int i = 0; i < 6000 && !left; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_TRUE(left);
    EXPECT_EQ(log().find("upload failed ("), std::string::npos) << "no log line once stopped";
    owned = std::make_unique<Monitor>();
}

} // namespace
