// Session records, the readers of engine replies, the answer gate and the op-session hook.
#include "agent/relay/op_answer.h"
#include "agent/relay/op_ctx.h"
#include "tests/agent/relay/relay_test_support.h"
#include "tests/support/log_capture.h"

#include <gtest/gtest.h>

namespace {

using namespace cv_agent;
using nlohmann::json;
using relaytest::RelayTest;

TEST(EngineReplyReaders, CodeKeyAndState) {
    const struct {
        const char* reply;
        const char* code;
        const char* key;
        const char* state;
    } cases[] = {
        {R"({"code":0,"msgKey":"k"})", "0", "k", ""},
        {R"({"code":"0","msgKey":""})", "0", "fb", ""},
        {R"({"code":"1","msgKey":7})", "1", "fb", ""},
        {R"({"code":true})", "", "fb", ""},
        {R"({"code":12,"state":"ready"})", "12", "fb", "ready"},
        {R"({"state":5})", "", "fb", ""},
        {R"([1])", "", "fb", ""},
        {R"("0")", "", "fb", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.reply);
        const json r = json::parse(c.reply);
        EXPECT_EQ(replyCodeText(r), c.code);
        EXPECT_EQ(replyMsgKey(r, "fb"), c.key);
        EXPECT_EQ(replyState(r), c.state);
    }
}

TEST(EngineReplyReaders, UploadedAnswerAndAnswerResult) {
    const struct {
        const char* status;
        bool uploaded;
    } uploads[] = {
        {R"({"assets":[{"role":"answer","url":"http://h/a.docx","uploadState":"ok"}]})", true},
        {R"({"assets":[{"role":"answer","url":"http://h/a.docx"}]})", true},
        {R"({"assets":[{"role":"answer","url":"http://h/a.docx","uploadState":""}]})", true},
        {R"({"assets":[{"role":"answer","url":"http://h/a.docx","uploadState":"failed"}]})", false},
        {R"({"assets":[{"role":"answer","url":"","uploadState":"ok"}]})", false},
        {R"({"assets":[{"role":"material","url":"u","uploadState":"ok"}]})", false},
        {R"({"assets":[7,{"role":"answer"},{"role":"answer","url":"u","uploadState":"ok"}]})", true},
        {R"({"assets":{"role":"answer","url":"u"}})", false},
        {R"({})", false},
        {R"([])", false},
    };
    for (const auto& c : uploads) EXPECT_EQ(hasUploadedAnswer(json::parse(c.status)), c.uploaded) << c.status;

    const struct {
        const char* payload;
        const char* result;   // null: none
    } results[] = {
        {R"({"result":{"items":[]},"answerList":[1]})", R"({"items":[]})"},
        {R"({"result":null,"answerList":null})", R"({"answerList":null,"result":null})"},
        {R"({"answerList":null})", R"({"answerList":null})"},
        {R"({"items":[1]})", R"({"items":[1]})"},
        {R"({"answer":"x"})", R"({"answer":"x"})"},
        {R"({"result":null})", nullptr},
        {R"({"other":1})", nullptr},
        {R"(["answerList"])", nullptr},
    };
    for (const auto& c : results) {
        SCOPED_TRACE(c.payload);
        json out;
        EXPECT_EQ(extractAnswerResult(json::parse(c.payload), &out), c.result != nullptr);
        if (c.result) EXPECT_EQ(out, json::parse(c.result));
    }
}

TEST(AnswerGateRules, BeginFinishAndTheQueue) {
    AnswerGate g;
    const json a{{"v", 1}}, b{{"v", 2}}, c{{"v", 3}};
    EXPECT_EQ(g.begin(a), 0);
    EXPECT_TRUE(g.inFlight);
    EXPECT_EQ(g.begin(b), 2);
    EXPECT_EQ(g.begin(c), 2) << "a newer answer replaces the queued one";
    EXPECT_EQ(g.pendingAnswer, c);
    json next;
    EXPECT_TRUE(g.finish(true, a.dump(), &next));
    EXPECT_EQ(next, c);
    EXPECT_TRUE(g.inFlight) << "the gate stays in flight for the handed-out answer";
    EXPECT_FALSE(g.hasPending);
    EXPECT_EQ(g.lastKey, a.dump());
    EXPECT_FALSE(g.finish(true, c.dump(), &next));
    EXPECT_TRUE(g.idle());
    EXPECT_EQ(g.begin(c), 1) << "the accepted answer is not sent twice";
    EXPECT_EQ(g.begin(c), 1);
    EXPECT_FALSE(g.inFlight);
    EXPECT_EQ(g.begin(a), 0);
    EXPECT_FALSE(g.finish(false, a.dump(), &next));
    EXPECT_EQ(g.lastKey, c.dump()) << "a failed submission keeps the last accepted key";
    EXPECT_TRUE(g.hasSubmitted);

    // Without an output the pending answer is dropped.
    AnswerGate d;
    EXPECT_EQ(d.begin(a), 0);
    EXPECT_EQ(d.begin(b), 2);
    EXPECT_TRUE(d.finish(false, a.dump(), nullptr));
    EXPECT_FALSE(d.hasPending);
    EXPECT_FALSE(d.inFlight);
}

TEST(AnswerGateRules, ArrivalOrderBetweenRouteAndAutomaticAnswers) {
    const json a{{"v", 1}}, b{{"v", 2}}, c{{"v", 3}};
    AnswerGate g;
    EXPECT_EQ(g.begin(a), 0);
    const uint64_t w = g.enqueue(b.dump());   // a route answer waits
    EXPECT_FALSE(g.isTurn(w));
    EXPECT_EQ(g.begin(c), 2) << "queued behind the waiting route answer";
    json next;
    EXPECT_FALSE(g.finish(true, a.dump(), &next)) << "the route answer came first";
    EXPECT_TRUE(g.isTurn(w));
    g.leave(w);
    g.inFlight = true;
    EXPECT_TRUE(g.finish(true, b.dump(), &next)) << "then the automatic answer that came after it";
    EXPECT_EQ(next, c);
    EXPECT_EQ(g.newestKey, c.dump());

    // A pending answer that came before a waiter goes first; one left alone is an orphan.
    AnswerGate h;
    EXPECT_EQ(h.begin(a), 0);
    EXPECT_EQ(h.begin(b), 2);
    const uint64_t late = h.enqueue(c.dump());
    EXPECT_TRUE(h.finish(true, a.dump(), &next));
    EXPECT_EQ(next, b);
    EXPECT_FALSE(h.isTurn(late));
    EXPECT_FALSE(h.finish(true, b.dump(), &next));
    EXPECT_TRUE(h.isTurn(late));
    AnswerGate o;
    o.hasPending = true;
    o.pendingAnswer = a;
    o.pendingSeq = 1;
    EXPECT_TRUE(o.takeOrphan(&next));
    EXPECT_EQ(next, a);
    EXPECT_TRUE(o.inFlight);
    EXPECT_FALSE(o.takeOrphan(&next));
}

TEST_F(RelayTest, RecordStateAndGateReset) {
    auto r = addRecord("s1", 51);
    setOpState(r, "ready", "opened");
    setOpState(r, "ready", "");
    EXPECT_EQ(locked([&] { return r->lastEvent; }), "opened") << "an empty event keeps the last one";
    EXPECT_GT(locked([&] { return r->lastActivityMs; }), 0);
    markOpError(r, "apiOpDownloadFailed", "");
    OpCtxView v = viewOf(r);
    EXPECT_EQ(v.state, "error");
    EXPECT_EQ(v.lastError, "apiOpDownloadFailed");
    EXPECT_EQ(v.lastEvent, "error");
    EXPECT_TRUE(liveOpCtxs().empty());

    auto w = addRecord("s2", 51, "Q9");
    auto other = addRecord("s3", 51, "Q9");
    locked([&] {
        w->subId = "p1";
        for (auto* c : {w.get(), other.get()}) {
            c->answerGate.hasSubmitted = true;
            c->answerGate.lastKey = "k";
            c->documentUploaded = true;
            c->answerError = "x";
        }
        return 0;
    });
    resetAnswerGate("Q9", "p1");
    EXPECT_FALSE(locked([&] { return w->answerGate.hasSubmitted; }));
    EXPECT_EQ(viewOf(w).lastEvent, "answer_gate_reset");
    EXPECT_FALSE(viewOf(w).documentUploaded);
    EXPECT_TRUE(locked([&] { return other->answerGate.hasSubmitted; })) << "another sub-question is not reset";
    resetAnswerGate("s3", "");
    EXPECT_FALSE(locked([&] { return other->answerGate.hasSubmitted; })) << "matched by sid";
    EXPECT_EQ(liveOpCtxs().size(), 2u);
}

TEST_F(RelayTest, HookCallsAndNoEngine) {
    auto r = addRecord("s1", 21, "Q2");
    std::vector<std::string> calls;
    setOpSessionHook([&](const std::string& sid, const std::string& qid, int type, bool opened) {
        calls.push_back(sid + "|" + qid + "|" + std::to_string(type) + "|" + (opened ? "1" : "0"));
    });
    EXPECT_TRUE(opSessionHookInstalled());
    notifyOpSessionHook(r, "Q2", 21, true);
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0], "s1|Q2|21|1");
    setOpSessionHook([](const std::string&, const std::string&, int, bool) { throw std::runtime_error("boom"); });
    notifyOpSessionHook(r, "Q2", 21, false);
    EXPECT_NE(log().find("[op] session observer threw; session handling unaffected"), std::string::npos);

    const OpDispatchResult d = dispatchOp("GET", "session", nullptr, {{"sid", "s1"}});
    EXPECT_FALSE(d.ok);
    EXPECT_TRUE(d.data.is_null());
}

} // namespace
