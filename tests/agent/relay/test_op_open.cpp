// Opening an operation question on the agent: the sid, host and lifetime rules, the refusals in
// their order, reuse, reopen and replacement of a session of the same sid, the takeover of another
// student's sessions, and the open worker against a real engine with a fake driver.
#include "agent/relay/op_open.h"
#include "op/session/vdisk.h"
#include "tests/agent/relay/op_route_fixture.h"
#include "tests/support/test_support.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <system_error>

namespace {

using namespace cv_agent;
using nlohmann::json;
using relaytest::OpRouteTest;
using relaytest::Scripted;
using relaytest::callHandler;
using relaytest::eventually;

// ---- tables ------------------------------------------------------------------------------------

TEST(OpOpenTables, SidRules) {
    EXPECT_EQ(makeDefaultSid("s1", "7", "3"), "qs1-7-3");
    EXPECT_EQ(makeDefaultSid("s1", "7", ""), "qs1-7");
    struct Case {
        std::string sid, student;
        bool valid;
    };
    const Case cases[] = {
        {"qs1-7", "s1", true},
        {"a", "", true},
        {"A.b_c-9", "", true},
        {std::string(64, 'a'), "", true},
        {std::string(65, 'a'), "", false},
        {"", "", false},
        {"-qs1", "s1", false},
        {"qs1_", "s1", false},
        {".x", "", false},
        {"q s1", "s1", false},
        {"q/s1", "s1", false},
        {"qs1-7", "s2", false},
        {"q\xc3\xa9s1", "s1", false},
    };
    for (const Case& c : cases) EXPECT_EQ(isValidSid(c.sid, c.student), c.valid) << c.sid << " / " << c.student;
}

TEST(OpOpenTables, DownloadHosts) {
    const std::vector<std::string> hosts{"10.0.0.5"};
    struct Case {
        std::string url;
        std::vector<std::string> hosts;
        bool allowed;
    };
    const Case cases[] = {
        {"http://user:pw@localhost:8080/m.docx", {}, true},
        {"http://127.0.0.1:29292/urlfile/m.docx", {}, true},
        {"http://10.0.0.5:29292/m.docx", hosts, true},
        {"http://10.0.0.6:29292/m.docx", hosts, false},
        {"http://10.0.0.5.evil/m.docx", hosts, false},
        {"http://LOCALHOST/m.docx", {}, false},
        {"http://x@10.0.0.5/m.docx", hosts, true},
        {"10.0.0.5/m.docx", hosts, false},
        {"localhost/m.docx", {}, false},
        {"http:///m.docx", {"*"}, false},
        {"http://anything.lan/m.docx", {"*"}, true},
    };
    for (const Case& c : cases) EXPECT_EQ(isAllowedDownloadHost(c.url, c.hosts), c.allowed) << c.url;

    EXPECT_TRUE(sameUrlPath("http://a:1/urlfile/m.docx?x=1", "http://b/urlfile/m.docx#f"));
    EXPECT_FALSE(sameUrlPath("http://a/urlfile/m.docx", "http://a/urlfile/n.docx"));
    EXPECT_TRUE(sameUrlPath("", ""));
}

TEST(OpOpenTables, Lifetime) {
    struct Case {
        const char* body;
        int ttl;
    };
    const Case cases[] = {
        {R"({"remainingSecs":0})", 600},
        {R"({"remainingSecs":50000})", 43200},
        {R"({"remainingSecs":-100})", 600},
        {R"({"remainingSecs":100.9})", 700},
        {R"({"remainingSecs":1e300})", 43200},
        {R"({"remainingSecs":"100","remainingSec":200})", 800},
        {R"({"remainingSec":42600})", 43200},
        {R"({"remainingSecs":null})", 14400},
        {R"({})", 14400},
    };
    for (const Case& c : cases) EXPECT_EQ(opTtlSec(json::parse(c.body)), c.ttl) << c.body;
}

class OpOpen : public OpRouteTest {};

// No drive letters here: the student is told the folder the drive maps, nothing without one.
TEST_F(OpOpen, DriveTextIsTheMappedFolder) {
    EXPECT_EQ(vdiskText(), "") << "drive X maps nothing";
    const std::string folder = vdiskRoot() + "/material";
    std::filesystem::create_directories(folder);
    std::string error;
    ASSERT_TRUE(cv_op::vdisk::mount("X", folder + "/", &error)) << error;
    EXPECT_EQ(vdiskText(), folder);
    OpRouteSettings none = routes;
    none.vdiskDrive.clear();
    setOpRouteSettingsForTest(none, engine);
    EXPECT_EQ(vdiskText(), "") << "no drive configured";
    ASSERT_TRUE(cv_op::vdisk::unmount("X", &error)) << error;
}

TEST_F(OpOpen, StaleScanWindows) {
    const int64_t now = 10000000;
    auto add = [&](const std::string& sid, const std::string& student, const std::string& service,
                   const std::string& state, int64_t last) {
        auto r = addRecord(sid, 21);
        locked([&] {
            r->studentCode = student;
            r->serviceId = service;
            r->state = state;
            r->lastActivityMs = last;
            return 0;
        });
        return r;
    };
    struct Case {
        std::string student, service, state;
        int64_t last;
        bool stale, busy, closing;
    };
    const Case cases[] = {
        {"other", "S9", "ready", now - 180001, true, false, false},
        {"other", "S9", "ready", now - 180000, false, true, false},
        {"other", "S9", "ready", 0, false, true, false},
        {"other", "S9", "ready", now + 5, false, true, false},
        {"stu01", "S9", "ready", now - 999999, false, false, false},    // the same student
        {"other", "S1", "ready", now - 999999, false, false, false},    // the same service
        {"other", "S9", "closed", now - 999999, false, false, false},
        {"other", "S9", "closing", now - 999999, true, false, true},
        {"stu01", "S1", "closing", now - 10, false, false, true},
    };
    for (const Case& c : cases) {
        resetOpRegistryForTest();
        add("x1", c.student, c.service, c.state, c.last);
        const StaleScan scan = findStaleSessions("stu01", "S1", now);
        EXPECT_EQ(scan.sessions.size(), c.stale ? 1u : 0u) << c.student << c.service << c.state << c.last;
        EXPECT_EQ(scan.busy, c.busy) << c.student << c.service << c.state << c.last;
        EXPECT_EQ(scan.closing, c.closing) << c.student << c.service << c.state << c.last;
    }
}

// Every refusal of the open, in the order the request is checked; nothing is stored for any.
TEST_F(OpOpen, RefusalsInOrder) {
    struct Case {
        std::string name;
        std::string body;
        std::string msgKey;
        json data;
    };
    auto with = [](json b, const std::string& key, json v) {
        b[key] = std::move(v);
        return b.dump();
    };
    const json base = openBody();
    const Case cases[] = {
        {"not json", "{", "agent.api.invalidJson", json::object()},
        {"not an object", "[1]", "agent.api.invalidJson", json::object()},
        {"serviceId 1.5", with(base, "serviceId", 1.5), "apiOpInvalidRequest", json::object()},
        {"questionId true", with(base, "questionId", true), "apiOpInvalidRequest", json::object()},
        {"token a number", with(base, "token", 5), "apiOpInvalidRequest", json::object()},
        {"sid not text", with(base, "sid", json::array()), "apiOpInvalidRequest", json::object()},
        {"token empty", with(base, "token", ""), "apiOpInvalidRequest", json::object()},
        {"questionType 21a", with(base, "questionType", "21a"), "apiOpInvalidRequest", json::object()},
        {"questionType +", with(base, "questionType", "+"), "apiOpInvalidRequest", json::object()},
        {"questionType 21.0", with(base, "questionType", 21.0), "apiOpInvalidRequest", json::object()},
        {"subType 0", with(json::parse(with(base, "subId", "3")), "subType", 0), "apiOpInvalidRequest",
         json{{"field", "subType"}}},
        {"subType missing", with(base, "subId", "3"), "apiOpInvalidRequest", json{{"field", "subType"}}},
        {"type 30", with(base, "questionType", 30), "apiOpQuestionTypeUnsupported",
         json{{"questionType", 30}, {"subType", 0}}},
        {"sub type 24", with(json::parse(with(base, "subId", "3")), "subType", 24), "apiOpQuestionTypeUnsupported",
         json{{"questionType", 21}, {"subType", 24}}},
        {"sid starts with a dash", with(base, "sid", "-qstu01"), "apiOpInvalidRequest", json{{"field", "sid"}}},
        {"sid without the student", with(base, "sid", "q-other-1"), "apiOpInvalidRequest", json{{"field", "sid"}}},
        {"sid of 65", with(base, "sid", "stu01" + std::string(60, 'a')), "apiOpInvalidRequest",
         json{{"field", "sid"}}},
    };
    for (const Case& c : cases) {
        const json reply = callHandler(handleOpOpen, c.body);
        EXPECT_EQ(reply["code"], "1") << c.name;
        EXPECT_EQ(reply["msgKey"], c.msgKey) << c.name << " " << reply.dump();
        EXPECT_EQ(reply["data"], c.data) << c.name << " " << reply.dump();
    }
    EXPECT_EQ(console.count(kOpInfoPath), 0u) << "every refusal comes before the console is asked";
    EXPECT_EQ(recordCount(), 0u);
}

TEST_F(OpOpen, ConsoleRefusals) {
    // The console answers with a failure and the open lacks material: its reply as it came.
    const std::string refused = R"({"code":"1","msg":"no","msgKey":"mivo.student.tokenInvalid","data":{}})";
    console.script(kOpInfoPath, Scripted{200, refused});
    httplib::Response res;
    callHandler(handleOpOpen, openBody().dump(), &res);
    EXPECT_EQ(res.body, refused);

    // A console reply that is no JSON reply: refused by the agent with the status.
    console.script(kOpInfoPath, Scripted{502, "<html>bad gateway</html>", "text/html"});
    json reply = open(openBody());
    EXPECT_EQ(reply["msgKey"], "apiOpDownloadFailed");
    EXPECT_EQ(reply["data"], json({{"status", 502}}));

    // With material but no rule an office question still needs the console.
    console.script(kOpInfoPath, Scripted{200, refused});
    json withMaterial = openBody();
    withMaterial["materialUrl"] = materialUrl;
    callHandler(handleOpOpen, withMaterial.dump(), &res);
    EXPECT_EQ(res.body, refused);

    // An info value that is not text counts as absent: no material after both fetches.
    console.script(kOpInfoPath, Scripted{200, R"({"code":"0","data":{"materialUrl":5,"ruleString":"r"}})"});
    console.script(kOpInfoPath, Scripted{200, R"({"code":"0","data":{"materialUrl":["x"]}})"});
    reply = open(openBody());
    EXPECT_EQ(reply["msgKey"], "apiOpDownloadFailed");
    EXPECT_EQ(reply["data"], json({{"field", "materialUrl"}}));
    EXPECT_NE(log().find("[op] open: materialUrl empty; questionId= Q1  subId=   infoOk= true"), std::string::npos)
        << log();

    // A material URL on a host of the lab that is not the teacher.
    console.script(kOpInfoPath, Scripted{200, infoReply("http://10.9.9.9/m.docx", "r")});
    reply = open(openBody());
    EXPECT_EQ(reply["msgKey"], "apiOpDownloadFailed");
    EXPECT_EQ(reply["data"], json({{"field", "materialUrl"}, {"url", "http://10.9.9.9/m.docx"}}));

    // The same for a resource package.
    console.script(kOpInfoPath, Scripted{200, R"({"code":"0","data":{"resourceUrl":"http://10.9.9.9/r.zip"}})"});
    json web = openBody(55);
    reply = open(web);
    EXPECT_EQ(reply["data"], json({{"field", "resourceUrl"}, {"url", "http://10.9.9.9/r.zip"}}));
    EXPECT_EQ(recordCount(), 0u);
    EXPECT_EQ(engine->findSession("qstu01-Q1"), nullptr);
}

TEST_F(OpOpen, SecondFetchFillsWhatTheFirstLacked) {
    setThreadStarterForTest([](std::function<void()>) {});
    const std::string busy = R"({"code":"1","msg":"x","msgKey":"mivo.busy","data":{}})";
    const std::string ruleOnly = R"({"code":"0","data":{"ruleString":{"k":1}}})";
    const std::string materialOnly =
        R"({"code":"0","data":{"materialUrl":")" + materialUrl + R"(","resourceUrl":"http://127.0.0.1/r.zip"}})";

    // The first fetch gives the rule only: a second one fills the material and the resource.
    console.script(kOpInfoPath, Scripted{200, ruleOnly});
    console.script(kOpInfoPath, Scripted{200, materialOnly});
    json reply = open(openBody(22));
    ASSERT_EQ(reply["code"], "0") << reply.dump();
    EXPECT_EQ(reply["data"]["materialUrl"], materialUrl);
    EXPECT_EQ(reply["data"]["resourceUrl"], "http://127.0.0.1/r.zip");
    EXPECT_FALSE(reply["data"].contains("ruleString")) << "the rule stays with the agent";
    const auto kept = findOpCtx("qstu01-Q1");
    ASSERT_TRUE(kept);
    EXPECT_EQ(locked([&] { return kept->ruleString; }), "{\"k\":1}");
    EXPECT_EQ(reply["data"]["vdisk"], "") << "drive X maps no folder yet";
    EXPECT_EQ(console.count(kOpInfoPath), 2u);
    resetOpRegistryForTest();

    // The second fetch refused: the console's reply as it came, nothing kept.
    console.script(kOpInfoPath, Scripted{200, ruleOnly});
    console.script(kOpInfoPath, Scripted{200, busy});
    httplib::Response res;
    callHandler(handleOpOpen, openBody(22).dump(), &res);
    EXPECT_EQ(res.body, busy);
    EXPECT_EQ(console.count(kOpInfoPath), 4u);
    EXPECT_EQ(recordCount(), 0u);
}

TEST_F(OpOpen, ConsoleUnreachable) {
    useTeacher("127.0.0.1", cv_test::freeLoopbackPort());
    json reply = open(openBody());
    EXPECT_EQ(reply["msgKey"], "agent.api.teacherUnreachable");
    EXPECT_EQ(reply["data"], json({{"teacherHost", "127.0.0.1"}}));

    // A web question goes on with what the page gave.
    setThreadStarterForTest([](std::function<void()>) {});
    reply = open(openBody(51));
    EXPECT_EQ(reply["code"], "0") << reply.dump();
    EXPECT_EQ(reply["data"]["state"], "opening");
    EXPECT_EQ(reply["data"]["wpsNative"], false);
}

TEST_F(OpOpen, OfficeQuestionToReadyWithItsRecord) {
    json body = openBody();
    body["questionName"] = "  \t ";
    body["questionId"] = 7;
    body["remainingSecs"] = 100.9;
    body["baseContent"] = json{{"k", 1}};
    body["content"] = "do this";
    const json reply = open(body);
    ASSERT_EQ(reply["code"], "0") << reply.dump();
    EXPECT_EQ(reply["data"], json({{"sid", "qstu01-7"},
                                   {"questionType", 21},
                                   {"state", "opening"},
                                   {"wpsNative", true},
                                   {"materialUrl", materialUrl},
                                   {"resourceUrl", ""},
                                   {"vdisk", ""}}));
    auto record = findOpCtx("qstu01-7");
    ASSERT_TRUE(record);
    locked([&] {
        EXPECT_EQ(record->questionName, "7");
        EXPECT_EQ(record->ttlSec, 700);
        EXPECT_EQ(record->baseContent, "{\"k\":1}");
        EXPECT_TRUE(record->workDir.rfind(workRoot() + "/qstu01-7/", 0) == 0) << record->workDir;
        return 0;
    });
    EXPECT_TRUE(std::filesystem::is_directory(locked([&] { return record->workDir; })));
    EXPECT_NE(log().find("[op] open name sid= qstu01-7  qid= 7  qname= 7  nameSource= fallback-qid"), std::string::npos)
        << log();

    engineReady("qstu01-7");
    ASSERT_TRUE(eventually([&] { return viewOf(record).state == "ready"; }));
    EXPECT_FALSE(viewOf(record).vdiskMounted);
    EXPECT_TRUE(eventually([&] { return !pending("qstu01-7"); }));
    const auto opened = driver->openCalls();
    ASSERT_EQ(opened.size(), 1u);
    EXPECT_EQ(opened[0].content, "do this");
    EXPECT_EQ(opened[0].questionId, "7");
}

TEST_F(OpOpen, WebQuestionReadyMountsAndSubTypeDecides) {
    json body = openBody(21);
    body["subId"] = "3";
    body["subType"] = 55;
    body["questionType"] = "21";
    const json reply = open(body);
    ASSERT_EQ(reply["code"], "0") << reply.dump();
    EXPECT_EQ(reply["data"]["wpsNative"], false);
    EXPECT_EQ(reply["data"]["questionType"], 21);
    auto record = findOpCtx("qstu01-Q1-3");
    ASSERT_TRUE(record);
    engineReady("qstu01-Q1-3");
    ASSERT_TRUE(eventually([&] { return viewOf(record).state == "ready"; }));
    EXPECT_TRUE(viewOf(record).vdiskMounted);
    EXPECT_EQ(locked([&] { return record->effectiveType; }), 55);
}

TEST_F(OpOpen, WorkerToErrorAndToPending) {
    driver->openResult = cv_op::OpResult::fail("apiOpPluginUnavailable", "no office", false);
    ASSERT_EQ(open(openBody())["code"], "0");
    auto record = findOpCtx("qstu01-Q1");
    ASSERT_TRUE(eventually([&] { return viewOf(record).state == "error"; }, cv_test::kHangGuardMs));
    EXPECT_EQ(viewOf(record).lastEvent, "open_failed");
    EXPECT_EQ(viewOf(record).lastError, "apiOpPluginUnavailable");
    EXPECT_TRUE(eventually([&] { return !pending("qstu01-Q1"); }));

    // An engine that never reports the document: still opening after 30 s, "open_pending".
    driver->openResult = cv_op::OpResult::success(json{{"clientId", 3}});
    relaytest::ManualRelayClock clock;
    relaytest::ClockScope scope(&clock);
    json other = openBody(22, "stu01", "S1", "Q2");
    ASSERT_EQ(open(other)["code"], "0");
    auto second = findOpCtx("qstu01-Q2");
    ASSERT_TRUE(eventually([&] { return !pending("qstu01-Q2"); }, cv_test::kHangGuardMs));
    EXPECT_EQ(viewOf(second).state, "opening");
    EXPECT_EQ(viewOf(second).lastEvent, "open_pending");
    EXPECT_GE(clock.now.load(), 1000000 + 30000);
}

TEST_F(OpOpen, ReuseWhileTheWorkerRunsAndAfterASpawnFailure) {
    setThreadStarterForTest(
        [](std::function<void()>) { throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again)); });
    ASSERT_EQ(open(openBody())["code"], "0");
    EXPECT_NE(log().find("[op] failed to spawn worker thread"), std::string::npos);
    auto record = findOpCtx("qstu01-Q1");
    ASSERT_TRUE(record);
    EXPECT_TRUE(pending("qstu01-Q1"));
    setThreadStarterForTest(nullptr);

    // The same question again: answered from the record, the engine not asked.
    const json again = open(openBody());
    EXPECT_EQ(again["code"], "0");
    EXPECT_EQ(again["data"]["state"], "opening");
    EXPECT_EQ(findOpCtx("qstu01-Q1"), record);
    EXPECT_EQ(engine->findSession("qstu01-Q1"), nullptr);
    EXPECT_EQ(driver->openCount(), 0u);

    // Another question under the same sid is refused, even with reopen.
    json mismatch = openBody(21, "stu01", "S1", "Q9");
    mismatch["sid"] = "qstu01-Q1";
    mismatch["reopen"] = true;
    EXPECT_EQ(open(mismatch)["data"], json({{"field", "sid"}, {"detail", "sid_question_mismatch"}}));

    // A reopen that is not a boolean.
    json badReopen = openBody();
    badReopen["reopen"] = "yes";
    const json refused = open(badReopen);
    EXPECT_EQ(refused["msgKey"], "apiOpInvalidRequest");
    EXPECT_EQ(refused["data"], json({{"field", "reopen"}}));
    locked([] { return cv_agent::opRegistry().pendingOpen.clear(), 0; });
}

TEST_F(OpOpen, ReuseAliveSessionReplaceOtherwise) {
    ASSERT_EQ(open(openBody())["code"], "0");
    engineReady("qstu01-Q1");
    auto first = findOpCtx("qstu01-Q1");
    ASSERT_TRUE(eventually([&] { return !pending("qstu01-Q1") && viewOf(first).state == "ready"; }));

    // Alive in the engine, same material path: reused.
    EXPECT_EQ(open(openBody())["data"]["state"], "ready");
    EXPECT_EQ(findOpCtx("qstu01-Q1"), first);
    EXPECT_EQ(driver->openCount(), 1u);

    // The driver no longer alive: replaced, the engine open marked as a retry.
    {
        std::lock_guard<std::mutex> g(driver->mu);
        driver->alive = false;
    }
    ASSERT_EQ(open(openBody())["data"]["state"], "opening");
    auto second = findOpCtx("qstu01-Q1");
    EXPECT_NE(second, first);
    EXPECT_EQ(viewOf(first).state, "closed");
    EXPECT_TRUE(locked([&] { return second->replacedExisting; }));
    {
        std::lock_guard<std::mutex> g(driver->mu);
        driver->alive = true;
    }
    // The engine still has the live session of the sid and answers the new record's open with it.
    ASSERT_TRUE(eventually([&] { return !pending("qstu01-Q1") && viewOf(second).state == "ready"; }));
    EXPECT_EQ(driver->openCount(), 1u);

    // A record in error: replaced.
    markOpError(second, "apiOpInternal", "x");
    ASSERT_EQ(open(openBody())["data"]["state"], "opening");
    EXPECT_NE(findOpCtx("qstu01-Q1"), second);
    EXPECT_TRUE(eventually([&] { return !pending("qstu01-Q1"); }));
}

TEST_F(OpOpen, ReopenClosesFirstAndTimesOut) {
    ASSERT_EQ(open(openBody())["code"], "0");
    engineReady("qstu01-Q1");
    auto first = findOpCtx("qstu01-Q1");
    ASSERT_TRUE(eventually([&] { return !pending("qstu01-Q1"); }));

    json reopen = openBody();
    reopen["reopen"] = true;
    ASSERT_EQ(open(reopen)["data"]["state"], "opening");
    EXPECT_NE(findOpCtx("qstu01-Q1"), first);
    ASSERT_FALSE(driver->closeCalls().empty());
    EXPECT_FALSE(driver->closeCalls().back().sendEndExam);
    ASSERT_TRUE(eventually([&] { return driver->openCount() == 2u; }));
    engine->notify("qstu01-Q1", "open-finished", json::object());
    ASSERT_TRUE(eventually([&] { return !pending("qstu01-Q1") && viewOf(findOpCtx("qstu01-Q1")).state == "ready"; }));

    // An engine that does not end the session within 3 s: busy, the record kept.
    auto current = findOpCtx("qstu01-Q1");
    engineSessionStuckClosing("qstu01-Q1");
    relaytest::ManualRelayClock clock;
    relaytest::ClockScope scope(&clock);
    const json busy = open(reopen);
    EXPECT_EQ(busy["msgKey"], "apiOpSessionBusy");
    EXPECT_EQ(busy["data"], json({{"field", "reopen"}}));
    EXPECT_EQ(findOpCtx("qstu01-Q1"), current);
    EXPECT_NE(log().find("[op] reopen close timeout sid= qstu01-Q1   kernelState=closing"), std::string::npos) << log();
}

TEST_F(OpOpen, TakeoverOfAnotherStudentsSessions) {
    relaytest::ManualRelayClock clock;
    relaytest::ClockScope scope(&clock);
    // Active 60 s ago: busy; closing: the closing key.
    auto other = addRecord("qold-1", 51);
    locked([&] {
        other->studentCode = "old";
        other->serviceId = "S0";
        other->lastActivityMs = clock.now.load() - 60000;
        return 0;
    });
    json reply = open(openBody());
    EXPECT_EQ(reply["msgKey"], "apiOpSessionBusy");
    EXPECT_EQ(reply["data"], json::object());
    auto closing = addRecord("qold-2", 21);
    locked([&] { return closing->state = "closing", 0; });
    EXPECT_EQ(open(openBody())["msgKey"], "apiOpClosingInProgress");
    resetOpRegistryForTest();

    // Idle, but its finalize leaves it live: still busy after the takeover.
    auto held = addRecord("qold-3", 21);
    locked([&] {
        held->studentCode = "old";
        held->serviceId = "S0";
        held->lastActivityMs = clock.now.load() - 200000;
        held->finalizeState = "running";
        return 0;
    });
    reply = open(openBody());
    EXPECT_EQ(reply["msgKey"], "apiOpSessionBusy");
    EXPECT_EQ(reply["data"], json::object());
    EXPECT_EQ(findOpCtx("qstu01-Q1"), nullptr);
    resetOpRegistryForTest();

    // Idle for 200 s: finalized, then the open goes on.
    other = addRecord("qold-1", 51);
    locked([&] {
        other->studentCode = "old";
        other->serviceId = "S0";
        other->lastActivityMs = clock.now.load() - 200000;
        return 0;
    });
    reply = open(openBody());
    EXPECT_EQ(reply["code"], "0") << reply.dump();
    EXPECT_EQ(viewOf(other).state, "closed");
    EXPECT_NE(log().find("[op] takeover: finalize  1  stale student session(s)"), std::string::npos) << log();

    // A live record of the same student under another sid is closed when the new one goes in.
    engineReady("qstu01-Q1");
    ASSERT_TRUE(eventually([&] { return !pending("qstu01-Q1"); }));
    auto first = findOpCtx("qstu01-Q1");
    ASSERT_EQ(open(openBody(21, "stu01", "S1", "Q2"))["code"], "0");
    EXPECT_EQ(viewOf(first).state, "closed");
    EXPECT_EQ(findOpCtx("qstu01-Q1"), nullptr);
    ASSERT_TRUE(eventually([&] { return driver->openCount() == 2u; }));
    engine->notify("qstu01-Q2", "open-finished", json::object());
}

TEST_F(OpOpen, EngineOpensOneAtATime) {
    // The first open's worker follows its session (the document never reported) ...
    ASSERT_EQ(open(openBody())["code"], "0");
    ASSERT_TRUE(eventually([&] { return driver->openCount() == 1u; }));
    // ... so the second one's engine open waits for it.
    ASSERT_EQ(open(openBody(21, "stu01", "S1", "Q2"))["code"], "0");
    std::this_thread::sleep_for(std::chrono::milliseconds(700));
    EXPECT_EQ(engine->findSession("qstu01-Q2"), nullptr);
    EXPECT_TRUE(pending("qstu01-Q2"));
    engine->notify("qstu01-Q1", "open-finished", json::object());
    ASSERT_TRUE(eventually([&] { return engine->findSession("qstu01-Q2") != nullptr; }, cv_test::kHangGuardMs));
    engineReady("qstu01-Q2");
    EXPECT_TRUE(eventually([&] { return !pending("qstu01-Q2"); }));
}

TEST_F(OpOpen, TeacherHostReachesTheEngineAtOpen) {
    // An engine built without the teacher's host downloads from it once an open has added it.
    cv_op::CapabilityConfig cfg = engine->config();
    cfg.downloadHosts = {"localhost"};
    engine = std::make_shared<cv_op::Capability>(cfg);
    engine->setClockForTest(&engineClock);
    engine->registerDriver(driver);
    setOpRouteSettingsForTest(routes, engine);
    ASSERT_EQ(open(openBody())["code"], "0");
    engineReady("qstu01-Q1");
    EXPECT_EQ(engine->config().downloadHosts, (std::vector<std::string>{"localhost", "127.0.0.1"}));
    ASSERT_EQ(driver->openCalls().size(), 1u);
    EXPECT_FALSE(driver->openCalls()[0].materialPath.empty());
}

} // namespace
