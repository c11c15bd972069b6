// The add-in's reports through a driver's events: state changes, uploads after saves, the
// standard-document reset, closes, and the texts shown in the add-in.
#include "op/driver/addin_messages.h"
#include "op/session/vdisk.h"
#include "tests/op/doc_test_support.h"

namespace optest {
namespace {

class NotifyTest : public DocTest {
protected:
    void event(const std::string& sid, const std::string& name, const json& payload = json::object()) {
        engine->notify(sid, name, payload);
        drain(*engine);
        drain(*engine);   // and the jobs the report queued
    }
};

TEST(AddinTexts, TableAndLookup) {
    EXPECT_EQ(cv_op::addinMessageTable().size(), 8u);
    EXPECT_EQ(cv_op::addinMessageText("addinMsgSaveFailed"), "保存失败");
    EXPECT_EQ(cv_op::addinMessageText("addinmsgsavefailed"), "");
    EXPECT_EQ(cv_op::addinMessageText("addinMsgFileTooLarge"), "上传资源大小超过10M，请删减后重新上传");
    EXPECT_EQ(cv_op::addinMessageText("nope"), "");
}

TEST_F(NotifyTest, NamesAreRewrittenAndUnknownOrClosedSessionsDropped) {
    engineFor(cv_op::kRoleAuthor);
    json body = authorBody("s1");
    ASSERT_EQ(call(*engine, "POST", "session", body)["code"], "0");
    auto s = engine->findSession("s1");
    drain(*engine);
    ASSERT_EQ(stateOf(s), cv_op::kStateOpening);
    {
        CaptureLog log;
        event("s1", "open-finished");
        const std::string text = log.take();
        EXPECT_EQ(stateOf(s), cv_op::kStateReady);
        EXPECT_EQ(field(s, &cv_op::Session::lastEvent), "OpenFileFinished");
        EXPECT_EQ(cv_test::countOf(text, "[op_session] notify sid=s1 event=open-finished payload={}"), 1);
    }
    {
        CaptureLog log;
        event("nobody", "open-finished");
        event("s1", "SomethingNew");
        const std::string text = log.take();
        EXPECT_EQ(cv_test::countOf(text, "sid=nobody"), 0);
        EXPECT_EQ(cv_test::countOf(text, "[op_session] notify not handled yet: SomethingNew"), 1);
        EXPECT_EQ(field(s, &cv_op::Session::lastEvent), "SomethingNew");
    }
    event("s1", "user-closed");
    ASSERT_EQ(stateOf(s), cv_op::kStateClosed);
    EXPECT_EQ(field(s, &cv_op::Session::closeReason), "user");
    const uint64_t rev = field(s, &cv_op::Session::rev);
    CaptureLog log;
    event("s1", "material-saved");
    const std::string text = log.take();
    EXPECT_EQ(field(s, &cv_op::Session::rev), rev);
    EXPECT_EQ(field(s, &cv_op::Session::lastEvent), "QuitWps");
    EXPECT_EQ(cv_test::countOf(text, "[op_session] notify dropped (session closed) sid=s1 event=UploadMaterial"), 1);
}

TEST_F(NotifyTest, QuitReportsCloseOnceAndTheAuthorsAnswerQuitDoesNot) {
    engineFor(cv_op::kRoleAuthor);
    auto s = openAuthor("s1");
    ASSERT_TRUE(s);
    event("s1", "answer-quit", json{{"result", R"({"score":3})"}});
    EXPECT_EQ(stateOf(s), cv_op::kStateReady);
    EXPECT_EQ(field(s, &cv_op::Session::lastEvent), "doc_closed");
    EXPECT_EQ(field(s, &cv_op::Session::result), (json{{"score", 3}}));

    const size_t closes = driver->closeCount();
    event("s1", "edit-closed");
    event("s1", "user-closed");
    EXPECT_EQ(stateOf(s), cv_op::kStateClosed);
    EXPECT_EQ(field(s, &cv_op::Session::closeReason), "edit_closed");
    EXPECT_EQ(driver->closeCount(), closes + 1);
}

TEST_F(NotifyTest, ResultFormsOfTheAnswerReport) {
    struct Case {
        const char* title;
        json payload;
        json stored;   // null: nothing stored
    };
    const Case cases[] = {
        {"result holding JSON text", json{{"result", R"({"a":1})"}}, json{{"a", 1}}},
        {"result holding other text", json{{"result", "not json"}}, json("not json")},
        {"answer list stored whole", json{{"answerList", {1, 2}}}, json{{"answerList", {1, 2}}}},
        {"nothing recognisable", json::object(), json()},
    };
    engineFor(cv_op::kRoleAnswer);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.title);
        const std::string sid = "a" + std::to_string(&c - cases);
        auto s = openAnswer(sid);
        ASSERT_TRUE(s);
        CaptureLog log;
        event(sid, "answer-ready", c.payload);
        const std::string text = log.take();
        EXPECT_EQ(field(s, &cv_op::Session::hasResult), !c.stored.is_null());
        if (!c.stored.is_null()) EXPECT_EQ(field(s, &cv_op::Session::result), c.stored);
        else EXPECT_EQ(cv_test::countOf(text, "notification has no result and no recognizable answer keys, sid=" + sid), 1);
        EXPECT_TRUE(field(s, &cv_op::Session::answerReady));
        EXPECT_EQ(stateOf(s), cv_op::kStateReady);
        call(*engine, "POST", "session/close", json{{"sid", sid}, {"sendEndExam", false}});
    }
}

TEST_F(NotifyTest, AnswerSavedUploadsAndQuitClosesOnce) {
    engineFor(cv_op::kRoleAnswer);
    auto s = openAnswer("a1");
    ASSERT_TRUE(s);
    ASSERT_TRUE(cv_op::fs::writeFile(roleFolder(cfg, s, "answer") + "/a1_21_q1.docx", "answer"));
    event("a1", "answer-saved", json{{"result", {{"score", 1}}}});
    EXPECT_EQ(transport->uploadCount(), 1u);
    EXPECT_EQ(driver->texts(), (std::vector<std::string>{"作答文件保存成功"}));
    EXPECT_EQ(field(s, &cv_op::Session::lastEvent), "asset_saved");

    event("a1", "answer-quit", json{{"result", {{"score", 2}}}});
    event("a1", "answer-quit", json{{"result", {{"score", 3}}}});
    EXPECT_EQ(stateOf(s), cv_op::kStateClosed);
    EXPECT_EQ(field(s, &cv_op::Session::closeReason), "doc_closed");
    // The close's own final upload, once.
    EXPECT_EQ(transport->uploadCount(), 2u);
}

TEST_F(NotifyTest, ACloseWaitingForTheResultUploadsTheAnswerOnceMore) {
    engineFor(cv_op::kRoleAnswer);
    auto s = openAnswer("a1");
    ASSERT_TRUE(s);
    ASSERT_TRUE(cv_op::fs::writeFile(roleFolder(cfg, s, "answer") + "/a1_21_q1.docx", "final"));
    driver->holdClose = true;
    engine->post([this, s] { engine->closeSession(s, false, true, "", true, false, false); });
    drain(*engine);
    ASSERT_TRUE(field(s, &cv_op::Session::closeWaitsResult));
    EXPECT_EQ(transport->uploadCount(), 0u);
    event("a1", "answer-saved", json{{"result", {{"score", 9}}}});
    EXPECT_EQ(stateOf(s), cv_op::kStateClosed);
    EXPECT_EQ(field(s, &cv_op::Session::result), (json{{"score", 9}}));
    EXPECT_EQ(field(s, &cv_op::Session::lastError), "");
    EXPECT_EQ(transport->uploadCount(), 1u);
    EXPECT_EQ(decryptedBytes(transport->lastUpload().filePath, scratch), "final");
}

TEST_F(NotifyTest, SavesShowTheirTextsAtMostOnceIn500ms) {
    engineFor(cv_op::kRoleAuthor);
    auto s = openAuthor("s1");
    ASSERT_TRUE(s);
    event("s1", "material-saved");
    event("s1", "stddoc-saved");   // no stddoc file: the failure text would follow, but too soon
    EXPECT_EQ(driver->texts(), (std::vector<std::string>{"素材文件及资源保存成功！"}));
    ASSERT_TRUE(cv_op::fs::writeFile(roleFolder(cfg, s, "stddoc") + "/q1_Report_2.docx", "std"));
    clock.advance(500);
    event("s1", "stddoc-saved");
    EXPECT_EQ(driver->texts(), (std::vector<std::string>{"素材文件及资源保存成功！", "标准答案保存成功"}));
    const auto actions = driver->actions;
    EXPECT_EQ(actions.back()["name"], "ShowMsg");
    EXPECT_EQ(actions.back()["sid"], "s1");

    // Failure texts: the too-large text, and a human-readable detail after the colon.
    clock.advance(500);
    transport->script({{true, R"({"code":"1","msgKey":"k","msg":"文件损坏"})", ""}});
    event("s1", "material-saved");
    EXPECT_EQ(driver->texts().back(), "保存失败");   // the detail is the record's ASCII error
    clock.advance(500);
    transport->script({{false, "", "网络断开"}});
    event("s1", "material-saved");
    EXPECT_EQ(driver->texts().back(), "保存失败：transport: 网络断开");
}

TEST_F(NotifyTest, FileTooLargeAndVirtualDriveTexts) {
    engineFor(cv_op::kRoleAuthor, [](cv_op::CapabilityConfig& c) {
        c.shellOpen = [](const std::string&, std::string* e) {
            if (e) *e = "no file manager";
            return false;
        };
    });
    auto s = openAuthor("s1");
    ASSERT_TRUE(s);
    event("s1", "resource-open");
    EXPECT_EQ(field(s, &cv_op::Session::lastEvent), "resource_open_failed");
    EXPECT_EQ(driver->texts(), (std::vector<std::string>{"虚拟盘符路径无效。"}));

    // A save whose file is missing leaves an earlier error key in place, and the text follows it.
    clock.advance(500);
    {
        std::lock_guard<std::mutex> g(s->lock);
        s->lastError = "apiOpFileTooLarge";
    }
    event("s1", "stddoc-saved");
    EXPECT_EQ(field(s, &cv_op::Session::lastEvent), "asset_missing");
    EXPECT_EQ(driver->texts().back(), "上传资源大小超过10M，请删减后重新上传");
}

TEST_F(NotifyTest, ResourceSaveSkippedSentAndFailed) {
    engineFor(cv_op::kRoleAuthor);
    auto s = openAuthor("s1");
    ASSERT_TRUE(s);
    event("s1", "resource-saved");
    EXPECT_EQ(field(s, &cv_op::Session::lastEvent), "resource_saved_skipped");
    EXPECT_EQ(field(s, &cv_op::Session::lastErrorDetail), "vdisk resource dir empty");
    EXPECT_TRUE(driver->texts().empty());

    // The package downloaded at open time is sent when the folder is empty.
    ASSERT_TRUE(cv_op::fs::writeFile(roleFolder(cfg, s, "upload") + "/resource.zip", "pkg"));
    event("s1", "resource-saved");
    EXPECT_EQ(field(s, &cv_op::Session::lastEvent), "resource_saved");
    EXPECT_EQ(decryptedBytes(transport->lastUpload().filePath, scratch), "pkg");
    EXPECT_EQ(driver->texts(), (std::vector<std::string>{"资源保存成功"}));

    clock.advance(500);
    transport->script({{false, "", "refused"}});
    event("s1", "resource-saved");
    EXPECT_EQ(field(s, &cv_op::Session::lastEvent), "resource_saved_failed");
    EXPECT_EQ(assetOf(s, "resource")["uploadState"], "failed");
    EXPECT_EQ(driver->texts().back(), "保存失败");
}

TEST_F(NotifyTest, StandardDocumentReset) {
    engineFor(cv_op::kRoleAuthor);
    // Without a material address nothing is reset and the session stays.
    auto s0 = openAuthor("s0", "edit_stddoc", json{{"stddocUrl", "http://127.0.0.1/s.docx"}});
    ASSERT_TRUE(s0);
    {
        std::lock_guard<std::mutex> g(s0->lock);
        s0->materialUrl.clear();
    }
    event("s0", "answer-file-reset");
    EXPECT_EQ(stateOf(s0), cv_op::kStateReady);
    EXPECT_EQ(field(s0, &cv_op::Session::lastEvent), "doc_reset_failed");
    EXPECT_EQ(field(s0, &cv_op::Session::lastErrorDetail),
              "reset stddoc: materialUrl empty or no transport ruleItems=0");
    event("s0", "user-closed");

    auto s = openAuthor("s1", "edit_stddoc", json{{"stddocUrl", "http://127.0.0.1/s.docx"}});
    ASSERT_TRUE(s);
    transport->downloadBytes = "fresh material";
    const size_t closes = driver->closeCount();
    event("s1", "answer-file-reset-rule-items");
    EXPECT_EQ(stateOf(s), cv_op::kStateClosed);
    EXPECT_EQ(field(s, &cv_op::Session::closeReason), "reset");
    EXPECT_EQ(field(s, &cv_op::Session::lastEvent), "doc_items_reset");
    ASSERT_EQ(driver->closeCount(), closes + 1);
    EXPECT_TRUE(driver->closeCalls().back().resetEnvironment);
    EXPECT_EQ(assetOf(s, "stddoc")["uploadState"], "ok");
    EXPECT_EQ(decryptedBytes(transport->lastUpload().filePath, scratch), "fresh material");
    EXPECT_TRUE(driver->texts().empty());   // no text after a reset

    auto t = openAuthor("s2", "edit_stddoc", json{{"stddocUrl", "http://127.0.0.1/s.docx"}});
    ASSERT_TRUE(t);
    transport->downloadOk = false;
    event("s2", "answer-file-reset");
    EXPECT_EQ(stateOf(t), cv_op::kStateClosed);
    EXPECT_EQ(field(t, &cv_op::Session::lastEvent), "doc_reset_failed");
    EXPECT_EQ(field(t, &cv_op::Session::lastError), "apiOpDownloadFailed");
}

TEST_F(NotifyTest, ResetIsIgnoredInAnswerMode) {
    engineFor(cv_op::kRoleAnswer);
    auto s = openAnswer("a1");
    ASSERT_TRUE(s);
    CaptureLog log;
    event("a1", "answer-file-reset");
    const std::string text = log.take();
    EXPECT_EQ(stateOf(s), cv_op::kStateReady);
    EXPECT_EQ(cv_test::countOf(text, "[op_session] ignore answer-file reset in answer mode sid=a1"), 1);
}

} // namespace
} // namespace optest
