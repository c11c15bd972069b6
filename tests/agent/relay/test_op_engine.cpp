// The engine as the agent assembles it (settings, drivers, routes, the start-up line), the office
// add-in's events on the agent's side, and the ticker's sweep of idle sessions and run folders.
#include "agent/agent_threads.h"
#include "agent/core/agent_server.h"
#include "agent/relay/op_engine.h"
#include "agent/relay/op_open.h"
#include "op/driver/wps_driver.h"
#include "tests/agent/relay/op_route_fixture.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <utime.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>

namespace {

using namespace cv_agent;
using nlohmann::json;
using relaytest::OpRouteTest;
using relaytest::RelayTest;
using relaytest::Scripted;
using relaytest::callHandler;
using relaytest::eventually;

namespace fsys = std::filesystem;

const char kEngineSaved[] = R"({"code":"0","msg":"ok","msgKey":"mivo.success","data":{}})";

// ---- assembly ----------------------------------------------------------------------------------

class OpAssembly : public RelayTest {};

TEST_F(OpAssembly, SettingsWithAndWithoutTheTeacher) {
    AgentProfile profile = defaultAgentProfile();
    const std::string work = cv_common::PathCfg::instance().appRoot() + "/work/op";
    struct Case {
        std::string host, pluginUrl, ruleUrl;
        std::vector<std::string> hosts;
    };
    const Case cases[] = {
        {"10.0.0.5", "http://10.0.0.5:29292/web_wps", "http://10.0.0.5:29292/api/mivo/student/op/ques/info",
         {"10.0.0.5", "127.0.0.1", "localhost"}},
        {"", "/web_wps", "/api/mivo/student/op/ques/info", {"127.0.0.1", "localhost"}},
    };
    for (const Case& c : cases) {
        const OpEngineSetup s = makeOpEngineSetup(profile, c.host);
        const cv_op::CapabilityConfig& e = s.engine;
        EXPECT_EQ(e.role, cv_op::kRoleAnswer);
        EXPECT_EQ(e.appId, "cv_agent_mivo");
        EXPECT_EQ(e.workRoot, work);
        EXPECT_EQ(e.vdiskRoot, work + "/vdisk");
        EXPECT_EQ(e.pluginName, "DorIvuvuro");
        EXPECT_EQ(e.pluginUrl, c.pluginUrl);
        EXPECT_EQ(e.ruleUrl, c.ruleUrl);
        EXPECT_EQ(e.uploadField, "fileToUpload");
        EXPECT_EQ(e.answerUploadUrl, "/api/mivo/student/op/ques/upload");
        EXPECT_EQ(e.downloadHosts, c.hosts) << "never \"*\"";
        EXPECT_EQ(e.maxFileBytes, 50331648);
        EXPECT_EQ(e.assessWaitSec, 8);
        EXPECT_TRUE(e.transport);
        // the defaults it keeps
        EXPECT_EQ(e.vdiskDrive, "X");
        EXPECT_EQ(e.openTimeoutSec, 30);
        EXPECT_EQ(e.closeWaitSec, 9);
        EXPECT_EQ(e.maxLifetimeSecAnswer, 10800);
        EXPECT_EQ(e.maxSessionsAnswer, 1);

        EXPECT_EQ(s.wps.vdiskRoot, work + "/vdisk");
        EXPECT_EQ(s.wps.drive, "X");
        EXPECT_EQ(s.wps.pluginName, "DorIvuvuro");
        EXPECT_EQ(s.wps.pluginUrl, c.pluginUrl);
        EXPECT_EQ(s.wps.maxSessions, 1);
        EXPECT_FALSE(s.wps.authorRole);
        EXPECT_FALSE(s.wps.sdk);
        EXPECT_EQ(s.web.vdiskRoot, work + "/vdisk");
        EXPECT_EQ(s.web.drive, "X");

        EXPECT_EQ(s.routes.teacherPort, 29292);
        EXPECT_EQ(s.routes.workRoot, work);
        EXPECT_EQ(s.routes.vdiskRoot, work + "/vdisk");
        EXPECT_EQ(s.routes.vdiskDrive, "X");
        EXPECT_EQ(s.routes.maxFileBytes, 50331648);
        EXPECT_EQ(s.routes.closeTimeoutSec, 9);
        EXPECT_EQ(s.routes.downloadHosts, c.hosts);

        // The engine's own check refuses a download from another host of the lab.
        cv_op::Capability built(e);
        std::string why;
        EXPECT_FALSE(built.checkUrl("http://10.9.9.9/m.docx", false, &why)) << c.host;
        EXPECT_TRUE(built.checkUrl("http://127.0.0.1:29292/m.docx", false, &why)) << why;
    }
    profile.opUploadRoute = "/up";
    profile.opInfoRoute = "/info";
    const OpEngineSetup custom = makeOpEngineSetup(profile, "t.lan");
    EXPECT_EQ(custom.engine.answerUploadUrl, "/up");
    EXPECT_EQ(custom.engine.ruleUrl, "http://t.lan:29292/info");
}

TEST_F(OpAssembly, EngineDriversRoutesAndTheEventPathAfterRelease) {
    useTeacher("", 29292);
    clearOpRouteSettingsForTest();
    AgentServer server;
    server.m_port = cv_test::freeLoopbackPort();
    std::shared_ptr<cv_op::Capability> engine = assembleOpCapability(defaultAgentProfile(), server);
    ASSERT_TRUE(engine);
    const std::string work = cv_common::PathCfg::instance().appRoot() + "/work/op";
    EXPECT_TRUE(fsys::is_directory(work + "/vdisk"));
    EXPECT_NE(log().find("[op] capability assembled: workRoot= " + work +
                         "  pluginUrl= /web_wps  ruleUrl= /api/mivo/student/op/ques/info"),
              std::string::npos)
        << log();
    std::vector<int32_t> types = engine->registeredTypes();
    std::sort(types.begin(), types.end());
    EXPECT_EQ(types, relaytest::allOpTypes());
    EXPECT_EQ(opEngine(), engine);
    ASSERT_TRUE(server.start());
    httplib::Client c("127.0.0.1", server.boundPort());
    auto status = c.Get("/local/op/ques/status?sid=x");
    ASSERT_TRUE(status);
    EXPECT_EQ(json::parse(status->body)["msgKey"], "apiOpSessionNotFound");

    // The office driver's events reach the agent's record also once the engine is gone.
    auto wps = std::dynamic_pointer_cast<cv_op::WpsDriver>(engine->driverFor(21));
    ASSERT_TRUE(wps);
    ASSERT_TRUE(wps->hasEventHandler());
    std::weak_ptr<cv_op::Capability> weak = engine;
    engine.reset();
    EXPECT_TRUE(weak.expired());
    auto record = addRecord("s-evt", 21);
    wps->impl()->eventHandler("s-evt", "open-finished", json::object());
    EXPECT_EQ(viewOf(record).lastEvent, "open-finished");
    server.stop();
    wps.reset();
}

// ---- add-in events -----------------------------------------------------------------------------

class AddinEvents : public OpRouteTest {
protected:
    void SetUp() override {
        OpRouteTest::SetUp();
        setThreadStarterForTest([this](std::function<void()> task) {
            std::lock_guard<std::mutex> lock(mu);
            tasks.push_back(std::move(task));
        });
        console.setDefault(kOpAnswerPath, Scripted{200, kEngineSaved});
    }
    size_t taskCount() {
        std::lock_guard<std::mutex> lock(mu);
        return tasks.size();
    }
    void runTasks() {
        std::vector<std::function<void()>> run;
        {
            std::lock_guard<std::mutex> lock(mu);
            run.swap(tasks);
        }
        for (auto& t : run) t();
    }
    std::mutex mu;
    std::vector<std::function<void()>> tasks;
};

TEST_F(AddinEvents, WhichEventsGoFurther) {
    auto record = addRecord("s-a", 21);
    struct Case {
        std::string event;
        json payload;
        bool task;
    };
    const json result = json{{"result", json{{"items", json::array()}}}};
    const Case cases[] = {
        {"answer-saved", result, true},   {"answer-quit", json::object(), true},
        {"answer-ready", result, true},   {"QuestionAnswer", json::array(), true},
        {"QuitQuestionAnswer", result, true}, {"Answer-Saved", result, false},
        {"questionanswer", result, false}, {"open-finished", result, false},
        {"", result, false},
    };
    int64_t stamp = 0;
    for (const Case& c : cases) {
        locked([&] { return record->lastActivityMs = 0, record->lastEvent = "before", 0; });
        const size_t before = taskCount();
        onAddinEvent("s-a", c.event, c.payload);
        EXPECT_EQ(taskCount() - before, c.task ? 1u : 0u) << c.event;
        EXPECT_EQ(viewOf(record).lastEvent, c.event.empty() ? "before" : c.event);
        EXPECT_GT(viewOf(record).lastActivityMs, stamp);
    }
    // An unknown sid: nothing at all.
    const size_t before = taskCount();
    onAddinEvent("s-unknown", "answer-saved", result);
    EXPECT_EQ(taskCount(), before);
}

TEST_F(AddinEvents, AResultIsSubmittedWithoutOneTheDocumentIsAssessed) {
    setThreadStarterForTest(nullptr);   // the open worker on its own thread
    ASSERT_EQ(open(openBody())["code"], "0");
    engineReady("qstu01-Q1");
    auto record = findOpCtx("qstu01-Q1");
    ASSERT_TRUE(eventually([&] { return !pending("qstu01-Q1") && viewOf(record).state == "ready"; }));
    setThreadStarterForTest([this](std::function<void()> task) {
        std::lock_guard<std::mutex> lock(mu);
        tasks.push_back(std::move(task));
    });

    // A result given as text holding JSON: the parsed object is submitted.
    const json items = json{{"items", json::array({json{{"isRight", true}, {"weight", 1}}})}};
    onAddinEvent("qstu01-Q1", "answer-ready", json{{"result", items.dump()}});
    runTasks();
    auto sent = console.requests(kOpAnswerPath);
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_TRUE(sent[0].parsed["answer"]["answerList"].is_array()) << sent[0].body;
    EXPECT_EQ(driver->assessCount(), 0u);

    // Without a result the engine is asked to assess the document.
    onAddinEvent("qstu01-Q1", "answer-saved", json{{"other", 1}});
    runTasks();
    EXPECT_EQ(driver->assessCount(), 1u);
}

// ---- the sweep ---------------------------------------------------------------------------------

class OpSweep : public AddinEvents {};

TEST_F(OpSweep, IdleBoundaryClosedRecordsAndOneWorker) {
    relaytest::ManualRelayClock clock;
    clock.now = 10000000;
    relaytest::ClockScope scope(&clock);
    const int64_t now = clock.now.load();
    auto at = [&](const std::string& sid, const std::string& state, int64_t last) {
        auto r = addRecord(sid, 51);
        locked([&] { return r->state = state, r->lastActivityMs = last, 0; });
        return r;
    };
    auto edge = at("w-edge", "ready", now - 1800000);
    auto idle = at("w-idle", "ready", now - 1800001);
    auto never = at("w-never", "opening", 0);
    auto future = at("w-future", "ready", now + 5000);
    at("c-old", "closed", now - 1800001);
    at("e-old", "error", now - 1800001);
    at("c-edge", "closed", now - 1800000);
    at("c-zero", "closed", 0);

    sweepOpSessions();
    EXPECT_EQ(findOpCtx("c-old"), nullptr);
    EXPECT_EQ(findOpCtx("e-old"), nullptr);
    EXPECT_NE(findOpCtx("c-edge"), nullptr);
    EXPECT_NE(findOpCtx("c-zero"), nullptr);
    EXPECT_NE(log().find("[op] idle finalize sid= w-idle"), std::string::npos) << log();
    EXPECT_EQ(log().find("[op] idle finalize sid= w-edge"), std::string::npos);
    ASSERT_EQ(taskCount(), 1u);
    EXPECT_TRUE(idleFinalizeRunning());

    // While that worker has not finished, a later sweep starts none.
    clock.now += 10;
    sweepOpSessions();
    EXPECT_EQ(taskCount(), 1u);
    runTasks();
    EXPECT_FALSE(idleFinalizeRunning());
    EXPECT_EQ(viewOf(idle).state, "closed");
    EXPECT_EQ(viewOf(edge).state, "ready");
    EXPECT_EQ(viewOf(never).state, "opening");
    EXPECT_EQ(viewOf(future).state, "ready");

    // The next sweep takes the one that became idle meanwhile.
    sweepOpSessions();
    ASSERT_EQ(taskCount(), 1u);
    runTasks();
    EXPECT_EQ(viewOf(edge).state, "closed");
}

TEST_F(OpSweep, TheTickerTicksOnDuringAnIdleFinalize) {
    relaytest::ManualRelayClock clock;
    clock.now = 10000000;
    relaytest::ClockScope scope(&clock);
    auto r = addRecord("w-idle", 51);
    locked([&] { return r->lastActivityMs = clock.now.load() - 1800001, 0; });
    std::atomic<bool> running{true};
    int ticks = 0, sleeps = 0;
    runOpTicker(running, [&] { ++ticks; }, sweepOpSessions, [&](std::chrono::steady_clock::time_point) {
        if (++sleeps > 65) running = false;
    });
    EXPECT_EQ(ticks, 65);
    EXPECT_EQ(taskCount(), 1u) << "the finalize held on its worker; the second sweep started none";
    EXPECT_EQ(viewOf(r).state, "ready");
    runTasks();
    EXPECT_EQ(viewOf(r).state, "closed");
}

void setMtime(const std::string& path, int64_t sec) {
    struct timespec times[2];
    times[0].tv_sec = sec;
    times[0].tv_nsec = 0;
    times[1] = times[0];
    ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW), 0) << path;
}

TEST_F(OpSweep, RunFoldersOlderThanADay) {
    const std::string work = workRoot();
    const int64_t now = 2000000000;
    for (const char* d : {"/s1/old", "/s1/edge", "/s1/fresh", "/vdisk/old", "/s2/old/deep"}) fsys::create_directories(work + d);
    ASSERT_TRUE(cv_test::writeFile(work + "/s1/old/a.docx", "x"));
    ASSERT_TRUE(cv_test::writeFile(work + "/s1/file.txt", "x"));
    const std::string outside = root.path() + "/outside";
    fsys::create_directories(outside + "/run");
    ASSERT_TRUE(cv_test::writeFile(outside + "/run/keep.txt", "x"));
    fsys::create_directory_symlink(outside, work + "/s-link");      // a session folder that is a link
    fsys::create_directory_symlink(outside + "/run", work + "/s1/link");   // a run folder that is a link
    setMtime(work + "/s1/old", now - 86401);
    setMtime(work + "/s1/edge", now - 86400);
    setMtime(work + "/s1/fresh", now - 10);
    setMtime(work + "/s1/file.txt", now - 999999);
    setMtime(work + "/vdisk/old", now - 999999);
    setMtime(work + "/s2/old", now - 999999);
    setMtime(outside + "/run", now - 999999);
    setMtime(work + "/s1/link", now - 999999);

    sweepRunDirs(work, now);
    EXPECT_FALSE(fsys::exists(work + "/s1/old"));
    EXPECT_FALSE(fsys::exists(work + "/s2/old"));
    EXPECT_TRUE(fsys::is_directory(work + "/s1/edge"));
    EXPECT_TRUE(fsys::is_directory(work + "/s1/fresh"));
    EXPECT_TRUE(fsys::exists(work + "/s1/file.txt"));
    EXPECT_TRUE(fsys::is_directory(work + "/s2"));
    EXPECT_TRUE(fsys::is_directory(work + "/vdisk/old"));
    EXPECT_TRUE(fsys::is_symlink(work + "/s1/link"));
    EXPECT_TRUE(fsys::exists(outside + "/run/keep.txt"));
    EXPECT_NE(log().find("[op] ttl sweep  " + work + "/s1/old"), std::string::npos) << log();
    sweepRunDirs("", now);   // no work root: nothing
}

} // namespace
