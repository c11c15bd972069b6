// The operation engine's documents: which files may be stored and under which names, what a
// reset removes, and the info, upload and reset routes over the console's HTTP server on the
// demo service (paper T-100 with the operation question op1 and the composite question cp-0).
#include "console/app/config/mivo_path_cfg.h"
#include "console/controller/op_files.h"
#include "console/controller/upload_store.h"
#include "common/cv_http.h"
#include "console/db/answer_dao.h"

#include "tests/console/controller/controller_test_support.h"
#include "tests/console/controller/upload_test_support.h"
#include "tests/support/log_capture.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>

namespace {

using ctltest::json;
using ctltest::str;
using cv_mivo::isAllowedOpFile;

using ctltest::kStudentCode;

TEST(OpFiles, AllowedFileNamesByRole) {
    struct Case {
        const char* role;
        const char* name;
        bool allowed;
    };
    const Case cases[] = {
        {"answer", "a.docx.enz", true},   {"answer", "a.docx_ENZ", true},  {"answer", "a.enz", false},
        {"answer", ".hidden.docx", false}, {"answer", "x.html.enz", false}, {"answer", "run.EXE", false},
        {"resource", "pack.zip", true},   {"resource", "pack.7z", false},  {"answer", "pack.7z", true},
        {"answer", "noext", false},       {"answer", "  ", false},         {"answer", "a.", false},
        {"material", "m.xlsx", true},     {"stddoc", "s.svg", false},      {"answer", "a._enz", false},
        {"answer", "Report.DOCX", true},  {"resource", "p.ZIP", true},     {"answer", "a.b.enz.enz", true},
    };
    for (const Case& c : cases)
        EXPECT_EQ(isAllowedOpFile(QLatin1String(c.role), QLatin1String(c.name)), c.allowed) << c.role << " " << c.name;
    EXPECT_EQ(cv_mivo::opUploadDeniedExtensions().size(), 39);
    for (const QString& ext : cv_mivo::opUploadDeniedExtensions())
        EXPECT_FALSE(isAllowedOpFile(QStringLiteral("answer"), QStringLiteral("f.") + ext.toUpper())) << ext.toStdString();
}

TEST(OpFiles, StoredNames) {
    using cv_mivo::opDocumentName;
    using cv_mivo::opStoredExtension;
    EXPECT_EQ(opDocumentName("answer", "S01", "21", "Q7", "", opStoredExtension("report.docx.enz")), "S01_21_Q7.enz");
    EXPECT_EQ(opDocumentName("material", "S01", "21", "Q7", "2", opStoredExtension("m.xlsx")),
              "S01_material_Q7_2.xlsx");
    EXPECT_EQ(opDocumentName("answer", "S01", "", "Q7", "", opStoredExtension("Report.DOCX")), "S01_Q7.docx");
    EXPECT_EQ(opStoredExtension("a.docx_ENZ"), "docx_enz");
    EXPECT_TRUE(cv_mivo::hasForbiddenFileNameChar(QStringLiteral("do:cx")));
    EXPECT_TRUE(cv_mivo::hasForbiddenFileNameChar(QStringLiteral("a\x01")));
    EXPECT_FALSE(cv_mivo::hasForbiddenFileNameChar(QStringLiteral("docx_enz")));
}

// Every name an "answer" upload of S01 for Q7 can write goes; the others' names, materials and
// look-alikes stay.
TEST(OpFiles, ResetRemovesExactlyTheAnswerUploadNames) {
    const QStringList roster{"S01", "S012", "S01_X", "S02"};
    struct Case {
        const char* name;
        bool removed;
    };
    const Case cases[] = {
        {"S01_Q7.docx", true},        {"S01_21_Q7.enz", true},       {"S01_21_Q7_2.enz", true},
        {"S01_abc_Q7.docx", true},    {"S01_Q7.docx_enz", true},     {"S01_21_Q7_sub-a.xlsx", true},
        {"S01_material_Q7.xlsx", false}, {"S01_resource_Q7.zip", false}, {"S01_stddoc_Q7.docx", false},
        {"S01_Q70.docx", false},      {"S012_Q7.docx", false},       {"S01_X_Q7.docx", false},
        {"S02_Q7.docx", false},       {"S01_Q7.exe", false},         {"S01_Q7.DOCX", false},
        {"S01_Q7", false},            {"S01_toolongquestiontype1_Q7.docx", false},
        {"S01_Q7_.docx", false},      {"S01_Q7.html", false},        {"x_S01_Q7.docx", false},
    };
    for (const Case& c : cases)
        EXPECT_EQ(cv_mivo::isResettableAnswerDocument(QLatin1String(c.name), "S01", "Q7", roster), c.removed) << c.name;
}

TEST(OpFiles, FieldErrorBody) {
    ctltest::ensureTexts();
    cv_httpsvr::HttpResponse r;
    cv_mivo::writeOpFieldError(&r, QStringLiteral("apiOpInvalidRequest"), QStringLiteral("role"));
    QJsonObject o = ctltest::bodyOf(r.body);
    EXPECT_EQ(str(o, "code"), "1");
    EXPECT_EQ(str(o, "msgKey"), "apiOpInvalidRequest");
    EXPECT_NE(str(o, "msg"), "apiOpInvalidRequest");
    EXPECT_EQ(o.value("data").toObject().value("field").toString(), "role");

    cv_test::LogCapture log;
    cv_mivo::writeOpFieldError(&r, QStringLiteral("apiOpNoSuchKey"), QStringLiteral("questionId"));
    EXPECT_EQ(cv_test::countOf(log.take(), "writeOpFieldError: unregistered msgKey"), 1);
    o = ctltest::bodyOf(r.body);
    EXPECT_EQ(str(o, "msg"), "apiOpNoSuchKey");
    EXPECT_EQ(o.value("data").toObject().value("field").toString(), "questionId");
}

dbtest::ServiceDbSpec opSpec() {
    dbtest::ServiceDbSpec fixture = dbtest::ServiceDbSpec::demo();
    for (dbtest::FixtureQuestion& q : fixture.questions) {
        QJsonObject o = QJsonDocument::fromJson(q.jsonStr.toUtf8()).object();
        if (q.questionId == "op1") {
            o.insert("materialUrl", "http://127.0.0.1:29292/urlfile/m/op1.docx");
            o.insert("resourceAttach", QJsonObject{{"pathUrl", "http://res.example/op1.zip"}});
            o.insert("wpsRuleString", QJsonObject{{"checks", QJsonArray{1, 2}}});
        } else if (q.questionId == "cp-0") {
            QJsonArray subs = o.value("subQuestionList").toArray();
            QJsonObject a = subs.at(0).toObject();
            a.insert("materialUrl", "http://mat.example/cp-a.docx");
            subs[0] = a;
            o.insert("subQuestionList", subs);
            o.insert("materialUrl", "http://mat.example/cp.docx");
        } else {
            continue;
        }
        q.jsonStr = QString::fromUtf8(QJsonDocument(o).toJson(QJsonDocument::Compact));
    }
    return fixture;
}

class OpFilesHttpTest : public ctltest::ApiServerTest {
protected:
    OpFilesHttpTest() : ApiServerTest(opSpec()) {}
    void SetUp() override {
        ApiServerTest::SetUp();
        if (HasFatalFailure()) return;
        const QJsonObject r = post("/api/mivo/student/start", withPaper());
        ASSERT_EQ(str(r, "code"), "0") << json(r);
        folder = cv_mivo::MivoPathCfg::instance().urlfileDir(svc.serviceId());
    }
    void TearDown() override {
        cv_mivo::uploadWriter() = saved;
        ApiServerTest::TearDown();
    }
    QJsonObject withPaper() const {
        QJsonObject b = studentBody();
        b.insert("paperId", "T-100");
        return b;
    }
    ctltest::Query auth(ctltest::Query more = {}) const {
        ctltest::Query q{{"serviceId", svc.serviceId().toStdString()}, {"studentCode", ctltest::kStudent},
                         {"token", ctltest::kStudentToken}};
        q.insert(q.end(), more.begin(), more.end());
        return q;
    }
    QJsonObject upload(const ctltest::Query& query, const std::string& fileName, const std::string& content) {
        auto r = ctltest::postAgentFile(*client, "/api/mivo/student/op/ques/upload", query, fileName, content);
        EXPECT_TRUE(r);
        if (!r) return QJsonObject();
        EXPECT_EQ(r->status, 200);
        return ctltest::bodyOf(r->body);
    }
    QJsonObject info(QJsonObject more) {
        QJsonObject b = studentBody();
        for (auto it = more.begin(); it != more.end(); ++it) b.insert(it.key(), it.value());
        return postAsAgent("/api/mivo/student/op/ques/info", b);
    }
    QJsonObject reset(QJsonObject more) {
        QJsonObject b = studentBody();
        for (auto it = more.begin(); it != more.end(); ++it) b.insert(it.key(), it.value());
        return post("/api/mivo/student/op/ques/reset", b);
    }
    QString attachment(const QString& questionId, const QString& subId = QString()) const {
        return cv_mivo::AnswerDao(svc.userCode(), svc.serviceId()).materialAttachOf(kStudentCode, questionId, subId);
    }
    static QJsonObject data(const QJsonObject& r) { return r.value("data").toObject(); }
    QByteArray fileBytes(const QString& name) const {
        QFile f(folder + "/" + name);
        return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray("<missing>");
    }

    QString folder;
    cv_mivo::UploadWriter saved = cv_mivo::uploadWriter();
};

TEST_F(OpFilesHttpTest, InfoWithRuleMaterialAndResumption) {
    QJsonObject r = info({{"questionId", "op1"}});
    ASSERT_EQ(str(r, "code"), "0") << json(r);
    QJsonObject d = data(r);
    EXPECT_EQ(d.value("questionType").toInt(), 21);
    EXPECT_EQ(d.value("subType").toInt(), 0);
    EXPECT_EQ(str(d, "materialUrl"), "http://127.0.0.1:29292/urlfile/m/op1.docx");
    EXPECT_EQ(str(d, "resourceUrl"), "http://res.example/op1.zip");
    const QJsonObject rule = QJsonDocument::fromJson(d.value("ruleString").toString().toUtf8()).object();
    EXPECT_EQ(rule.value("checks").toArray(), (QJsonArray{1, 2}));
    EXPECT_FALSE(d.value("resumed").toBool());

    // Without a rule; a sub-question addressed, then one that does not exist.
    r = info({{"questionId", "cp-0"}, {"subId", "a"}});
    ASSERT_EQ(str(r, "code"), "0") << json(r);
    EXPECT_EQ(str(data(r), "ruleString"), "");
    EXPECT_EQ(data(r).value("subType").toInt(), 1);
    EXPECT_EQ(str(data(r), "materialUrl"), "http://mat.example/cp-a.docx");
    r = info({{"questionId", "cp-0"}, {"subId", "zz"}});
    EXPECT_EQ(data(r).value("subType").toInt(), 0);
    EXPECT_EQ(str(data(r), "materialUrl"), "http://mat.example/cp.docx");

    // An earlier upload is resumed; after a reset the question's material comes back.
    QJsonObject up = upload(auth({{"questionId", "op1"}, {"questionType", "21"}}), "work.docx", "v1");
    ASSERT_EQ(str(up, "code"), "0") << json(up);
    r = info({{"questionId", "op1"}});
    EXPECT_TRUE(data(r).value("resumed").toBool());
    EXPECT_EQ(str(data(r), "materialUrl"), str(data(up), "url"));
    r = reset({{"questionId", "op1"}, {"questionType", 21}});
    ASSERT_EQ(str(r, "code"), "0") << json(r);
    EXPECT_TRUE(data(r).value("reset").toBool());
    EXPECT_FALSE(data(r).value("paper").toObject().isEmpty());
    r = info({{"questionId", "op1"}});
    EXPECT_FALSE(data(r).value("resumed").toBool());
    EXPECT_EQ(str(data(r), "materialUrl"), "http://127.0.0.1:29292/urlfile/m/op1.docx");
    EXPECT_FALSE(QFile::exists(folder + "/S2026001_21_op1.docx"));

    // Fields may come as query parameters; refusals.
    const std::string target = ctltest::withQuery("/api/mivo/student/op/ques/info", auth({{"questionId", "op1"}}));
    auto q = client->Post(target.c_str(), cv_test::agentSignature("POST", target, "", ctltest::kStudentToken), "",
                          "application/json");
    ASSERT_TRUE(q);
    EXPECT_EQ(str(ctltest::bodyOf(q->body), "code"), "0") << q->body;
    r = info({});
    EXPECT_EQ(str(r, "msgKey"), "apiOpInvalidRequest");
    EXPECT_EQ(data(r).value("field").toString(), "questionId");
    r = info({{"questionId", "nope"}});
    EXPECT_EQ(data(r).value("field").toString(), "questionId");
    ASSERT_TRUE(svc.exec("UPDATE student_state SET exam_state = 2 WHERE student_code = ?", {kStudentCode}));
    EXPECT_EQ(str(info({{"questionId", "op1"}}), "msgKey"), "mivo.student.answer.submitted");
    EXPECT_EQ(str(reset({{"questionId", "op1"}}), "msgKey"), "mivo.student.answer.submitted");
}

// The question information holds the marking rule: it goes only to a request the agent signed,
// once. A page's request (one with an Origin) is refused whichever origin it names, and so is a
// plain client's, a signature of another key, one for another token or body, and a repeat.
TEST_F(OpFilesHttpTest, InfoOnlyForTheAgentsSignedRequest) {
    QJsonObject b = studentBody();
    b.insert("questionId", "op1");
    const std::string body = QJsonDocument(b).toJson(QJsonDocument::Compact).toStdString();
    const std::string path = "/api/mivo/student/op/ques/info";
    const std::string token = ctltest::kStudentToken;
    const httplib::Headers replayed = cv_test::agentSignature("POST", path, body, token);
    auto send = [&](const httplib::Headers& headers, const std::string& text) {
        auto r = client->Post(path.c_str(), headers, text, "application/json");
        EXPECT_TRUE(r);
        return r ? r->body : std::string();
    };
    const std::string ok = send(replayed, body);
    ASSERT_EQ(str(ctltest::bodyOf(QByteArray::fromStdString(ok)), "code"), "0") << ok;
    EXPECT_NE(ok.find("checks"), std::string::npos) << "the agent gets the rule";

    httplib::Headers withOrigin = cv_test::agentSignature("POST", path, body, token);
    withOrigin.emplace("Origin", "http://127.0.0.1:29295");
    QJsonObject other = b;
    other.insert("questionId", "cp-0");
    const std::string otherBody = QJsonDocument(other).toJson(QJsonDocument::Compact).toStdString();
    struct Case {
        const char* name;
        httplib::Headers headers;
        std::string body;
        bool keysMayDiffer;   // the log names the keys
    };
    const Case cases[] = {
        {"a page's origin", {{"Origin", "http://127.0.0.1:29295"}}, body, false},
        {"another origin", {{"Origin", "http://evil.example"}}, body, false},
        {"signed, with an origin", withOrigin, body, false},
        {"a plain client", {}, body, false},
        {"another key", cv_test::agentSignature("POST", path, body, token, 0, std::string(32, 'k')), body, true},
        {"signed for another token", cv_test::agentSignature("POST", path, body, "other-token"), body, true},
        {"signed for another body", cv_test::agentSignature("POST", path, otherBody, token), body, true},
        {"signed for another route", cv_test::agentSignature("POST", "/api/mivo/student/op/ques/reset", body, token),
         body, true},
        {"the same request again", replayed, body, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        cv_test::LogCapture log;
        const std::string reply = send(c.headers, c.body);
        const QJsonObject r = ctltest::bodyOf(QByteArray::fromStdString(reply));
        EXPECT_EQ(str(r, "code"), "1") << reply;
        EXPECT_EQ(str(r, "msgKey"), "mivo.student.op.agentOnly");
        EXPECT_EQ(reply.find("checks"), std::string::npos) << "no rule in the refusal";
        EXPECT_EQ(log.take().find("keys (agent_mac_key of key_store.json) may differ") != std::string::npos,
                  c.keysMayDiffer);
    }
    // A later counter is taken.
    EXPECT_EQ(str(info({{"questionId", "op1"}}), "code"), "0");
}

// The agent signs on several threads and connections at once, so its calls may arrive out of the
// order of their counters: each is taken once, a repeat never, and one below the counters kept
// (the last 64 taken) is refused as too old.
TEST_F(OpFilesHttpTest, SignedCallsAreTakenOnceInAnyOrder) {
    QJsonObject b = studentBody();
    b.insert("questionId", "op1");
    const std::string body = QJsonDocument(b).toJson(QJsonDocument::Compact).toStdString();
    const std::string path = "/api/mivo/student/op/ques/info";
    auto codeFor = [&](uint64_t counter) {
        auto r = client->Post(path.c_str(), cv_test::agentSignature("POST", path, body, ctltest::kStudentToken, counter),
                              body, "application/json");
        return r ? str(ctltest::bodyOf(QByteArray::fromStdString(r->body)), "code") : std::string("none");
    };
    const uint64_t neverSent = cv_test::nextAgentCounter();
    const uint64_t first = cv_test::nextAgentCounter();
    const uint64_t second = cv_test::nextAgentCounter();
    struct Step {
        uint64_t counter;
        const char* code;
        const char* what;
    };
    const Step steps[] = {
        {second, "0", "the later-signed call first"},
        {first, "0", "the earlier-signed call after it"},
        {second, "1", "a repeat"},
        {first, "1", "a repeat of the earlier one"},
        {cv_test::nextAgentCounter(), "0", "the next one"},
    };
    for (const Step& st : steps) EXPECT_EQ(codeFor(st.counter), st.code) << st.what;
    for (int i = 0; i < 64; ++i) ASSERT_EQ(codeFor(cv_test::nextAgentCounter()), "0") << i;
    EXPECT_EQ(codeFor(neverSent), "1") << "below the 64 counters kept, never taken";
    EXPECT_EQ(codeFor(cv_test::nextAgentCounter()), "0");
}

// An upload as the agent's HTTP facade makes it (its own multipart body, signed as sent) is taken:
// the console hashes the body as it streams in. The same bytes without the signature, or with one
// made for other bytes, are refused before anything is stored.
TEST_F(OpFilesHttpTest, TheAgentsSignedUploadIsTakenOverItsStreamedBytes) {
    ASSERT_TRUE(cv_common::Http::initialize(cv_common::HttpConfig()));
    const std::string url = "http://127.0.0.1:" + std::to_string(port) + "/api/mivo/student/op/ques/upload";
    const std::string file = svc.root() + "/answer_resource.zip_enz";
    ASSERT_TRUE(cv_test::writeFile(file, std::string(300000, 'z') + "\r\n--tail"));
    auto call = [&](bool sign, const std::string& bodyOverride) {
        cv_common::Http::Call c = cv_common::Http::Call::upload(url);
        for (const auto& f : auth({{"questionId", "w1"}, {"questionType", "52"}, {"role", "answer"}}))
            c.formField(f.first, f.second);
        c.formFile("fileToUpload", file);
        if (sign)
            c.sign([&](const std::string& method, const std::string& target, const std::string& body) {
                std::vector<cv_common::Http::Header> out;
                for (const auto& h : cv_test::agentSignature(method, target, bodyOverride.empty() ? body : bodyOverride,
                                                             ctltest::kStudentToken))
                    out.push_back({h.first, h.second});
                return out;
            });
        return ctltest::bodyOf(c.execute().body);
    };
    EXPECT_EQ(str(call(false, ""), "msgKey"), "mivo.student.op.agentOnly");
    EXPECT_EQ(str(call(true, "other bytes"), "msgKey"), "mivo.student.op.agentOnly");
    EXPECT_FALSE(QFile::exists(folder + "/S2026001_52_w1.zip_enz"));
    const QJsonObject r = call(true, "");
    ASSERT_EQ(str(r, "code"), "0") << json(r);
    EXPECT_EQ(str(data(r), "savedAs"), "S2026001_52_w1.zip_enz");
    EXPECT_EQ(fileBytes("S2026001_52_w1.zip_enz").size(), 300008);
}

// Roles, names and extensions as one table: what is refused and where the stored file lands.
TEST_F(OpFilesHttpTest, UploadRolesAndNames) {
    struct Case {
        const char* label;
        ctltest::Query fields;
        const char* fileName;
        const char* key;         // "" for success
        const char* field;       // the field of an apiOpInvalidRequest
        const char* savedAs;
        const char* role;
        bool attaches;
    };
    const Case cases[] = {
        {"no role is answer", {{"questionId", "op1"}, {"questionType", "21"}}, "report.docx.enz", "", "",
         "S2026001_21_op1.enz", "answer", true},
        {"material trimmed", {{"role", " material "}, {"questionId", "cp-0"}, {"subId", "a"}}, "m.xlsx", "", "",
         "S2026001_material_cp-0_a.xlsx", "material", true},
        {"stddoc", {{"role", "stddoc"}, {"questionId", "op1"}}, "std.DOCX", "", "", "S2026001_stddoc_op1.docx",
         "stddoc", false},
        {"resource zip", {{"role", "resource"}, {"questionId", "op1"}}, "pack.zip", "", "",
         "S2026001_resource_op1.zip", "resource", false},
        {"answer _ENZ", {{"questionId", "op1"}}, "a.docx_ENZ", "", "", "S2026001_op1.docx_enz", "answer", true},
        {"letters type", {{"questionId", "op1"}, {"questionType", "abc"}}, "a.pdf", "", "", "S2026001_abc_op1.pdf",
         "answer", true},
        {"role upload", {{"role", "upload"}, {"questionId", "op1"}}, "a.docx", "apiOpInvalidRequest", "role", "", "", false},
        {"role Answer", {{"role", "Answer"}, {"questionId", "op1"}}, "a.docx", "apiOpInvalidRequest", "role", "", "", false},
        {"resource 7z", {{"role", "resource"}, {"questionId", "op1"}}, "pack.7z", "mivo.student.upload.saveFailed", "", "", "", false},
        {"exe", {{"questionId", "op1"}}, "run.EXE", "mivo.student.upload.saveFailed", "", "", "", false},
        {"html in enz", {{"questionId", "op1"}}, "x.html.enz", "mivo.student.upload.saveFailed", "", "", "", false},
        {"hidden", {{"questionId", "op1"}}, ".hidden.docx", "mivo.student.upload.saveFailed", "", "", "", false},
        {"colon in ext", {{"questionId", "op1"}}, "a.do:cx", "mivo.student.upload.saveFailed", "", "", "", false},
        {"bad questionId", {{"questionId", "../x"}}, "a.docx", "mivo.student.answer.questionIdRequired", "", "", "", false},
        {"bad type", {{"questionId", "op1"}, {"questionType", "2-1"}}, "a.docx",
         "mivo.student.answer.invalidQuestionType", "", "", "", false},
        {"bad subId", {{"questionId", "op1"}, {"subId", "a/b"}}, "a.docx", "mivo.student.upload.saveFailed", "", "", "", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        const QJsonObject r = upload(auth(c.fields), c.fileName, std::string("bytes of ") + c.label);
        if (*c.key) {
            EXPECT_EQ(str(r, "msgKey"), c.key) << json(r);
            if (*c.field) EXPECT_EQ(data(r).value("field").toString().toStdString(), c.field);
            continue;
        }
        ASSERT_EQ(str(r, "code"), "0") << json(r);
        const QJsonObject d = data(r);
        EXPECT_EQ(str(d, "savedAs"), c.savedAs);
        EXPECT_EQ(str(d, "role"), c.role);
        EXPECT_EQ(str(d, "fileType"), c.role);
        EXPECT_EQ(d.value("url").toString(),
                  cv_mivo::MivoPathCfg::instance().materialHttpUrl(svc.serviceId(), QLatin1String(c.savedAs)));
        EXPECT_EQ(fileBytes(QLatin1String(c.savedAs)), QByteArray("bytes of ") + c.label);
        // The file at its URL (from the console's own machine).
        const std::string path = d.value("url").toString().toStdString();
        auto got = client->Get(path.substr(path.find("/urlfile/")).c_str());
        ASSERT_TRUE(got);
        EXPECT_EQ(got->status, 200);
        EXPECT_EQ(got->body, std::string("bytes of ") + c.label);
        const QString subId = c.fields.size() > 2 ? QString::fromStdString(c.fields[2].second) : QString();
        const QString qid = QString::fromStdString(c.fields[c.fields[0].first == "role" ? 1 : 0].second);
        if (c.attaches) EXPECT_EQ(attachment(qid, subId), d.value("url").toString());
    }
    // Student code refused before the token is looked at; no file part.
    EXPECT_EQ(str(upload({{"serviceId", svc.serviceId().toStdString()}, {"studentCode", "S 01"}, {"token", "x"},
                          {"questionId", "op1"}},
                         "a.docx", "x"),
                  "msgKey"),
              "mivo.student.upload.saveFailed");
    EXPECT_EQ(str(upload(auth({{"questionId", "op1"}}), "", ""), "msgKey"), "mivo.student.upload.fileMissing");
    EXPECT_EQ(str(upload(auth({{"questionId", "op1"}}), "a.docx", ""), "msgKey"), "mivo.student.upload.fileMissing");
    ctltest::Query wrong = auth({{"questionId", "op1"}});
    wrong[2].second = "wrong";
    EXPECT_EQ(str(upload(wrong, "a.docx", "x"), "msgKey"), "mivo.auth.tokenMismatch");
    ASSERT_TRUE(svc.exec("UPDATE student_state SET exam_state = 2 WHERE student_code = ?", {kStudentCode}));
    EXPECT_EQ(str(upload(auth({{"questionId", "op1"}}), "a.docx", "x"), "msgKey"),
              "mivo.student.upload.alreadySubmittedCannotUpload");
}

// A document of any role for an id that is no question of the student's paper is refused before
// anything is written; a failure after the write takes the written file away again.
TEST_F(OpFilesHttpTest, NothingIsStoredForAQuestionThePaperLacks) {
    for (const char* role : {"answer", "material", "stddoc", "resource"}) {
        SCOPED_TRACE(role);
        const QJsonObject r = upload(auth({{"role", role}, {"questionId", "made-up-7"}}), "pack.zip", "bytes");
        EXPECT_EQ(str(r, "msgKey"), "apiOpInvalidRequest") << json(r);
        EXPECT_EQ(data(r).value("field").toString(), "questionId");
        EXPECT_TRUE(QDir(folder).entryList({"*made-up-7*"}, QDir::Files | QDir::Hidden).isEmpty());
    }
    // The answer row cannot take the document's address: the document does not stay.
    ASSERT_TRUE(svc.exec("CREATE TRIGGER refuse_attach BEFORE UPDATE OF material_attach ON answer_dynamic "
                         "BEGIN SELECT RAISE(ABORT, 'refused'); END"));
    const QJsonObject r = upload(auth({{"questionId", "op1"}, {"questionType", "21"}}), "work.docx", "bytes");
    EXPECT_EQ(str(r, "msgKey"), "mivo.student.upload.attachFailed") << json(r);
    EXPECT_FALSE(QFileInfo::exists(folder + "/S2026001_21_op1.docx"));
    ASSERT_TRUE(svc.exec("DROP TRIGGER refuse_attach"));
}

// A second upload replaces the first; a failed write leaves the earlier file whole with the
// log line its error picks; a folder that cannot be made is refused.
TEST_F(OpFilesHttpTest, ReplaceAndFailedWrites) {
    const ctltest::Query fields = auth({{"questionId", "op1"}});
    ASSERT_EQ(str(upload(fields, "a.docx", "first"), "code"), "0");
    QJsonObject r = upload(fields, "b.docx", "second");
    ASSERT_EQ(str(r, "code"), "0");
    EXPECT_EQ(fileBytes("S2026001_op1.docx"), "second");
    EXPECT_EQ(attachment("op1"), data(r).value("url").toString());

    struct Fail {
        const char* error;
        const char* line;
    };
    const Fail fails[] = {{"open-tmp: x", "handleOpQuesUpload: open write failed target="},
                          {"write: x written=3", "handleOpQuesUpload: write failed target="},
                          {"rename: x", "handleOpQuesUpload: commit failed target="}};
    for (const Fail& f : fails) {
        const QString error = QString::fromLatin1(f.error);
        cv_mivo::uploadWriter() = [error](const QString&, const cv_httpsvr::UploadedFile&, QString* e) {
            *e = error;
            return false;
        };
        cv_test::LogCapture log;
        r = upload(fields, "c.docx", "third");
        EXPECT_EQ(str(r, "msgKey"), "mivo.student.upload.saveFailed");
        EXPECT_EQ(cv_test::countOf(log.take(), f.line), 1) << f.line;
        EXPECT_EQ(fileBytes("S2026001_op1.docx"), "second");
    }
    cv_mivo::uploadWriter() = saved;

    // A real commit failure: the target is a folder.
    ASSERT_TRUE(QDir().mkpath(folder + "/S2026001_stddoc_op1.docx/inside"));
    EXPECT_EQ(str(upload(auth({{"role", "stddoc"}, {"questionId", "op1"}}), "s.docx", "x"), "msgKey"),
              "mivo.student.upload.saveFailed");

    // The service folder cannot be made: a file stands in its place.
    ASSERT_TRUE(QDir(folder).removeRecursively());
    ASSERT_TRUE(cv_test::writeFile(folder.toStdString(), "not a folder"));
    EXPECT_EQ(str(upload(fields, "a.docx", "x"), "msgKey"), "mivo.student.upload.invalidServiceDir");
    QFile::remove(folder);
}

// A reset over a folder holding every name an answer upload can write, others' names and
// materials; a deletion that fails still replies success.
TEST_F(OpFilesHttpTest, ResetRemovesTheStudentsAnswerDocuments) {
    ASSERT_TRUE(QDir().mkpath(folder));
    const QStringList gone{"S2026001_op1.docx", "S2026001_21_op1.enz", "S2026001_21_op1_2.enz",
                           "S2026001_abc_op1.docx", "S2026001_op1.docx_enz"};
    const QStringList stay{"S2026001_material_op1.xlsx", "S2026001_resource_op1.zip", "S2026001_stddoc_op1.docx",
                           "S2026001_op10.docx", "S2026002_op1.docx", "S20260011_op1.docx", "0123456789abcdef.png"};
    for (const QString& n : gone + stay) ASSERT_TRUE(cv_test::writeFile((folder + "/" + n).toStdString(), "x"));
    // A link is not followed or removed.
    ASSERT_TRUE(QFile::link(folder + "/S2026002_op1.docx", folder + "/S2026001_op1.pdf"));

    cv_test::LogCapture log;
    const QJsonObject r = reset({{"questionId", "op1"}, {"subId", "2"}});
    ASSERT_EQ(str(r, "code"), "0") << json(r);
    EXPECT_EQ(cv_test::countOf(log.take(), "handleOpQuesReset: removed answer docs=5"), 1);
    for (const QString& n : gone) EXPECT_FALSE(QFile::exists(folder + "/" + n)) << n.toStdString();
    for (const QString& n : stay) EXPECT_TRUE(QFile::exists(folder + "/" + n)) << n.toStdString();
    EXPECT_TRUE(QFileInfo(folder + "/S2026001_op1.pdf").isSymLink());

    EXPECT_EQ(str(reset({}), "msgKey"), "mivo.student.answer.questionIdRequired");
    EXPECT_EQ(str(reset({{"questionId", "nope"}}), "msgKey"), "mivo.student.answer.resetFailed");
}

} // namespace
