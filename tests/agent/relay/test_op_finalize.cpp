// Closing, failed opens, assessment and finalizing against a real answer-role engine with a fake
// office driver, the scripted console and the relay's test clock.
#include "agent/relay/op_answer.h"
#include "agent/relay/op_finalize.h"
#include "op/session/vdisk.h"
#include "tests/agent/relay/relay_test_support.h"
#include "tests/op/op_test_support.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <thread>

namespace {

using namespace cv_agent;
using nlohmann::json;
using relaytest::Scripted;

const std::string kFinalizeAnswerPath = "/api/mivo/student/op/ques/answer";
const char* kFinalizeSaved = R"({"code":"0","msg":"ok","msgKey":"mivo.success","data":{}})";
const json kResult = json::parse(R"({"items":[{"isRight":true,"weight":1}]})");

class FinalizeTest : public relaytest::RelayTest {
protected:
    void SetUp() override {
        relaytest::RelayTest::SetUp();
        cv_op::CapabilityConfig cfg;
        cfg.role = cv_op::kRoleAnswer;
        cfg.workRoot = root.file("work/op");
        cfg.vdiskRoot = cfg.workRoot + "/vdisk";
        cfg.downloadHosts = {"127.0.0.1"};
        cfg.maxSessionsAnswer = 8;
        engine = std::make_shared<cv_op::Capability>(cfg);
        engine->setClockForTest(&engineClock);
        driver = std::make_shared<optest::FakeDriver>(std::vector<int32_t>{21, 22, 23, 51});
        // The add-in's last report on end-exam: the final result, so an end-exam close finishes.
        driver->closeResult = cv_op::OpResult::success(json{{"result", kResult}});
        engine->registerDriver(driver);
        setOpRouteSettingsForTest(OpRouteSettings(), engine);
        console.setDefault(kFinalizeAnswerPath, Scripted{200, kFinalizeSaved});
    }
    void TearDown() override {
        setOpRouteSettingsForTest(OpRouteSettings(), std::weak_ptr<cv_op::Capability>());
        engine.reset();
        relaytest::RelayTest::TearDown();
    }

    // An engine session of `sid` brought to ready, and the agent's record of it.
    std::shared_ptr<OpCtx> openSession(const std::string& sid, int type = 21) {
        cv_op::OpHttpRequest req;
        req.method = "POST";
        req.path = "session";
        req.body = json{{"sid", sid},
                        {"mode", "answer"},
                        {"questionType", type},
                        {"questionId", "q1"},
                        {"material", {{"url", "http://127.0.0.1/m.docx"}}},
                        {"answer", {{"ruleString", "rule-1"}}}}
                       .dump();
        const json reply = json::parse(engine->dispatch(req).body);
        EXPECT_EQ(reply["code"], "0") << reply.dump();
        optest::drain(*engine);
        if (auto s = engine->findSession(sid); s && optest::stateOf(s) == cv_op::kStateOpening) {
            engineClock.advance(6000);
            engine->tick();
        }
        EXPECT_EQ(engineState(sid), cv_op::kStateReady);
        return addRecord(sid, type, "q1");
    }
    int32_t engineState(const std::string& sid) {
        auto s = engine->findSession(sid);
        return s ? optest::stateOf(s) : -1;
    }
    void engineSessionClosing(const std::string& sid) {
        auto s = engine->findSession(sid);
        std::lock_guard<std::mutex> g(s->lock);
        s->state = cv_op::kStateClosing;
        s->closeRequested = true;
        s->bumpRev();
    }
    void engineUploaded(const std::string& sid) {
        auto s = engine->findSession(sid);
        std::lock_guard<std::mutex> g(s->lock);
        s->assets["answer"] = json{{"url", "http://127.0.0.1/urlfile/S1/a.docx"}, {"uploadState", "ok"}};
        s->bumpRev();
    }
    void engineResult(const std::string& sid, const json& value) {
        auto s = engine->findSession(sid);
        std::lock_guard<std::mutex> g(s->lock);
        s->storeResult(value);
        s->bumpRev();
    }

    optest::ManualClock engineClock;
    std::shared_ptr<cv_op::Capability> engine;
    std::shared_ptr<optest::FakeDriver> driver;
};

TEST_F(FinalizeTest, CloseRecords) {
    // Already closed: nothing sent.
    auto closed = openSession("s-closed");
    setOpState(closed, "closed", "closed");
    const size_t closes = driver->closeCount();
    EXPECT_TRUE(closeOpCtx(closed, true, false));
    EXPECT_EQ(driver->closeCount(), closes);
    EXPECT_EQ(engineState("s-closed"), cv_op::kStateReady);

    // An office record: the engine ends it.
    auto doc = openSession("s-doc");
    EXPECT_TRUE(closeOpCtx(doc, false, true));
    EXPECT_EQ(engineState("s-doc"), cv_op::kStateClosed);
    EXPECT_EQ(viewOf(doc).state, "closed");
    EXPECT_EQ(viewOf(doc).lastEvent, "closed");

    // A web record with its drive mapped: unmapped, the engine not asked.
    const std::string folder = root.file("vdisk-web");
    std::filesystem::create_directories(folder);
    std::string error;
    cv_op::vdisk::unmount("X", &error);
    ASSERT_TRUE(cv_op::vdisk::mount("X", folder, &error)) << error;
    auto web = addRecord("s-web", 51);
    locked([&] { return web->vdiskMounted = true; });
    const size_t before = driver->closeCount();
    EXPECT_TRUE(closeOpCtx(web, true, false));
    std::string target;
    EXPECT_FALSE(cv_op::vdisk::queryTarget("X", &target)) << target;
    EXPECT_FALSE(viewOf(web).vdiskMounted);
    EXPECT_EQ(driver->closeCount(), before);

    // An engine that does not end the session: the time-out line, the record stays closing.
    auto stuck = openSession("s-stuck");
    engineSessionClosing("s-stuck");
    relaytest::ManualRelayClock clock;
    relaytest::ClockScope scope(&clock);
    EXPECT_FALSE(closeOpCtx(stuck, true, false));
    EXPECT_EQ(viewOf(stuck).state, "closing");
    EXPECT_EQ(viewOf(stuck).lastEvent, "close_timeout");
    EXPECT_GE(clock.now.load(), 1000000 + 11000);
    EXPECT_NE(log().find("[op] close wait timeout sid= s-stuck   kernelState=closing"), std::string::npos) << log();
}

TEST_F(FinalizeTest, WaitEngineEndResults) {
    openSession("s1");
    relaytest::ManualRelayClock clock;
    relaytest::ClockScope scope(&clock);
    std::string detail;
    EXPECT_EQ(waitEngineEnd("s1", steadyNowMs() + 1000, &detail), kEngineDeadline);
    EXPECT_EQ(detail, "kernelState=ready");
    EXPECT_EQ(waitEngineEnd("unknown", steadyNowMs() + 1000, &detail), kEngineForgot);
    engineSessionClosing("s1");
    auto s = engine->findSession("s1");
    {
        std::lock_guard<std::mutex> g(s->lock);
        s->state = cv_op::kStateClosed;
    }
    EXPECT_EQ(waitEngineEnd("s1", steadyNowMs() + 1000, &detail), kEngineEnded);
    setOpRouteSettingsForTest(OpRouteSettings(), std::weak_ptr<cv_op::Capability>());
    EXPECT_EQ(waitEngineEnd("s1", steadyNowMs() + 1000, &detail), kEngineEnded) << "no engine";
}

TEST_F(FinalizeTest, FailedOpenAndAssessment) {
    auto r = openSession("s-fail", 22);
    setOpState(r, "opening", "");
    std::vector<std::string> hook;
    setOpSessionHook([&](const std::string& sid, const std::string& qid, int type, bool opened) {
        hook.push_back(sid + "|" + qid + "|" + std::to_string(type) + "|" + (opened ? "1" : "0"));
    });
    failOpen(r, "", "");
    EXPECT_TRUE(relaytest::eventually([&] { return engineState("s-fail") == cv_op::kStateClosed; }))
        << "the discarding close reached the engine";
    const OpCtxView v = viewOf(r);
    EXPECT_EQ(v.state, "error");
    EXPECT_EQ(v.lastError, "apiOpInternal");
    EXPECT_EQ(v.lastEvent, "open_failed");
    ASSERT_EQ(hook.size(), 1u);
    EXPECT_EQ(hook[0], "s-fail|q1|22|0");

    auto doc = openSession("s-assess");
    driver->assessResult = cv_op::OpResult::success(json{{"result", kResult}});
    assessAndSubmit(doc);
    ASSERT_EQ(console.count(kFinalizeAnswerPath), 1u);
    EXPECT_EQ(console.requests(kFinalizeAnswerPath)[0].parsed["answer"],
              json::parse(R"({"answerList":[{"isRight":true,"weight":1.0}],"extraInfo":""})"));
    EXPECT_EQ(viewOf(doc).lastEvent, "answer_submitted");
}

TEST_F(FinalizeTest, FinalizeWithTheDocumentOpen) {
    auto doc = openSession("s-open");
    driver->assessResult = cv_op::OpResult::success(json{{"result", kResult}});
    engineUploaded("s-open");
    finalizeOpCtx(doc, steadyNowMs() + 30000);
    EXPECT_EQ(console.count(kFinalizeAnswerPath), 1u) << "the assessed result submitted";
    const OpCtxView v = viewOf(doc);
    EXPECT_EQ(v.state, "closed");
    EXPECT_EQ(v.lastEvent, "closed");
    EXPECT_TRUE(v.documentUploaded);
    EXPECT_EQ(v.documentError, "");
    EXPECT_EQ(locked([&] { return doc->finalizeState; }), "done");
    EXPECT_EQ(engineState("s-open"), cv_op::kStateClosed);
    auto s = engine->findSession("s-open");
    EXPECT_TRUE(std::filesystem::is_directory(s->sessionDir)) << "files kept";
    EXPECT_NE(log().find("[op] finalize sid= s-open  answerPosted= 1  documentUploaded= 1"), std::string::npos);

    // Again: nothing happens.
    finalizeOpCtx(doc, steadyNowMs() + 30000);
    EXPECT_EQ(console.count(kFinalizeAnswerPath), 1u);

    // No upload before the engine ends the session: why it is missing.
    auto late = openSession("s-late");
    finalizeOpCtx(late, steadyNowMs() + 30000);
    EXPECT_EQ(viewOf(late).documentError, "apiOpAssessTimeout");
    EXPECT_FALSE(viewOf(late).documentUploaded);
    EXPECT_EQ(viewOf(late).state, "closed");
}

TEST_F(FinalizeTest, FinalizeWithTheDocumentClosedOrClosing) {
    driver->docStateKnown = true;
    driver->docOpen = false;
    auto doc = openSession("s-shut");
    engineResult("s-shut", kResult);
    {
        relaytest::ManualRelayClock clock;
        relaytest::ClockScope scope(&clock);
        finalizeOpCtx(doc, steadyNowMs() + 30000);
    }
    EXPECT_EQ(console.count(kFinalizeAnswerPath), 1u);
    EXPECT_EQ(viewOf(doc).state, "closed");
    EXPECT_EQ(viewOf(doc).lastEvent, "finalized");
    EXPECT_EQ(engineState("s-shut"), cv_op::kStateClosed);
    EXPECT_EQ(driver->assessCount(), 0u) << "no assessment of a closed document";

    // An empty result is not submitted; without a result the close discards.
    auto empty = openSession("s-empty");
    engineResult("s-empty", json::object());
    finalizeOpCtx(empty, steadyNowMs() + 30000);
    auto none = openSession("s-none");
    finalizeOpCtx(none, steadyNowMs() + 30000);
    EXPECT_EQ(console.count(kFinalizeAnswerPath), 1u);
    EXPECT_EQ(viewOf(none).lastEvent, "finalized");

    auto closing = openSession("s-closing");
    engineSessionClosing("s-closing");
    finalizeOpCtx(closing, steadyNowMs() + 30000);
    EXPECT_EQ(viewOf(closing).lastEvent, "finalize_skipped_closing");
    EXPECT_EQ(viewOf(closing).state, "ready");
    EXPECT_EQ(locked([&] { return closing->finalizeState; }), "done");
}

TEST_F(FinalizeTest, OneBatchAtATime) {
    driver->docStateKnown = true;
    driver->docOpen = false;
    auto first = openSession("s-a");
    engineResult("s-a", kResult);
    auto web = addRecord("s-web", 51);
    console.setDefault(kFinalizeAnswerPath, Scripted{200, kFinalizeSaved, "application/json", 400});

    bool a = false, b = false;
    std::thread batchA([&] { a = finalizeOpCtxs({first}, steadyNowMs() + 30000, true); });
    ASSERT_TRUE(relaytest::eventually([&] { return console.count(kFinalizeAnswerPath) == 1; }));
    std::thread batchB([&] { b = finalizeOpCtxs({first, web}, steadyNowMs() + 30000, true); });
    std::this_thread::sleep_for(std::chrono::milliseconds(150));
    EXPECT_EQ(viewOf(web).state, "ready") << "the second batch waits";
    batchA.join();
    batchB.join();
    EXPECT_TRUE(a);
    EXPECT_TRUE(b);
    EXPECT_EQ(viewOf(web).state, "closed");
    EXPECT_EQ(console.count(kFinalizeAnswerPath), 1u) << "the finalized record is skipped";

    // A batch that still runs after 60 s: the second gives up.
    auto slow = openSession("s-slow");
    engineResult("s-slow", kResult);
    console.setDefault(kFinalizeAnswerPath, Scripted{200, kFinalizeSaved, "application/json", 600});
    std::thread running([&] { finalizeOpCtxs({slow}, steadyNowMs() + 30000, false); });
    ASSERT_TRUE(relaytest::eventually([&] { return console.count(kFinalizeAnswerPath) == 2; }));
    {
        relaytest::ManualRelayClock clock;
        relaytest::ClockScope scope(&clock);
        EXPECT_FALSE(finalizeOpCtxs({web}, steadyNowMs() + 30000, true));
    }
    running.join();
}

TEST_F(FinalizeTest, FinalizeAllBeforeHandIn) {
    finalizeAllForSubmitPaper();
    std::string text = log();
    EXPECT_NE(text.find("[op] finalizeAllForSubmitPaper begin sessions= 0"), std::string::npos);
    EXPECT_NE(text.find("[op] finalizeAllForSubmitPaper done elapsed="), std::string::npos);

    auto doc = openSession("s-doc");
    driver->assessResult = cv_op::OpResult::success(json{{"result", kResult}});
    auto web = addRecord("s-web", 51, "qw");
    auto gone = addRecord("s-gone", 51, "qg");
    setOpState(gone, "closed", "closed");
    std::vector<std::string> hook;
    setOpSessionHook([&](const std::string& sid, const std::string&, int type, bool opened) {
        hook.push_back(sid + "|" + std::to_string(type) + "|" + (opened ? "1" : "0"));
        throw std::runtime_error("observer down");
    });
    finalizeAllForSubmitPaper();
    text = log();
    EXPECT_NE(text.find("[op] finalizeAllForSubmitPaper begin sessions= 2"), std::string::npos);
    EXPECT_EQ(hook, (std::vector<std::string>{"s-doc|21|0", "s-web|51|0"}));
    EXPECT_EQ(cv_test::countOf(text, "[op] session observer threw; session handling unaffected"), 2);
    EXPECT_EQ(viewOf(doc).state, "closed");
    EXPECT_EQ(viewOf(web).state, "ready") << "only office sessions are finalized before a hand-in";
    EXPECT_EQ(console.count(kFinalizeAnswerPath), 1u);

    setOpRouteSettingsForTest(OpRouteSettings(), std::weak_ptr<cv_op::Capability>());
    finalizeAllForSubmitPaper();
    EXPECT_EQ(cv_test::countOf(log(), "finalizeAllForSubmitPaper begin"), 2) << "no engine: nothing";
}

TEST_F(FinalizeTest, QuestionInfo) {
    const std::string path = "/api/mivo/student/op/ques/info";
    console.script(path, Scripted{200, R"({"code":"0","data":{"materialUrl":"http://192.0.2.1:29292/urlfile/S1/m.docx"}})"});
    json data;
    TeacherPostResult reply;
    ASSERT_TRUE(fetchOpInfo("S1", "stu01", "tok-SECRET-0001", "Q1", "", &data, &reply));
    EXPECT_EQ(data["materialUrl"], console.url("/urlfile/S1/m.docx"));
    EXPECT_EQ(console.requests(path)[0].parsed,
              json::parse(R"({"questionId":"Q1","serviceId":"S1","studentCode":"stu01","token":"tok-SECRET-0001"})"))
        << "no subId when empty";
    console.script(path, Scripted{200, R"({"code":"0"})"});
    ASSERT_TRUE(fetchOpInfo("S1", "stu01", "t", "Q1", "p2", &data, nullptr));
    EXPECT_EQ(data, json::object());
    EXPECT_EQ(console.requests(path)[1].parsed["subId"], "p2");
    console.script(path, Scripted{200, R"({"code":"1","msgKey":"apiOpInvalidRequest"})"});
    EXPECT_FALSE(fetchOpInfo("S1", "stu01", "t", "Q9", "", &data, &reply));
    EXPECT_EQ(reply.status, 200);
    EXPECT_NE(log().find("[teacher]  op-info  failed what= Q9"), std::string::npos);
    EXPECT_EQ(log().find("tok-SECRET-0001"), std::string::npos);
}

} // namespace
