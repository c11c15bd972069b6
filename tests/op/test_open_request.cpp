// session.open: every refusal in its order, repeats, conflicts, retries, evictions, the reopen
// window, a session that will not close, the quota under concurrent opens, and that a refused
// open closes nothing.
#include "tests/op/op_test_support.h"

#include <gtest/gtest.h>

#include <future>

namespace {

using optest::FakeDriver;
using optest::json;

class OpenRequest : public optest::EngineTest {
protected:
    std::shared_ptr<FakeDriver> office = std::make_shared<FakeDriver>(std::vector<int32_t>{21});
    std::shared_ptr<FakeDriver> notReady = std::make_shared<FakeDriver>(std::vector<int32_t>{22});
    std::shared_ptr<FakeDriver> web = std::make_shared<FakeDriver>(std::vector<int32_t>{55});

    void SetUp() override {
        notReady->ready = false;
        notReady->envReason = "";
    }
};

struct Row {
    const char* name;
    std::function<void(json&)> mutate;
    const char *key, *msg;
    json data;
};

// Applies the mutations of rows i..end, the row's own last, and expects row i's refusal: so each
// row is found before every later one.
void expectRowsInOrder(cv_op::Capability& engine, const json& valid, const std::vector<Row>& rows,
                       const std::function<json(cv_op::Capability&, const json&)>& open) {
    for (size_t i = 0; i < rows.size(); ++i) {
        json body = valid;
        for (size_t k = rows.size(); k-- > i;) rows[k].mutate(body);
        const json r = open(engine, body);
        EXPECT_EQ(r["code"], "1") << rows[i].name;
        EXPECT_EQ(r["msgKey"], rows[i].key) << rows[i].name << " " << r.dump();
        EXPECT_EQ(r["msg"], rows[i].msg) << rows[i].name;
        EXPECT_EQ(r["data"], rows[i].data) << rows[i].name;
    }
}

TEST_F(OpenRequest, AuthorRefusalsInTheirOrder) {
    cv_op::CapabilityConfig cfg = baseConfig(cv_op::kRoleAuthor);
    cfg.requireOpToken = true;
    auto engine = makeEngine(cfg, {office, notReady});
    json valid = authorBody("s1");
    valid["opToken"] = "tok";
    valid["plugin"] = {{"name", "Zz"}, {"url", "http://127.0.0.1:1/web_wps"}};
    valid["rule"] = {{"url", "http://127.0.0.1/rule"}};
    valid["session"] = {{"maxLifetimeSec", 60}};
    auto field = [](const char* f) { return json{{"field", f}}; };
    const std::vector<Row> rows = {
        {"bad sid", [](json& b) { b["sid"] = ".x"; }, "apiOpInvalidRequest", "invalid sid", field("sid")},
        {"unknown mode", [](json& b) { b["mode"] = "Edit"; }, "apiOpUnknownMode", "unknown mode", json::object()},
        {"mode of the other role", [](json& b) { b["mode"] = "answer"; }, "apiOpRoleNotAllowed",
         "mode not allowed for this role", json::object()},
        {"type not an integer", [](json& b) { b["questionType"] = "21"; }, "apiOpInvalidRequest",
         "questionType must be an integer", field("questionType")},
        {"type missing", [](json& b) { b.erase("questionType"); }, "apiOpInvalidRequest", "questionType is required",
         field("questionType")},
        {"type not served", [](json& b) { b["questionType"] = 99; }, "apiOpQuestionTypeUnsupported",
         "question type not supported", json{{"questionType", 99}, {"supported", {21, 22}}}},
        {"driver not ready", [](json& b) { b["questionType"] = 22; }, "apiOpPluginUnavailable", "driver not ready",
         json::object()},
        {"retry not a bool", [](json& b) { b["retry"] = "true"; }, "apiOpInvalidRequest", "retry must be a boolean",
         field("retry")},
        {"evict not a bool", [](json& b) { b["evict"] = 1; }, "apiOpInvalidRequest", "evict must be a boolean",
         field("evict")},
        {"token missing", [](json& b) { b.erase("opToken"); }, "apiOpTokenRequired", "opToken is required",
         field("opToken")},
        {"content missing", [](json& b) { b.erase("content"); }, "apiOpInvalidRequest", "content is required",
         field("content")},
        {"name missing", [](json& b) { b["questionName"] = ""; }, "apiOpInvalidRequest", "questionName is required",
         field("questionName")},
        {"material missing", [](json& b) { b.erase("materialUrl"); }, "apiOpInvalidRequest", "materialUrl is required",
         field("materialUrl")},
        {"stddoc missing",
         [](json& b) {
             b["mode"] = "edit_stddoc";
             b.erase("stddocUrl");
         },
         "apiOpInvalidRequest", "stddocUrl is required",
         field("stddocUrl")},
        {"material host", [](json& b) { b["materialUrl"] = "http://evil.example/m.docx"; }, "apiOpDownloadFailed",
         "host not allowed: evil.example", field("materialUrl")},
        {"stddoc scheme", [](json& b) { b["stddocUrl"] = "ftp://127.0.0.1/s.docx"; }, "apiOpDownloadFailed",
         "scheme not allowed: ftp", field("stddocUrl")},
        {"resource path", [](json& b) { b["resource"] = {{"url", "http://127.0.0.1/a/../r.zip"}}; },
         "apiOpDownloadFailed", "path traversal not allowed: /a/../r.zip", field("resourceUrl")},
        {"material extension", [](json& b) { b["materialUrl"] = "http://127.0.0.1/download?id=7"; },
         "apiOpInvalidRequest", "materialUrl must end with a document extension (e.g. .docx/.xlsx/.pptx)",
         field("materialUrl")},
        {"stddoc extension", [](json& b) { b["stddocUrl"] = "http://127.0.0.1/std"; }, "apiOpInvalidRequest",
         "stddocUrl must end with a document extension (e.g. .docx/.xlsx/.pptx)", field("stddocUrl")},
        {"question id", [](json& b) { b["questionId"] = "..."; }, "apiOpInvalidRequest", "invalid questionId",
         field("questionId")},
        // The add-in page is held to the download hosts like any other address.
        {"plugin host", [](json& b) { b["plugin"]["url"] = "http://evil.example/web_wps"; },
         "apiOpUploadTargetDenied", "host not allowed: evil.example", field("plugin.url")},
        {"rule host", [](json& b) { b["rule"]["url"] = "http://evil.example/rule"; }, "apiOpDownloadFailed",
         "host not allowed: evil.example", field("rule.url")},
        {"lifetime", [](json& b) { b["session"]["maxLifetimeSec"] = 1.5; }, "apiOpInvalidRequest",
         "session.maxLifetimeSec must be an integer", field("session.maxLifetimeSec")},
    };
    auto open = [this](cv_op::Capability& e, const json& b) { return call(e, "POST", "ques/open", b); };
    expectRowsInOrder(*engine, valid, rows, open);
    EXPECT_EQ(engine->findSession("s1"), nullptr);
    // The valid body opens; the plug-in and rule addresses reach the session.
    const json r = open(*engine, valid);
    ASSERT_EQ(r["code"], "0") << r.dump();
    auto s = engine->findSession("s1");
    ASSERT_TRUE(s);
    std::lock_guard<std::mutex> g(s->lock);
    EXPECT_EQ(s->pluginName, "Zz");
    EXPECT_EQ(s->pluginUrl, "http://127.0.0.1:1/web_wps");
    EXPECT_EQ(s->ruleUrl, "http://127.0.0.1/rule");
    EXPECT_EQ(s->lifetimeSec, 60);
}

TEST_F(OpenRequest, AnswerEngineLabelsAndDefaults) {
    auto engine = makeEngine(baseConfig(cv_op::kRoleAnswer), {office, web});
    json body = answerBody("a1");
    body.erase("material");
    json r = call(*engine, "POST", "session", body);
    EXPECT_EQ(r["msg"], "material.url is required");
    EXPECT_EQ(r["data"], (json{{"field", "material.url"}}));
    body["material"] = {{"url", "http://evil.example/m.docx"}};
    EXPECT_EQ(call(*engine, "POST", "session", body)["data"], (json{{"field", "material.url"}}));

    // No questionType on an answer engine is type 0: unsupported, with the served types.
    body = answerBody("a1");
    body.erase("questionType");
    r = call(*engine, "POST", "session", body);
    EXPECT_EQ(r["msgKey"], "apiOpQuestionTypeUnsupported");
    EXPECT_EQ(r["data"], (json{{"questionType", 0}, {"supported", {21, 55}}}));

    // An empty materialUrl falls back to material.url; a web question needs no material and no
    // content; a bare legacy name is accepted (with a warning naming the inferred extension).
    body = answerBody("a1");
    body["materialUrl"] = "";
    body["material"] = {{"url", "http://127.0.0.1/legacy.enz"}};
    {
        optest::CaptureLog log;
        r = call(*engine, "POST", "session", body);
        EXPECT_NE(log.take().find("infer .docx from questionType=21"), std::string::npos);
    }
    EXPECT_EQ(r["code"], "0") << r.dump();
    // Pruned: no empty members; the new session is opening.
    EXPECT_EQ(r["data"]["state"], "opening");
    EXPECT_FALSE(r["data"].contains("lastEvent"));
    EXPECT_FALSE(r["data"].contains("assets"));
    EXPECT_FALSE(r["data"].contains("closeReason"));

    auto none = makeEngine(baseConfig(cv_op::kRoleAnswer));
    r = call(*none, "POST", "session", answerBody("a1"));
    EXPECT_EQ(r, (json{{"code", "1"}, {"msg", "no op driver registered"}, {"msgKey", "apiOpPluginUnavailable"},
                       {"data", json::object()}}));
}

TEST_F(OpenRequest, RepeatConflictAndRetry) {
    auto engine = makeEngine(baseConfig(cv_op::kRoleAnswer), {office});
    json first = call(*engine, "POST", "session", answerBody("s1"));
    ASSERT_EQ(first["code"], "0");
    optest::drain(*engine);
    const json again = call(*engine, "POST", "session", answerBody("s1"));
    EXPECT_EQ(again["data"]["runId"], first["data"]["runId"]);
    optest::drain(*engine);
    EXPECT_EQ(office->openCount(), 1u);   // no second open job

    // A live sid of another mode: only the answer mode opens here, so the table's record is
    // changed to stand for one.
    auto s = engine->findSession("s1");
    {
        std::lock_guard<std::mutex> g(s->lock);
        s->mode = cv_op::kModeTest;
    }
    json r = call(*engine, "POST", "session", answerBody("s1"));
    EXPECT_EQ(r, (json{{"code", "1"}, {"msg", "session exists with a different mode"}, {"msgKey", "apiOpSessionConflict"},
                       {"data", {{"sid", "s1"}}}}));

    // A failed session answers with its error until retry is set.
    engine->failSession(s, "apiOpDownloadFailed", "material url=x err=y", "download_failed");
    r = call(*engine, "POST", "session", answerBody("s1"));
    EXPECT_EQ(r["msgKey"], "apiOpDownloadFailed");
    EXPECT_EQ(r["msg"], "session is in error state; set retry=true to recreate");
    EXPECT_EQ(r["data"]["state"], "error");
    EXPECT_EQ(r["data"]["lastEvent"], "download_failed");
    EXPECT_TRUE(r["data"].contains("assets"));   // unpruned
    engine->failSession(s, "", "", "x");
    EXPECT_EQ(call(*engine, "POST", "session", answerBody("s1"))["msgKey"], "apiOpInternal");

    json retry = answerBody("s1");
    retry["retry"] = true;
    r = call(*engine, "POST", "session", retry);
    ASSERT_EQ(r["code"], "0") << r.dump();
    EXPECT_NE(r["data"]["runId"], first["data"]["runId"]);
    optest::drain(*engine);
    // The old run's driver got a clean-up close with both options off.
    ASSERT_EQ(office->closeCount(), 1u);
    EXPECT_FALSE(office->closeCalls()[0].sendEndExam);
    EXPECT_FALSE(office->closeCalls()[0].resetEnvironment);
    EXPECT_EQ(office->openCount(), 2u);
}

TEST_F(OpenRequest, EvictAndTheQuota) {
    auto engine = makeEngine(baseConfig(cv_op::kRoleAnswer), {office});
    auto s1 = openReady(*engine, "s1");
    json r = call(*engine, "POST", "session", answerBody("s2"));
    EXPECT_EQ(r, (json{{"code", "1"}, {"msg", "session quota reached"}, {"msgKey", "apiOpSessionBusy"},
                       {"data", json::object()}}));
    json evict = answerBody("s2");
    evict["evict"] = true;
    r = call(*engine, "POST", "session", evict);
    ASSERT_EQ(r["code"], "0") << r.dump();
    EXPECT_FALSE(r["data"].contains("previous"));   // only author engines report it
    EXPECT_EQ(optest::stateOf(s1), cv_op::kStateClosed);
    // The evicted session closed without waiting for a result: no end-exam request.
    ASSERT_GE(office->closeCount(), 1u);
    EXPECT_FALSE(office->closeCalls()[0].sendEndExam);
    {
        std::lock_guard<std::mutex> g(s1->lock);
        EXPECT_TRUE(s1->skipFinalAnswerUpload);
        EXPECT_EQ(s1->closeReason, "user");
    }

    cv_op::CapabilityConfig cfg = baseConfig(cv_op::kRoleAuthor);
    cfg.maxSessionsAuthor = 0;
    auto author = makeEngine(cfg, {office});
    r = call(*author, "POST", "session", authorBody("a1"));
    EXPECT_EQ(r["data"], (json{{"hint", "close_existing_author_session"}}));
    EXPECT_EQ(r["msg"], "session quota reached");
}

TEST_F(OpenRequest, AuthorReopenWindowAndPreviousSessions) {
    auto engine = makeEngine(baseConfig(cv_op::kRoleAuthor), {office});
    const json first = call(*engine, "POST", "session", authorBody("a1"));
    ASSERT_EQ(first["code"], "0");
    clock.advance(1999);
    const json within = call(*engine, "POST", "session", authorBody("a1"));
    EXPECT_EQ(within["data"]["runId"], first["data"]["runId"]);
    EXPECT_FALSE(within["data"].contains("previous"));
    clock.advance(1);
    const json after = call(*engine, "POST", "session", authorBody("a1"));
    ASSERT_EQ(after["code"], "0") << after.dump();
    EXPECT_NE(after["data"]["runId"], first["data"]["runId"]);
    EXPECT_EQ(after["data"]["previous"]["runId"], first["data"]["runId"]);
    EXPECT_EQ(after["data"]["previous"]["state"], "closed");
    EXPECT_TRUE(after["data"]["previous"].contains("lastEvent"));   // unpruned

    // Another mode on the same sid replaces it too; another sid's live session is closed first.
    const json other = call(*engine, "POST", "session", authorBody("a2", 21, "test"));
    ASSERT_EQ(other["code"], "0");
    EXPECT_EQ(other["data"]["previous"]["sid"], "a1");
    EXPECT_EQ(optest::stateOf(engine->findSession("a1")), cv_op::kStateClosed);
}

TEST_F(OpenRequest, ASessionThatWillNotCloseRefusesTheOpen) {
    cv_op::CapabilityConfig cfg = baseConfig(cv_op::kRoleAuthor);
    cfg.closeWaitSec = 0;   // the wait is closeWaitSec + 2 seconds
    std::promise<void> release;
    std::shared_future<void> gate = release.get_future().share();
    office->openGate = [gate] { gate.wait(); };   // the open blocks the worker
    auto engine = makeEngine(cfg, {office});
    ASSERT_EQ(call(*engine, "POST", "session", authorBody("a1"))["code"], "0");
    ASSERT_TRUE(optest::waitFor([&] { return office->openCount() == 1; }));
    const auto t0 = std::chrono::steady_clock::now();
    const json r = call(*engine, "POST", "session", authorBody("a2"));
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0).count();
    EXPECT_EQ(r, (json{{"code", "1"}, {"msg", "previous session did not close in time"}, {"msgKey", "apiOpSessionBusy"},
                       {"data", {{"hint", "previous_session_close_timeout"}}}}));
    EXPECT_GE(ms, 1900);
    EXPECT_EQ(engine->findSession("a2"), nullptr);
    release.set_value();
    optest::drain(*engine);
}

TEST_F(OpenRequest, TwoConcurrentOpensUnderAQuotaOfOne) {
    for (int round = 0; round < 10; ++round) {
        auto engine = makeEngine(baseConfig(cv_op::kRoleAnswer), {office});
        std::promise<void> go;
        std::shared_future<void> start = go.get_future().share();
        auto a = std::async(std::launch::async, [&, start] {
            start.wait();
            return call(*engine, "POST", "session", answerBody("c1"));
        });
        auto b = std::async(std::launch::async, [&, start] {
            start.wait();
            return call(*engine, "POST", "session", answerBody("c2"));
        });
        go.set_value();
        const json ra = a.get(), rb = b.get();
        EXPECT_EQ((ra["code"] == "0") + (rb["code"] == "0"), 1) << ra.dump() << rb.dump();
        const json& refused = ra["code"] == "0" ? rb : ra;
        EXPECT_EQ(refused["msg"], "session quota reached");
        optest::drain(*engine);
    }
}

TEST_F(OpenRequest, ARefusedFieldClosesNothing) {
    auto engine = makeEngine(baseConfig(cv_op::kRoleAuthor), {office});
    // "old" failed (its stale close would be posted by an open that goes on), "live" is open
    // (an open that goes on would close it to make room).
    ASSERT_EQ(call(*engine, "POST", "session", authorBody("old"))["code"], "0");
    auto old = engine->findSession("old");
    engine->failSession(old, "apiOpInternal", "", "x");
    ASSERT_EQ(call(*engine, "POST", "session", authorBody("live"))["code"], "0");
    auto live = engine->findSession("live");
    optest::drain(*engine);
    const size_t closesBefore = office->closeCount();

    struct Case {
        const char* name;
        std::function<void(json&)> mutate;
    };
    const Case cases[] = {
        {"lifetime", [](json& b) { b["session"] = {{"maxLifetimeSec", "60"}}; }},
        {"rule url", [](json& b) { b["rule"] = {{"url", "http://evil.example/r"}}; }},
        {"plugin url", [](json& b) { b["plugin"] = {{"url", "http://evil.example/p"}}; }},
        {"question id", [](json& b) { b["questionId"] = ""; }},
    };
    for (const Case& c : cases) {
        json body = authorBody("old");
        body["retry"] = true;
        c.mutate(body);
        EXPECT_EQ(call(*engine, "POST", "session", body)["code"], "1") << c.name;
        optest::drain(*engine);
        EXPECT_EQ(office->closeCount(), closesBefore) << c.name;
        EXPECT_EQ(optest::stateOf(old), cv_op::kStateError) << c.name;
        EXPECT_EQ(optest::stateOf(live), cv_op::kStateOpening) << c.name;
    }
    // The same open with its fields right goes on: the stale close, then "live" closed.
    json body = authorBody("old");
    body["retry"] = true;
    ASSERT_EQ(call(*engine, "POST", "session", body)["code"], "0");
    EXPECT_EQ(optest::stateOf(live), cv_op::kStateClosed);
    optest::drain(*engine);
    EXPECT_EQ(office->closeCount(), closesBefore + 2);
}

} // namespace
