// Answers and the hand-in of a paper on the running service: one transaction for the answers,
// the final paper, the student's state and the upload task, then the encrypted final paper file
// and the End report; repeated hand-ins and failures.
#include "common/cv_encrypt.h"
#include "common/key_store.h"
#include "console/db/material_url_map.h"
#include "console/service/exam_service.h"
#include "console/service/parse_service.h"

#include "service_test_support.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>

using cv_mivo::ExamService;
using cv_mivo::ReportEntry;

namespace {

using svctest::kS1;

QByteArray decryptSubmission(const QString& path) {
    QFile f(path);
    if (!f.open(QIODevice::ReadOnly))
        return QByteArray();
    const std::vector<uint8_t> k = cv_common::KeyStore::instance().documentKey();
    QByteArray plain;
    return cv_common::CvEncrypt::decryptGcmBytes(
               f.readAll(), QByteArray(reinterpret_cast<const char*>(k.data()), static_cast<int>(k.size())), plain)
               ? plain
               : QByteArray();
}

class SubmissionTest : public svctest::RunningServiceTest {
protected:
    explicit SubmissionTest(dbtest::ServiceDbSpec spec = dbtest::ServiceDbSpec::demo())
        : RunningServiceTest(std::move(spec)) {}
    bool submitAnswer(const QString& q, const QString& sub, int type, const QString& text, int* outCode = nullptr,
                      const QString& student = kS1) {
        return ExamService::instance().submitAnswer(svc.userCode(), svc.serviceId(), student, q, sub, type, text,
                                                    outCode, dbtest::agentOrigin());
    }
    bool submitPaper(const QString& student = kS1) {
        return ExamService::instance().submitPaper(svc.userCode(), svc.serviceId(), student);
    }
    QString enzPath(const QString& student = kS1) const {
        return cv_mivo::MivoPathCfg::instance().serviceSubDir(svc.userCode(), svc.serviceId(), "student_paper") +
               "/paper_" + student + ".json.enz";
    }
    // (exam_state, up_state, end_time > 0)
    QVariantList state(const QString& student = kS1) {
        const auto r = svc.rows("SELECT exam_state, up_state, end_time > 0 FROM student_state WHERE student_code = ?",
                                {student});
        return r.isEmpty() ? QVariantList() : r.first();
    }
    QList<QVariantList> tasks(const QString& student = kS1) {
        return svc.rows("SELECT task_id, kind, payload, state, retry_count, create_secs = update_secs FROM upload_task "
                        "WHERE student_code = ?",
                        {student});
    }
    QVariantList paperRow(const QString& student = kS1) {
        const auto r = svc.rows("SELECT paper, score, total_score FROM student_paper WHERE student_code = ?", {student});
        return r.isEmpty() ? QVariantList() : r.first();
    }
};

TEST_F(SubmissionTest, AnswersNeedTheRunningService) {
    start(kS1);
    int outCode = -1;
    ASSERT_TRUE(cv_mivo::ServiceLifecycle::resetNode(svc.serviceId(), cv_mivo::ServiceState::Closed));
    EXPECT_FALSE(submitAnswer("j1", "", 3, "T", &outCode));
    EXPECT_EQ(outCode, 3);
    EXPECT_FALSE(submitPaper());
    ASSERT_TRUE(cv_mivo::ServiceLifecycle::resetNode(svc.serviceId(), cv_mivo::ServiceState::Running));

    ExamService::instance().setFinishing(svc.serviceId());
    outCode = -1;
    EXPECT_FALSE(submitAnswer("j1", "", 3, "T", &outCode));
    EXPECT_FALSE(submitPaper());
    ExamService::instance().clearFinishing(svc.serviceId());
    EXPECT_EQ(outCode, 3);
    EXPECT_EQ(state().value(0).toInt(), 1);

    // A student who has not started: the answer store's own outcome.
    EXPECT_FALSE(submitAnswer("j1", "", 3, "T", &outCode, "S2026002"));
    EXPECT_EQ(outCode, 1);
    EXPECT_TRUE(submitAnswer("j1", "", 3, "T", &outCode));
    EXPECT_EQ(outCode, 0);
    EXPECT_TRUE(submitAnswer("j1", "", 3, "F", nullptr));
}

TEST_F(SubmissionTest, AFirstSubmissionCommitsEverythingThenWritesTheFinalPaperFile) {
    start(kS1);
    ASSERT_TRUE(submitAnswer("j1", "", 3, "T"));
    ASSERT_TRUE(submitAnswer("b1", "", 4, "x$$$y"));
    // An operation answer naming the document the student uploaded, and its address in the cloud.
    const QString local = cv_mivo::MivoPathCfg::instance().materialHttpUrl(svc.serviceId(), "op1.docx");
    const QString remote = QStringLiteral("https://cdn.example/op1.docx");
    ASSERT_TRUE(submitAnswer("op1", "", 21,
                             QStringLiteral(R"({"answerList":[{"itemId":"r1","url":"%1"}],"extraInfo":"%1"})").arg(local)));
    {
        cv_mivo::DbConnectionGuard conn(svc.connectionName(), svc.dbPath(), cv_mivo::serviceDbSchema(), false);
        cv_mivo::DbManager& db = cv_mivo::DbManager::instance();
        ASSERT_TRUE(cv_mivo::ensureMaterialUrlMapTable(db, conn.name()));
        ASSERT_TRUE(cv_mivo::putMaterialUrlMapping(db, conn.name(), local, remote, 1));
    }

    const qint64 before = QDateTime::currentSecsSinceEpoch();
    ASSERT_TRUE(submitPaper());

    EXPECT_EQ(count("answer_dynamic", kS1), 0);
    EXPECT_EQ(count("answer_static", kS1), 17);
    EXPECT_EQ(state(), (QVariantList{2, 0, 1}));
    const QList<QVariantList> t = tasks();
    ASSERT_EQ(t.size(), 1);
    EXPECT_TRUE(t.first().value(0).toString().startsWith("task_S2026001_"));
    EXPECT_GE(t.first().value(0).toString().mid(14).toLongLong(), before);
    EXPECT_EQ(t.first().mid(1), (QVariantList{"paper", svc.serviceId(), 0, 0, 1}));

    // The stored final paper keeps the local address; the file has the uploaded one.
    const QVariantList row = paperRow();
    const QJsonObject stored = QJsonDocument::fromJson(row.value(0).toString().toUtf8()).object();
    double fullMarks = 0;
    QJsonObject j1, b1;
    for (const QJsonValue& m : stored.value("moduleList").toArray())
        for (const QJsonValue& g : m["groupList"].toArray())
            for (const QJsonValue& q : g["questionList"].toArray()) {
                fullMarks += q["score"].toDouble();
                if (q["id"].toString() == "j1")
                    j1 = q.toObject();
                if (q["id"].toString() == "b1")
                    b1 = q.toObject();
            }
    EXPECT_EQ(stored.value("totalScore").toDouble(), fullMarks);
    EXPECT_EQ(row.value(2).toDouble(), fullMarks);
    EXPECT_EQ(row.value(1).toDouble(), stored.value("paperScore").toDouble());
    EXPECT_GE(stored.value("paperScore").toDouble(), 1);
    EXPECT_EQ(j1.value("studentScore").toDouble(), 1);
    EXPECT_EQ(j1.value("correctState").toInt(), 1);
    EXPECT_EQ(j1.value("rightAnswer").toString(), "T");
    EXPECT_EQ(j1.value("answer").toString(), "T");
    EXPECT_EQ(b1.value("studentAnswer").toString(), "x$$$y");
    EXPECT_EQ(b1.value("state").toInt(), 1);
    EXPECT_EQ(stored.value("studentName").toString(), QStringLiteral("李明"));
    EXPECT_TRUE(row.value(0).toString().contains(local));

    const QByteArray plain = decryptSubmission(enzPath());
    ASSERT_FALSE(plain.isEmpty());
    QString expected = QString::fromUtf8(QJsonDocument(stored).toJson(QJsonDocument::Compact));
    expected.replace(local, remote);
    EXPECT_EQ(QString::fromUtf8(plain), expected);
    EXPECT_FALSE(plain.contains(local.toUtf8()));
    EXPECT_TRUE(plain.contains("\"correctState\":1"));

    const QList<ReportEntry> rep = reports(kS1);
    ASSERT_EQ(rep.size(), 2);   // Start, End
    EXPECT_EQ(rep.last().kind, ReportEntry::End);
    EXPECT_EQ(rep.last().studentId, "3001");
    EXPECT_GE(rep.last().eventSecs, before);

    // Later answers find no dynamic row.
    int outCode = -1;
    EXPECT_FALSE(submitAnswer("j1", "", 3, "F", &outCode));
    EXPECT_EQ(outCode, 1);
}

TEST_F(SubmissionTest, ARepeatedSubmissionChangesNothingAndRestoresAMissingFile) {
    start(kS1);
    ASSERT_TRUE(submitAnswer("j1", "", 3, "T"));
    ASSERT_TRUE(submitPaper());
    const QVariantList row = paperRow();
    const QList<QVariantList> t = tasks();
    const QByteArray file = decryptSubmission(enzPath());
    svc.exec("UPDATE student_state SET end_time = 7 WHERE student_code = ?", {kS1});

    ASSERT_TRUE(QFile::remove(enzPath()));
    ASSERT_TRUE(submitPaper());
    EXPECT_EQ(paperRow(), row);
    EXPECT_EQ(tasks(), t);
    EXPECT_EQ(svc.scalar("SELECT end_time FROM student_state WHERE student_code = ?", {kS1}).toInt(), 7);
    EXPECT_EQ(decryptSubmission(enzPath()), file);
    EXPECT_EQ(reports(kS1).size(), 3);   // another End report

    // The upload pass took the task away: a repeated submission queues it again while not
    // uploaded, and not once uploaded.
    svc.exec("DELETE FROM upload_task");
    ASSERT_TRUE(submitPaper());
    EXPECT_EQ(tasks().size(), 1);
    svc.exec("DELETE FROM upload_task");
    svc.exec("UPDATE student_state SET up_state = 1 WHERE student_code = ?", {kS1});
    ASSERT_TRUE(QFile::remove(enzPath()));
    ASSERT_TRUE(submitPaper());
    EXPECT_TRUE(tasks().isEmpty());
    EXPECT_FALSE(QFileInfo::exists(enzPath()));   // uploaded: nothing to ensure
}

TEST_F(SubmissionTest, AFailedCompositionRollsEverythingBack) {
    start(kS1);
    ASSERT_TRUE(submitAnswer("j1", "", 3, "T"));
    svc.exec("UPDATE student_paper SET paper = '{\"id\":\"broken\"}' WHERE student_code = ?", {kS1});
    testing::internal::CaptureStderr();
    EXPECT_FALSE(submitPaper());
    const std::string log = testing::internal::GetCapturedStderr();
    EXPECT_NE(log.find("ExamService::submitPaper: composeFinalPaper failed"), std::string::npos) << log;
    EXPECT_EQ(count("answer_dynamic", kS1), 17);
    EXPECT_EQ(count("answer_static", kS1), 0);
    EXPECT_EQ(svc.scalar("SELECT state FROM answer_dynamic WHERE question_id = 'j1'").toInt(), 1);
    EXPECT_EQ(state(), (QVariantList{1, 0, 0}));
    EXPECT_TRUE(tasks().isEmpty());
    EXPECT_FALSE(QFileInfo::exists(enzPath()));
    EXPECT_EQ(reports(kS1).size(), 1);   // the Start report only

    // A failing task insert rolls back too.
    start("S2026002");
    svc.exec("CREATE TRIGGER no_task BEFORE INSERT ON upload_task BEGIN SELECT RAISE(ABORT, 'full'); END");
    EXPECT_FALSE(submitPaper("S2026002"));
    svc.exec("DROP TRIGGER no_task");
    EXPECT_EQ(state("S2026002"), (QVariantList{1, 0, 0}));
    EXPECT_EQ(count("answer_dynamic", "S2026002"), 17);
    EXPECT_FALSE(QFileInfo::exists(enzPath("S2026002")));
}

TEST_F(SubmissionTest, AStudentWithoutPlatformIdIsSubmittedWithoutEndReport) {
    start("S2026003");
    ASSERT_TRUE(svc.exec("UPDATE student_base SET student_id = '' WHERE student_code = 'S2026003'"));
    testing::internal::CaptureStderr();
    ASSERT_TRUE(submitPaper("S2026003"));
    EXPECT_NE(testing::internal::GetCapturedStderr().find("skip enqueueEnd, student_id empty,"), std::string::npos);
    EXPECT_EQ(state("S2026003").value(0).toInt(), 2);
    EXPECT_EQ(reports("S2026003").size(), 1);   // Start only
    EXPECT_TRUE(QFileInfo::exists(enzPath("S2026003")));
}

TEST_F(SubmissionTest, AFailedFileWriteDoesNotFailTheSubmission) {
    start(kS1);
    // A folder where the file belongs: the final paper cannot replace it.
    ASSERT_TRUE(QDir().mkpath(enzPath()));
    testing::internal::CaptureStderr();
    EXPECT_TRUE(submitPaper());
    const std::string log = testing::internal::GetCapturedStderr();
    EXPECT_NE(log.find("writeEnzAfterCommit: commit failed, path="), std::string::npos) << log;
    EXPECT_NE(log.find("post-commit .enz write failed"), std::string::npos) << log;
    EXPECT_EQ(state().value(0).toInt(), 2);
    EXPECT_EQ(tasks().size(), 1);
    // The next submission writes it.
    ASSERT_TRUE(QDir(enzPath()).removeRecursively());
    ASSERT_TRUE(submitPaper());
    EXPECT_FALSE(decryptSubmission(enzPath()).isEmpty());
}

// A small exam whose web question is placed at 10 points while its bank object says 20 (and
// carries its id as a number): the student's paper, the final paper and the parsed result go by
// the placement.
dbtest::ServiceDbSpec webPlacementExam() {
    dbtest::ServiceDbSpec d = dbtest::ServiceDbSpec::demo();
    d.paperId = QStringLiteral("T-300");
    d.papers = {dbtest::templatePaper(QStringLiteral("template_web.json"))};
    d.questions = dbtest::bankQuestions(QStringLiteral("bank_web.json"));
    return d;
}

class PlacedScoreTest : public SubmissionTest {
protected:
    PlacedScoreTest() : SubmissionTest(webPlacementExam()) {}
};

TEST_F(PlacedScoreTest, TotalsAndTheParsedResultFollowThePlacedScores) {
    start(kS1, QStringLiteral("T-300"));
    const QJsonObject snapshot = QJsonDocument::fromJson(paperRow().value(0).toString().toUtf8()).object();
    const QJsonObject placed = snapshot["moduleList"][0]["groupList"][1]["questionList"][0].toObject();
    EXPECT_EQ(placed.value("id"), QJsonValue("5501"));
    EXPECT_EQ(placed.value("type"), QJsonValue(55));
    EXPECT_EQ(placed.value("score"), QJsonValue(10));
    EXPECT_EQ(placed.value("weightType"), QJsonValue("1"));   // the body as the bank has it

    ASSERT_TRUE(submitAnswer("j9", "", 3, "T"));
    // The web question as the console grades it: item a's checks passed on the work, b's did not.
    cv_mivo::AnswerOrigin graded = dbtest::agentOrigin();
    graded.webChecks = QJsonObject{{"a", true}, {"b", false}};
    ASSERT_TRUE(ExamService::instance().submitAnswer(svc.userCode(), svc.serviceId(), kS1, "5501", "", 55, "{}", nullptr,
                                                     graded));
    ASSERT_TRUE(submitPaper());

    const QVariantList row = paperRow();
    const QJsonObject final = QJsonDocument::fromJson(row.value(0).toString().toUtf8()).object();
    EXPECT_EQ(final.value("totalScore").toDouble(), 12);
    EXPECT_EQ(final.value("paperScore").toDouble(), 9.5);   // 2 + 7.5 of 10
    EXPECT_EQ(row.value(2).toDouble(), 12);

    cv_mivo::DbConnectionGuard conn(svc.connectionName(), svc.dbPath(), cv_mivo::serviceDbSchema(), false);
    QString error;
    const QJsonObject parsed = cv_mivo::ParseService::build(cv_mivo::DbManager::instance(), conn.name(),
                                                            svc.userCode(), svc.serviceId(), kS1, error);
    ASSERT_TRUE(error.isEmpty()) << error.toStdString();
    EXPECT_EQ(parsed["result"]["totalScore"].toDouble(), 12);
    EXPECT_EQ(parsed["result"]["score"].toDouble(), 9.5);
    const QJsonArray entries = parsed.value("questions").toArray();
    ASSERT_EQ(entries.size(), 2);
    EXPECT_EQ(entries.at(1)["questionId"].toInt(), 5501);
    EXPECT_EQ(entries.at(1)["questionType"].toInt(), 55);
    EXPECT_EQ(entries.at(1)["fullScore"].toDouble(), 10);
    EXPECT_EQ(entries.at(1)["score"].toDouble(), 7.5);
}

} // namespace
