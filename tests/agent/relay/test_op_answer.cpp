// Answer submission: the answer route, the normalised result, the automatic submission and the
// gate between them, against the scripted loopback console.
#include "agent/relay/op_answer.h"
#include "agent/relay/teacher_api.h"
#include "tests/agent/relay/relay_test_support.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

namespace {

using namespace cv_agent;
using nlohmann::json;
using relaytest::RelayTest;
using relaytest::Scripted;

const std::string kAnswerPath = "/api/mivo/student/op/ques/answer";
const char* kSaved = R"({"code":"0","msg":"ok","msgKey":"mivo.success","data":{"status":"saved"}})";

TEST(NormalizeAnswer, ResultForms) {
    const struct {
        const char* input;
        const char* want;   // null: refused
    } cases[] = {
        {R"({"result":{"items":[{"isRight":"yes","weight":"2.5"}]},"extraInfo":{"k":1}})",
         R"({"answerList":[{"isRight":true,"weight":2.5}],"extraInfo":"{\"k\":1}"})"},
        {R"("{\"result\":{\"items\":[{\"isRight\":\"yes\",\"weight\":\"2.5\"}]},\"extraInfo\":{\"k\":1}}")",
         R"({"answerList":[{"isRight":true,"weight":2.5}],"extraInfo":""})"},
        {R"({"answerList":[{"isCorrect":1,"itemId":"p1","weight":2},{"isCorrect":"0","isRight":"TRUE"}],"extraInfo":"x"})",
         R"({"answerList":[{"isCorrect":true,"itemId":"p1","weight":2.0},{"isCorrect":false,"isRight":true}],"extraInfo":"x"})"},
        {R"([{"isCorrect":false}])", R"({"answerList":[{"isCorrect":false}],"extraInfo":""})"},
        {R"({"answer":"{\"items\":[{\"isRight\":\"12\"}],\"extraInfo\":null}"})",
         R"({"answerList":[{"isRight":true}],"extraInfo":""})"},
        {R"({"result":"[{\"isRight\":0}]"})", R"({"answerList":[{"isRight":false}],"extraInfo":""})"},
        {R"({"items":[]})", nullptr},
        {R"({"items":[{"weight":1}]})", nullptr},
        {R"({"items":[{"isRight":true,"weight":true}]})", nullptr},
        {R"({"items":[{"isRight":true,"weight":"2.5x"}]})", nullptr},
        {R"({"items":[{"isRight":true,"weight":""}]})", nullptr},
        {R"({"items":[{"isRight":true,"weight":"inf"}]})", nullptr},
        {R"({"items":[{"isRight":"maybe"}]})", nullptr},
        {R"({"items":[7]})", nullptr},
        {R"({"answer":null,"items":[{"isRight":true}]})", nullptr},
        {R"({"result":5})", nullptr},
        {R"({"result":"not json"})", nullptr},
        {R"("not json")", nullptr},
        {R"({"other":[]})", nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.input);
        json out;
        std::string error;
        const bool ok = normalizeAnswerResult(json::parse(c.input), &out, &error);
        EXPECT_EQ(ok, c.want != nullptr);
        if (c.want) EXPECT_EQ(out, json::parse(c.want));
        else EXPECT_EQ(error, "apiOpResultInvalid");
    }
    std::string text = "unset";
    EXPECT_TRUE(jsonValueText(nullptr, &text));
    EXPECT_EQ(text, "");
    EXPECT_TRUE(jsonValueText(json{{"b", 1}, {"a", "é"}}, &text));
    EXPECT_EQ(text, "{\"a\":\"é\",\"b\":1}");
    EXPECT_FALSE(jsonValueText(1, nullptr));
}

TEST_F(RelayTest, AnswerRouteRefusals) {
    addRecord("doc", 21);
    const struct {
        const char* body;
        const char* key;
        const char* data;
    } cases[] = {
        {"[1]", "agent.api.invalidJson", "{}"},
        {R"({"sid":5,"answer":1})", "apiOpInvalidRequest", R"({"field":"sid"})"},
        {R"({"answer":1})", "apiOpSessionNotFound", "{}"},
        {R"({"sid":"nope","answer":1})", "apiOpSessionNotFound", "{}"},
        {R"({"sid":"doc","answer":1})", "apiOpQuestionTypeUnsupported", R"({"questionType":21})"},
    };
    for (const auto& c : cases) {
        const json r = relaytest::callHandler(handleOpAnswer, c.body);
        EXPECT_EQ(r["code"], "1") << c.body;
        EXPECT_EQ(r["msgKey"], c.key) << c.body;
        EXPECT_EQ(r["data"], json::parse(c.data)) << c.body;
    }
    addRecord("web", 51);
    const json r = relaytest::callHandler(handleOpAnswer, R"({"sid":"web"})");
    EXPECT_EQ(r["msgKey"], "apiOpInvalidRequest");
    EXPECT_EQ(r["data"], json::parse(R"({"field":"answer"})"));
    EXPECT_EQ(console.count(kAnswerPath), 0u);
}

TEST_F(RelayTest, AnswerRouteStoresOnceThenAgainAfterReset) {
    auto web = addRecord("web", 51, "Q5");
    locked([&] { return web->subId = "s7", web->subType = 52, deriveOpTypes(*web), 0; });
    console.setDefault(kAnswerPath, Scripted{200, kSaved});
    httplib::Response res;
    json r = relaytest::callHandler(handleOpAnswer, R"({"sid":"web","answer":{"b":[1],"a":"x"}})", &res);
    EXPECT_EQ(res.body, kSaved) << "the console's reply as it came";
    ASSERT_EQ(console.count(kAnswerPath), 1u);
    const json sent = console.requests(kAnswerPath)[0].parsed;
    EXPECT_EQ(sent, json::parse(R"({"answer":{"a":"x","b":[1]},"questionId":"Q5","questionType":52,"serviceId":"S1",
                                   "studentCode":"stu01","subId":"s7","token":"tok-SECRET-0001"})"));
    EXPECT_EQ(viewOf(web).lastEvent, "answer_submitted");
    EXPECT_TRUE(viewOf(web).answerPosted);

    r = relaytest::callHandler(handleOpAnswer, R"({"sid":"web","answer":{"a":"x","b":[1]}})");
    EXPECT_EQ(r["code"], "0");
    EXPECT_EQ(r["data"], json::parse(R"({"deduped":true,"questionId":"Q5","status":"saved"})"));
    EXPECT_EQ(console.count(kAnswerPath), 1u) << "the same answer twice: no request";

    resetAnswerGate("Q5", "");
    relaytest::callHandler(handleOpAnswer, R"({"sid":"web","answer":{"a":"x","b":[1]}})");
    EXPECT_EQ(console.count(kAnswerPath), 2u);
    relaytest::callHandler(handleOpAnswer, R"({"sid":"web","answer":null})");
    EXPECT_TRUE(console.requests(kAnswerPath).back().parsed["answer"].is_null()) << "null is forwarded";
    EXPECT_TRUE(locked([&] { return web->answerGate.idle(); }));
}

TEST_F(RelayTest, AnswerRouteConsoleFailures) {
    auto web = addRecord("web", 51);
    console.script(kAnswerPath, Scripted{500, ""});
    json r = relaytest::callHandler(handleOpAnswer, R"({"sid":"web","answer":1})");
    EXPECT_EQ(r["msgKey"], "apiOpUploadFailed") << "an empty error body is no reply to pass on";
    EXPECT_EQ(r["data"], json::parse(R"({"status":500})"));
    EXPECT_EQ(viewOf(web).answerError, "apiOpUploadFailed");
    EXPECT_EQ(viewOf(web).lastEvent, "answer_submit_failed");

    console.script(kAnswerPath, Scripted{200, R"({"code":"1","msgKey":"mivo.student.answer.submitted","data":{}})"});
    httplib::Response res;
    relaytest::callHandler(handleOpAnswer, R"({"sid":"web","answer":1})", &res);
    EXPECT_EQ(json::parse(res.body)["msgKey"], "mivo.student.answer.submitted");
    EXPECT_EQ(viewOf(web).answerError, "mivo.student.answer.submitted");

    console.stop();
    r = relaytest::callHandler(handleOpAnswer, R"({"sid":"web","answer":2})");
    EXPECT_EQ(r["msgKey"], "agent.api.teacherUnreachable");
    EXPECT_EQ(r["data"], json::parse(R"({"teacherHost":"127.0.0.1"})"));
    EXPECT_EQ(viewOf(web).answerError, "agent.api.teacherUnreachable");
    EXPECT_TRUE(locked([&] { return web->answerGate.idle(); }));
}

TEST_F(RelayTest, AnswerRouteWaitsItsTurn) {
    auto web = addRecord("web", 51);
    console.setDefault(kAnswerPath, Scripted{200, kSaved});
    locked([&] { return web->answerGate.begin(json("running")); });

    // Still in flight after 60 s (the test clock): busy, nothing sent.
    {
        relaytest::ManualRelayClock clock;
        relaytest::ClockScope scope(&clock);
        const json r = relaytest::callHandler(handleOpAnswer, R"({"sid":"web","answer":1})");
        EXPECT_EQ(r["msgKey"], "apiOpSessionBusy");
        EXPECT_EQ(r["data"], json::object());
        EXPECT_GE(clock.now.load(), 1000000 + 60000);
    }
    EXPECT_EQ(console.count(kAnswerPath), 0u);
    EXPECT_TRUE(locked([&] { return web->answerGate.waiters.empty(); }));

    // Woken by the running submission's end.
    json reply;
    std::thread route([&] { reply = relaytest::callHandler(handleOpAnswer, R"({"sid":"web","answer":2})"); });
    ASSERT_TRUE(relaytest::eventually([&] { return locked([&] { return !web->answerGate.waiters.empty(); }); }));
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_EQ(console.count(kAnswerPath), 0u) << "nothing is posted beside the running submission";
    locked([&] {
        web->answerGate.finish(true, json("running").dump(), nullptr);
        opRegistry().gateChanged.notify_all();
        return 0;
    });
    route.join();
    EXPECT_EQ(reply["code"], "0");
    EXPECT_EQ(console.count(kAnswerPath), 1u);
    EXPECT_EQ(locked([&] { return web->answerGate.lastKey; }), "2");
}

TEST_F(RelayTest, AutomaticSubmissions) {
    auto doc = addRecord("doc", 21, "Q7");
    const json a{{"items", json::array({{{"isRight", true}}})}};
    const json b{{"items", json::array({{{"isRight", false}}})}};
    const json c{{"items", json::array({{{"isRight", "1"}, {"weight", 3}}})}};

    console.setDefault(kAnswerPath, Scripted{200, kSaved});
    autoSubmitAnswer(doc, a);
    ASSERT_EQ(console.count(kAnswerPath), 1u);
    const json sent = console.requests(kAnswerPath)[0].parsed;
    EXPECT_EQ(sent["answer"], json::parse(R"({"answerList":[{"isRight":true}],"extraInfo":""})"));
    EXPECT_EQ(sent["questionType"], 21);
    EXPECT_FALSE(sent.contains("subId"));
    EXPECT_FALSE(console.requests(kAnswerPath)[0].headers.count("Origin"));
    EXPECT_EQ(viewOf(doc).lastEvent, "answer_submitted");
    EXPECT_NE(log().find("[op] answer auto-submit sid= doc  ok= 1"), std::string::npos) << log();
    autoSubmitAnswer(doc, a);
    EXPECT_EQ(console.count(kAnswerPath), 1u) << "already accepted";

    // Answers that come while one is being sent: each newer one replaces the queued one, and the
    // newest is always sent last.
    console.setDefault(kAnswerPath, Scripted{200, kSaved, "application/json", 300});
    std::thread first([&] { autoSubmitAnswer(doc, b); });
    ASSERT_TRUE(relaytest::eventually([&] { return console.count(kAnswerPath) == 2; }));
    autoSubmitAnswer(doc, a);   // queued, then replaced
    autoSubmitAnswer(doc, c);
    ASSERT_TRUE(relaytest::eventually([&] { return console.count(kAnswerPath) == 3; }));
    autoSubmitAnswer(doc, b);   // queued during the second pass
    first.join();
    ASSERT_TRUE(relaytest::eventually([&] { return locked([&] { return doc->answerGate.idle(); }); }));
    const auto calls = console.requests(kAnswerPath);
    ASSERT_EQ(calls.size(), 4u);
    EXPECT_EQ(calls[2].parsed["answer"]["answerList"][0]["weight"], 3.0);
    EXPECT_EQ(calls[3].parsed["answer"]["answerList"][0]["isRight"], false);
    EXPECT_EQ(locked([&] { return doc->answerGate.lastKey; }), b.dump());

    // A result that is no answer: recorded, nothing sent; a closed record skips.
    console.setDefault(kAnswerPath, Scripted{200, kSaved});
    autoSubmitAnswer(doc, json{{"items", json::array()}});
    EXPECT_EQ(viewOf(doc).answerError, "apiOpResultInvalid");
    EXPECT_EQ(viewOf(doc).lastEvent, "answer_submit_failed");
    setOpState(doc, "closed", "closed");
    autoSubmitAnswer(doc, c);
    EXPECT_EQ(viewOf(doc).lastEvent, "answer_submit_skipped");
    EXPECT_EQ(console.count(kAnswerPath), 4u);

    // Unreachable: two attempts; the record says so.
    auto other = addRecord("doc2", 22, "Q8");
    console.stop();
    autoSubmitAnswer(other, a);
    EXPECT_EQ(viewOf(other).answerError, "agent.api.teacherUnreachable");
    EXPECT_NE(log().find("[teacher]  op-answer  failed what= Q8"), std::string::npos);
}

TEST_F(RelayTest, ManyThreadsOneConsoleCallPerSessionAtATime) {
    auto web = addRecord("web", 51, "QW");
    auto doc = addRecord("doc", 21, "QD");
    console.setDefault(kAnswerPath, Scripted{200, kSaved, "application/json", 15});
    std::vector<std::thread> threads;
    std::atomic<int> busy{0};
    for (int i = 0; i < 8; ++i) {
        threads.emplace_back([&, i] {
            std::this_thread::sleep_for(std::chrono::milliseconds(7 * i));
            const json r =
                relaytest::callHandler(handleOpAnswer, json{{"sid", "web"}, {"answer", {{"n", i}}}}.dump());
            if (r["msgKey"] == "apiOpSessionBusy") ++busy;
        });
        threads.emplace_back([&, i] {
            std::this_thread::sleep_for(std::chrono::milliseconds(5 * i));
            autoSubmitAnswer(doc, json{{"items", json::array({{{"isRight", true}, {"weight", i}}})}});
        });
    }
    for (std::thread& t : threads) t.join();
    ASSERT_TRUE(relaytest::eventually([&] {
        return locked([&] { return web->answerGate.idle() && doc->answerGate.idle(); });
    }));
    EXPECT_EQ(busy.load(), 0);
    EXPECT_EQ(console.maxConcurrent(), 1) << "never two console calls of one session at once";

    json lastWeb, lastDoc;
    for (const relaytest::Recorded& r : console.requests(kAnswerPath)) {
        if (r.parsed["questionId"] == "QW") lastWeb = r.parsed["answer"];
        else lastDoc = r.parsed["answer"];
    }
    const std::string newestWeb = locked([&] { return web->answerGate.newestKey; });
    const std::string newestDoc = locked([&] { return doc->answerGate.newestKey; });
    EXPECT_EQ(lastWeb.dump(), newestWeb) << "the answer that came last arrives last";
    json normalized;
    ASSERT_TRUE(normalizeAnswerResult(json::parse(newestDoc), &normalized, nullptr));
    EXPECT_EQ(lastDoc, normalized);
    EXPECT_EQ(locked([&] { return web->answerGate.lastKey; }), newestWeb);
    EXPECT_EQ(locked([&] { return doc->answerGate.lastKey; }), newestDoc);
}

} // namespace
