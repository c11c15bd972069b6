// Closing and assessing: what each starter asks of the driver, closes that wait for the final
// result and how they end, sessions that do not wait, and assessments stored, shared, failing and
// timing out.
#include "op/session/op_fs.h"
#include "tests/op/op_test_support.h"

#include <gtest/gtest.h>

#include <future>

namespace {

using optest::FakeDriver;
using optest::json;

class CloseAssess : public optest::EngineTest {
protected:
    std::shared_ptr<FakeDriver> office = std::make_shared<FakeDriver>(std::vector<int32_t>{21});
    std::shared_ptr<FakeDriver> web = std::make_shared<FakeDriver>(std::vector<int32_t>{55});

    static std::vector<std::pair<bool, bool>> flags(const std::vector<cv_op::CloseRequest>& calls) {
        std::vector<std::pair<bool, bool>> out;
        for (const auto& c : calls) out.push_back({c.sendEndExam, c.resetEnvironment});
        return out;
    }
    // The student's saved answer, which the close uploads once more (kept local: no transport).
    static void saveAnswer(cv_op::Capability& engine, const std::shared_ptr<cv_op::Session>& s) {
        std::lock_guard<std::mutex> g(s->lock);
        cv_op::fs::writeFile(cv_op::roleDir(engine.config().workRoot, s->sid, s->runId, "answer") + "/a.docx", "answer");
    }
    static json closeBody(const std::string& sid, json extra = json::object()) {
        extra["sid"] = sid;
        return extra;
    }
    std::future<json> closeAsync(cv_op::Capability& engine, const json& body) {
        return std::async(std::launch::async, [&engine, body] { return call(engine, "POST", "session/close", body); });
    }
    std::future<json> assessAsync(cv_op::Capability& engine, const std::string& sid) {
        return std::async(std::launch::async,
                          [&engine, sid] { return call(engine, "POST", "session/assess", json{{"sid", sid}}); });
    }
};

using Flags = std::vector<std::pair<bool, bool>>;

TEST_F(CloseAssess, TheStartersArgumentsReachTheDriver) {
    struct Case {
        const char* name;
        int type;
        bool ready;
        json closeOptions;   // null: the session expires instead
        Flags expected;      // (sendEndExam, resetEnvironment) of each driver close
        bool skipUpload;
        bool keptFolder;
    };
    const json result = {{"result", {{"score", 5}}}};
    const Case cases[] = {
        {"close, ready", 21, true, json::object(), {{true, false}, {false, false}}, false, true},
        {"close without end-exam", 21, true, json{{"sendEndExam", false}}, {{false, false}, {false, false}}, false, true},
        {"close, discard", 21, true, json{{"discard", true}}, {{true, false}, {false, false}}, true, true},
        {"close, opening", 21, false, json::object(), {{false, true}, {false, false}}, true, true},
        {"close, files dropped", 21, true, json{{"keepFiles", false}}, {{true, false}, {false, false}}, false, false},
        {"close, web", 55, true, json::object(), {{false, false}}, false, true},
        {"expiry, ready", 21, true, json(), {{true, false}, {false, false}}, false, true},
        {"expiry, opening", 21, false, json(), {{false, true}, {false, false}}, true, true},
    };
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto driver = std::make_shared<FakeDriver>(std::vector<int32_t>{c.type});
        driver->closeResult = cv_op::OpResult::success(result);   // the final answer comes with the close
        if (!c.ready) driver->holdOpen = true;
        auto engine = makeEngine(baseConfig(cv_op::kRoleAnswer), {driver});
        const std::string sid = "c" + std::to_string(++n);
        std::shared_ptr<cv_op::Session> s;
        if (c.ready) {
            s = openReady(*engine, sid, c.type);
        } else {
            ASSERT_EQ(call(*engine, "POST", "session", answerBody(sid, c.type))["code"], "0");
            optest::drain(*engine);
            s = engine->findSession(sid);
        }
        const std::string folder = engine->config().workRoot + "/" + sid + "/" + s->runId;
        if (c.closeOptions.is_null()) {
            clock.advance(10800 * 1000);
            engine->tick();
            ASSERT_TRUE(optest::waitFor([&] { return optest::stateOf(s) == cv_op::kStateClosed; }));
        } else {
            const json r = call(*engine, "POST", "session/close", closeBody(sid, c.closeOptions));
            EXPECT_EQ(r["data"]["released"], true);
            EXPECT_EQ(r["data"]["keepFiles"], !c.closeOptions.contains("keepFiles"));
            EXPECT_EQ(r["data"]["assets"], json::array());
        }
        optest::drain(*engine);
        EXPECT_EQ(flags(driver->closeCalls()), c.expected);
        std::lock_guard<std::mutex> g(s->lock);
        EXPECT_EQ(s->state, cv_op::kStateClosed);
        EXPECT_EQ(s->skipFinalAnswerUpload, c.skipUpload);
        EXPECT_EQ(s->closeReason, c.closeOptions.is_null() ? "expired" : "user");
        EXPECT_EQ(cv_op::fs::isDir(folder), c.keptFolder);
        EXPECT_EQ(s->lastError, "");
        EXPECT_EQ(s->clientId, 0);
        if (c.expected.front().first) EXPECT_EQ(s->result, result["result"]);
    }
}

TEST_F(CloseAssess, AWaitingCloseEndsOnAResult) {
    // the result comes with the close completion
    office->holdClose = true;
    auto engine = makeEngine(baseConfig(cv_op::kRoleAnswer), {office});
    auto s = openReady(*engine, "r1");
    auto closing = closeAsync(*engine, closeBody("r1"));
    ASSERT_TRUE(optest::waitFor([&] { return office->closeCount() == 1; }));
    EXPECT_EQ(optest::stateOf(s), cv_op::kStateClosing);
    clock.advance(2000);
    ASSERT_TRUE(office->completeClose(cv_op::OpResult::success(json{{"result", "{\"score\":7}"}})));
    ASSERT_EQ(closing.wait_for(std::chrono::seconds(5)), std::future_status::ready);
    EXPECT_EQ(closing.get()["code"], "0");
    {
        std::lock_guard<std::mutex> g(s->lock);
        EXPECT_EQ(s->state, cv_op::kStateClosed);
        EXPECT_EQ(s->result, (json{{"score", 7}}));   // a JSON text is parsed
        EXPECT_EQ(s->lastError, "");
    }

    // the result comes with an assessment while the close waits; the watchdog lets it finish
    auto driver = std::make_shared<FakeDriver>(std::vector<int32_t>{21});
    driver->holdClose = true;
    driver->assessResult = cv_op::OpResult::success(json{{"result", {{"score", 3}}}});
    auto second = makeEngine(baseConfig(cv_op::kRoleAnswer), {driver});
    auto t = openReady(*second, "r2");
    auto waiting = closeAsync(*second, closeBody("r2"));
    ASSERT_TRUE(optest::waitFor([&] { return driver->closeCount() == 1; }));
    ASSERT_TRUE(driver->completeClose(cv_op::OpResult::success(json::object())));   // no result yet
    const json assessed = call(*second, "POST", "session/assess", json{{"sid", "r2"}});
    EXPECT_EQ(assessed["data"]["result"], (json{{"score", 3}}));
    EXPECT_EQ(optest::stateOf(t), cv_op::kStateClosing);
    second->tick();
    ASSERT_EQ(waiting.wait_for(std::chrono::seconds(5)), std::future_status::ready);
    EXPECT_EQ(optest::stateOf(t), cv_op::kStateClosed);
    std::lock_guard<std::mutex> g(t->lock);
    EXPECT_EQ(t->lastError, "");
}

TEST_F(CloseAssess, AWaitingCloseEndsAtTheDeadline) {
    for (bool earlierResult : {false, true}) {
        SCOPED_TRACE(earlierResult);
        auto driver = std::make_shared<FakeDriver>(std::vector<int32_t>{21});
        driver->holdClose = true;
        driver->assessResult = cv_op::OpResult::success(json{{"result", 1}});
        auto engine = makeEngine(baseConfig(cv_op::kRoleAnswer), {driver});
        auto s = openReady(*engine, "d1");
        saveAnswer(*engine, s);
        if (earlierResult) ASSERT_EQ(call(*engine, "POST", "session/assess", json{{"sid", "d1"}})["code"], "0");
        auto closing = closeAsync(*engine, closeBody("d1"));
        ASSERT_TRUE(optest::waitFor([&] { return driver->closeCount() == 1; }));
        // A result stored before the close began does not end the wait.
        engine->tick();
        optest::drain(*engine);
        EXPECT_EQ(optest::stateOf(s), cv_op::kStateClosing);
        clock.advance(8999);
        engine->tick();
        optest::drain(*engine);
        EXPECT_EQ(optest::stateOf(s), cv_op::kStateClosing);
        optest::CaptureLog log;
        clock.advance(1);   // the deadline fires at equality
        engine->tick();
        ASSERT_EQ(closing.wait_for(std::chrono::seconds(5)), std::future_status::ready);
        optest::drain(*engine);
        const std::string text = log.take();
        std::lock_guard<std::mutex> g(s->lock);
        EXPECT_EQ(s->state, cv_op::kStateClosed);
        if (earlierResult) {
            EXPECT_EQ(s->lastError, "");
        } else {
            EXPECT_EQ(s->lastError, "apiOpAssessTimeout");
            EXPECT_EQ(s->lastErrorDetail, "assess result not received before close deadline");
            EXPECT_NE(text.find("[op_session] assess_timeout sid=d1 msgKey=apiOpAssessTimeout detail=close deadline reached"),
                      std::string::npos);
        }
    }
}

TEST_F(CloseAssess, TheCloseRoutesForcedContinuation) {
    cv_op::CapabilityConfig cfg = baseConfig(cv_op::kRoleAnswer);
    cfg.closeWaitSec = 0;   // the route waits 2 s, then forces the close on
    office->holdClose = true;
    auto engine = makeEngine(cfg, {office});
    auto s = openReady(*engine, "f1");
    const auto t0 = std::chrono::steady_clock::now();
    const json r = call(*engine, "POST", "session/close", closeBody("f1", json{{"keepFiles", false}}));
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0).count();
    EXPECT_GE(ms, 1900);
    EXPECT_EQ(r["data"]["released"], true);
    optest::drain(*engine);
    {
        std::lock_guard<std::mutex> g(s->lock);
        EXPECT_EQ(s->state, cv_op::kStateClosed);
        EXPECT_EQ(s->lastError, "apiOpAssessTimeout");
    }
    EXPECT_FALSE(cv_op::fs::isDir(engine->config().workRoot + "/f1/" + s->runId));

    // A second close answers at once.
    const auto t1 = std::chrono::steady_clock::now();
    EXPECT_EQ(call(*engine, "POST", "session/close", closeBody("f1"))["data"]["released"], true);
    EXPECT_LT(std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t1).count(), 500);
}

TEST_F(CloseAssess, ADriverCloseFailureKeepsTheFirstError) {
    for (bool earlier : {false, true}) {
        auto driver = std::make_shared<FakeDriver>(std::vector<int32_t>{21});
        driver->closeResult = cv_op::OpResult::fail("", "release failed", false);
        auto engine = makeEngine(baseConfig(cv_op::kRoleAnswer), {driver});
        auto s = openReady(*engine, "e1");
        saveAnswer(*engine, s);
        if (earlier) {
            std::lock_guard<std::mutex> g(s->lock);
            s->lastError = "apiOpUploadFailed";
            s->lastErrorDetail = "first";
        }
        optest::CaptureLog log;
        call(*engine, "POST", "session/close", closeBody("e1", json{{"sendEndExam", false}}));
        optest::drain(*engine);
        EXPECT_NE(log.take().find("[op_session] close_failed sid=e1 msgKey=apiOpInternal detail=release failed"),
                  std::string::npos);
        std::lock_guard<std::mutex> g(s->lock);
        EXPECT_EQ(s->state, cv_op::kStateClosed);
        EXPECT_EQ(s->lastError, earlier ? "apiOpUploadFailed" : "apiOpInternal");
        EXPECT_EQ(s->lastErrorDetail, earlier ? "first" : "release failed");
    }
}

TEST_F(CloseAssess, StoredAndSharedAssessments) {
    office->holdAssess = true;
    auto engine = makeEngine(baseConfig(cv_op::kRoleAnswer), {office});
    auto s = openReady(*engine, "a1");
    auto first = assessAsync(*engine, "a1");
    auto second = assessAsync(*engine, "a1");
    ASSERT_TRUE(optest::waitFor([&] { return office->assessCount() == 1; }));
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_EQ(office->assessCount(), 1u);   // the second joined the first
    EXPECT_EQ(office->assessCalls()[0].questionType, 21);
    EXPECT_EQ(office->assessCalls()[0].rule, json("rule-1"));
    {
        std::lock_guard<std::mutex> g(s->lock);
        s->assets["answer"] = {{"url", "http://t/files/a.docx"}, {"uploadState", "ok"}};
    }
    ASSERT_TRUE(office->completeAssess(cv_op::OpResult::success(json{{"result", {{"score", 9}}}})));
    const json expected = {{"code", "0"}, {"msg", "ok"}, {"msgKey", ""},
                           {"data", {{"state", "ready"}, {"result", {{"score", 9}}},
                                     {"document", {{"role", "answer"}, {"url", "http://t/files/a.docx"}}}}}};
    EXPECT_EQ(first.get(), expected);
    EXPECT_EQ(second.get(), expected);
    // stored: answered at once, also after the session closed
    call(*engine, "POST", "session/close", closeBody("a1", json{{"sendEndExam", false}}));
    const json later = call(*engine, "POST", "session/assess", json{{"sid", "a1"}});
    EXPECT_EQ(later["data"]["state"], "closed");
    EXPECT_EQ(later["data"]["result"], (json{{"score", 9}}));
    EXPECT_EQ(office->assessCount(), 1u);
}

TEST_F(CloseAssess, FailingAndTimedOutAssessments) {
    cv_op::CapabilityConfig cfg = baseConfig(cv_op::kRoleAnswer);
    cfg.assessWaitSec = 1;
    office->assessResult = cv_op::OpResult::fail("apiOpPluginUnavailable", "no client", false);
    auto engine = makeEngine(cfg, {office});
    auto s = openReady(*engine, "a1");
    optest::CaptureLog log;
    json r = call(*engine, "POST", "session/assess", json{{"sid", "a1"}});
    EXPECT_EQ(r, (json{{"code", "1"}, {"msg", "assess dispatch failed"}, {"msgKey", "apiOpPluginUnavailable"},
                       {"data", json::object()}}));
    optest::drain(*engine);   // the completion logs after the waiting request has its answer
    EXPECT_NE(log.take().find("[op_session] assess_failed sid=a1 msgKey=apiOpPluginUnavailable detail=no client"),
              std::string::npos);
    {
        std::lock_guard<std::mutex> g(s->lock);
        EXPECT_EQ(s->lastEvent, "assess_failed");
        EXPECT_FALSE(s->answerReady);
        EXPECT_FALSE(s->assessFailed);
        EXPECT_EQ(s->state, cv_op::kStateReady);
    }
    office->assessResult = cv_op::OpResult::fail("", "", false);
    EXPECT_EQ(call(*engine, "POST", "session/assess", json{{"sid", "a1"}})["msgKey"], "apiOpInternal");
    EXPECT_EQ(office->assessCount(), 2u);

    // An acknowledgement without "result" stores nothing; the request times out, and the next
    // one asks again, even with the answer already reported ready.
    office->assessResult = cv_op::OpResult::success(json{{"clientId", 3}});
    const auto t0 = std::chrono::steady_clock::now();
    r = call(*engine, "POST", "session/assess", json{{"sid", "a1"}});
    EXPECT_GE(std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0).count(), 900);
    EXPECT_EQ(r, (json{{"code", "1"}, {"msg", "assessment result not received"}, {"msgKey", "apiOpAssessTimeout"},
                       {"data", json::object()}}));
    {
        std::lock_guard<std::mutex> g(s->lock);
        EXPECT_FALSE(s->hasResult);
        EXPECT_TRUE(s->answerReady);
    }
    office->assessResult = cv_op::OpResult::success(json{{"result", {{"score", 4}}}});
    r = call(*engine, "POST", "session/assess", json{{"sid", "a1"}});
    EXPECT_EQ(r["data"]["result"], (json{{"score", 4}}));
    EXPECT_EQ(r["data"]["document"], nullptr);
    EXPECT_EQ(office->assessCount(), 4u);
}

TEST_F(CloseAssess, AssessRefusalsAndResultForms) {
    auto engine = makeEngine(baseConfig(cv_op::kRoleAnswer), {office});
    auto s = openReady(*engine, "a1");
    {
        std::lock_guard<std::mutex> g(s->lock);
        s->mode = cv_op::kModeTest;
    }
    EXPECT_EQ(call(*engine, "POST", "session/assess", json{{"sid", "a1"}})["msg"], "assess is only available for answer mode");
    {
        std::lock_guard<std::mutex> g(s->lock);
        s->mode = cv_op::kModeAnswer;
        s->questionType = 77;
    }
    EXPECT_EQ(call(*engine, "POST", "session/assess", json{{"sid", "a1"}}),
              (json{{"code", "1"}, {"msg", "driver gone"}, {"msgKey", "apiOpPluginUnavailable"}, {"data", json::object()}}));
    {
        std::lock_guard<std::mutex> g(s->lock);
        s->questionType = 21;
    }
    // the session fails while the assessment is out
    office->holdAssess = true;
    auto pending = assessAsync(*engine, "a1");
    ASSERT_TRUE(optest::waitFor([&] { return office->assessCount() == 1; }));
    engine->failSession(s, "apiOpOpenTimeout", "x", "open_timeout");
    EXPECT_EQ(pending.get(), (json{{"code", "1"}, {"msg", "session failed while assessing"},
                                   {"msgKey", "apiOpOpenTimeout"}, {"data", json::object()}}));

    struct Form {
        json data;
        bool stored;
        json result;
    };
    const Form forms[] = {
        {json{{"result", "not json"}}, true, json("not json")},
        {json{{"result", "[1,2]"}}, true, json{1, 2}},
        {json{{"result", nullptr}}, false, json()},
        {json{{"score", 1}}, false, json()},   // no "result" member: no grade
        {json::array({1}), false, json()},
    };
    for (const Form& f : forms) {
        auto driver = std::make_shared<FakeDriver>(std::vector<int32_t>{21});
        driver->holdAssess = true;
        auto e = makeEngine(baseConfig(cv_op::kRoleAnswer), {driver});
        auto t = openReady(*e, "f");
        auto waiting = std::async(std::launch::async, [&] { return call(*e, "POST", "session/assess", json{{"sid", "f"}}); });
        ASSERT_TRUE(optest::waitFor([&] { return driver->assessCount() == 1; }));
        driver->completeAssess(cv_op::OpResult::success(f.data));
        {
            std::lock_guard<std::mutex> g(t->lock);
            EXPECT_EQ(t->hasResult, f.stored) << f.data.dump();
            if (f.stored) EXPECT_EQ(t->result, f.result);
        }
        e->failSession(t, "apiOpInternal", "", "x");   // ends the waiting request
        waiting.get();
    }
}

} // namespace
