// The student result upload on the demo service.db against the simulated platform and its Upyun
// side: what one delivery stores and registers, each failure's text, line and class, the
// rebuild of a stale final paper, a reset between the checks, a failed parsed build; and the
// record's pure helpers.
#include "common/cv_encrypt.h"
#include "common/key_store.h"
#include "common/qt/qt_utils.h"
#include "console/app/config/mivo_path_cfg.h"
#include "console/app/config/server_config.h"
#include "console/cloud/cloud_service.h"
#include "console/cloud/server_api_client.h"
#include "console/cloud/svr_time_service.h"
#include "console/cloud/upload_service.h"
#include "console/db/material_url_map.h"
#include "console/db/upload_dao.h"
#include "console/service/exam_service.h"
#include "console/service/final_paper_file.h"
#include "console/service/auth_service.h"
#include "console/service/parse_service.h"
#include "console/service/upload_worker.h"

#include "service_test_support.h"
#include "tests/console/cloud/cloud_test_support.h"

#include <QDir>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QElapsedTimer>
#include <QMetaObject>
#include <QThread>

#include <string>

using cv_mivo::UploadFailureClass;
using cv_mivo::UploadService;
using cloud_test::json;

namespace {

const QString kS1 = QStringLiteral("S2026001");
const QString kS2 = QStringLiteral("S2026002");
const QString kS3 = QStringLiteral("S2026003");

std::string s(const QString& t) { return t.toStdString(); }

class UploadServiceTest : public svctest::RunningServiceTest {
protected:
    void SetUp() override {
        RunningServiceTest::SetUp();
        if (HasFatalFailure()) return;
        cloud_test::initHttp();
        ASSERT_TRUE(sim.started);
        cv_mivo::ServerConfig::instance().setBaseUrl(QString::fromStdString(sim.base()));
        session = sim.control("POST", "/__sim/sessions", {{"userCode", "T2026001"}})["sessionId"].get<std::string>();
        cv_mivo::ServerApiClient::instance().setSessionId(QString::fromStdString(session));
        ASSERT_TRUE(cv_cloud::CloudService::instance().initialize(sim.upyunConfig()));
        UploadService::instance().setTestDouble(nullptr);
        UploadService::instance().setCloudPutForTests(nullptr);
        UploadService::instance().setHooks(hooks());
    }
    void TearDown() override {
        UploadService::instance().setHooks(cv_mivo::UploadHooks());
        cv_mivo::ServerApiClient::instance().setSessionId(QString());
        cv_mivo::ServerConfig::instance().setBaseUrl(QString());
        RunningServiceTest::TearDown();
    }

    // The start-up wiring, with a teacher of the test's own and a step that runs just before the
    // record is posted.
    cv_mivo::UploadHooks hooks() {
        cv_mivo::UploadHooks h;
        h.writeFinalPaper = &cv_mivo::writeFinalPaperEnz;
        h.writeParsedResult = &cv_mivo::ParseService::buildAndWriteEnz;
        h.currentTeacher = [this] {
            if (beforePost) beforePost();
            return teacher;
        };
        h.rosterEntry = [](const QString& serviceId, const QString& code, cv_mivo::UploadRosterEntry* out) {
            cv_mivo::RuntimeStudent st;
            if (cv_mivo::ServiceRuntime::instance().serviceId() != serviceId ||
                !cv_mivo::ServiceRuntime::instance().findStudent(code, &st))
                return false;
            *out = {st.studentId, st.name, st.classId};
            return true;
        };
        return h;
    }

    void submitted(const QString& code) {
        ASSERT_NO_FATAL_FAILURE(start(code));
        ASSERT_TRUE(cv_mivo::ExamService::instance().submitPaper(svc.userCode(), svc.serviceId(), code));
        // The platform's papers have numeric ids.
        ASSERT_TRUE(svc.exec("UPDATE student_paper SET paper_id = '5001' WHERE student_code = ?", {code}));
    }
    cv_mivo::UploadTask taskOf(const QString& code) {
        for (const cv_mivo::UploadTask& t : cv_mivo::UploadDao(svc.userCode(), svc.serviceId()).pendingTasks())
            if (t.studentCode == code) return t;
        return cv_mivo::UploadTask();
    }
    struct Outcome {
        bool ok = false;
        std::string error;
        UploadFailureClass cls = UploadFailureClass::None;
        std::string log;
    };
    Outcome upload(const QString& code, const QString& user = QString()) {
        Outcome o;
        QString err;
        cloud_test::LogCapture capture;
        o.ok = UploadService::instance().uploadStudent(user.isEmpty() ? svc.userCode() : user, svc.serviceId(), code,
                                                       err, taskOf(code), &o.cls);
        o.log = capture.take();
        o.error = s(err);
        return o;
    }

    QString urlfileDir() { return cv_mivo::MivoPathCfg::instance().urlfileDir(svc.serviceId()); }
    QString enzPath(const QString& code) {
        return cv_mivo::MivoPathCfg::instance().serviceSubDir(svc.userCode(), svc.serviceId(), "student_paper") + "/" +
               cv_mivo::MivoPathCfg::instance().paperEnzFileName(code);
    }
    QString parsedPath(const QString& code) {
        return cv_mivo::MivoPathCfg::instance().serviceSubDir(svc.userCode(), svc.serviceId(), "student_parsed") +
               "/parsed_" + code + ".json";
    }
    // Makes the student's first answer_static row an operation document of `type` named `name`,
    // with `content` in the URL-file folder (no file when content is null).
    QString addDoc(const QString& code, int row, int type, const QString& name, const char* content) {
        const QList<QVariantList> ids =
            svc.rows("SELECT question_id, sub_id FROM answer_static WHERE student_code = ? ORDER BY question_id, sub_id",
                     {code});
        EXPECT_GT(ids.size(), row);
        const QString local = QStringLiteral("http://127.0.0.1:29292/urlfile/") + svc.serviceId() + "/" + name;
        EXPECT_TRUE(svc.exec("UPDATE answer_static SET material_attach = ?, question_type = ?, up_cloud_state = 0 "
                             "WHERE student_code = ? AND question_id = ? AND sub_id = ?",
                             {local, type, code, ids[row][0], ids[row][1]}));
        if (content) {
            QDir().mkpath(urlfileDir());
            EXPECT_TRUE(cv_test::writeFile(s(urlfileDir() + "/" + name), content));
        }
        return local;
    }
    json records() {
        json out = json::array();
        // The records the platform accepted.
        for (const json& e : sim.journal("?path=%2FexamRecord%2FsubmitRecord"))
            if (e.value("replyCode", "") == "0" && e.contains("decoded") && e["decoded"].is_object())
                out.push_back(e["decoded"]["jsonStr"]["list"][0]);
        return out;
    }
    std::string storedObject(const std::string& url) {
        const std::string prefix = sim.base() + "/cdn/cv-sim-bucket";
        EXPECT_EQ(url.rfind(prefix, 0), 0u) << url;
        return cv_test::readFile(sim.storedPath(url.substr(prefix.size())));
    }
    static std::string decrypt(const std::string& blob) {
        const std::vector<uint8_t> key = cv_common::KeyStore::instance().documentKey();
        std::vector<uint8_t> plain;
        cv_common::CvEncrypt::decryptGcm(std::vector<uint8_t>(blob.begin(), blob.end()), key, plain);
        return std::string(plain.begin(), plain.end());
    }

    cloud_test::SimHost sim;
    std::string session;
    QString teacher = QStringLiteral("T2026001");
    std::function<void()> beforePost;
};

} // namespace

TEST_F(UploadServiceTest, ASubmittedStudentsResultsAreStoredAndRegistered) {
    submitted(kS1);
    const QString local = addDoc(kS1, 0, 21, QStringLiteral("S2026001_q1.docx"), "word document");
    const QString officeLocal = addDoc(kS1, 1, 32, QStringLiteral("S2026001_q2.xlsx"), "sheet");
    const Outcome o = upload(kS1);
    ASSERT_TRUE(o.ok) << o.error << o.log;
    EXPECT_EQ(o.cls, UploadFailureClass::None);
    EXPECT_NE(o.log.find("UploadService: upload ok, studentCode= S2026001  serviceId= 26121501"), std::string::npos);

    // Both documents are stored, mapped and rewritten.
    const QList<QVariantList> docs = svc.rows(
        "SELECT material_attach, up_cloud_state FROM answer_static WHERE student_code = ? AND material_attach != '' "
        "AND question_type IN (21, 32) ORDER BY question_type",
        {kS1});
    ASSERT_EQ(docs.size(), 2);
    for (const QVariantList& d : docs) {
        const std::string url = s(d[0].toString());
        EXPECT_NE(url.find("/cv_mivo/doc/"), std::string::npos) << url;
        EXPECT_NE(url.find("/T2026001/26121501/S2026001_q"), std::string::npos) << url;
        EXPECT_EQ(d[1].toInt(), 1);
    }
    EXPECT_EQ(storedObject(s(docs[0][0].toString())), "word document");
    EXPECT_EQ(storedObject(s(docs[1][0].toString())), "sheet");
    EXPECT_EQ(svc.scalar("SELECT remote_url FROM material_url_map WHERE local_url = ?", {local}).toString(),
              docs[0][0].toString());
    EXPECT_EQ(svc.scalar("SELECT remote_url FROM material_url_map WHERE local_url = ?", {officeLocal}).toString(),
              docs[1][0].toString());

    // One record, with the URLs of this call.
    const json recs = records();
    ASSERT_EQ(recs.size(), 1u);
    const json& r = recs[0];
    EXPECT_EQ(r["examId"], 26121501);
    EXPECT_EQ(r["studentId"], 3001);
    EXPECT_EQ(r["studentCode"], "S2026001");
    EXPECT_EQ(r["studentName"], "李明");
    EXPECT_EQ(r["classId"], 2001);
    EXPECT_EQ(r["teacherId"], "T2026001");
    EXPECT_EQ(r["markState"], 0);
    EXPECT_GE(r["useTime"].get<int64_t>(), 0);
    const std::string commit = r["commitUrl"].get<std::string>();
    EXPECT_NE(commit.find("/cv_mivo/paper/"), std::string::npos) << commit;
    EXPECT_NE(commit.find("/T2026001/26121501/paper_S2026001_"), std::string::npos) << commit;
    const std::string paper = decrypt(storedObject(commit));
    EXPECT_NE(paper.find("\"moduleList\""), std::string::npos);
    const std::string parsed = r["parsedUrl"].get<std::string>();
    EXPECT_NE(parsed.find("/cv_mivo/parsed/eval/880001/000/000/000/2001/S2026001/parsed_26121501_S2026001_"),
              std::string::npos)
        << parsed;
    EXPECT_NE(storedObject(parsed).find("\"studentCode\":\"S2026001\""), std::string::npos);
    EXPECT_EQ(r["commitUrl"].get<std::string>().substr(0, sim.base().size()), sim.base());

    // The upload pass acknowledges: the task goes, up_state is 1.
    submitted(kS2);
    cv_mivo::ExamService::instance().runUploader(svc.userCode(), svc.serviceId());
    EXPECT_EQ(svc.scalar("SELECT up_state FROM student_state WHERE student_code = ?", {kS2}).toInt(), 1);
    EXPECT_EQ(svc.scalar("SELECT count(*) FROM upload_task WHERE student_code = ?", {kS2}).toInt(), 0);
    EXPECT_EQ(records().size(), 3u) << "S2026001 once more (its task was still pending) and S2026002";
}

TEST_F(UploadServiceTest, EachFailureGivesItsTextLineAndClass) {
    submitted(kS1);
    using U = UploadFailureClass;
    struct Case {
        const char* name;
        std::function<void()> setUp;
        QString student;
        QString user;
        const char* error;
        const char* line;
        U cls;
    };
    const std::vector<Case> cases = {
        {"invalid id", [] {}, "S 1", "", "invalid id", "UploadService: invalid id, userCode= T2026001", U::Permanent},
        {"invalid user", [] {}, kS1, "T/1", "invalid id", "UploadService: invalid id", U::Permanent},
        {"no server", [] { cv_mivo::ServerConfig::instance().setBaseUrl(QString()); }, kS1, "", "server not configured",
         "UploadService: server not configured, cannot upload, studentCode= S2026001", U::Unreachable},
        {"not submitted", [] {}, kS3, "", "student not in submitted state, upload aborted",
         "UploadService: upload aborted, studentCode= S2026003  examState= -1  expected= 2", U::Transient},
        {"paper id", [this] { svc.exec("UPDATE student_paper SET paper_id = 'P-7' WHERE student_code = ?", {kS1}); },
         kS1, "", "invalid numeric id for submitRecord: paperId=P-7",
         "UploadService:  invalid numeric id for submitRecord: paperId=P-7  studentCode= S2026001", U::Permanent},
        {"document missing", [this] { addDoc(kS1, 0, 22, "gone.pptx", nullptr); }, kS1, "",
         "operation doc missing or malformed", "UploadService: operation doc missing locally,",
         U::Permanent},
        {"document name unsafe", [this] { addDoc(kS1, 0, 33, "..", nullptr); }, kS1, "",
         "operation doc missing or malformed", "UploadService: operation doc local url has no file name,",
         U::Permanent},
        {"document refused by the cloud", [this] {
             addDoc(kS1, 0, 21, "d.docx", "doc");
             sim.fault({{"path", "/upyun/*"}, {"status", 503}, {"times", 1}});
         }, kS1, "", "operation doc upload failed", "UploadService: operation doc cloud upload skipped/failed,",
         U::Transient},
        {"document without an answer", [this] {
             addDoc(kS1, 0, 21, "d.docx", "doc");
             sim.fault({{"path", "/upyun/*"}, {"drop", true}, {"times", 20}});
         }, kS1, "", "operation doc upload failed", "UploadService: operation doc upload failed, failedRows= 1",
         U::Unreachable},
        {"paper rebuild", [this] {
             QFile::remove(enzPath(kS1));
             svc.exec("UPDATE student_paper SET paper = '' WHERE student_code = ?", {kS1});
         }, kS1, "", "final paper enz rebuild failed",
         "UploadService:  final paper enz rebuild failed  studentCode= S2026001", U::Transient},
        {"paper refused by the cloud", [this] { sim.fault({{"path", "/upyun/*"}, {"status", 503}, {"times", 1}}); },
         kS1, "", "paper cloud upload failed", "UploadService: cloud upload failed:", U::Transient},
        {"paper without an answer", [this] { sim.fault({{"path", "/upyun/*"}, {"drop", true}, {"times", 20}}); }, kS1,
         "", "paper cloud upload failed", "UploadService: cloud upload failed:", U::Unreachable},
        {"reset before the post", [this] {
             beforePost = [this] { svc.setExamState(kS1, 0); };
         }, kS1, "", "student not in submitted state at POST time",
         "UploadService:  student not in submitted state at POST time  studentCode= S2026001", U::Transient},
        {"task gone before the post", [this] {
             beforePost = [this] { svc.exec("DELETE FROM upload_task WHERE student_code = ?", {kS1}); };
         }, kS1, "", "upload task row gone before POST", "UploadService:  upload task row gone before POST", U::Transient},
        {"record refused", [this] { sim.fault({{"path", "/examRecord/submitRecord"}, {"status", 500}, {"times", 1}}); },
         kS1, "", "submitRecord failed: ", "UploadService:  submitRecord failed:", U::Transient},
        {"record without an answer",
         [this] { sim.fault({{"path", "/examRecord/submitRecord"}, {"drop", true}, {"times", 20}}); }, kS1, "",
         "submitRecord failed: ", "UploadService:  submitRecord failed:", U::Unreachable},
        {"no platform session", [] { cv_mivo::ServerApiClient::instance().setSessionId(QString()); }, kS1, "",
         "submitRecord failed: ", "UploadService:  submitRecord failed:", U::Unreachable},
    };
    const QByteArray paper = svc.scalar("SELECT paper FROM student_paper WHERE student_code = ?", {kS1}).toByteArray();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A fresh submitted state for each case.
        ASSERT_TRUE(svc.exec("UPDATE student_state SET exam_state = 2 WHERE student_code = ?", {kS1}));
        ASSERT_TRUE(svc.exec("UPDATE student_paper SET paper_id = '5001', paper = ? WHERE student_code = ?",
                             {paper, kS1}));
        ASSERT_TRUE(svc.exec("UPDATE answer_static SET material_attach = '', question_type = 1 WHERE student_code = ?",
                             {kS1}));
        if (svc.scalar("SELECT count(*) FROM upload_task WHERE student_code = ?", {kS1}).toInt() == 0)
            ASSERT_TRUE(cv_mivo::ExamService::instance().submitPaper(svc.userCode(), svc.serviceId(), kS1));
        sim.control("DELETE", "/__sim/faults");
        cv_mivo::ServerConfig::instance().setBaseUrl(QString::fromStdString(sim.base()));
        cv_mivo::ServerApiClient::instance().setSessionId(QString::fromStdString(session));
        beforePost = nullptr;
        const size_t before = records().size();
        c.setUp();
        const Outcome o = upload(c.student, c.user);
        beforePost = nullptr;
        EXPECT_FALSE(o.ok);
        EXPECT_EQ(o.error.rfind(c.error, 0), 0u) << o.error;
        EXPECT_NE(o.log.find(c.line), std::string::npos) << o.log;
        EXPECT_EQ(uploadFailureClassName(o.cls), std::string(uploadFailureClassName(c.cls)));
        if (std::string(c.name).find("record") == std::string::npos &&
            std::string(c.name).find("session") == std::string::npos)
            EXPECT_EQ(records().size(), before) << "nothing posted";
    }
}

TEST_F(UploadServiceTest, AMissingDocumentFailsOnlyItsRowAndIsSelectedAgain) {
    submitted(kS1);
    addDoc(kS1, 0, 21, "a.docx", "a");
    addDoc(kS1, 1, 22, "b.pptx", nullptr);
    addDoc(kS1, 2, 23, "c.docx", "c");
    const Outcome first = upload(kS1);
    EXPECT_EQ(first.error, "operation doc missing or malformed");
    EXPECT_NE(first.log.find("failedRows= 1  permanentRows= 1"), std::string::npos) << first.log;
    EXPECT_EQ(svc.scalar("SELECT count(*) FROM answer_static WHERE student_code = ? AND up_cloud_state = 1", {kS1})
                  .toInt(),
              2);
    ASSERT_TRUE(cv_test::writeFile(s(urlfileDir() + "/b.pptx"), "b"));
    const Outcome second = upload(kS1);
    EXPECT_TRUE(second.ok) << second.error;
    EXPECT_EQ(cloud_test::countOf(second.log, "UploadService: operation doc uploaded, question="), 1) << second.log;
}

TEST_F(UploadServiceTest, AFinalPaperStillNamingAMappedLocalUrlIsRebuilt) {
    submitted(kS1);
    // A container written before its document was uploaded, newer than the paper row.
    const QString local = QStringLiteral("http://127.0.0.1:29292/urlfile/26121501/old.docx");
    const QByteArray key = QByteArray::fromStdString(
        std::string(cv_common::KeyStore::instance().documentKey().begin(), cv_common::KeyStore::instance().documentKey().end()));
    ASSERT_TRUE(cv_test::writeFile(
        s(enzPath(kS1)), cv_common::CvEncrypt::encryptGcmBytes(("{\"a\":\"" + local + "\"}").toUtf8(), key).toStdString()));
    ASSERT_TRUE(svc.exec("UPDATE student_paper SET update_secs = 0 WHERE student_code = ?", {kS1}));
    ASSERT_TRUE(svc.exec(cv_mivo::materialUrlMapCreateSql()));
    ASSERT_TRUE(svc.exec("INSERT INTO material_url_map VALUES (?, 'http://cdn/old.docx', 1)", {local}));
    const Outcome o = upload(kS1);
    ASSERT_TRUE(o.ok) << o.error;
    EXPECT_NE(o.log.find("UploadService: stale .enz references local mapped url,  force rebuild, studentCode= S2026001"),
              std::string::npos)
        << o.log;
    const std::string stored = decrypt(storedObject(records()[0]["commitUrl"].get<std::string>()));
    EXPECT_EQ(stored.find(s(local)), std::string::npos);
    EXPECT_NE(stored.find("\"moduleList\""), std::string::npos);
}

TEST_F(UploadServiceTest, AFailedParsedBuildStillPostsWithoutParsedUrl) {
    submitted(kS1);
    QFile::remove(parsedPath(kS1));
    cv_mivo::UploadHooks h = hooks();
    h.writeParsedResult = [](cv_mivo::DbManager&, const QString&, const QString&, const QString&, const QString&,
                             const QString&, QString& error) {
        error = QStringLiteral("no parser today");
        return false;
    };
    UploadService::instance().setHooks(h);
    teacher.clear();   // nobody logged in: an empty teacherId
    const Outcome o = upload(kS1);
    ASSERT_TRUE(o.ok) << o.error;
    EXPECT_NE(o.log.find("UploadService: parsed paper build failed, skip parsed artifact,  studentCode= S2026001  err= "
                         "no parser today"),
              std::string::npos)
        << o.log;
    const json r = records()[0];
    EXPECT_EQ(r["parsedUrl"], "");
    EXPECT_EQ(r["teacherId"], "");
}

TEST_F(UploadServiceTest, AStopRequestEndsAnUploadInFlightAndLeavesTheTaskPending) {
    submitted(kS1);
    ASSERT_TRUE(cv_mivo::AuthService::instance().login(svc.userCode(), "teacher", "", nullptr));
    sim.fault({{"path", "/upyun/*"}, {"delayMs", 8000}, {"times", 1}});
    QThread thread;
    auto* w = new cv_mivo::UploadWorker();
    w->setIntervalMs(3600000);
    w->moveToThread(&thread);
    thread.start();
    QMetaObject::invokeMethod(w, "start", Qt::QueuedConnection);
    // Wait until the paper's upload is held by the delay.
    QElapsedTimer waited;
    waited.start();
    bool held = false;
    while (!held && waited.elapsed() < 10000) {
        for (const json& e : sim.journal())
            if (e.value("path", "").rfind("/upyun", 0) == 0) held = true;
        if (!held) QThread::msleep(50);
    }
    ASSERT_TRUE(held);
    QElapsedTimer stopped;
    stopped.start();
    w->requestStop();
    while (w->passCount() < 1 && stopped.elapsed() < 10000)
        QThread::msleep(20);
    EXPECT_EQ(w->passCount(), 1);
    EXPECT_LT(stopped.elapsed(), 3000) << "the pass ended before the delay did";
    EXPECT_EQ(svc.scalar("SELECT state FROM upload_task WHERE student_code = ?", {kS1}).toInt(), 0);
    EXPECT_TRUE(records().empty());
    QMetaObject::invokeMethod(w, "deleteLater", Qt::QueuedConnection);
    thread.quit();
    thread.wait();
    cv_mivo::AuthService::instance().clearAllSessions();
}

// Pure helpers ---------------------------------------------------------------------------------

TEST(UploadRecord, ModuleScoreInfo) {
    auto paper = [](const char* text) { return QJsonDocument::fromJson(text).object(); };
    struct Case {
        const char* paper;
        const char* want;
    };
    const Case cases[] = {
        {R"({"moduleList":[{"title":"A","groupList":[{"questionList":[{"score":10,"studentScore":8}]}]}]})", ""},
        {R"({})", ""},
        {R"({"moduleList":[{"title":"A","groupList":[{"questionList":[{"score":10,"studentScore":8}]}]},
                           {"title":"B","groupList":[{"questionList":[{"score":5,"studentScore":2.5}]}]}]})",
         R"({"list":[{"id":"A","studentScore":"8","title":"A","totalScore":"10"},{"id":"B","studentScore":"2.5","title":"B","totalScore":"5"}]})"},
        // Type 20: the sub-questions' student scores, from its own list or else from "body".
        {R"({"moduleList":[{"title":"A","groupList":[{"questionList":[
              {"type":20,"score":10,"studentScore":99,"subQuestionList":[{"studentScore":3},{"studentScore":4}]},
              {"type":20,"score":6,"studentScore":99,"body":{"subQuestionList":[{"studentScore":1.5}]}}]}]},
            {"title":"B","groupList":[{"questionList":[{"score":1234567,"studentScore":0}]}]}]})",
         R"({"list":[{"id":"A","studentScore":"8.5","title":"A","totalScore":"16"},{"id":"B","studentScore":"0","title":"B","totalScore":"1.23457e+06"}]})"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.paper);
        EXPECT_EQ(s(UploadService::buildModuleScoreInfo(paper(c.paper))), c.want);
    }
}

TEST(UploadRecord, NumericIds) {
    struct Case {
        const char* service;
        const char* student;
        const char* paper;
        const char* cls;
        const char* want;
    };
    const Case cases[] = {
        {"26121501", "3001", "5001", "2001", ""},
        {"26121501", "3001", "5001", "", ""},
        {"26121501", "3001", "P-7", "", "paperId=P-7"},
        {"26121501", "2147483648", "5001", "", "studentId=2147483648"},
        {"26121501", "-2147483648", "5001", "", ""},
        {"S9", "x", "y", "z", "serviceId=S9"},
        {"1", "2", "3", "c1", "classId=c1"},
        {"1", "", "3", "", "studentId="},
        {"1", "2", " 3", "", "paperId= 3"},
        {"1", "2", "+3", "", "paperId=+3"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.want);
        EXPECT_EQ(s(UploadService::checkNumericIds(c.service, c.student, c.paper, c.cls)), c.want);
    }
}

TEST(UploadRecord, SubmitRecordAndItsForm) {
    cv_mivo::SubmitRecordValues v;
    v.serviceId = "26121501";
    v.studentId = "3001";
    v.studentCode = "S2026001";
    v.paperId = "5001";
    v.totalScore = 100;
    v.score = 87.5;
    v.startSecs = cv_common_qt::textToEpochSecs("2026-12-15 09:00:00");
    v.commitUrl = "http://cdn/p";
    QJsonObject r = UploadService::buildSubmitRecord(v);
    EXPECT_EQ(r.value("classId").toInt(-1), 0) << "an empty class id is sent as 0";
    EXPECT_EQ(s(r.value("startTime").toString()), "2026-12-15 09:00:00");
    EXPECT_EQ(s(r.value("submitTime").toString()), "");
    EXPECT_FALSE(r.contains("markQuestionId"));
    EXPECT_FALSE(r.contains("moduleScoreInfo"));
    EXPECT_TRUE(r.contains("parsedUrl"));
    v.markQuestionId = "900101";
    v.moduleScoreInfo = "{\"list\":[]}";
    r = UploadService::buildSubmitRecord(v);
    EXPECT_EQ(s(r.value("markQuestionId").toString()), "900101");
    EXPECT_TRUE(r.contains("moduleScoreInfo"));

    // URL-safe Base64 with its padding.
    const QString form = UploadService::encodeSubmitForm(QJsonObject{{"a", "??>>"}});
    EXPECT_FALSE(form.contains('+'));
    EXPECT_FALSE(form.contains('/'));
    EXPECT_EQ(QByteArray::fromBase64(form.toLatin1(), QByteArray::Base64UrlEncoding), R"({"list":[{"a":"??>>"}]})");

    // useTime: 0 without a start; measured to now without an end; never negative.
    EXPECT_EQ(UploadService::useTimeOf(0, 5000, 9000), 0);
    EXPECT_EQ(UploadService::useTimeOf(-1, 5000, 9000), 0);
    EXPECT_EQ(UploadService::useTimeOf(1000, 3400, 9000), 2400);
    EXPECT_EQ(UploadService::useTimeOf(1000, 0, 9000), 8000);
    EXPECT_EQ(UploadService::useTimeOf(5000, 1000, 9000), 0);
}
