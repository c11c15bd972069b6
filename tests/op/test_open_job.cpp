// The open job over loopback HTTP: the simulator's material files and a test file server, names
// and suffixes, encrypted and legacy documents, the size limit, archives, the rule request, and a
// session closed while its documents download.
#include "common/cv_encrypt.h"
#include "common/cv_file.h"
#include "common/cv_zip.h"
#include "common/key_store.h"
#include "common/sm_crypto.h"
#include "op/session/op_fs.h"
#include "tests/op/op_test_support.h"

#include <gtest/gtest.h>
#include <httplib.h>
#include <zlib.h>

#include <condition_variable>

namespace {

using optest::FakeDriver;
using optest::json;

// A zip of stored entries; `declaredSize` (when not 0) replaces every entry's uncompressed size.
std::string storedZip(const std::vector<std::pair<std::string, std::string>>& entries, uint32_t declaredSize = 0) {
    auto u16 = [](std::string& o, uint16_t v) { o.push_back(char(v & 0xff)); o.push_back(char(v >> 8)); };
    auto u32 = [&](std::string& o, uint32_t v) { u16(o, uint16_t(v & 0xffff)); u16(o, uint16_t(v >> 16)); };
    std::string out, central;
    for (const auto& e : entries) {
        const uint32_t crc = static_cast<uint32_t>(::crc32(0, reinterpret_cast<const Bytef*>(e.second.data()),
                                                           static_cast<uInt>(e.second.size())));
        const uint32_t size = static_cast<uint32_t>(e.second.size());
        const uint32_t usize = declaredSize ? declaredSize : size;
        const uint32_t offset = static_cast<uint32_t>(out.size());
        u32(out, 0x04034b50); u16(out, 20); u16(out, 0); u16(out, 0); u16(out, 0); u16(out, 0);
        u32(out, crc); u32(out, size); u32(out, usize); u16(out, uint16_t(e.first.size())); u16(out, 0);
        out += e.first + e.second;
        u32(central, 0x02014b50); u16(central, 20); u16(central, 20); u16(central, 0); u16(central, 0);
        u16(central, 0); u16(central, 0); u32(central, crc); u32(central, size); u32(central, usize);
        u16(central, uint16_t(e.first.size())); u16(central, 0); u16(central, 0); u16(central, 0); u16(central, 0);
        u32(central, 0); u32(central, offset);
        central += e.first;
    }
    const uint32_t cdOffset = static_cast<uint32_t>(out.size());
    out += central;
    u32(out, 0x06054b50); u16(out, 0); u16(out, 0); u16(out, uint16_t(entries.size())); u16(out, uint16_t(entries.size()));
    u32(out, static_cast<uint32_t>(central.size())); u32(out, cdOffset); u16(out, 0);
    return out;
}

std::string legacyEncode(const std::string& data) {
    const cv_common::KeyMaterial m = cv_common::KeyMaterial::builtIn();
    std::string text = cv_common::sm_crypto::base64Encode(reinterpret_cast<const uint8_t*>(data.data()), data.size());
    for (size_t i = 0; i < text.size(); ++i) {
        const size_t pc = m.legacyV2Alphabet.find(text[i]);
        const size_t pk = m.legacyV2Alphabet.find(m.legacyV2Key[i % m.legacyV2Key.size()]);
        if (pc != std::string::npos && pk != std::string::npos)
            text[i] = m.legacyV2Alphabet[(pc + pk) % m.legacyV2Alphabet.size()];
    }
    return text;
}

class OpenJob : public optest::EngineTest {
protected:
    void SetUp() override {
        ASSERT_TRUE(cv_common::KeyStore::instance().init());
        server_.set_mount_point("/files", files_.path());
        server_.Post("/rule", [this](const httplib::Request& req, httplib::Response& res) {
            std::lock_guard<std::mutex> g(mu_);
            lastRuleRequest_ = req.body;
            res.set_content(ruleReply_, "application/json");
        });
        // Answers once the test lets it (a minute at most, a guard): the download is under way
        // for as long as the test needs.
        server_.Get("/slow/m.docx", [this](const httplib::Request&, httplib::Response& res) {
            std::unique_lock<std::mutex> lock(slowMu_);
            slowEntered_ = true;
            slowCv_.notify_all();
            slowCv_.wait_for(lock, std::chrono::seconds(60), [this] { return slowReleased_; });
            res.set_content("slow material", "application/octet-stream");
        });
        port_ = server_.bind_to_any_port("127.0.0.1");
        thread_ = std::thread([this] { server_.listen_after_bind(); });
        while (!server_.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        transport = std::make_shared<optest::HttpDocTransport>();
    }
    void TearDown() override {
        releaseSlowDownload();
        server_.stop();
        if (thread_.joinable()) thread_.join();
    }

    bool slowDownloadStarted() {
        std::unique_lock<std::mutex> lock(slowMu_);
        return slowCv_.wait_for(lock, std::chrono::seconds(60), [this] { return slowEntered_; });
    }
    void releaseSlowDownload() {
        std::lock_guard<std::mutex> lock(slowMu_);
        slowReleased_ = true;
        slowCv_.notify_all();
    }

    std::string url(const std::string& path) const { return "http://127.0.0.1:" + std::to_string(port_) + path; }
    void serve(const std::string& name, const std::string& bytes) { ASSERT_TRUE(cv_test::writeFile(files_.file(name), bytes)); }
    void serveEncrypted(const std::string& name, const std::string& plain) {
        serve(name + ".plain", plain);
        std::string err;
        ASSERT_TRUE(cv_common::CvEncrypt::encryptFile(files_.file(name + ".plain"), files_.file(name),
                                                      cv_common::KeyStore::instance().documentKey(), &err))
            << err;
    }
    void setRuleReply(const std::string& reply) {
        std::lock_guard<std::mutex> g(mu_);
        ruleReply_ = reply;
    }
    std::string lastRuleRequest() {
        std::lock_guard<std::mutex> g(mu_);
        return lastRuleRequest_;
    }

    cv_op::CapabilityConfig config(int32_t role) {
        cv_op::CapabilityConfig c = baseConfig(role);
        c.transport = transport;
        return c;
    }
    // Opens, runs the open job, and returns the session once it is done (handed over or failed).
    std::shared_ptr<cv_op::Session> openAndSettle(cv_op::Capability& engine, const json& body) {
        const json r = call(engine, "POST", "session", body);
        EXPECT_EQ(r["code"], "0") << r.dump();
        optest::drain(engine);
        return engine.findSession(body["sid"]);
    }
    static std::tuple<std::string, std::string, std::string, int32_t> outcome(const std::shared_ptr<cv_op::Session>& s) {
        std::lock_guard<std::mutex> g(s->lock);
        return {s->lastError, s->lastEvent, s->lastErrorDetail, s->state};
    }

    std::shared_ptr<optest::HttpDocTransport> transport;
    cv_test::TempDir files_{"opfiles"};
    httplib::Server server_;
    std::thread thread_;
    int port_ = 0;
    std::mutex mu_;
    std::mutex slowMu_;
    std::condition_variable slowCv_;
    bool slowEntered_ = false, slowReleased_ = false;
    std::string ruleReply_;
    std::string lastRuleRequest_;
};

TEST_F(OpenJob, DocumentNamesSuffixesAndDecryption) {
    const std::string sim = cv_test::sourceDir() + "/tools/central-sim/fixtures/materials/office-task.docx";
    std::string simBytes;
    ASSERT_TRUE(cv_op::fs::readFile(sim, &simBytes));
    serve("office-task.docx", simBytes);
    serveEncrypted("report.docx.enz", "encrypted docx");
    serve("legacy.enz", legacyEncode("legacy sheet"));
    serveEncrypted("std.docx_enz", "standard answer");

    struct Case {
        std::string path;
        int type;
        std::string savedAs;   // the plain file's name in the material folder
        std::string content;
    };
    const Case cases[] = {
        {"/files/office-task.docx", 21, "q7_期末报告docx_1.docx", simBytes},
        {"/files/report.docx.enz?token=abc", 21, "q7_期末报告docx_1.docx", "encrypted docx"},
        {"/files/legacy.enz", 22, "q7_期末报告docx_1.xlsx", "legacy sheet"},
    };
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path);
        auto driver = std::make_shared<FakeDriver>(std::vector<int32_t>{c.type});
        auto engine = makeEngine(config(cv_op::kRoleAuthor), {driver});
        json body = authorBody("s" + std::to_string(++n), c.type, "edit_material");
        body["questionName"] = "期末 报告!.docx";
        body["questionId"] = "q7";
        body["materialUrl"] = url(c.path);
        body["stddocUrl"] = url("/files/std.docx_enz");
        auto s = openAndSettle(*engine, body);
        ASSERT_TRUE(s);
        EXPECT_EQ(std::get<1>(outcome(s)), "") << std::get<2>(outcome(s));
        ASSERT_EQ(driver->openCount(), 1u);
        const cv_op::OpenRequest req = driver->openCalls()[0];
        const std::string materialDir = cv_op::roleDir(engine->config().workRoot, s->sid, s->runId, "material");
        EXPECT_EQ(req.materialPath, materialDir + "/" + c.savedAs);
        EXPECT_EQ(cv_test::readFile(req.materialPath), c.content);
        std::vector<std::string> names;
        cv_common::CvFile::listDir(materialDir, names);
        EXPECT_EQ(names, std::vector<std::string>{c.savedAs});   // the encrypted download is gone
        EXPECT_EQ(req.stddocPath, cv_op::roleDir(engine->config().workRoot, s->sid, s->runId, "stddoc") +
                                      "/q7_期末报告docx_2.docx");
        EXPECT_EQ(cv_test::readFile(req.stddocPath), "standard answer");
        EXPECT_EQ(req.questionName, "期末 报告!.docx");
        EXPECT_EQ(req.sessionDir, engine->config().workRoot + "/" + s->sid + "/" + s->runId);
        EXPECT_EQ(req.resourceDir, cv_op::roleDir(engine->config().workRoot, s->sid, s->runId, "resource"));
        EXPECT_EQ(req.pluginName, "ZozEdedazu");
        EXPECT_EQ(req.mode, cv_op::kModeEditMaterial);
        for (const char* role : {"material", "resource", "stddoc", "upload", "answer"}) {
            EXPECT_TRUE(cv_op::fs::isDir(cv_op::roleDir(engine->config().workRoot, s->sid, s->runId, role))) << role;
        }
        // The office question waits for the add-in: still opening, with the client id stored.
        std::lock_guard<std::mutex> g(s->lock);
        EXPECT_EQ(s->state, cv_op::kStateOpening);
        EXPECT_EQ(s->clientId, 3);
        EXPECT_TRUE(s->docOpen);
        EXPECT_GT(s->openStartedMs, 0);
    }
}

TEST_F(OpenJob, DownloadFailuresAndTheSizeLimit) {
    serve("bad.docx.enz", "neither gcm nor legacy \x01\x02");
    serve("limit.docx", std::string(1000, 'a'));
    serve("over.docx", std::string(1001, 'a'));
    struct Case {
        std::string path;
        std::string key, event, detailStart;
        std::string keptFile;     // what stays in the material folder
    };
    const Case cases[] = {
        {"/files/limit.docx", "", "", "", "q1_Report_1.docx"},
        {"/files/over.docx", "apiOpFileTooLarge", "file_too_large", "material url=" + url("/files/over.docx") +
                                                                        " size=1001 limit=1000", ""},
        {"/files/missing.docx", "apiOpDownloadFailed", "download_failed", "material url=" + url("/files/missing.docx") +
                                                                              " -> ", ""},
        {"/files/bad.docx.enz", "apiOpDownloadFailed", "decrypt_failed", "material decrypt ", "q1_Report_1.docx_enz"},
    };
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path);
        cv_op::CapabilityConfig cfg = config(cv_op::kRoleAuthor);
        cfg.maxFileBytes = 1000;
        auto driver = std::make_shared<FakeDriver>(std::vector<int32_t>{21});
        auto engine = makeEngine(cfg, {driver});
        json body = authorBody("d" + std::to_string(++n));
        body["materialUrl"] = url(c.path);
        auto s = openAndSettle(*engine, body);
        const auto [key, event, detail, state] = outcome(s);
        EXPECT_EQ(key, c.key);
        EXPECT_EQ(event, c.event);
        EXPECT_EQ(detail.rfind(c.detailStart, 0), 0u) << detail;
        EXPECT_EQ(state, c.key.empty() ? cv_op::kStateOpening : cv_op::kStateError);
        EXPECT_EQ(driver->openCount(), c.key.empty() ? 1u : 0u);
        const std::string dir = cv_op::roleDir(engine->config().workRoot, s->sid, s->runId, "material");
        std::vector<std::string> names;
        cv_common::CvFile::listDir(dir, names);
        EXPECT_EQ(names, c.keptFile.empty() ? std::vector<std::string>{} : std::vector<std::string>{c.keptFile});
        if (event == "decrypt_failed") EXPECT_EQ(detail, "material decrypt " + dir + "/q1_Report_1.docx_enz err=decrypt_failed");
    }
}

TEST_F(OpenJob, UrlSecretsNeverReachTheLog) {
    auto engine = makeEngine(config(cv_op::kRoleAuthor), {std::make_shared<FakeDriver>(std::vector<int32_t>{21})});
    json body = authorBody("m1");
    body["materialUrl"] = url("/files/missing.docx?token=SECRET-TOKEN-0042&page=2");
    optest::CaptureLog log;
    auto s = openAndSettle(*engine, body);
    const std::string text = log.take();
    EXPECT_EQ(std::get<1>(outcome(s)), "download_failed");
    EXPECT_EQ(text.find("SECRET-TOKEN"), std::string::npos) << text;
    EXPECT_NE(text.find("[op_session] open sid=m1"), std::string::npos);
    EXPECT_NE(text.find("token=***&page=2"), std::string::npos) << "nothing of the token is logged: " << text;
    EXPECT_NE(text.find("[op_session] download_failed sid=m1"), std::string::npos);
    // The session keeps the address as it came; the status it reports hides the token whole.
    EXPECT_NE(std::get<2>(outcome(s)).find("token=SECRET-TOKEN-0042"), std::string::npos);
    std::string reported;
    {
        std::lock_guard<std::mutex> g(s->lock);
        reported = s->statusJson().dump();
    }
    EXPECT_EQ(reported.find("SECRET-TOKEN"), std::string::npos) << reported;
    EXPECT_NE(reported.find("token=***&page=2"), std::string::npos) << reported;
}

TEST_F(OpenJob, ResourceArchivesAndWebQuestions) {
    const std::string simZip = cv_test::sourceDir() + "/tools/central-sim/fixtures/materials/web-task.zip";
    std::string zipBytes;
    ASSERT_TRUE(cv_op::fs::readFile(simZip, &zipBytes));
    serve("web-task.zip", zipBytes);
    serveEncrypted("web-task.zip.enz", zipBytes);

    for (const std::string path : {std::string("/files/web-task.zip"), std::string("/files/web-task.zip.enz")}) {
        SCOPED_TRACE(path);
        auto web = std::make_shared<FakeDriver>(std::vector<int32_t>{55});
        auto engine = makeEngine(config(cv_op::kRoleAnswer), {web});
        json body = answerBody("w1", 55);
        body["material"] = {{"url", url("/files/skipped.docx")}};   // a web question downloads no material
        body.erase("answer");                                       // and fetches no rule
        body["resource"] = {{"url", url(path)}};
        optest::CaptureLog log;
        auto s = openAndSettle(*engine, body);
        EXPECT_NE(log.take().find("[op_session] material download skipped (mode=answer, browser question) url="),
                  std::string::npos);
        ASSERT_EQ(web->openCount(), 1u);
        const cv_op::OpenRequest req = web->openCalls()[0];
        EXPECT_TRUE(req.materialPath.empty());
        const std::vector<std::string> entries = cv_common::CvZip::list(simZip);
        ASSERT_FALSE(entries.empty());
        for (const std::string& e : entries) {
            if (e.back() != '/') EXPECT_TRUE(cv_test::fileExists(req.resourceDir + "/" + e)) << e;
        }
        const std::string upload = cv_op::roleDir(engine->config().workRoot, s->sid, s->runId, "upload");
        EXPECT_TRUE(cv_test::fileExists(upload + "/resource.zip"));   // the archive stays
        EXPECT_FALSE(cv_test::fileExists(upload + "/resource.zip_enz"));
        EXPECT_EQ(transport->posts.load(), 0);
        // ready at once
        std::lock_guard<std::mutex> g(s->lock);
        EXPECT_EQ(s->state, cv_op::kStateReady);
        EXPECT_EQ(s->lastEvent, "open_finished");
    }

    // An edit_stddoc session downloads no material but its standard document.
    serve("std.docx", "std");
    auto office = std::make_shared<FakeDriver>(std::vector<int32_t>{21});
    auto author = makeEngine(config(cv_op::kRoleAuthor), {office});
    json body = authorBody("e1", 21, "edit_stddoc");
    body["materialUrl"] = url("/files/never.docx");
    body["stddocUrl"] = url("/files/std.docx");
    optest::CaptureLog log;
    auto s = openAndSettle(*author, body);
    EXPECT_NE(log.take().find("[op_session] material download skipped (mode=edit_stddoc) url="), std::string::npos);
    ASSERT_EQ(office->openCount(), 1u);
    EXPECT_TRUE(office->openCalls()[0].materialPath.empty());
    EXPECT_EQ(cv_test::readFile(office->openCalls()[0].stddocPath), "std");
}

TEST_F(OpenJob, ArchivesOverALimitOrWithUnsafeEntries) {
    std::vector<std::pair<std::string, std::string>> many;
    for (int i = 0; i < 2001; ++i) many.push_back({"f" + std::to_string(i) + ".txt", "x"});
    serve("many.zip", storedZip(many));
    serve("empty.zip", storedZip({}));
    serve("m.docx", "material");
    serve("huge.zip", storedZip({{"big.bin", std::string(4096, 'b')}}, 314572800u));
    serve("ratio.zip", storedZip({{"r.bin", std::string(1000, 'r')}}, 101000u));
    for (const char* name : {"../escape.txt", "/abs.txt", "a/../../up.txt", "c:/win.txt"}) {
        serve(std::string("unsafe-") + std::to_string(std::hash<std::string>()(name)) + ".zip",
              storedZip({{"ok.txt", "fine"}, {name, "evil"}}));
    }
    struct Case {
        std::string file;
        int type;
        std::string errorPart;   // empty: accepted
    };
    std::vector<Case> cases = {
        {"many.zip", 21, "zip entry count exceeds limit"},
        {"many.zip", 55, ""},   // a web question may hold 20000 entries
        {"empty.zip", 21, "zip empty or unreadable"},
        {"huge.zip", 21, "zip declares 314572800 bytes uncompressed, limit is 209715200"},
        {"ratio.zip", 21, "zip compression ratio exceeds 100:1"},
    };
    for (const char* name : {"../escape.txt", "/abs.txt", "a/../../up.txt", "c:/win.txt"}) {
        cases.push_back({std::string("unsafe-") + std::to_string(std::hash<std::string>()(name)) + ".zip", 21,
                         "unsafe zip entry"});
    }
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.file + " type " + std::to_string(c.type));
        auto driver = std::make_shared<FakeDriver>(std::vector<int32_t>{c.type});
        auto engine = makeEngine(config(cv_op::kRoleAuthor), {driver});
        json body = authorBody("z" + std::to_string(++n), c.type, "test");
        body["resourceUrl"] = url("/files/" + c.file);
        body["materialUrl"] = url("/files/m.docx");
        if (c.type == 55) body.erase("materialUrl");
        auto s = openAndSettle(*engine, body);
        const auto [key, event, detail, state] = outcome(s);
        const std::string resource = cv_op::roleDir(engine->config().workRoot, s->sid, s->runId, "resource");
        if (c.errorPart.empty()) {
            EXPECT_EQ(key, "") << detail;
            EXPECT_EQ(driver->openCount(), 1u);
            continue;
        }
        EXPECT_EQ(key, "apiOpArchiveInvalid");
        EXPECT_EQ(event, "extract_failed");
        const std::string zip = cv_op::roleDir(engine->config().workRoot, s->sid, s->runId, "upload") + "/resource.zip";
        EXPECT_EQ(detail.rfind("resource extract " + zip + " err=", 0), 0u) << detail;
        EXPECT_NE(detail.find(c.errorPart), std::string::npos) << detail;
        EXPECT_EQ(driver->openCount(), 0u);
        EXPECT_TRUE(cv_common::CvFile::listFilesRecursive(resource).empty());   // refused before writing
        const std::string sessionDir = engine->config().workRoot + "/" + s->sid + "/" + s->runId;
        for (const char* outside : {"/escape.txt", "/up.txt", "/../escape.txt"}) {
            EXPECT_FALSE(cv_test::fileExists(sessionDir + outside));
        }
    }
    EXPECT_FALSE(cv_test::fileExists("/abs.txt"));
}

TEST_F(OpenJob, RuleReplyForms) {
    struct Case {
        std::string reply;
        bool found;
        std::string rule;
    };
    const Case cases[] = {
        {R"({"code":"0","data":{"ruleString":"R1"}})", true, "R1"},
        {R"({"code":0,"data":{"ruleString":{"k":[1,2]}}})", true, R"({"k":[1,2]})"},
        {R"({"code":"0","data":"plain rule"})", true, "plain rule"},
        {R"({"code":true,"data":"odd code"})", true, "odd code"},
        {R"({"msg":"x","data":{"items":[1]}})", true, R"({"items":[1]})"},
        {R"({"ruleString":"R2"})", true, "R2"},
        {R"({"other":1})", true, R"({"other":1})"},
        {R"(["a"])", true, R"(["a"])"},
        {"not json, a rule text", true, "not json, a rule text"},
        {R"({"code":500,"data":{"ruleString":"x"}})", false, ""},
        {R"({"code":"E1","data":{"ruleString":"x"}})", false, ""},
        {R"({"code":"0","data":null})", false, ""},
        {R"({"code":"0","data":{"ruleString":""}})", false, ""},
        {"", false, ""},
    };
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.reply);
        setRuleReply(c.reply);
        auto driver = std::make_shared<FakeDriver>(std::vector<int32_t>{21});
        auto engine = makeEngine(config(cv_op::kRoleAnswer), {driver});
        json body = answerBody("r" + std::to_string(++n));
        body.erase("answer");
        body.erase("material");
        body["material"] = {{"url", url("/files/none.docx")}};
        serve("none.docx", "m");
        body["rule"] = {{"url", url("/rule?k=1")}, {"fields", {{"examId", 9}, {"questionId", "fromRule"}}}};
        body["auth"] = {{"body", {{"token", "abc"}, {"examId", "10"}}}};
        auto s = openAndSettle(*engine, body);
        const auto [key, event, detail, state] = outcome(s);
        if (c.found) {
            EXPECT_EQ(key, "") << detail;
            ASSERT_EQ(driver->openCount(), 1u);
            EXPECT_EQ(driver->openCalls()[0].ruleString, json(c.rule));
            std::lock_guard<std::mutex> g(s->lock);
            EXPECT_EQ(s->ruleString, json(c.rule));
        } else {
            EXPECT_EQ(key, "apiOpRuleMissing");
            EXPECT_EQ(event, "rule_missing");
            EXPECT_EQ(detail, "rule url=" + url("/rule?k=1") + " err=no ruleString in response");
            EXPECT_EQ(driver->openCount(), 0u);
        }
        // the fields as strings, auth's values winning, the rule's questionId kept
        EXPECT_EQ(json::parse(lastRuleRequest()),
                  (json{{"examId", "10"}, {"questionId", "fromRule"}, {"token", "abc"}}));
    }

    // questionId added when the fields lack it; the configured rule address when the page gives
    // none; a transport error in the detail; no address at all.
    setRuleReply(R"({"code":"0","data":{"ruleString":"D"}})");
    cv_op::CapabilityConfig cfg = config(cv_op::kRoleAnswer);
    cfg.ruleUrl = url("/rule");
    auto driver = std::make_shared<FakeDriver>(std::vector<int32_t>{21});
    auto engine = makeEngine(cfg, {driver});
    json body = answerBody("d1");
    body.erase("answer");
    body["material"] = {{"url", url("/files/none.docx")}};
    auto s = openAndSettle(*engine, body);
    EXPECT_EQ(std::get<0>(outcome(s)), "");
    EXPECT_EQ(json::parse(lastRuleRequest()), (json{{"questionId", "q1"}}));

    cfg.ruleUrl = "http://127.0.0.1:" + std::to_string(cv_test::freeLoopbackPort()) + "/rule";
    auto down = makeEngine(cfg, {std::make_shared<FakeDriver>(std::vector<int32_t>{21})});
    s = openAndSettle(*down, body);
    EXPECT_EQ(std::get<2>(outcome(s)).rfind("rule url=" + cfg.ruleUrl + " err=", 0), 0u);
    EXPECT_NE(std::get<2>(outcome(s)), "rule url=" + cfg.ruleUrl + " err=no ruleString in response");

    cfg.ruleUrl.clear();
    auto none = makeEngine(cfg, {std::make_shared<FakeDriver>(std::vector<int32_t>{21})});
    s = openAndSettle(*none, body);
    EXPECT_EQ(std::get<2>(outcome(s)), "rule url=<empty> err=no ruleString in response");

    // Without a transport nothing is downloaded and the rule is missing.
    cv_op::CapabilityConfig bare = baseConfig(cv_op::kRoleAnswer);
    bare.ruleUrl = url("/rule");
    auto noTransport = makeEngine(bare, {std::make_shared<FakeDriver>(std::vector<int32_t>{21})});
    s = openAndSettle(*noTransport, body);
    EXPECT_EQ(std::get<1>(outcome(s)), "rule_missing");
}

TEST_F(OpenJob, ASessionClosedWhileDownloadingIsNeverHandedOver) {
    auto driver = std::make_shared<FakeDriver>(std::vector<int32_t>{21});
    auto engine = makeEngine(config(cv_op::kRoleAnswer), {driver});
    json body = answerBody("slow");
    body["material"] = {{"url", url("/slow/m.docx")}};
    ASSERT_EQ(call(*engine, "POST", "session", body)["code"], "0");
    ASSERT_TRUE(slowDownloadStarted());
    optest::CaptureLog log;
    // The close marks the session closing at once and then waits for the worker, which is still
    // downloading: the download ends once the session is closing.
    json r;
    std::thread closer([&] { r = call(*engine, "POST", "session/close", json{{"sid", "slow"}}); });
    EXPECT_TRUE(optest::waitFor([&] { return optest::stateOf(engine->findSession("slow")) == cv_op::kStateClosing; },
                                60000));
    releaseSlowDownload();
    closer.join();
    EXPECT_EQ(r["code"], "0");
    optest::drain(*engine);
    EXPECT_NE(log.take().find("[op_session] skip driver->open, session no longer opening sid=slow state=closing"),
              std::string::npos);
    EXPECT_EQ(driver->openCount(), 0u);
    EXPECT_EQ(optest::stateOf(engine->findSession("slow")), cv_op::kStateClosed);
}

TEST_F(OpenJob, DriverOutcomes) {
    struct Case {
        cv_op::OpResult result;
        std::string key, detail;
        int32_t state;
    };
    const Case cases[] = {
        {cv_op::OpResult::fail("", "", false), "apiOpInternal", "", cv_op::kStateError},
        {cv_op::OpResult::fail("apiOpVdiskUnavailable", "drive_occupied", false), "apiOpVdiskUnavailable",
         "drive_occupied", cv_op::kStateError},
        {cv_op::OpResult::success(json{{"clientId", "3"}}), "", "", cv_op::kStateOpening},
    };
    int n = 0;
    for (const Case& c : cases) {
        auto driver = std::make_shared<FakeDriver>(std::vector<int32_t>{21});
        driver->openResult = c.result;
        auto engine = makeEngine(baseConfig(cv_op::kRoleAnswer), {driver});
        optest::CaptureLog log;
        auto s = openAndSettle(*engine, answerBody("o" + std::to_string(++n)));
        const std::string text = log.take();
        const auto [key, event, detail, state] = outcome(s);
        EXPECT_EQ(key, c.key);
        EXPECT_EQ(detail, c.detail);
        EXPECT_EQ(state, c.state);
        if (!c.key.empty()) {
            EXPECT_EQ(event, "open_failed");
            EXPECT_NE(text.find(c.detail.empty() ? "detail=driver open failed" : "detail=" + c.detail), std::string::npos);
        } else {
            std::lock_guard<std::mutex> g(s->lock);
            EXPECT_EQ(s->clientId, 0);   // a text client id is none
        }
    }
    // A completion that comes after the session left opening changes only rev.
    auto driver = std::make_shared<FakeDriver>(std::vector<int32_t>{21});
    driver->holdOpen = true;
    auto engine = makeEngine(baseConfig(cv_op::kRoleAnswer), {driver});
    auto s = openAndSettle(*engine, answerBody("late"));
    engine->failSession(s, "apiOpOpenTimeout", "", "open_timeout");
    const uint64_t rev = s->rev;
    ASSERT_TRUE(driver->completeOpen(cv_op::OpResult::success(json{{"clientId", 4}})));
    std::lock_guard<std::mutex> g(s->lock);
    EXPECT_EQ(s->rev, rev + 1);
    EXPECT_EQ(s->state, cv_op::kStateError);
    EXPECT_EQ(s->clientId, 0);
}

} // namespace
