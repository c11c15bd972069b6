// The student result upload on the demo service.db against the simulated platform and its Upyun
// side: what one delivery stores and registers, each failure's text, line and class, the
// rebuild of a stale final paper, a reset between the checks, a failed parsed build; and the
// record's pure helpers.
#include "upload_service_fixture.h"

#include <QJsonDocument>

using namespace uploadtest;

TEST_F(UploadServiceTest, ASubmittedStudentsResultsAreStoredAndRegistered) {
    checkDelivery();
}

TEST_F(UploadServiceTest, EveryDocumentThePaperTheParsedResultAndEveryMediaFileIsInTheStore) {
    checkEveryObjectStored();
}

TEST_F(UploadServiceTest, AnOutageMidPassLeavesTheRestPendingForTheNextPass) {
    checkOutageMidPass();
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
             sim->fault({{"path", "/upyun/*"}, {"status", 503}, {"times", 1}});
         }, kS1, "", "operation doc upload failed", "UploadService: operation doc cloud upload skipped/failed,",
         U::Transient},
        {"document without an answer", [this] {
             addDoc(kS1, 0, 21, "d.docx", "doc");
             sim->fault({{"path", "/upyun/*"}, {"drop", true}, {"times", 20}});
         }, kS1, "", "operation doc upload failed", "UploadService: operation doc upload failed, failedRows= 1",
         U::Unreachable},
        {"paper rebuild", [this] {
             QFile::remove(enzPath(kS1));
             svc.exec("UPDATE student_paper SET paper = '' WHERE student_code = ?", {kS1});
         }, kS1, "", "final paper enz rebuild failed",
         "UploadService:  final paper enz rebuild failed  studentCode= S2026001", U::Transient},
        {"paper refused by the cloud", [this] { sim->fault({{"path", "/upyun/*"}, {"status", 503}, {"times", 1}}); },
         kS1, "", "paper cloud upload failed", "UploadService: cloud upload failed:", U::Transient},
        {"paper without an answer", [this] { sim->fault({{"path", "/upyun/*"}, {"drop", true}, {"times", 20}}); }, kS1,
         "", "paper cloud upload failed", "UploadService: cloud upload failed:", U::Unreachable},
        {"reset before the post", [this] {
             beforePost = [this] { svc.setExamState(kS1, 0); };
         }, kS1, "", "student not in submitted state at POST time",
         "UploadService:  student not in submitted state at POST time  studentCode= S2026001", U::Transient},
        {"task gone before the post", [this] {
             beforePost = [this] { svc.exec("DELETE FROM upload_task WHERE student_code = ?", {kS1}); };
         }, kS1, "", "upload task row gone before POST", "UploadService:  upload task row gone before POST", U::Transient},
        {"record refused", [this] { sim->fault({{"path", "/examRecord/submitRecord"}, {"status", 500}, {"times", 1}}); },
         kS1, "", "submitRecord failed: ", "UploadService:  submitRecord failed:", U::Transient},
        {"record without an answer",
         [this] { sim->fault({{"path", "/examRecord/submitRecord"}, {"drop", true}, {"times", 20}}); }, kS1, "",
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
        sim->control("DELETE", "/__sim/faults");
        cv_mivo::ServerConfig::instance().setBaseUrl(QString::fromStdString(sim->base()));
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
    const std::vector<uint8_t> raw = cv_common::KeyStore::instance().documentKey();
    const QByteArray key(reinterpret_cast<const char*>(raw.data()), static_cast<int>(raw.size()));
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
    sim->fault({{"path", "/upyun/*"}, {"delayMs", 8000}, {"times", 1}});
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
        for (const json& e : sim->journal())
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
