// The final paper: composed from a submitted student's snapshot and answer_static rows, and
// written as the encrypted final paper file by either of its two writers.
#include "common/cv_encrypt.h"
#include "common/key_store.h"
#include "console/db/material_url_map.h"
#include "console/paper/score_rounding.h"
#include "console/service/final_paper_file.h"
#include "console/service/paper_service.h"

#include "service_test_support.h"

#include <QDir>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>

#include <atomic>
#include <thread>
#include <utility>

using cv_mivo::PaperService;
using dbtest::ServiceDb;

namespace {

using svctest::kS1;

QJsonObject obj(const QString& json) { return QJsonDocument::fromJson(json.toUtf8()).object(); }

QByteArray documentKey() {
    const std::vector<uint8_t> k = cv_common::KeyStore::instance().documentKey();
    return QByteArray(reinterpret_cast<const char*>(k.data()), static_cast<int>(k.size()));
}

// The plaintext of an encrypted final paper file; empty when it does not decrypt.
QByteArray decryptFile(const QString& path) {
    QFile f(path);
    if (!f.open(QIODevice::ReadOnly))
        return QByteArray();
    QByteArray plain;
    return cv_common::CvEncrypt::decryptGcmBytes(f.readAll(), documentKey(), plain) ? plain : QByteArray();
}

class FinalPaperTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(svc.ok()) << svc.error();
        ASSERT_TRUE(svc.holdConnection(name));
    }

    void snapshot(const QString& paperJson, const QString& student = kS1) {
        ASSERT_TRUE(svc.exec("INSERT OR REPLACE INTO student_paper (student_code, paper_id, paper_title, total_score, "
                             "score, paper, has_choice_ques, wait_select_ques_ids, create_secs, update_secs) VALUES "
                             "(?, 'P', 'P', 0, 0, ?, 0, '', 1, 1)",
                             {student, paperJson}));
    }
    // One submitted answer row.
    void answer(const QString& question, const QString& sub, double score, int correct, const QString& standard,
                const QString& studentAnswer = QStringLiteral("given"), const QString& details = QString()) {
        ASSERT_TRUE(svc.exec("INSERT INTO answer_static (student_code, question_id, sub_id, question_type, answer, "
                             "student_answer, student_score, correct_state, state, up_cloud_state, answer_details, "
                             "create_secs, update_secs) VALUES (?,?,?,1,?,?,?,?,1,0,?,1,1)",
                             {kS1, question, sub, standard, studentAnswer, score, correct,
                              details.isNull() ? QVariant() : QVariant(details)}));
    }
    bool compose(QJsonObject* out, double* score = nullptr, const QString& student = kS1) {
        double s = -1;
        const bool ok = PaperService::instance().composeFinalPaper(cv_mivo::DbManager::instance(), name, student, *out, s);
        if (score)
            *score = s;
        return ok;
    }
    static QJsonObject question(const QJsonObject& paper, int index) {
        return paper["moduleList"][0]["groupList"][0]["questionList"][index].toObject();
    }

    ServiceDb svc;
    QString name = svc.connectionName();
};

TEST_F(FinalPaperTest, AnsweredQuestionsGetPointsCorrectnessAndTheirStandard) {
    snapshot(R"({"id":"P","moduleList":[{"title":"M","groupList":[{"questionList":[
        {"id":"c","type":1,"score":2},{"id":"b","type":4,"score":1},{"id":"o","type":21,"score":3},
        {"id":7,"type":"3","score":1},{"id":"x","type":3,"score":1}]}]}]})");
    answer("c", "", 2, 1, "B", "B", R"({"k":1})");
    answer("b", "", 0, 2, "x$$$y", "z", "{}");
    answer("o", "", 1.5, 3, "std-op", "");   // no answer text: the seed's extraInfo is the same column
    answer("7", "", 1, 1, "T", "T");

    QJsonObject paper;
    double score = -1;
    ASSERT_TRUE(compose(&paper, &score));
    EXPECT_EQ(question(paper, 0), obj(R"({"id":"c","type":1,"score":2,"studentAnswer":"B","studentScore":2,
        "correctState":1,"state":1,"upCloudState":0,"answerDetails":{"k":1},"rightAnswer":"B","answer":"B"})"));
    EXPECT_EQ(question(paper, 1), obj(R"({"id":"b","type":4,"score":1,"studentAnswer":"z","studentScore":0,
        "correctState":2,"state":1,"upCloudState":0,"rightAnswer":"x$$$y","answer":"x$$$y"})"));
    EXPECT_EQ(question(paper, 2), obj(R"({"id":"o","type":21,"score":3,"studentAnswer":"","studentScore":1.5,
        "correctState":3,"state":1,"upCloudState":0,"rightAnswer":"std-op"})"));
    // A numeric id and a type in text form find their row.
    EXPECT_EQ(question(paper, 3).value("rightAnswer").toString(), "T");
    EXPECT_EQ(question(paper, 3).value("answer").toString(), "T");
    EXPECT_EQ(question(paper, 4), obj(R"({"id":"x","type":3,"score":1})"));   // no row: unchanged

    EXPECT_EQ(paper.value("totalScore").toDouble(), 8);
    EXPECT_EQ(paper.value("paperScore").toDouble(), 4.5);
    EXPECT_EQ(score, 4.5);
    EXPECT_EQ(paper.value("studentCode").toString(), kS1);
    EXPECT_EQ(paper.value("studentName").toString(), QStringLiteral("李明"));
    EXPECT_EQ(paper.value("id").toString(), "P");
}

TEST_F(FinalPaperTest, CompositeQuestionsSumAndGradeTheirSubQuestions) {
    const struct {
        int correct[3];
        int expected;
    } cases[] = {{{1, 2, 1}, 3}, {{1, 1, 1}, 1}, {{2, 2, 3}, 2}};
    for (const auto& c : cases) {
        svc.exec("DELETE FROM answer_static");
        snapshot(R"({"moduleList":[{"groupList":[{"questionList":[
            {"id":"cp","type":20,"score":6,"subQuestionList":[{"id":"s1","type":1},{"id":"s2","type":3},{"id":"s3","type":4}]}]}]}]})");
        answer("cp", "s1", 1.25, c.correct[0], "A");
        answer("cp", "s2", 0.5, c.correct[1], "T");
        answer("cp", "s3", 1, c.correct[2], "w");
        QJsonObject paper;
        ASSERT_TRUE(compose(&paper));
        const QJsonObject cp = question(paper, 0);
        EXPECT_EQ(cp.value("correctState").toInt(), c.expected);
        EXPECT_EQ(cp.value("studentScore").toDouble(), 2.75);
        EXPECT_EQ(cp["subQuestionList"][1].toObject().value("answer").toString(), "T");
    }

    // Sub-questions inside "body"; one of them without a row keeps its keys and adds nothing.
    svc.exec("DELETE FROM answer_static");
    snapshot(R"({"moduleList":[{"groupList":[{"questionList":[
        {"id":"cb","type":20,"score":"4","body":{"note":"kept","subQuestionList":[{"id":1,"type":3},{"id":2,"type":3,"hint":"h"}]}},
        {"id":"empty","type":20,"score":1}]}]}]})");
    answer("cb", "1", 2, 1, "T");
    QJsonObject paper;
    double score = -1;
    ASSERT_TRUE(compose(&paper, &score));
    const QJsonObject cb = question(paper, 0);
    EXPECT_FALSE(cb.contains("subQuestionList"));
    EXPECT_EQ(cb["body"]["note"].toString(), "kept");
    EXPECT_EQ(cb["body"]["subQuestionList"][0].toObject().value("studentScore").toDouble(), 2);
    EXPECT_EQ(cb["body"]["subQuestionList"][1].toObject(), obj(R"({"id":2,"type":3,"hint":"h"})"));
    EXPECT_EQ(cb.value("correctState").toInt(), 3);
    EXPECT_EQ(question(paper, 1), obj(R"({"id":"empty","type":20,"score":1})"));
    EXPECT_EQ(score, 2);
    EXPECT_EQ(paper.value("totalScore").toDouble(), 1);   // a score in text form is no number
}

TEST_F(FinalPaperTest, TotalsAreRoundedToTwoDecimalsHalvesUp) {
    snapshot(R"({"moduleList":[{"groupList":[{"questionList":[{"id":"a","type":3,"score":1.5}]},
        {"questionList":[{"id":"b","type":3,"score":2.5},{"id":"c","type":3,"score":1}]}]}]})");
    answer("a", "", 1.5, 1, "T");
    answer("b", "", 0.125, 3, "T");
    answer("c", "", 1, 1, "T");
    QJsonObject paper;
    double score = -1;
    ASSERT_TRUE(compose(&paper, &score));
    EXPECT_EQ(paper.value("totalScore").toDouble(), 5);
    EXPECT_EQ(paper.value("paperScore").toDouble(), 2.63);
    EXPECT_EQ(score, 2.63);
    EXPECT_EQ(std::as_const(paper)["moduleList"][0]["groupList"][1]["questionList"][0].toObject().value("studentScore").toDouble(),
              0.13);
}

TEST_F(FinalPaperTest, WithoutAUsableSnapshotNothingIsComposed) {
    for (const char* stored : {"", R"({"id":"P"})", "not json"}) {
        svc.exec("DELETE FROM student_paper");
        if (*stored)
            snapshot(QString::fromLatin1(stored));
        QJsonObject paper{{"untouched", true}};
        testing::internal::CaptureStderr();
        EXPECT_FALSE(compose(&paper)) << stored;
        EXPECT_NE(testing::internal::GetCapturedStderr().find(
                      "PaperService::composeFinalPaper: no snapshot for student S2026001"),
                  std::string::npos);
        EXPECT_EQ(paper, (QJsonObject{{"untouched", true}}));
    }
    // A student without a student_base row has an empty name.
    snapshot(R"({"moduleList":[]})", "S2026099");
    QJsonObject paper;
    ASSERT_TRUE(compose(&paper, nullptr, "S2026099"));
    EXPECT_TRUE(paper.contains("studentName"));
    EXPECT_EQ(paper.value("studentName").toString(), "");
    EXPECT_EQ(paper.value("paperScore").toDouble(), 0);
}

// ---------------------------------------------------------------------------------------------

class FinalPaperFileTest : public FinalPaperTest {
protected:
    QString dir() const {
        return cv_mivo::MivoPathCfg::instance().serviceSubDir(svc.userCode(), svc.serviceId(), "student_paper");
    }
    QString path(const QString& student = kS1) const { return dir() + "/paper_" + student + ".json.enz"; }
    bool writeForUpload(const QJsonObject& paper, QString* out = nullptr, const QString& student = kS1) {
        cv_mivo::ServicePlace place = cv_mivo::ServicePlace::live(svc.userCode(), svc.serviceId());
        place.connectionName = name;
        return cv_mivo::writeFinalPaperEnz(cv_mivo::DbManager::instance(), place, student, paper, out);
    }
    bool writeAfterCommit(const QJsonObject& paper, const cv_mivo::MaterialUrlRows& rows = {},
                          const QString& student = kS1) {
        return cv_mivo::writeEnzAfterCommit(svc.userCode(), svc.serviceId(), student, paper, rows, nullptr);
    }
    const QString local = QStringLiteral("http://127.0.0.1:9/urlfile/26121501/a.docx");
    const QString remote = QStringLiteral("https://cdn.example/a.docx");
};

TEST_F(FinalPaperFileTest, TheFileIsTheCompactPaperWithUploadedAddressesEncrypted) {
    const QJsonObject paper{{"b", local}, {"a", QJsonArray{local, "x"}}, {"paperScore", 2.5}};
    QString written;
    ASSERT_TRUE(writeForUpload(paper, &written));   // no material_url_map table yet: no rows
    EXPECT_EQ(written, path());
    EXPECT_EQ(decryptFile(path()), QJsonDocument(paper).toJson(QJsonDocument::Compact));

    {
        cv_mivo::DbManager& db = cv_mivo::DbManager::instance();
        ASSERT_TRUE(cv_mivo::ensureMaterialUrlMapTable(db, name));
        ASSERT_TRUE(cv_mivo::putMaterialUrlMapping(db, name, local, remote, 1));
        ASSERT_TRUE(cv_mivo::putMaterialUrlMapping(db, name, "http://127.0.0.1:9/empty", "", 1));
    }
    ASSERT_TRUE(writeForUpload(paper));
    const QByteArray expected = QByteArray(R"({"a":[")") + remote.toUtf8() + R"(","x"],"b":")" + remote.toUtf8() +
                                R"(","paperScore":2.5})";
    EXPECT_EQ(decryptFile(path()), expected);
    EXPECT_EQ(paper.value("b").toString(), local);   // the object itself is not changed

    ASSERT_TRUE(cv_mivo::writeEnzAfterCommit(svc.userCode(), svc.serviceId(), kS1, paper, {{local, remote}}, &written));
    EXPECT_EQ(decryptFile(written), expected);
    // The file is a GCM container: IV, ciphertext of the text's length, tag.
    EXPECT_EQ(QFileInfo(path()).size(), expected.size() + 28);
}

TEST_F(FinalPaperFileTest, AnInvalidStudentCodeIsRefusedBeforeAnyPathIsBuilt) {
    const QString tooLong(65, QLatin1Char('a'));
    for (const QString& code : {QStringLiteral("../S1"), QStringLiteral("a/b"), tooLong, QString(), QStringLiteral("a b")}) {
        testing::internal::CaptureStderr();
        EXPECT_FALSE(writeForUpload(QJsonObject{{"x", 1}}, nullptr, code));
        EXPECT_FALSE(writeAfterCommit(QJsonObject{{"x", 1}}, {}, code));
        const std::string log = testing::internal::GetCapturedStderr();
        EXPECT_NE(log.find("writeFinalPaperEnz: invalid studentCode"), std::string::npos) << log;
        EXPECT_NE(log.find("writeEnzAfterCommit: invalid studentCode"), std::string::npos) << log;
        EXPECT_EQ(log.find("MivoPathCfg::"), std::string::npos) << log;   // no path was asked for
    }
    EXPECT_FALSE(QFileInfo::exists(dir()));
    EXPECT_TRUE(writeAfterCommit(QJsonObject{{"x", 1}}, {}, QString(64, QLatin1Char('a'))));
}

TEST_F(FinalPaperFileTest, AFailedWriteLeavesThePreviousFileWhole) {
    const QJsonObject first{{"paperScore", 1}};
    ASSERT_TRUE(writeAfterCommit(first));
    const QByteArray before = decryptFile(path());
    ASSERT_FALSE(before.isEmpty());

    QJsonObject big;
    big.insert("pad", QString(64 * 1024, QLatin1Char('x')));
    testing::internal::CaptureStderr();
    {
        svctest::FileSizeLimit limit(16 * 1024);
        EXPECT_FALSE(writeAfterCommit(big));
        EXPECT_FALSE(writeForUpload(big));
    }
    const std::string log = testing::internal::GetCapturedStderr();
    EXPECT_NE(log.find("writeEnzAfterCommit: short write, path="), std::string::npos) << log;
    EXPECT_NE(log.find("writeFinalPaperEnz: short write, path="), std::string::npos) << log;
    EXPECT_EQ(decryptFile(path()), before);
    EXPECT_EQ(QDir(dir()).entryList(QDir::Files), (QStringList{"paper_S2026001.json.enz"}));   // no leftovers
}

TEST_F(FinalPaperFileTest, TwoWritersAtOnceLeaveOneWholeFile) {
    const QJsonObject fromUpload{{"writer", "upload"}, {"pad", QString(20000, QLatin1Char('u'))}};
    const QJsonObject fromSubmit{{"writer", "submit"}, {"pad", QString(30000, QLatin1Char('s'))}};
    const QByteArray a = QJsonDocument(fromUpload).toJson(QJsonDocument::Compact);
    const QByteArray b = QJsonDocument(fromSubmit).toJson(QJsonDocument::Compact);
    ASSERT_TRUE(writeAfterCommit(fromSubmit));

    std::atomic<bool> done{false};
    std::atomic<int> failures{0}, torn{0}, reads{0};
    std::thread upload([&] {
        for (int i = 0; i < 40; ++i)
            if (!writeForUpload(fromUpload))
                ++failures;
    });
    std::thread submit([&] {
        for (int i = 0; i < 40; ++i)
            if (!writeAfterCommit(fromSubmit))
                ++failures;
    });
    std::thread reader([&] {
        while (!done) {
            const QByteArray plain = decryptFile(path());
            if (plain != a && plain != b)
                ++torn;
            ++reads;
        }
    });
    upload.join();
    submit.join();
    done = true;
    reader.join();
    EXPECT_EQ(failures.load(), 0);
    EXPECT_EQ(torn.load(), 0) << "of " << reads.load() << " reads";
    const QByteArray last = decryptFile(path());
    EXPECT_TRUE(last == a || last == b);
    EXPECT_EQ(QDir(dir()).entryList(QDir::Files).size(), 1);
}

} // namespace
