// The routes that follow an open: status (with the engine's long poll and without an engine),
// info by GET and POST, reset with and without a record, resource opening; and the seven routes
// registered on a real agent server, before and after the engine is gone.
#include "agent/core/agent_server.h"
#include "agent/relay/op_routes.h"
#include "op/session/vdisk.h"
#include "tests/agent/relay/op_route_fixture.h"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

namespace {

using namespace cv_agent;
using nlohmann::json;
using relaytest::OpRouteTest;
using relaytest::Scripted;
using relaytest::callHandler;
using relaytest::eventually;

const char kResetOk[] = R"({"code":"0","msg":"ok","msgKey":"mivo.success","data":{"paper":{"p":1},"x":2}})";

json getWith(void (*handler)(const httplib::Request&, httplib::Response&), const httplib::Params& params) {
    httplib::Request req;
    req.method = "GET";
    req.params = params;
    httplib::Response res;
    handler(req, res);
    EXPECT_EQ(res.status, 200);
    return json::parse(res.body, nullptr, false);
}

TEST(OpRouteTables, ResetFolderRule) {
    struct Case {
        std::string dir, root;
        bool removable;
    };
    const Case cases[] = {
        {"/a/work/op/s1/r1", "/a/work/op", true},
        {"/a/work/op\\s1", "/a/work/op", true},
        {"/a/work/op", "/a/work/op", false},
        {"/a/work/opx/s1", "/a/work/op", false},
        {"/b/work/op/s1", "/a/work/op", false},
        {"", "/a/work/op", false},
        {"/a/work/op/s1", "", false},
    };
    for (const Case& c : cases) EXPECT_EQ(isResetRemovable(c.dir, c.root), c.removable) << c.dir << " | " << c.root;
}

class OpStatus : public OpRouteTest {
protected:
    std::shared_ptr<OpCtx> readySession(const std::string& sid, int type = 21) {
        json body = openBody(type);
        body["sid"] = sid;
        EXPECT_EQ(open(body)["code"], "0");
        engineReady(sid);
        auto r = findOpCtx(sid);
        EXPECT_TRUE(eventually([&] { return !pending(sid) && viewOf(r).state == "ready"; }));
        return r;
    }
};

TEST_F(OpStatus, FromTheRecordAloneAndFromTheEngine) {
    EXPECT_EQ(getWith(handleOpStatus, {})["msgKey"], "apiOpSessionNotFound");

    // No engine: the record's values, rev and uploadSeq 0, and the error order.
    auto bare = addRecord("s-bare", 21);
    setOpRouteSettingsForTest(routes, std::weak_ptr<cv_op::Capability>());
    struct Case {
        std::string answerError, documentError, lastError, shown;
    };
    const Case cases[] = {
        {"a", "d", "l", "a"},
        {"", "d", "l", "d"},
        {"", "", "l", "l"},
        {"", "", "", ""},
    };
    for (const Case& c : cases) {
        locked([&] {
            bare->answerError = c.answerError;
            bare->documentError = c.documentError;
            bare->lastError = c.lastError;
            return 0;
        });
        const json data = getWith(handleOpStatus, {{"sid", "s-bare"}})["data"];
        EXPECT_EQ(data["lastError"], c.shown);
        EXPECT_EQ(data["rev"], 0);
        EXPECT_EQ(data["uploadSeq"], 0);
        EXPECT_EQ(data["state"], "ready");
        EXPECT_FALSE(data.contains("unchanged"));
    }

    // An office record counts as submitted only with its document uploaded.
    struct Submitted {
        int type;
        bool posted, uploaded, shown;
    };
    for (const Submitted& s : {Submitted{21, true, false, false}, Submitted{21, true, true, true},
                               Submitted{51, true, false, true}, Submitted{51, false, true, false}}) {
        auto r = addRecord("s-sub", s.type);
        locked([&] {
            r->answerGate.hasSubmitted = s.posted;
            r->documentUploaded = s.uploaded;
            return 0;
        });
        EXPECT_EQ(getWith(handleOpStatus, {{"sid", "s-sub"}})["data"]["answerSubmitted"], s.shown) << s.type;
    }

    // With the engine: its state, revision and upload flag flow into the record.
    setOpRouteSettingsForTest(routes, engine);
    auto r = readySession("qstu01-x");
    {
        auto s = engine->findSession("qstu01-x");
        std::lock_guard<std::mutex> g(s->lock);
        s->assets["answer"] = json{{"url", "http://127.0.0.1/urlfile/S1/a.docx"}, {"uploadState", "ok"}};
        s->lastError = "apiOpUploadFailed";
        s->bumpRev();
    }
    const json data = getWith(handleOpStatus, {{"sid", "qstu01-x"}})["data"];
    EXPECT_EQ(data["state"], "ready");
    EXPECT_GT(data["rev"].get<int64_t>(), 0);
    EXPECT_EQ(data["documentUploaded"], true);
    EXPECT_EQ(data["documentError"], "apiOpUploadFailed");
    EXPECT_TRUE(data.contains("assets"));
    EXPECT_TRUE(data["remainingSec"].is_number());
    EXPECT_EQ(data["vdisk"], "");
    EXPECT_TRUE(viewOf(r).documentUploaded);
}

TEST_F(OpStatus, LongPollHeldAndAnsweredUnchanged) {
    auto r = readySession("qstu01-lp");
    const int64_t rev = getWith(handleOpStatus, {{"sid", "qstu01-lp"}})["data"]["rev"];

    // Nothing changes: held for the wait, then only the revision.
    auto t0 = std::chrono::steady_clock::now();
    json data = getWith(handleOpStatus, {{"sid", "qstu01-lp"}, {"since", std::to_string(rev)}, {"waitMs", "400"}})["data"];
    EXPECT_GE(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(350));
    EXPECT_EQ(data["unchanged"], true);
    EXPECT_EQ(data["rev"], rev);
    EXPECT_EQ(data["uploadSeq"], 0);
    EXPECT_EQ(data["state"], "ready") << "the record's state stays";
    EXPECT_EQ(viewOf(r).state, "ready");

    // A change while it waits answers at once.
    std::thread change([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        engine->notify("qstu01-lp", "answer-file-reset", json::object());
    });
    t0 = std::chrono::steady_clock::now();
    data = getWith(handleOpStatus, {{"sid", "qstu01-lp"}, {"since", std::to_string(rev)}, {"waitMs", "20000"}})["data"];
    change.join();
    EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(10000));
    EXPECT_FALSE(data.contains("unchanged"));
    EXPECT_GT(data["rev"].get<int64_t>(), rev);
}

// A question opened again while the engine still holds its closed session (the same student and
// question in an earlier exam): until the open worker has handed it to the engine, the status is
// the new record's, never the closed session's state or revision.
TEST_F(OpStatus, AnOpenNotYetInTheEngineIsNotReportedAsItsClosedSession) {
    readySession("qstu01-Q1");
    const auto closed = engine->findSession("qstu01-Q1");
    {
        auto s = closed;
        std::lock_guard<std::mutex> g(s->lock);
        s->state = cv_op::kStateClosed;
        for (int i = 0; i < 20; ++i) s->bumpRev();
    }
    const int64_t closedRev = getWith(handleOpStatus, {{"sid", "qstu01-Q1"}})["data"]["rev"];
    ASSERT_GT(closedRev, 0);
    EXPECT_EQ(viewOf(findOpCtx("qstu01-Q1")).state, "closed");

    std::function<void()> held;
    setThreadStarterForTest([&](std::function<void()> task) { held = std::move(task); });
    ASSERT_EQ(open(openBody())["code"], "0");
    ASSERT_TRUE(held);
    ASSERT_TRUE(pending("qstu01-Q1"));
    const json data = getWith(handleOpStatus, {{"sid", "qstu01-Q1"}})["data"];
    EXPECT_EQ(data["state"], "opening");
    EXPECT_EQ(data["rev"], 0) << "no revision of the closed session";
    EXPECT_EQ(viewOf(findOpCtx("qstu01-Q1")).state, "opening") << "the record keeps its own state";

    // The worker runs: from then on the engine's new session answers.
    std::thread worker(held);
    ASSERT_TRUE(eventually([&] {
        auto s = engine->findSession("qstu01-Q1");
        return s && s != closed;
    }));
    engine->notify("qstu01-Q1", "open-finished", json::object());
    worker.join();
    EXPECT_FALSE(pending("qstu01-Q1"));
    EXPECT_EQ(getWith(handleOpStatus, {{"sid", "qstu01-Q1"}})["data"]["state"], "ready");
}

// What the exam page gets of an operation question: never the marking rule, never the student's
// credentials in a URL; the engine still has both.
TEST_F(OpStatus, ThePageGetsNeitherTheRuleNorACredential) {
    const std::string rule = R"({"items":[{"check":"font","score":5}]})";
    const std::string material = console.url("/urlfile/S1/missing.docx");
    console.setDefault(kOpInfoPath, Scripted{200, infoReply(material, rule)});
    console.setDefault("/urlfile/S1/missing.docx", Scripted{404, "gone", "text/plain"});
    auto pageSafe = [](const std::string& body) {
        EXPECT_EQ(body.find("ruleString"), std::string::npos) << body;
        EXPECT_EQ(body.find("\"check\""), std::string::npos) << body;
        EXPECT_EQ(body.find("tok-1"), std::string::npos) << body;
        EXPECT_EQ(body.find("tok-SECRET"), std::string::npos) << body;
    };

    // The open: the console's rule and document, whatever the page's body claims.
    json body = openBody(21);
    body["sid"] = "qstu01-r";
    body["materialUrl"] = "http://127.0.0.1/page.docx";
    body["ruleString"] = R"({"items":[]})";
    httplib::Response res;
    callHandler(handleOpOpen, body.dump(), &res);
    pageSafe(res.body);
    EXPECT_EQ(json::parse(res.body)["data"]["materialUrl"], material);
    auto record = findOpCtx("qstu01-r");
    ASSERT_TRUE(record);
    EXPECT_EQ(locked([&] { return record->ruleString; }), rule) << "the record keeps the console's rule";
    EXPECT_EQ(locked([&] { return record->materialUrl; }), material);

    // The engine's download of the material (with the owner's token) fails: the detail it reports
    // names the URL with the token hidden, in the engine's own status and in the page's.
    ASSERT_TRUE(eventually([&] { return engineState("qstu01-r") == cv_op::kStateError; }));
    auto session = engine->findSession("qstu01-r");
    ASSERT_TRUE(session);
    std::string rawDetail;
    {
        std::lock_guard<std::mutex> g(session->lock);
        rawDetail = session->lastErrorDetail;
        EXPECT_NE(session->materialUrl.find("token=tok-1"), std::string::npos) << "downloads use the real URL";
        session->assets["answer"] = json{{"url", material + "?serviceId=S1&studentCode=stu01&token=tok-1"},
                                         {"uploadState", "ok"}};
        session->bumpRev();
    }
    EXPECT_NE(rawDetail.find("token=tok-1"), std::string::npos) << rawDetail;
    const OpDispatchResult engineStatus = dispatchOp("GET", "session", nullptr, {{"sid", "qstu01-r"}});
    ASSERT_TRUE(engineStatus.ok);
    const std::string engineText = engineStatus.data.dump();
    EXPECT_EQ(engineText.find("tok-1"), std::string::npos) << engineText;
    EXPECT_NE(engineText.find("token=***"), std::string::npos) << engineText;
    EXPECT_EQ(log().find("tok-1"), std::string::npos) << "nor in the log";

    httplib::Request statusReq;
    statusReq.method = "GET";
    statusReq.params = {{"sid", "qstu01-r"}};
    httplib::Response status;
    handleOpStatus(statusReq, status);
    pageSafe(status.body);
    EXPECT_NE(status.body.find("token=***"), std::string::npos) << status.body;

    // The information by GET and by POST.
    for (const httplib::Params& params : {httplib::Params{{"sid", "qstu01-r"}}}) {
        httplib::Request req;
        req.method = "GET";
        req.params = params;
        httplib::Response info;
        handleOpInfoGet(req, info);
        pageSafe(info.body);
        EXPECT_EQ(json::parse(info.body)["code"], "0") << info.body;
    }
    httplib::Response posted;
    callHandler(handleOpInfoPost, R"({"serviceId":"S1","studentCode":"stu01","token":"tok-1","questionId":"Q1"})",
                &posted);
    pageSafe(posted.body);
}

// The page's body never stands in for the console's question information.
TEST_F(OpStatus, WithoutTheConsolesInformationAnOfficeQuestionDoesNotOpen) {
    json body = openBody(21);
    body["materialUrl"] = materialUrl;
    body["ruleString"] = R"({"items":[]})";
    useTeacher("127.0.0.1", cv_test::freeLoopbackPort());
    EXPECT_EQ(open(body)["msgKey"], "agent.api.teacherUnreachable");
    EXPECT_EQ(recordCount(), 0u);
}

class OpInfo : public OpRouteTest {};

TEST_F(OpInfo, ByGetAndByPost) {
    EXPECT_EQ(getWith(handleOpInfoGet, {{"sid", "none"}})["msgKey"], "apiOpSessionNotFound");
    auto r = addRecord("s-info", 21);
    console.script(kOpInfoPath, Scripted{200, R"({"code":"0","data":{"materialUrl":"http://127.0.0.1/m","subId":7,"ruleString":{"a":1}}})"});
    json data = getWith(handleOpInfoGet, {{"sid", "s-info"}})["data"];
    EXPECT_EQ(data, json({{"questionId", "Q1"}, {"subId", ""}, {"materialUrl", "http://127.0.0.1/m"},
                          {"resourceUrl", ""}}))
        << "values that are not text count as absent";
    auto asked = console.requests(kOpInfoPath);
    ASSERT_EQ(asked.size(), 1u);
    EXPECT_EQ(asked[0].parsed["token"], "tok-SECRET-0001");

    // POST: a number is read as its text.
    json post = callHandler(handleOpInfoPost, R"({"serviceId":"S1","studentCode":"s","token":"t","questionId":12})");
    EXPECT_EQ(post["code"], "0");
    EXPECT_EQ(console.requests(kOpInfoPath).back().parsed["questionId"], "12");
    EXPECT_EQ(callHandler(handleOpInfoPost, "nope")["msgKey"], "agent.api.invalidJson");
    EXPECT_EQ(callHandler(handleOpInfoPost, R"({"serviceId":true})")["msgKey"], "apiOpInvalidRequest");
    EXPECT_EQ(callHandler(handleOpInfoPost, R"({"serviceId":"S1","studentCode":"s","questionId":"1"})")["msgKey"],
              "apiOpInvalidRequest");

    // The console's refusal as it came; unreachable.
    const std::string refused = R"({"code":"1","msg":"x","msgKey":"mivo.nope","data":{}})";
    console.script(kOpInfoPath, Scripted{200, refused});
    httplib::Response res;
    callHandler(handleOpInfoPost, R"({"serviceId":"S1","studentCode":"s","token":"t","questionId":"1"})", &res);
    EXPECT_EQ(res.body, refused);
    useTeacher("127.0.0.1", cv_test::freeLoopbackPort());
    post = callHandler(handleOpInfoPost, R"({"serviceId":"S1","studentCode":"s","token":"t","questionId":"1"})");
    EXPECT_EQ(post["msgKey"], "agent.api.teacherUnreachable");
    EXPECT_EQ(post["data"], json({{"teacherHost", "127.0.0.1"}}));
}

class OpReset : public OpRouteTest {};

TEST_F(OpReset, WithARecordItsFilesGoAndTheConsoleIsAsked) {
    console.setDefault(kOpResetPath, Scripted{200, kResetOk});
    json body = openBody();
    ASSERT_EQ(open(body)["code"], "0");
    engineReady("qstu01-Q1");
    auto r = findOpCtx("qstu01-Q1");
    ASSERT_TRUE(eventually([&] { return !pending("qstu01-Q1"); }));
    const std::string dir = locked([&] { return r->workDir; });
    ASSERT_TRUE(std::filesystem::is_directory(dir));
    std::vector<std::string> hook;
    setOpSessionHook([&](const std::string& sid, const std::string&, int, bool opened) {
        hook.push_back(sid + (opened ? "+" : "-"));
    });

    const json reply = callHandler(handleOpReset, R"({"sid":"qstu01-Q1"})");
    EXPECT_EQ(reply["code"], "0") << reply.dump();
    EXPECT_EQ(reply["data"], json({{"reset", true}, {"paper", {{"p", 1}}}}));
    EXPECT_EQ(engineState("qstu01-Q1"), cv_op::kStateClosed);
    EXPECT_EQ(findOpCtx("qstu01-Q1"), nullptr);
    EXPECT_FALSE(std::filesystem::exists(dir));
    EXPECT_EQ(hook, std::vector<std::string>{"qstu01-Q1-"});
    const auto asked = console.requests(kOpResetPath);
    ASSERT_EQ(asked.size(), 1u);
    EXPECT_EQ(asked[0].parsed, json({{"serviceId", "S1"}, {"studentCode", "stu01"}, {"token", "tok-1"},
                                     {"questionId", "Q1"}, {"questionType", 21}}));
}

TEST_F(OpReset, WithoutARecordAndTheRefusals) {
    EXPECT_EQ(callHandler(handleOpReset, "x")["msgKey"], "agent.api.invalidJson");
    EXPECT_EQ(callHandler(handleOpReset, R"({"sid":1})")["data"], json({{"field", "sid"}}));
    EXPECT_EQ(callHandler(handleOpReset, R"({"sid":"none","serviceId":"S1"})")["msgKey"], "apiOpSessionNotFound");
    EXPECT_EQ(console.count(kOpResetPath), 0u);

    // A full identity in the body: the console is asked, no folder removed.
    const std::string keep = workRoot() + "/keep";
    std::filesystem::create_directories(keep);
    console.script(kOpResetPath, Scripted{200, R"({"code":"0","data":{"a":1}})"});
    const std::string full =
        R"({"sid":"none","serviceId":"S1","studentCode":"s","token":"t","questionId":5,"subId":"2","questionType":"22"})";
    json reply = callHandler(handleOpReset, full);
    EXPECT_EQ(reply["data"], json({{"reset", true}, {"paper", {{"a", 1}}}}));
    EXPECT_EQ(console.requests(kOpResetPath).back().parsed,
              json({{"serviceId", "S1"}, {"studentCode", "s"}, {"token", "t"}, {"questionId", "5"}, {"subId", "2"},
                    {"questionType", 22}}));
    EXPECT_TRUE(std::filesystem::is_directory(keep));

    // The console refuses: its reply as it came, or the agent's refusal for a body that is none.
    const std::string refused = R"({"code":"1","msg":"x","msgKey":"mivo.nope","data":{}})";
    console.script(kOpResetPath, Scripted{200, refused});
    httplib::Response res;
    callHandler(handleOpReset, full, &res);
    EXPECT_EQ(res.body, refused);
    console.script(kOpResetPath, Scripted{500, "oops", "text/plain"});
    reply = callHandler(handleOpReset, full);
    EXPECT_EQ(reply["msgKey"], "apiOpInternal");
    EXPECT_EQ(reply["data"], json({{"status", 500}}));
    EXPECT_NE(log().find("[teacher]  op-reset  failed"), std::string::npos);
    useTeacher("127.0.0.1", cv_test::freeLoopbackPort());
    EXPECT_EQ(callHandler(handleOpReset, full)["msgKey"], "agent.api.teacherUnreachable");
}

TEST_F(OpReset, CloseTimeoutAndTheSharedWebFolders) {
    // The engine does not end the session in time: busy, the console not asked, the record kept.
    ASSERT_EQ(open(openBody())["code"], "0");
    engineReady("qstu01-Q1");
    ASSERT_TRUE(eventually([&] { return !pending("qstu01-Q1"); }));
    engineSessionStuckClosing("qstu01-Q1");
    {
        relaytest::ManualRelayClock clock;
        relaytest::ClockScope scope(&clock);
        const json reply = callHandler(handleOpReset, R"({"sid":"qstu01-Q1"})");
        EXPECT_EQ(reply["msgKey"], "apiOpSessionBusy");
        EXPECT_EQ(reply["data"], json({{"detail", "close_timeout"}}));
    }
    EXPECT_NE(findOpCtx("qstu01-Q1"), nullptr);
    EXPECT_EQ(console.count(kOpResetPath), 0u);
    resetOpRegistryForTest();

    // A web reset keeps the shared folders while another web question lives, else empties them.
    console.setDefault(kOpResetPath, Scripted{200, kResetOk});
    for (const char* sub : {"/web/resource", "/resource", "/material"}) {
        std::filesystem::create_directories(vdiskRoot() + sub);
        ASSERT_TRUE(cv_test::writeFile(vdiskRoot() + sub + "/f.txt", "x"));
    }
    auto web1 = addRecord("w1", 51);
    auto web2 = addRecord("w2", 52);
    ASSERT_EQ(callHandler(handleOpReset, R"({"sid":"w1"})")["code"], "0");
    for (const char* sub : {"/web/resource", "/resource", "/material"})
        EXPECT_TRUE(std::filesystem::exists(vdiskRoot() + sub + "/f.txt")) << sub;
    ASSERT_EQ(callHandler(handleOpReset, R"({"sid":"w2"})")["code"], "0");
    for (const char* sub : {"/web/resource", "/resource", "/material"}) {
        EXPECT_TRUE(std::filesystem::is_directory(vdiskRoot() + sub)) << sub;
        EXPECT_FALSE(std::filesystem::exists(vdiskRoot() + sub + "/f.txt")) << sub;
    }
}

class OpResource : public OpRouteTest {
protected:
    void SetUp() override {
        OpRouteTest::SetUp();
        setFolderOpenerForTest([this](const std::string& target) {
            std::lock_guard<std::mutex> lock(mu);
            shown.push_back(target);
            return shellResult;
        });
    }
    void TearDown() override {
        setFolderOpenerForTest(nullptr);
        OpRouteTest::TearDown();
    }
    std::mutex mu;
    std::vector<std::string> shown;
    bool shellResult = true;
};

TEST_F(OpResource, OncePerTwoSecondsAndOnlyWhenReady) {
    relaytest::ManualRelayClock clock;
    relaytest::ClockScope scope(&clock);
    EXPECT_EQ(callHandler(handleOpResourceOpen, "[")["msgKey"], "agent.api.invalidJson");
    EXPECT_EQ(callHandler(handleOpResourceOpen, R"({"sid":2})")["data"], json({{"field", "sid"}}));
    EXPECT_EQ(callHandler(handleOpResourceOpen, R"({"sid":"none"})")["msgKey"], "apiOpSessionNotFound");

    auto doc = addRecord("s-doc", 21);
    locked([&] {
        doc->resourceUrl = "http://127.0.0.1/r.zip";
        doc->state = "opening";
        return 0;
    });
    EXPECT_EQ(callHandler(handleOpResourceOpen, R"({"sid":"s-doc"})")["data"], json({{"opened", false}, {"vdisk", ""}}));
    locked([&] { return doc->state = "ready", doc->vdiskMounted = true, 0; });
    // Ready, but drive X maps no folder: nothing to open, the shell not asked.
    EXPECT_EQ(callHandler(handleOpResourceOpen, R"({"sid":"s-doc"})")["data"], json({{"opened", false}, {"vdisk", ""}}));
    EXPECT_TRUE(shown.empty());
    // Mapped: the shell opens the folder, which is also what the student is told.
    const std::string folder = vdiskRoot() + "/resource";
    std::filesystem::create_directories(folder);
    std::string error;
    ASSERT_TRUE(cv_op::vdisk::mount("X", folder, &error)) << error;
    EXPECT_EQ(callHandler(handleOpResourceOpen, R"({"sid":"s-doc"})")["data"], json({{"opened", true}, {"vdisk", folder}}));
    clock.now += 1999;
    EXPECT_EQ(callHandler(handleOpResourceOpen, R"({"sid":"s-doc"})")["data"], json({{"opened", true}, {"vdisk", folder}}));
    EXPECT_EQ(shown, std::vector<std::string>{folder}) << "the second open within 2 s does not ask the shell";
    clock.now += 1;
    shellResult = false;
    const json failed = callHandler(handleOpResourceOpen, R"({"sid":"s-doc"})");
    EXPECT_EQ(failed["msgKey"], "apiOpInternal");
    EXPECT_EQ(failed["data"], json({{"detail", "open_failed"}}));
    EXPECT_EQ(shown.size(), 2u);

    // A web record needs its drive; without a resource nothing is shown.
    auto web = addRecord("s-web", 51);
    locked([&] { return web->resourceUrl = "http://127.0.0.1/r.zip", 0; });
    EXPECT_EQ(callHandler(handleOpResourceOpen, R"({"sid":"s-web"})")["data"]["opened"], false);
    auto bare = addRecord("s-bare", 51);
    locked([&] { return bare->vdiskMounted = true, 0; });
    EXPECT_EQ(callHandler(handleOpResourceOpen, R"({"sid":"s-bare"})")["data"]["opened"], false);
    EXPECT_EQ(shown.size(), 2u);
}

// ---- registration ------------------------------------------------------------------------------

class OpRegistration : public OpRouteTest {};

TEST_F(OpRegistration, SevenRoutesEachOnItsMethodAndWithoutTheEngine) {
    clearOpRouteSettingsForTest();
    AgentServer server;
    server.m_port = cv_test::freeLoopbackPort();
    registerOpRoutes(server, engine, routes);
    ASSERT_TRUE(server.start());
    EXPECT_NE(log().find("[op] registered /local/op/ques/* (7 routes) workRoot= " + workRoot() + "  vdiskRoot= " +
                         vdiskRoot()),
              std::string::npos)
        << log();
    EXPECT_EQ(opEngine(), engine);
    httplib::Client c("127.0.0.1", server.boundPort());
    struct Case {
        const char* method;
        const char* path;
        const char* servedKey;   // the handler's answer to an empty request
    };
    const Case cases[] = {
        {"GET", "/local/op/ques/status", "apiOpSessionNotFound"},
        {"GET", "/local/op/ques/info", "apiOpSessionNotFound"},
        {"POST", "/local/op/ques/info", "agent.api.invalidJson"},
        {"POST", "/local/op/ques/open", "agent.api.invalidJson"},
        {"POST", "/local/op/ques/answer", "agent.api.invalidJson"},
        {"POST", "/local/op/ques/resource/open", "agent.api.invalidJson"},
        {"POST", "/local/op/ques/reset", "agent.api.invalidJson"},
    };
    for (const Case& k : cases) {
        const bool get = std::string(k.method) == "GET";
        auto served = get ? c.Get(k.path) : c.Post(k.path, "", "application/json");
        ASSERT_TRUE(served) << k.path;
        EXPECT_EQ(json::parse(served->body)["msgKey"], k.servedKey) << k.method << " " << k.path << served->body;
        auto other = get ? c.Post(k.path, "{}", "application/json") : c.Get(k.path);
        ASSERT_TRUE(other);
        const bool bothMethods = std::string(k.path) == "/local/op/ques/info";
        if (!bothMethods) EXPECT_EQ(other->status, 404) << "the other method of " << k.path;
    }

    // Once the engine is gone the routes still answer, from the records alone.
    addRecord("s1", 21);
    std::weak_ptr<cv_op::Capability> weak = engine;
    engine.reset();
    EXPECT_TRUE(weak.expired()) << "the routes keep no engine alive";
    auto status = c.Get("/local/op/ques/status?sid=s1");
    ASSERT_TRUE(status);
    const json data = json::parse(status->body)["data"];
    EXPECT_EQ(data["state"], "ready");
    EXPECT_EQ(data["rev"], 0);
    console.setDefault(kOpResetPath, Scripted{200, kResetOk});
    auto reset = c.Post("/local/op/ques/reset", R"({"sid":"s1"})", "application/json");
    ASSERT_TRUE(reset);
    EXPECT_EQ(json::parse(reset->body)["code"], "0") << reset->body;
    auto opened = c.Post("/local/op/ques/open", openBody().dump(), "application/json");
    ASSERT_TRUE(opened);
    EXPECT_EQ(json::parse(opened->body)["code"], "0") << opened->body;
    ASSERT_TRUE(eventually([&] { return !pending("qstu01-Q1"); }));
    EXPECT_EQ(viewOf(findOpCtx("qstu01-Q1")).state, "error") << "no engine to open it in";
    EXPECT_EQ(viewOf(findOpCtx("qstu01-Q1")).lastEvent, "open_failed");
    server.stop();
}

} // namespace
