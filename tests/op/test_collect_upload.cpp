// Collecting and uploading a role's document: which file is sent, how it is sent, and what the
// session and its asset record say afterwards for each outcome.
#include "op/session/asset_files.h"
#include "tests/op/doc_test_support.h"

#include <sys/stat.h>
#include <utime.h>

namespace optest {
namespace {

void setMtime(const std::string& path, int64_t seconds) {
    struct utimbuf t {};
    t.actime = t.modtime = static_cast<time_t>(seconds);
    ::utime(path.c_str(), &t);
}

class CollectTest : public DocTest {};

TEST_F(CollectTest, MaterialIsFoundByItsPrefixEncryptedAndSentWithItsForm) {
    engineFor(cv_op::kRoleAuthor);
    auto s = openAuthor("s1");
    ASSERT_TRUE(s);
    const std::string dir = roleFolder(cfg, s, "material");
    ASSERT_TRUE(cv_op::fs::clearDir(dir));
    // The expected name carries no extension, so the newest "q1_" file is sent.
    ASSERT_TRUE(cv_op::fs::writeFile(dir + "/q1_old.docx", "old"));
    ASSERT_TRUE(cv_op::fs::writeFile(dir + "/q1_new.docx", "new document"));
    ASSERT_TRUE(cv_op::fs::writeFile(dir + "/other.docx", "not ours"));
    setMtime(dir + "/q1_old.docx", 1000);
    setMtime(dir + "/q1_new.docx", 2000);
    setMtime(dir + "/other.docx", 3000);

    engine->collectAndUpload(s, "material", true);
    ASSERT_EQ(transport->uploadCount(), 1u);
    const cv_op::UploadSpec request = transport->lastUpload();
    EXPECT_EQ(request.url, "http://127.0.0.1:9/question/uploadMaterial");
    EXPECT_EQ(request.fileField, "fileToUpload");
    EXPECT_EQ(request.filePath, roleFolder(cfg, s, "upload") + "/material_q1_new.docx_enz");
    EXPECT_EQ(request.fields, (std::map<std::string, std::string>{{"description", "Report"},
                                                                {"fileType", "1"},
                                                                {"questionId", "q1"},
                                                                {"token", "tok"},
                                                                {"userCode", "T1"}}));
    EXPECT_EQ(decryptedBytes(request.filePath, scratch), "new document");

    const json record = assetOf(s, "material");
    EXPECT_EQ(record["name"], "q1_new.docx_enz");
    EXPECT_EQ(record["size"], cv_op::fs::fileSize(request.filePath));
    EXPECT_EQ(record["url"], "http://store/f");
    EXPECT_EQ(record["uploadState"], "ok");
    EXPECT_EQ(record["uploadSeq"], 1);
    EXPECT_FALSE(record.contains("error"));
    EXPECT_EQ(field(s, &cv_op::Session::lastEvent), "asset_saved");
}

TEST_F(CollectTest, EachReplyForm) {
    struct Case {
        const char* title;
        std::string body;
        std::string state, url, error;
    };
    const Case cases[] = {
        {"code 0 as a number, data.url", R"({"code":0,"data":{"url":"http://s/a"}})", "ok", "http://s/a", ""},
        {"code \"0\" without url", R"({"code":"0"})", "ok", "", ""},
        {"top-level url", R"({"url":"http://s/top"})", "ok", "http://s/top", ""},
        {"not JSON", "<html>ok</html>", "ok", "", ""},
        {"code of another type", R"({"code":true})", "ok", "", ""},
        {"rejected", R"({"code":500,"msgKey":"k","msg":"m"})", "failed", "", "code=500 k"},
        {"rejected without a key", R"({"code":"E1"})", "failed", "", "code=E1"},
    };
    engineFor(cv_op::kRoleAuthor);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.title);
        const std::string sid = "s" + std::to_string(&c - cases);
        auto s = openAuthor(sid);
        ASSERT_TRUE(s);
        transport->script({{true, c.body, ""}});
        engine->collectAndUpload(s, "material", true);
        const json record = assetOf(s, "material");
        EXPECT_EQ(record["uploadState"], c.state);
        EXPECT_EQ(record.value("url", ""), c.url);
        EXPECT_EQ(record.value("error", ""), c.error);
        if (c.state == "failed") {
            EXPECT_EQ(field(s, &cv_op::Session::lastError), "apiOpUploadFailed");
            EXPECT_EQ(field(s, &cv_op::Session::lastEvent), "upload_failed");
        }
        if (std::string(c.title) == "rejected") {
            const std::string detail = field(s, &cv_op::Session::lastErrorDetail);
            EXPECT_EQ(detail.substr(detail.size() - std::string(" msgKey=k msg=m").size()), " msgKey=k msg=m");
        }
    }
}

TEST_F(CollectTest, FailuresKeepTheEarlierUrlAndSuccessClearsOnlyUploadErrors) {
    engineFor(cv_op::kRoleAuthor);
    auto s = openAuthor("s1");
    ASSERT_TRUE(s);
    engine->collectAndUpload(s, "material", true);
    ASSERT_EQ(assetOf(s, "material")["uploadSeq"], 1);

    transport->script({{false, "", "timed out"}});
    engine->collectAndUpload(s, "material", true);
    json record = assetOf(s, "material");
    EXPECT_EQ(record["uploadState"], "failed");
    EXPECT_EQ(record["url"], "http://store/f");
    EXPECT_EQ(record["uploadSeq"], 2);
    EXPECT_EQ(record["error"], "transport: timed out");
    EXPECT_EQ(field(s, &cv_op::Session::lastError), "apiOpUploadFailed");

    engine->collectAndUpload(s, "material", true);
    EXPECT_EQ(assetOf(s, "material")["uploadState"], "ok");
    EXPECT_EQ(field(s, &cv_op::Session::lastError), "");
    EXPECT_EQ(field(s, &cv_op::Session::lastErrorDetail), "");

    {
        std::lock_guard<std::mutex> g(s->lock);
        s->lastError = "apiOpDownloadFailed";
        s->lastErrorDetail = "earlier";
    }
    engine->collectAndUpload(s, "material", true);
    EXPECT_EQ(field(s, &cv_op::Session::lastError), "apiOpDownloadFailed");
    EXPECT_EQ(field(s, &cv_op::Session::lastErrorDetail), "earlier");
}

TEST_F(CollectTest, SizeLimitIsTheEncryptedSize) {
    // The container adds 28 bytes to the 14 of "material-bytes".
    engineFor(cv_op::kRoleAuthor, [](cv_op::CapabilityConfig& c) { c.maxFileBytes = 42; });
    auto s = openAuthor("s1");
    ASSERT_TRUE(s);
    engine->collectAndUpload(s, "material", true);
    EXPECT_EQ(transport->uploadCount(), 1u);
    EXPECT_EQ(assetOf(s, "material")["size"], 42);

    engineFor(cv_op::kRoleAuthor, [](cv_op::CapabilityConfig& c) { c.maxFileBytes = 41; });
    auto t = openAuthor("s2");
    ASSERT_TRUE(t);
    engine->collectAndUpload(t, "material", true);
    EXPECT_EQ(transport->uploadCount(), 1u);   // the server is not contacted
    EXPECT_EQ(assetOf(t, "material")["error"], "file_too_large");
    EXPECT_EQ(field(t, &cv_op::Session::lastErrorDetail), "file_too_large");
}

TEST_F(CollectTest, WithoutTransportTheEncryptedFileStaysLocal) {
    engineFor(cv_op::kRoleAuthor, [](cv_op::CapabilityConfig& c) { c.transport.reset(); });
    ASSERT_EQ(call(*engine, "POST", "session", authorBody("s1"))["code"], "0");
    auto s = engine->findSession("s1");
    ASSERT_TRUE(s);
    drain(*engine);
    ASSERT_TRUE(cv_op::fs::writeFile(roleFolder(cfg, s, "stddoc") + "/q1_Report_2.docx", "std"));
    engine->collectAndUpload(s, "stddoc", true);
    const json record = assetOf(s, "stddoc");
    EXPECT_EQ(record["uploadState"], "local_only");
    EXPECT_FALSE(record.contains("error"));
    EXPECT_EQ(field(s, &cv_op::Session::lastEvent), "asset_local_only");
    EXPECT_EQ(decryptedBytes(roleFolder(cfg, s, "upload") + "/stddoc_q1_Report_2.docx_enz", scratch), "std");
}

TEST_F(CollectTest, MissingFilesAreReportedWithoutARecord) {
    engineFor(cv_op::kRoleAuthor);
    auto s = openAuthor("s1");
    ASSERT_TRUE(s);
    engine->collectAndUpload(s, "stddoc", true);
    EXPECT_EQ(field(s, &cv_op::Session::lastEvent), "asset_missing");
    EXPECT_EQ(field(s, &cv_op::Session::lastErrorDetail).rfind("role=stddoc dir=stddoc expect=q1_Report_2", 0), 0u);
    EXPECT_TRUE(assetOf(s, "stddoc").is_null());
    EXPECT_EQ(transport->uploadCount(), 0u);
}

TEST_F(CollectTest, AnswerFileArrivingLateOrOnlyOnTheVirtualDrive) {
    engineFor(cv_op::kRoleAnswer);
    auto s = openAnswer("a1");
    ASSERT_TRUE(s);
    const std::string answerDir = roleFolder(cfg, s, "answer");
    std::thread late([answerDir] {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        cv_op::fs::writeFile(answerDir + "/a1_21_q1.docx", "late answer");
    });
    engine->collectAndUpload(s, "answer", true);
    late.join();
    ASSERT_EQ(transport->uploadCount(), 1u);
    EXPECT_EQ(decryptedBytes(transport->lastUpload().filePath, scratch), "late answer");
    const auto fields = transport->lastUpload().fields;
    EXPECT_EQ(fields.at("questionType"), "21");
    EXPECT_EQ(fields.at("studentCode"), "a1");
    EXPECT_EQ(fields.count("fileType"), 0u);
    // The answer goes to the configured add-in page's origin.
    EXPECT_EQ(transport->lastUpload().url, "http://127.0.0.1:9/api/mivo/student/op/ques/upload");

    // With an empty answer folder: the newest usable file of the drive's material folder.
    ASSERT_TRUE(cv_op::fs::clearDir(answerDir));
    const std::string material = cfg.vdiskRoot + "/material";
    ASSERT_TRUE(cv_op::fs::writeFile(material + "/q1_a.docx", "drive answer"));
    ASSERT_TRUE(cv_op::fs::writeFile(material + "/q1_empty.docx", ""));
    ASSERT_TRUE(cv_op::fs::writeFile(material + "/~$q1_a.docx", "lock"));
    ASSERT_TRUE(cv_op::fs::writeFile(material + "/q2_other.docx", "other question"));
    setMtime(material + "/q1_a.docx", 1000);
    std::vector<std::string> listed;
    std::string why;
    ASSERT_TRUE(cv_op::listVdiskCandidates(cfg.vdiskRoot, "q1", &listed, &why));
    EXPECT_EQ(listed, (std::vector<std::string>{material + "/q1_a.docx"}));
    engine->collectAndUpload(s, "answer", true);
    ASSERT_EQ(transport->uploadCount(), 2u);
    EXPECT_EQ(decryptedBytes(transport->lastUpload().filePath, scratch), "drive answer");

    EXPECT_FALSE(cv_op::listVdiskCandidates(cfg.vdiskRoot, "q9", &listed, &why));
    EXPECT_EQ(why, "no candidate prefix=q9_ dir=" + material);
    EXPECT_FALSE(cv_op::listVdiskCandidates("", "q1", &listed, &why));
    EXPECT_EQ(why, "vdiskRoot empty");
}

TEST_F(CollectTest, UploadTargetIsCheckedAgainstTheConfiguredAddinPage) {
    // A session whose add-in page names another host would make that host "same origin"; the
    // configured add-in page decides.
    engineFor(cv_op::kRoleAnswer, [](cv_op::CapabilityConfig& c) {
        c.answerUploadUrl = "http://evil.example/api/mivo/student/op/ques/upload";
    });
    auto s = openAnswer("a1");
    ASSERT_TRUE(s);
    {
        std::lock_guard<std::mutex> g(s->lock);
        s->pluginUrl = "http://evil.example/web_wps";
    }
    ASSERT_TRUE(cv_op::fs::writeFile(roleFolder(cfg, s, "answer") + "/a.docx", "answer"));
    engine->collectAndUpload(s, "answer", true);
    EXPECT_EQ(transport->uploadCount(), 0u);
    EXPECT_EQ(assetOf(s, "answer")["error"], "upload_target_denied");
    EXPECT_EQ(field(s, &cv_op::Session::lastError), "apiOpUploadTargetDenied");
    EXPECT_EQ(field(s, &cv_op::Session::lastErrorDetail),
              "role=answer target=http://evil.example/api/mivo/student/op/ques/upload err=host not allowed: "
              "evil.example");

    // Without a configured add-in page the session's own page is the reference.
    engineFor(cv_op::kRoleAnswer, [](cv_op::CapabilityConfig& c) {
        c.pluginUrl.clear();
        c.answerUploadUrl = "http://evil.example/api/mivo/student/op/ques/upload";
    });
    auto t = openAnswer("a2");
    ASSERT_TRUE(t);
    {
        std::lock_guard<std::mutex> g(t->lock);
        t->pluginUrl = "http://evil.example/web_wps";
    }
    ASSERT_TRUE(cv_op::fs::writeFile(roleFolder(cfg, t, "answer") + "/a.docx", "answer"));
    engine->collectAndUpload(t, "answer", true);
    EXPECT_EQ(transport->uploadCount(), 1u);
}

TEST(SessionAssets, AssetsJsonForms) {
    cv_op::Session s;
    EXPECT_EQ(s.assetsJson(), json::array());
    s.assets["material"] = json{{"name", "m_enz"}, {"size", 3}, {"mtime", 9}};
    s.assets["stddoc"] = json("odd");
    s.assets["answer"] = json{{"url", "u"}, {"uploadState", "failed"}, {"uploadSeq", 4}, {"savedAt", 5}, {"error", "e"}};
    EXPECT_EQ(s.assetsJson(),
              json::parse(R"([{"error":"e","name":"","role":"answer","savedAt":5,"size":0,"uploadSeq":4,
                               "uploadState":"failed","url":"u"},
                              {"name":"m_enz","role":"material","savedAt":0,"size":3,"uploadSeq":0,
                               "uploadState":"none"},
                              {"name":"","role":"stddoc","savedAt":0,"size":0,"uploadSeq":0,"uploadState":"none"}])"));
}

} // namespace
} // namespace optest
