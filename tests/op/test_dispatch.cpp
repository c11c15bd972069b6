// Requests through dispatch: the operation table and body checks, capabilities, relay, session
// status with its long poll, the token rule, and every refusal of session.open in its order.
#include "op/session/op_fs.h"
#include "tests/op/op_test_support.h"

#include <gtest/gtest.h>

#include <future>

namespace {

using optest::FakeDriver;
using optest::json;

class Dispatch : public optest::EngineTest {
protected:
    std::shared_ptr<FakeDriver> office = std::make_shared<FakeDriver>(std::vector<int32_t>{21, 22, 23}, "wps");
    std::shared_ptr<FakeDriver> web = std::make_shared<FakeDriver>(std::vector<int32_t>{51, 52}, "web");
};

class ThrowingDriver : public FakeDriver {
public:
    ThrowingDriver() : FakeDriver({21}) {}
    bool checkEnvironment(std::string*) override { throw 7; }
};

TEST_F(Dispatch, OperationTableAndBodyChecks) {
    auto engine = makeEngine(baseConfig(cv_op::kRoleAnswer), {office});
    json r = call(*engine, "POST", "ques/open/", answerBody("s1"));
    EXPECT_EQ(r["code"], "0") << r.dump();
    EXPECT_EQ(r["data"]["state"], "opening");
    r = call(*engine, "POST", "/session", answerBody("s1"));   // the same open again: a repeat
    EXPECT_EQ(r["code"], "0");
    EXPECT_EQ(call(*engine, "GET", "session", json{{"sid", "s1"}})["data"]["sid"], "s1");
    EXPECT_EQ(call(*engine, "GET", "/ques/status/", json(), {{"sid", "s1"}})["data"]["sid"], "s1");

    r = call(*engine, "POST", "capabilities");
    EXPECT_EQ(r, (json{{"code", "1"}, {"msg", "no route for POST /capabilities"}, {"msgKey", "apiOpInternal"},
                       {"data", json::object()}}));
    EXPECT_EQ(call(*engine, "DELETE", "/x/y/")["msg"], "no route for DELETE /x/y");

    for (const std::string& bad : {std::string("[1,2]"), std::string("not json"), std::string("\"text\""),
                                   std::string("{\"a\":1} trailing")}) {
        r = rawCall(*engine, "POST", "session", bad);
        EXPECT_EQ(r["msgKey"], "apiOpInvalidRequest") << bad;
        EXPECT_EQ(r["msg"], "request body is not a JSON object") << bad;
        EXPECT_EQ(rawCall(*engine, "GET", "capabilities", bad)["code"], "0") << bad;
        EXPECT_EQ(rawCall(*engine, "GET", "relay", bad)["code"], "0") << bad;
    }
    const std::string deep = std::string(70, '[') + std::string(70, ']');
    EXPECT_EQ(rawCall(*engine, "POST", "session/close", deep)["msg"], "request body is not a JSON object");

    struct Row {
        const char *method, *path;
        json body;
        const char *key, *msg;
        json data;
    };
    const Row rows[] = {
        {"POST", "session/close", json::object(), "apiOpInvalidRequest", "sid is required", json{{"field", "sid"}}},
        {"POST", "session/assess", json{{"sid", ""}}, "apiOpInvalidRequest", "sid is required", json{{"field", "sid"}}},
        {"POST", "session/close", json{{"sid", "nope"}}, "apiOpSessionNotFound", "session not found", json::object()},
        {"GET", "session", json::object(), "apiOpSessionNotFound", "session not found", json::object()},
        {"GET", "session", json{{"sid", "nope"}}, "apiOpSessionNotFound", "session not found", json::object()},
        {"POST", "ques/resource/open", json{{"sid", "s1"}}, "apiOpRoleNotAllowed",
         "resource/open is only available for author role", json::object()},
        {"POST", "ques/resource/upload", json{{"sid", "s1"}}, "apiOpRoleNotAllowed",
         "resource/upload is only available for author role", json::object()},
    };
    for (const Row& row : rows) {
        r = call(*engine, row.method, row.path, row.body);
        EXPECT_EQ(r["code"], "1") << row.path;
        EXPECT_EQ(r["msgKey"], row.key) << row.path;
        EXPECT_EQ(r["msg"], row.msg) << row.path;
        EXPECT_EQ(r["data"], row.data) << row.path;
    }

    // The author engine refuses the answer-only endpoints before anything else.
    auto author = makeEngine(baseConfig(cv_op::kRoleAuthor), {office});
    for (const char* path : {"session/close", "session/assess"}) {
        r = call(*author, "POST", path, json{{"sid", "x"}});
        EXPECT_EQ(r["msgKey"], "apiOpRoleNotAllowed");
        EXPECT_EQ(r["msg"], "endpoint not available for author role");
    }

    // An exception becomes apiOpInternal with its text, or "unknown exception".
    r = call(*engine, "GET", std::string("bad\xff"));
    EXPECT_EQ(r["msgKey"], "apiOpInternal");
    EXPECT_NE(r["msg"].get<std::string>().find("UTF-8"), std::string::npos);
    auto throwing = makeEngine(baseConfig(cv_op::kRoleAuthor));
    throwing->registerDriver(std::make_shared<ThrowingDriver>());
    {
        optest::CaptureLog log;
        r = call(*throwing, "GET", "capabilities");
        EXPECT_NE(log.take().find("[op_session] dispatch exception: unknown"), std::string::npos);
    }
    EXPECT_EQ(r, (json{{"code", "1"}, {"msg", "unknown exception"}, {"msgKey", "apiOpInternal"}, {"data", json::object()}}));
}

TEST_F(Dispatch, CapabilitiesOfBothRoles) {
    office->ready = false;
    office->envReason = "WPS not installed";
    web->ready = false;   // no reason given: none reported
    auto author = makeEngine(baseConfig(cv_op::kRoleAuthor), {office, web});
    json d = call(*author, "GET", "capabilities")["data"];
    EXPECT_EQ(d, (json{{"contractVersion", "1.0"},
                       {"role", "author"},
                       {"modes", {"edit_material", "edit_stddoc", "test"}},
                       {"drivers",
                        {{{"name", "wps"}, {"types", {21, 22, 23}}, {"ready", false}, {"reason", "WPS not installed"}},
                         {{"name", "web"}, {"types", {51, 52}}, {"ready", false}}}},
                       {"limits",
                        {{"maxSessions", 1}, {"maxFileBytes", 67108864}, {"openTimeoutSec", 30}, {"maxLifetimeSec", 43200}}}}));
    // The environment check runs for every request.
    call(*author, "GET", "capabilities");
    EXPECT_EQ(office->envChecks, 2);

    office->ready = true;
    cv_op::CapabilityConfig cfg = baseConfig(cv_op::kRoleAnswer);
    cfg.assessWaitSec = 8;
    cfg.maxFileBytes = 50331648;
    auto answer = makeEngine(cfg, {office});
    d = call(*answer, "GET", "capabilities")["data"];
    EXPECT_EQ(d["role"], "answer");
    EXPECT_EQ(d["modes"], (json{"answer"}));
    EXPECT_EQ(d["drivers"][0], (json{{"name", "wps"}, {"types", {21, 22, 23}}, {"ready", true}}));
    EXPECT_EQ(d["limits"], (json{{"maxSessions", 1}, {"maxFileBytes", 50331648}, {"openTimeoutSec", 30},
                                 {"maxLifetimeSec", 10800}, {"assessWaitSec", 8}}));
}

TEST_F(Dispatch, RelayReportsOwnershipAndLiveSessions) {
    auto engine = makeEngine(baseConfig(cv_op::kRoleAnswer), {office});
    EXPECT_EQ(call(*engine, "GET", "relay")["data"],
              (json{{"state", "absent"}, {"health", "degraded"}, {"clients", json::array()}, {"orphanMessages", 0}}));
    auto s = openReady(*engine, "s1");
    // The open job took the relay before handing the question to the driver.
    EXPECT_EQ(call(*engine, "GET", "relay")["data"],
              (json{{"state", "owner"}, {"health", "ok"}, {"clients", {{{"sid", "s1"}, {"mode", "answer"}}}},
                    {"orphanMessages", 0}}));
    // A second engine on this machine is attached.
    auto other = makeEngine(baseConfig(cv_op::kRoleAnswer), {std::make_shared<FakeDriver>(std::vector<int32_t>{21})});
    openReady(*other, "o1");
    EXPECT_EQ(call(*other, "GET", "relay")["data"]["state"], "attached");
    // Closed sessions are not listed.
    ASSERT_EQ(call(*engine, "POST", "session/close", json{{"sid", "s1"}, {"sendEndExam", false}})["code"], "0");
    EXPECT_EQ(call(*engine, "GET", "relay")["data"]["clients"], json::array());
}

TEST_F(Dispatch, StatusFullAndUnchanged) {
    office->docStateKnown = true;
    office->docOpen = true;
    office->aliveReason = "probe_failed";
    auto engine = makeEngine(baseConfig(cv_op::kRoleAnswer), {office});
    auto s = openReady(*engine, "s1");
    ASSERT_TRUE(cv_test::writeFile(cv_op::roleDir(engine->config().workRoot, "s1", s->runId, "answer") + "/a.docx", "abc"));

    json d = status(*engine, "s1")["data"];
    for (const char* key : {"sid", "runId", "mode", "state", "questionId", "questionType", "lastEvent", "lastError",
                            "rev", "uploadSeq", "closeReason", "assets", "remainingSec", "documentOpen", "files"}) {
        EXPECT_TRUE(d.contains(key)) << key;
    }
    EXPECT_FALSE(d.contains("lastErrorDetail"));
    EXPECT_FALSE(d.contains("result"));
    EXPECT_FALSE(d.contains("alive"));
    EXPECT_EQ(d["state"], "ready");
    EXPECT_EQ(d["lastEvent"], "open_assumed");
    EXPECT_EQ(d["documentOpen"], true);
    ASSERT_EQ(d["files"].size(), 1u);
    EXPECT_EQ(d["files"][0]["name"], "a.docx");
    EXPECT_EQ(d["files"][0]["role"], "answer");
    EXPECT_EQ(d["files"][0]["size"], 3);

    d = status(*engine, "s1", {{"alive", "1"}})["data"];
    EXPECT_EQ(d["alive"], true);
    EXPECT_EQ(d["aliveReason"], "probe_failed");
    office->alive = false;
    office->aliveReason.clear();
    d = status(*engine, "s1", {{"alive", "1"}})["data"];
    EXPECT_EQ(d["alive"], false);
    EXPECT_FALSE(d.contains("aliveReason"));
    EXPECT_FALSE(status(*engine, "s1", {{"alive", "true"}})["data"].contains("alive"));

    // A driver that does not know the document state adds no documentOpen.
    office->docStateKnown = false;
    EXPECT_FALSE(status(*engine, "s1")["data"].contains("documentOpen"));

    const uint64_t rev = d["rev"];
    // since = rev, no wait: the four-member reply at once (alive is not asked there).
    d = status(*engine, "s1", {{"since", std::to_string(rev)}, {"alive", "1"}})["data"];
    EXPECT_EQ(d, (json{{"sid", "s1"}, {"runId", s->runId}, {"rev", rev}, {"unchanged", true}}));
    // since below rev: the full status
    EXPECT_TRUE(status(*engine, "s1", {{"since", std::to_string(rev - 1)}})["data"].contains("state"));
    // a body integer overrides the query; a body text does not
    EXPECT_TRUE(call(*engine, "GET", "session", json{{"sid", "s1"}, {"since", 0}}, {{"since", std::to_string(rev)}})["data"]
                    .contains("state"));
    EXPECT_TRUE(call(*engine, "GET", "session", json{{"sid", "s1"}, {"since", std::to_string(rev)}}, {{"since", "0"}})["data"]
                    .contains("state"));

    // An author engine adds neither documentOpen nor files.
    auto author = makeEngine(baseConfig(cv_op::kRoleAuthor), {web});
    ASSERT_EQ(call(*author, "POST", "session", json{{"sid", "w"}, {"mode", "test"}, {"questionType", 51}, {"questionId", "q"}})["code"], "0");
    d = status(*author, "w")["data"];
    EXPECT_FALSE(d.contains("documentOpen"));
    EXPECT_FALSE(d.contains("files"));
}

// Back-to-back status polls report the session's files as they are at each poll.
TEST_F(Dispatch, StatusFilesFollowTheFolders) {
    auto engine = makeEngine(baseConfig(cv_op::kRoleAnswer), {office});
    auto s = openReady(*engine, "s1");
    const std::string root = engine->config().workRoot;
    const std::string answer = cv_op::roleDir(root, "s1", s->runId, "answer");
    const json before = status(*engine, "s1")["data"]["files"];
    EXPECT_EQ(status(*engine, "s1")["data"]["files"], before);
    ASSERT_TRUE(cv_test::writeFile(answer + "/a.docx", "abc"));
    json files = status(*engine, "s1")["data"]["files"];
    ASSERT_EQ(files.size(), before.size() + 1);
    EXPECT_EQ(files, cv_op::listSessionFiles(root, "s1", s->runId));
    ASSERT_TRUE(cv_test::writeFile(answer + "/a.docx", "abcdefgh"));
    files = status(*engine, "s1")["data"]["files"];
    EXPECT_EQ(files, cv_op::listSessionFiles(root, "s1", s->runId));
    bool found = false;
    for (const auto& f : files) {
        if (f["name"] == "a.docx") {
            found = true;
            EXPECT_EQ(f["size"], 8);
        }
    }
    EXPECT_TRUE(found);
    ASSERT_TRUE(cv_op::fs::removeIfExists(answer + "/a.docx"));
    EXPECT_EQ(status(*engine, "s1")["data"]["files"], before);
}

TEST_F(Dispatch, LongPollWakesOnAChangeAndIsClamped) {
    cv_op::CapabilityConfig cfg = baseConfig(cv_op::kRoleAnswer);
    cfg.statusMaxWaitMs = 300;
    auto engine = makeEngine(cfg, {office});
    auto s = openReady(*engine, "s1");
    const uint64_t rev = status(*engine, "s1")["data"]["rev"];

    // waitMs far above the cap waits about the cap, then answers unchanged
    auto t0 = std::chrono::steady_clock::now();
    json d = status(*engine, "s1", {{"since", std::to_string(rev)}, {"waitMs", "60000"}})["data"];
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0).count();
    EXPECT_EQ(d["unchanged"], true);
    EXPECT_GE(ms, 250);
    EXPECT_LT(ms, 3000);
    // a negative wait does not wait
    t0 = std::chrono::steady_clock::now();
    d = call(*engine, "GET", "session", json{{"sid", "s1"}, {"since", rev}, {"waitMs", -5}})["data"];
    ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0).count();
    EXPECT_EQ(d["unchanged"], true);
    EXPECT_LT(ms, 200);

    // a change wakes a waiting poll at once
    cfg.statusMaxWaitMs = 30000;
    auto slow = makeEngine(cfg, {std::make_shared<FakeDriver>(std::vector<int32_t>{21})});
    auto s2 = openReady(*slow, "p");
    const uint64_t rev2 = status(*slow, "p")["data"]["rev"];
    auto poll = std::async(std::launch::async, [&] {
        return status(*slow, "p", {{"since", std::to_string(rev2)}, {"waitMs", "20000"}});
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    t0 = std::chrono::steady_clock::now();
    slow->noteEvent(s2, "resource_open", "");
    ASSERT_EQ(poll.wait_for(std::chrono::seconds(5)), std::future_status::ready);
    ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0).count();
    EXPECT_LT(ms, 1000);
    d = poll.get()["data"];
    EXPECT_EQ(d["lastEvent"], "resource_open");
    EXPECT_EQ(d["rev"], rev2 + 1);
}

TEST_F(Dispatch, RemainingTimeAndTheWarningBand) {
    auto engine = makeEngine(baseConfig(cv_op::kRoleAnswer), {office});
    json body = answerBody("s1");
    body["session"] = {{"maxLifetimeSec", 400}};
    ASSERT_EQ(call(*engine, "POST", "session", body)["code"], "0");
    struct Step {
        int64_t advanceMs;
        int64_t remaining;
        bool warning;
    };
    const Step steps[] = {{0, 400, false}, {99000, 301, false}, {1000, 300, true},
                          {299000, 1, true}, {500, 0, false}};
    for (const Step& st : steps) {
        clock.advance(st.advanceMs);
        const json d = status(*engine, "s1")["data"];
        EXPECT_EQ(d["remainingSec"], st.remaining) << st.remaining;
        EXPECT_EQ(d.contains("warning"), st.warning) << st.remaining;
        if (st.warning) EXPECT_EQ(d["warning"], "closing_soon");
    }
    // Overdue: the status request itself starts the expiry close (which may already have ended
    // when the reply is made).
    clock.advance(1000);
    const json d = status(*engine, "s1")["data"];
    EXPECT_EQ(d["remainingSec"], 0);
    EXPECT_TRUE(d["state"] == "closing" || d["state"] == "closed") << d["state"];
    EXPECT_EQ(d["closeReason"], "expired");
}

// An overdue session polled with the wrong token is refused and left as it was; the right token's
// poll starts the expiry close.
TEST_F(Dispatch, AnOverduePollWithTheWrongTokenExpiresNothing) {
    auto engine = makeEngine(baseConfig(cv_op::kRoleAnswer), {office});
    json body = answerBody("s1");
    body["opToken"] = "t-1";
    body["session"] = {{"maxLifetimeSec", 60}};
    ASSERT_EQ(call(*engine, "POST", "session", body)["code"], "0");
    clock.advance(61000);
    const json r = call(*engine, "GET", "session", json{{"sid", "s1"}, {"opToken", "t-2"}});
    EXPECT_EQ(r["msgKey"], "apiOpTokenRequired");
    EXPECT_EQ(r["data"], json::object());
    const auto s = engine->findSession("s1");
    ASSERT_TRUE(s);
    {
        std::lock_guard<std::mutex> g(s->lock);
        EXPECT_FALSE(s->closeRequested);
        EXPECT_TRUE(s->closeReason.empty());
    }
    const json d = call(*engine, "GET", "session", json{{"sid", "s1"}, {"opToken", "t-1"}})["data"];
    EXPECT_EQ(d["state"], "closing");
    EXPECT_EQ(d["closeReason"], "expired");
}

TEST_F(Dispatch, ASessionOpenedWithATokenAdmitsOnlyThatToken) {
    auto engine = makeEngine(baseConfig(cv_op::kRoleAnswer), {office});   // requireOpToken off
    json body = answerBody("s1");
    body["opToken"] = "t-1";
    ASSERT_EQ(call(*engine, "POST", "session", body)["code"], "0");
    struct Case {
        json body;
        std::map<std::string, std::string> headers;
        bool admitted;
    };
    const Case cases[] = {
        {json{{"sid", "s1"}}, {}, false},
        {json{{"sid", "s1"}, {"opToken", "t-2"}}, {}, false},
        {json{{"sid", "s1"}}, {{"X-Op-Token", "wrong"}}, false},
        {json{{"sid", "s1"}, {"opToken", "t-1"}}, {}, true},
        {json{{"sid", "s1"}}, {{"x-op-token", "t-1"}}, true},
        {json{{"sid", "s1"}}, {{"X-Op-Token", "t-1"}}, true},
        {json{{"sid", "s1"}}, {{"x-op-token", "wrong"}, {"X-Op-Token", "t-1"}}, false},   // lower case first
    };
    for (const Case& c : cases) {
        for (const char* path : {"session", "session/assess", "session/close"}) {
            if (c.admitted && std::string(path) != "session") continue;   // leave the session open
            const json r = call(*engine, std::string(path) == "session" ? "GET" : "POST", path, c.body, {}, c.headers);
            if (c.admitted) {
                EXPECT_EQ(r["code"], "0") << c.body.dump() << path;
            } else {
                EXPECT_EQ(r["msgKey"], "apiOpTokenRequired") << c.body.dump() << path;
                EXPECT_EQ(r["msg"], "op token mismatch");
            }
        }
    }
    // A session opened without a token ignores whatever token comes, with requireOpToken on or off.
    for (bool require : {false, true}) {
        cv_op::CapabilityConfig cfg = baseConfig(cv_op::kRoleAnswer);
        cfg.requireOpToken = require;
        auto plain = makeEngine(cfg, {std::make_shared<FakeDriver>(std::vector<int32_t>{21})});
        json open = answerBody("p1");
        if (require) open["opToken"] = "given";
        ASSERT_EQ(call(*plain, "POST", "session", open)["code"], "0");
        const json r = call(*plain, "GET", "session", json{{"sid", "p1"}}, {}, {{"X-Op-Token", "wrong"}});
        EXPECT_EQ(r["code"], require ? "1" : "0") << require;
    }
}

} // namespace
