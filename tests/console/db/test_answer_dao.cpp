// Answer rows of a real service.db: seeding from a built paper, saving and grading one answer in
// one transaction, the select-one check and the standards of shuffled and composite questions.
#include "console/db/answer_dao.h"
#include "console/db/question_dao.h"
#include "console/paper/paper_engine.h"
#include "console/paper/paper_template.h"
#include "console/paper/question_body.h"
#include "console/scoring/scoring_engine.h"

#include "db_test_support.h"
#include "tests/support/qt_test_helpers.h"

#include <gtest/gtest.h>

#include <QDateTime>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>

#include <algorithm>
#include <tuple>

using cv_mivo::AnswerDao;
using cv_paper::Paper;
using cv_paper::Question;
using dbtest::ServiceDb;
using dbtest::ServiceDbSpec;

namespace {

const QString kStudent = QStringLiteral("S2026001");

using cv_test::s;

using cv_test::obj;

// The demo exam plus what these tests need beyond the paper tests' bank: a composite question
// with a nested composite sub-question and an untyped one, a show question, and paper T-300
// that shuffles the options of a multiple choice, a ten-option single choice and the composite.
ServiceDbSpec answerSpec() {
    ServiceDbSpec spec = ServiceDbSpec::demo();
    spec.questions << dbtest::bankQuestion(obj(R"({"level":"1","id":"cpx","type":20,"score":6,"subQuestionList":[
        {"id":"n","type":20,"weight":1,"extraInfo":"nested","subQuestionList":[
            {"id":"n1","type":1,"score":2,"answer":"B","optionList":[{"code":"A"},{"code":"B"},{"code":"C"}]},
            {"id":"n2","type":3,"score":1,"answer":"T"}]},
        {"id":"p0","weight":1},
        {"id":"c","type":2,"weight":1,"answer":"A,C","optionList":[{"code":"A"},{"code":"B"},{"code":"C"},{"code":"D"}]}]})"));
    spec.questions << dbtest::bankQuestion(obj(R"({"level":"1","id":"sh1","type":100,"score":2,"extraInfo":"look"})"));
    dbtest::FixturePaper p;
    p.paperId = QStringLiteral("T-300");
    p.title = QStringLiteral("Shuffled");
    p.score = 20;
    p.jsonStr = QStringLiteral(R"({"id":"T-300","title":"Shuffled","score":20,"moduleList":[{"title":"M","groupList":[
        {"questionType":2,"optionOrder":1,"examinationPaperQuestions":[{"questionId":"m1-0","score":4}]},
        {"questionType":1,"optionOrder":1,"examinationPaperQuestions":[{"questionId":"c10","score":5}]},
        {"questionType":20,"optionOrder":1,"examinationPaperQuestions":[{"questionId":"cpx","score":9}]},
        {"questionType":100,"examinationPaperQuestions":[{"questionId":"sh1","score":2}]}]}]})");
    spec.papers << p;
    return spec;
}

class AnswerDaoTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(svc.ok()) << svc.error();
        cv_question::scoring::ScoringEngine::registerDefaults(cv_question::scoring::ScoringEngine::registry());
        ASSERT_TRUE(svc.holdConnection(dao.connectionName()));
        ASSERT_TRUE(svc.holdConnection(cv_mivo::QuestionDao(svc.userCode(), svc.serviceId()).connectionName()));
    }

    Paper build(const QString& paperId) {
        const QByteArray tpl = svc.scalar(QStringLiteral("SELECT json_str FROM paper WHERE paper_id = ?"), {paperId})
                                   .toString()
                                   .toUtf8();
        cv_mivo::QuestionDao bank(svc.userCode(), svc.serviceId());
        const cv_paper::PaperBuildResult r =
            cv_paper::PaperEngine::instance().createPaper(cv_paper::templateFromJsonBytes(tpl), &bank);
        EXPECT_EQ(r.code, 0) << r.message.toStdString();
        return r.paper;
    }

    // Seeds inside a write transaction of the service connection, as the assembly does.
    bool seed(const Paper& paper, const QString& student = kStudent, bool commit = true) {
        const QString name = svc.connectionName();
        cv_mivo::DbConnectionGuard conn(name, svc.dbPath(), cv_mivo::serviceDbSchema(), false);
        EXPECT_TRUE(conn.ok());
        cv_mivo::DbTransactionGuard tx(name);
        EXPECT_TRUE(tx.active());
        const bool ok = dao.initAnswerRows(name, paper, student);
        if (ok && commit)
            EXPECT_TRUE(tx.commit());
        return ok;
    }

    // Saved as the agent's (the grading of every type); the gate's own test names the origin.
    int save(const QString& q, const QString& sub, int type, const QString& answer, bool* ok = nullptr,
             cv_mivo::AnswerOrigin origin = dbtest::agentOrigin()) {
        int outcome = -1;
        const bool r = dao.saveStudentAnswer(kStudent, q, sub, type, answer, &outcome, origin);
        if (ok)
            *ok = r;
        EXPECT_EQ(r, outcome == 0);
        return outcome;
    }

    // (answer, student_answer, student_score, correct_state, state, answer_details) of one row.
    QVariantList row(const QString& q, const QString& sub = QString()) {
        const auto r = svc.rows(QStringLiteral("SELECT answer, student_answer, student_score, correct_state, state, "
                                               "answer_details FROM answer_dynamic WHERE student_code = ? AND "
                                               "question_id = ? AND sub_id = ?"),
                                {kStudent, q, sub.isNull() ? QStringLiteral("") : sub});
        return r.isEmpty() ? QVariantList() : r.first();
    }

    static const Question* find(const Paper& p, const QString& id) {
        for (const auto& m : p.moduleList)
            for (const auto& g : m.groupList)
                for (const Question& q : g.questionList)
                    if (q.id == id)
                        return &q;
        return nullptr;
    }
    static const Question* sub(const Question* q, const QString& id) {
        for (const Question& s : cv_paper::bodyAs<cv_paper::CompositeBody>(*q)->subQuestionList)
            if (s.id == id)
                return &s;
        return nullptr;
    }
    // The shown codes (sorted) of the options whose bank codes are listed.
    static QString shownCodes(const Question& q, const QStringList& bankCodes) {
        QStringList out;
        for (const QJsonValue& v : cv_paper::bodyAs<cv_paper::ChoiceBody>(q)->optionList) {
            const QJsonObject o = v.toObject();
            const QString bank = o.value("bankCode").toString();
            if (bankCodes.contains(bank.isEmpty() ? o.value("code").toString() : bank))
                out << o.value("code").toString();
        }
        out.sort();
        return out.join(',');
    }

    ServiceDb svc{answerSpec()};
    AnswerDao dao{svc.userCode(), svc.serviceId()};
};

} // namespace

TEST_F(AnswerDaoTest, SeedsOneRowPerPlainQuestionAndPerSubQuestion) {
    const Paper paper = build(QStringLiteral("T-100"));
    ASSERT_TRUE(seed(paper));

    // 3 single, 3 multiple, c10, the composite's 3 sub-questions, 7 practical questions.
    EXPECT_EQ(svc.scalar("SELECT count(*) FROM answer_dynamic WHERE student_code = ?", {kStudent}).toInt(), 17);
    EXPECT_EQ(svc.scalar("SELECT count(*) FROM answer_dynamic WHERE question_id = 'cp-0' AND sub_id = ''").toInt(), 0);
    EXPECT_EQ(svc.rows("SELECT sub_id, question_type, sub_type, answer FROM answer_dynamic "
                       "WHERE question_id = 'cp-0' ORDER BY rowid"),
              (QList<QVariantList>{{"a", 20, 1, shownCodes(*sub(find(paper, "cp-0"), "a"), {"A"})},
                                   {"b", 20, 4, "x"},
                                   {"c", 20, 3, "T"}}));
    // The sub-questions' points as the paper shares the composite's 10 among them.
    EXPECT_NEAR(svc.scalar("SELECT sum(score) FROM answer_dynamic WHERE question_id = 'cp-0'").toDouble(), 10.0, 0.011);

    // Every row starts unanswered, with the bank's levels and one clock reading.
    const auto j1 = svc.rows("SELECT ability_level, knowledge_id IS NULL, difficulty_level, state, correct_state, "
                             "student_answer IS NULL, student_score, create_secs = update_secs, answer_details "
                             "FROM answer_dynamic WHERE question_id = 'j1'");
    ASSERT_EQ(j1.size(), 1);
    EXPECT_EQ(j1.first(), (QVariantList{0, 1, 0, 0, 0, 1, 0.0, 1, "{}"}));
    EXPECT_EQ(svc.scalar("SELECT count(DISTINCT create_secs) FROM answer_dynamic").toInt(), 1);

    // Non-objective rows: the extraInfo text as standard and in answer_details; a web row's
    // standard is the record it is graded by (its items with their references, its weight type).
    struct Case {
        const char* id;
        const char* answer;
        const char* extraInfo;
    } cases[] = {{"op1", "op1-extra", "op1-extra"},
                 {"w1", R"({"items":[{"itemId":"w"}],"weightType":"2"})", "2"},
                 {"br1", "", ""},
                 {"g7", "", ""}};
    for (const Case& c : cases) {
        const QVariantList r = row(QLatin1String(c.id));
        ASSERT_FALSE(r.isEmpty()) << c.id;
        EXPECT_EQ(s(r.at(0).toString()), c.answer) << c.id;
        EXPECT_EQ(QJsonDocument::fromJson(r.at(5).toString().toUtf8()).object(),
                  (QJsonObject{{"answerList", QJsonArray()}, {"extraInfo", QLatin1String(c.extraInfo)}}))
            << c.id;
    }

    // Rowids follow the key order.
    QStringList inRowOrder, sorted;
    for (const QVariantList& r : svc.rows("SELECT question_id, sub_id FROM answer_dynamic ORDER BY rowid"))
        inRowOrder << (r.at(1).toString().isEmpty() ? r.at(0).toString() : r.at(0).toString() + ":" + r.at(1).toString());
    sorted = inRowOrder;
    std::sort(sorted.begin(), sorted.end());
    EXPECT_EQ(inRowOrder, sorted);
}

TEST_F(AnswerDaoTest, SeedingEdgeCases) {
    // A question the bank does not know: levels 0, knowledge NULL, empty standard.
    const Paper ghost = cv_paper::paperFromJson(
        obj(R"({"id":"P","moduleList":[{"groupList":[{"questionList":[{"id":"ghost","type":3,"score":2}]}]}]})"));
    ASSERT_TRUE(seed(ghost));
    EXPECT_EQ(svc.rows("SELECT ability_level, knowledge_id IS NULL, difficulty_level, answer, score FROM answer_dynamic"),
              (QList<QVariantList>{{0, 1, 0, "", 2.0}}));

    // An empty answer map writes nothing.
    testing::internal::CaptureStderr();
    EXPECT_FALSE(seed(cv_paper::paperFromJson(obj(R"({"id":"E","moduleList":[]})")), "S2026002"));
    EXPECT_NE(testing::internal::GetCapturedStderr().find("AnswerDao::initAnswerRows: empty answer map for paper E"),
              std::string::npos);

    // Seeding again replaces the rows and what was saved in them.
    ASSERT_TRUE(svc.setExamState(kStudent, 1));
    EXPECT_EQ(save("ghost", "", 3, "T"), 3);   // no standard to grade against
    svc.exec("UPDATE answer_dynamic SET answer = 'T'");
    EXPECT_EQ(save("ghost", "", 3, "T"), 0);
    EXPECT_EQ(row("ghost").value(4).toInt(), 1);
    ASSERT_TRUE(seed(ghost));
    EXPECT_EQ(row("ghost").value(4).toInt(), 0);
    EXPECT_TRUE(row("ghost").value(1).isNull());
}

TEST_F(AnswerDaoTest, AFailedRowStopsSeedingAndTheCallersRollbackRemovesTheRest) {
    ASSERT_TRUE(svc.exec("CREATE TRIGGER third_fails BEFORE INSERT ON answer_dynamic "
                         "WHEN (SELECT count(*) FROM answer_dynamic) >= 2 BEGIN SELECT RAISE(ABORT, 'boom'); END"));
    const Paper paper = build(QStringLiteral("T-100"));
    const QString name = svc.connectionName();
    {
        cv_mivo::DbConnectionGuard conn(name, svc.dbPath(), cv_mivo::serviceDbSchema(), false);
        cv_mivo::DbTransactionGuard tx(name);
        testing::internal::CaptureStderr();
        EXPECT_FALSE(dao.initAnswerRows(name, paper, kStudent));
        const std::string log = testing::internal::GetCapturedStderr();
        EXPECT_NE(log.find("AnswerDao::initAnswerRows: seeding row insert failed for"), std::string::npos) << log;
        EXPECT_NE(log.find("boom"), std::string::npos);
        // Seeding stopped at the third row; the two before it are the caller's to roll back.
        EXPECT_EQ(cv_mivo::DbManager::instance().query(name, "SELECT count(*) FROM answer_dynamic").first().toList().first().toInt(), 2);
    }
    EXPECT_EQ(svc.scalar("SELECT count(*) FROM answer_dynamic").toInt(), 0);
}

TEST_F(AnswerDaoTest, ShuffledChoicesAreGradedAgainstTheCodesTheStudentSees) {
    for (int round = 0; round < 5; ++round) {
        svc.exec("DELETE FROM answer_dynamic");
        const Paper paper = build(QStringLiteral("T-300"));
        ASSERT_TRUE(seed(paper));
        ASSERT_TRUE(svc.setExamState(kStudent, 1));

        const QString multi = shownCodes(*find(paper, "m1-0"), {"A", "B"});
        const QString single = shownCodes(*find(paper, "c10"), {"J"});
        const QString inComposite = shownCodes(*sub(find(paper, "cpx"), "c"), {"A", "C"});
        // A multiple choice standard keeps the bank's token order.
        auto sorted = [](const QString& t) {
            QStringList l = t.split(',');
            l.sort();
            return l.join(',');
        };
        EXPECT_EQ(sorted(row("m1-0").value(0).toString()), multi);
        EXPECT_EQ(row("c10").value(0).toString(), single);
        EXPECT_EQ(sorted(row("cpx", "c").value(0).toString()), inComposite);

        EXPECT_EQ(save("m1-0", "", 2, multi), 0);
        EXPECT_EQ(save("c10", "", 1, single), 0);
        EXPECT_EQ(save("cpx", "c", 20, inComposite), 0);
        for (const auto& [q, subId, full] : {std::make_tuple("m1-0", "", 4.0), std::make_tuple("c10", "", 5.0),
                                            std::make_tuple("cpx", "c", 3.0)}) {
            const QVariantList r = row(q, subId);
            EXPECT_EQ(r.value(3).toInt(), 1) << q << " round " << round;
            EXPECT_DOUBLE_EQ(r.value(2).toDouble(), full) << q;
        }
    }
}

TEST_F(AnswerDaoTest, CompositeGradedRowsAreScoredFromTheirRecord) {
    const Paper paper = build(QStringLiteral("T-300"));
    ASSERT_TRUE(seed(paper));
    ASSERT_TRUE(svc.setExamState(kStudent, 1));

    // The nested composite's record: its sub-questions with points from the paper and standards
    // from the bank; answer_details keeps the extraInfo text.
    const QVariantList n = row("cpx", "n");
    const QJsonArray record = QJsonDocument::fromJson(n.value(0).toString().toUtf8()).array();
    ASSERT_EQ(record.size(), 2);
    EXPECT_EQ(record.at(0).toObject(), (QJsonObject{{"id", "n1"}, {"type", 1}, {"answer", "B"}, {"score", 2}}));
    EXPECT_EQ(record.at(1).toObject(), (QJsonObject{{"id", "n2"}, {"type", 3}, {"answer", "T"}, {"score", 1}}));
    EXPECT_EQ(n.value(5).toString(), R"({"answerList":[],"extraInfo":"nested"})");
    EXPECT_EQ(s(row("cpx", "p0").value(0).toString()), "[]");

    EXPECT_EQ(save("cpx", "n", 20, R"([{"id":"n1","stuAnswer":"B"},{"id":"n2","stuAnswer":"T"}])"), 0);
    const QVariantList saved = row("cpx", "n");
    EXPECT_DOUBLE_EQ(saved.value(2).toDouble(), 3.0);   // the row's share of the 9 points
    EXPECT_EQ(saved.value(3).toInt(), 1);
    EXPECT_EQ(s(saved.value(1).toString()), "smile");
    EXPECT_EQ(saved.value(5).toString().indexOf("n1"), -1) << s(saved.value(5).toString());

    EXPECT_EQ(save("cpx", "n", 20, R"([{"id":"n1","stuAnswer":"A"},{"id":"n2","stuAnswer":"T"}])"), 0);
    EXPECT_DOUBLE_EQ(row("cpx", "n").value(2).toDouble(), 1.0);
    EXPECT_EQ(row("cpx", "n").value(3).toInt(), 3);

    // The untyped sub-question has no nested ones: an empty record, stored with 0 and wrong.
    EXPECT_EQ(save("cpx", "p0", 20, R"([{"id":"x","stuAnswer":"A"}])"), 0);
    EXPECT_EQ(row("cpx", "p0").mid(2, 3), (QVariantList{0.0, 2, 1}));
}

TEST_F(AnswerDaoTest, EmptyStandards) {
    const Paper paper = build(QStringLiteral("T-100"));
    ASSERT_TRUE(seed(paper));
    ASSERT_TRUE(svc.setExamState(kStudent, 1));
    ASSERT_TRUE(svc.exec("UPDATE answer_dynamic SET answer = '' WHERE question_id IN ('j1', 'b1', 'c10', 'm1-0') "
                         "OR (question_id = 'cp-0' AND sub_id = 'a')"));

    struct Case {
        QString q;
        QString sub;
        int type;
        const char* answer;
        int outcome;
        int correctState;
    } cases[] = {
        {"j1", "", 3, "", 3, 0},   {"b1", "", 4, "", 3, 0},   {"c10", "", 1, "", 3, 0},
        {"m1-0", "", 2, "", 3, 0}, {"cp-0", "a", 20, "", 3, 0},
        {"g7", "", 7, "", 0, 2},   {"g7", "", 7, "gen", 0, 2},   // generic: standard '' from seeding
    };
    for (const Case& c : cases) {
        EXPECT_EQ(save(c.q, c.sub, c.type, QString::fromUtf8(c.answer)), c.outcome) << s(c.q) << " " << c.answer;
        const QVariantList r = row(c.q, c.sub);
        EXPECT_EQ(r.value(3).toInt(), c.correctState) << s(c.q);
        EXPECT_DOUBLE_EQ(r.value(2).toDouble(), 0.0) << s(c.q);
        EXPECT_EQ(r.value(4).toInt(), c.outcome == 0 ? 1 : 0) << s(c.q);
    }
}

TEST_F(AnswerDaoTest, SaveOutcomes) {
    ASSERT_TRUE(seed(build(QStringLiteral("T-100"))));
    const QVariantList before = row("j1");

    // Not in the exam: no row, not started, submitted.
    EXPECT_EQ(save("j1", "", 3, "T"), 1);
    for (int state : {0, 2}) {
        ASSERT_TRUE(svc.setExamState(kStudent, state));
        EXPECT_EQ(save("j1", "", 3, "T"), 1) << state;
    }
    EXPECT_EQ(row("j1"), before);

    ASSERT_TRUE(svc.setExamState(kStudent, 1));
    testing::internal::CaptureStderr();
    EXPECT_EQ(save("cp-0", "", 20, "[]"), 3);            // composite without a sub id
    EXPECT_EQ(save("cp-0", QString(), 20, "[]"), 3);
    EXPECT_EQ(save("nope", "", 3, "T"), 3);              // no seeded row
    const std::string log = testing::internal::GetCapturedStderr();
    EXPECT_NE(log.find("combination question requires subId"), std::string::npos);
    EXPECT_NE(log.find("no seeded answer_dynamic row for"), std::string::npos);

    // A plain question's sub id is ignored; the same question twice keeps the second answer.
    EXPECT_EQ(save("j1", "zzz", 3, "F"), 0);
    EXPECT_EQ(row("j1").mid(1, 4), (QVariantList{"F", 0.0, 2, 1}));
    EXPECT_EQ(save("j1", "", 3, "T"), 0);
    EXPECT_EQ(row("j1").mid(1, 4), (QVariantList{"T", 1.0, 1, 1}));
    EXPECT_EQ(svc.scalar("SELECT count(*) FROM answer_dynamic WHERE question_id = 'j1'").toInt(), 1);

    // A composite sub-question by its sub id.
    EXPECT_EQ(save("cp-0", "c", 20, "T"), 0);
    EXPECT_EQ(row("cp-0", "c").value(3).toInt(), 1);
    EXPECT_EQ(row("cp-0", "b").value(4).toInt(), 0);
}

// A save grades ahead of its commit from the row as seeding wrote it or an earlier save read it;
// what the commit writes still holds against the row and the state the commit sees, when they
// were changed meanwhile by any other path.
TEST_F(AnswerDaoTest, ASaveIsGradedAgainstTheRowAndStateItsCommitHolds) {
    ASSERT_TRUE(seed(build(QStringLiteral("T-100"))));
    ASSERT_TRUE(svc.setExamState(kStudent, 1));
    EXPECT_EQ(save("j1", "", 3, "T"), 0);
    EXPECT_EQ(row("j1").mid(1, 4), (QVariantList{"T", 1.0, 1, 1}));

    struct Change {
        const char* sql;   // on the row of j1, behind the saves' back
        const char* answer;
        QVariantList stored;   // student_answer, student_score, correct_state, state
        int outcome = 0;
    } changes[] = {
        {"UPDATE answer_dynamic SET answer = 'F'", "T", {"T", 0.0, 2, 1}},    // a new standard
        {"UPDATE answer_dynamic SET answer = 'T', score = 7", "T", {"T", 7.0, 1, 1}},   // new points
        // A fill-in now: a judge answer no longer fits the row and is refused, nothing written.
        {"UPDATE answer_dynamic SET question_type = 4, answer = 'x'", "F", {"T", 7.0, 1, 1}, 5},
    };
    for (const Change& c : changes) {
        ASSERT_TRUE(svc.exec(QString::fromLatin1(c.sql) + " WHERE question_id = 'j1'")) << c.sql;
        EXPECT_EQ(save("j1", "", 3, QLatin1String(c.answer)), c.outcome) << c.sql;
        EXPECT_EQ(row("j1").mid(1, 4), c.stored) << c.sql;
        // And the next save of the same answer, from what the last one found.
        EXPECT_EQ(save("j1", "", 3, QLatin1String(c.answer)), c.outcome) << c.sql;
        EXPECT_EQ(row("j1").mid(1, 4), c.stored) << c.sql;
    }
    ASSERT_TRUE(svc.exec("UPDATE answer_dynamic SET question_type = 3, answer = 'T' WHERE question_id = 'j1'"));

    // The student handed in meanwhile: refused, nothing written.
    const QVariantList before = row("j1");
    ASSERT_TRUE(svc.setExamState(kStudent, 2));
    EXPECT_EQ(save("j1", "", 3, "x"), 1);
    EXPECT_EQ(row("j1"), before);
    // The rows went away (seeded again for another paper): no row to grade.
    ASSERT_TRUE(svc.setExamState(kStudent, 1));
    ASSERT_TRUE(svc.exec("DELETE FROM answer_dynamic WHERE question_id = 'j1'"));
    testing::internal::CaptureStderr();
    EXPECT_EQ(save("j1", "", 3, "x"), 3);
    EXPECT_NE(testing::internal::GetCapturedStderr().find("no seeded answer_dynamic row for"), std::string::npos);
}

// A save stamps its row with the second it is written in. A save in the second of the row's last
// save leaves update_secs as it is, which holds only while the row still carries that stamp: a
// stamp changed behind the saves' back is replaced all the same, and idx_ans_dyn_stu agrees.
TEST_F(AnswerDaoTest, ASaveStampsItsRowWithItsSecondWhateverTheStampWas) {
    ASSERT_TRUE(seed(build(QStringLiteral("T-100"))));
    ASSERT_TRUE(svc.setExamState(kStudent, 1));
    const char* const changes[] = {
        nullptr,                                                   // the stamp the last save wrote
        "UPDATE answer_dynamic SET update_secs = 1",              // an older one
        "UPDATE answer_dynamic SET update_secs = update_secs + 100",   // a later one
    };
    const auto stampOf = [&] {
        return svc.scalar("SELECT update_secs FROM answer_dynamic WHERE student_code = 'S2026001' AND "
                          "question_id = 'j1'").toLongLong();
    };
    for (const char* change : changes) {
        const char* label = change ? change : "(none)";
        // Two saves within one second, so that the second one finds its row's stamp known; a
        // second that turns between them is tried again.
        bool sameSecond = false;
        for (int attempt = 0; attempt < 5 && !sameSecond; ++attempt) {
            const qint64 from = QDateTime::currentSecsSinceEpoch();
            EXPECT_EQ(save("j1", "", 3, "F"), 0) << label;
            if (change)
                ASSERT_TRUE(svc.exec(QString::fromLatin1(change) + " WHERE question_id = 'j1'")) << label;
            EXPECT_EQ(save("j1", "", 3, "T"), 0) << label;
            const qint64 to = QDateTime::currentSecsSinceEpoch();
            EXPECT_EQ(row("j1").mid(1, 4), (QVariantList{"T", 1.0, 1, 1})) << label;
            const qint64 stamp = stampOf();
            EXPECT_GE(stamp, from) << label;
            EXPECT_LE(stamp, to) << label;
            EXPECT_EQ(svc.scalar("SELECT count(*) FROM answer_dynamic INDEXED BY idx_ans_dyn_stu WHERE student_code = "
                                 "'S2026001' AND update_secs = ? AND question_id = 'j1'",
                                 {stamp})
                          .toInt(),
                      1)
                << label;
            sameSecond = from == to;
        }
        EXPECT_TRUE(sameSecond) << label;
    }
    EXPECT_EQ(svc.scalar("PRAGMA integrity_check").toString(), QStringLiteral("ok"));
}

TEST_F(AnswerDaoTest, StoredAnswersAndDetailsByType) {
    ASSERT_TRUE(seed(build(QStringLiteral("T-300"))));
    ASSERT_TRUE(seed(build(QStringLiteral("T-100"))));   // adds the rows of the other questions
    ASSERT_TRUE(svc.setExamState(kStudent, 1));

    // Operation: "smile", the scorer's detail with the student's answerList and extraInfo.
    const QString op = R"({"answerList":[{"itemId":"r1","weight":"2","isCorrect":"yes"}],"extraInfo":"d.docx"})";
    EXPECT_EQ(save("op1", "", 21, op), 0);
    QVariantList r = row("op1");
    EXPECT_EQ(s(r.value(1).toString()), "smile");
    EXPECT_EQ(r.value(3).toInt(), 1);
    const QJsonObject details = QJsonDocument::fromJson(r.value(5).toString().toUtf8()).object();
    EXPECT_EQ(details.value("answerList").toArray(),
              QJsonDocument::fromJson(op.toUtf8()).object().value("answerList").toArray());
    EXPECT_EQ(details.value("extraInfo").toString(), "d.docx");
    EXPECT_TRUE(details.contains("answerList"));

    // Show item 100: the raw text, answer_details unchanged.
    const QString shownBefore = row("sh1").value(5).toString();
    EXPECT_EQ(save("sh1", "", 100, "seen it"), 0);
    r = row("sh1");
    EXPECT_EQ(s(r.value(1).toString()), "seen it");
    EXPECT_EQ(r.value(5).toString(), shownBefore);
    EXPECT_DOUBLE_EQ(r.value(2).toDouble(), 2.0);

    // A scorer that throws (a weight that is an object): saved with 0 and not graded.
    testing::internal::CaptureStderr();
    EXPECT_EQ(save("op1", "", 21, R"({"answerList":[{"itemId":"r1","weight":{"x":1},"isCorrect":true}]})"), 0);
    EXPECT_NE(testing::internal::GetCapturedStderr().find("AnswerDao::saveStudentAnswer: scoring threw ("),
              std::string::npos);
    r = row("op1");
    EXPECT_EQ(r.mid(2, 3), (QVariantList{0.0, 0, 1}));
}

// The gate over a row's stored types: the named type must be the stored one, and a graded answer
// of an operation question is the agent's (office and web) or nobody's (31-33, browser 60).
TEST(AnswerGate, DecidesByTheStoredTypes) {
    cv_mivo::AnswerOrigin page;
    cv_mivo::AnswerOrigin agent = dbtest::agentOrigin();
    cv_mivo::AnswerOrigin subOf21 = agent;
    subOf21.postedSubType = 21;
    struct Case {
        const char* name;
        int storedType, storedSubType;
        bool composite;
        int postedType;
        cv_mivo::AnswerOrigin origin;
        int outcome;
    };
    const Case cases[] = {
        {"judge from the page", 3, 0, false, 3, page, 0},
        {"Word from the page", 21, 0, false, 21, page, 4},
        {"Word from the agent", 21, 0, false, 21, agent, 0},
        {"Word named a judge", 21, 0, false, 3, page, 5},
        {"judge named a Word question", 3, 0, false, 21, agent, 5},
        {"web from the page", 51, 0, false, 51, page, 4},
        {"web 59 from the agent", 59, 0, false, 59, agent, 0},
        {"office 31 from the agent", 31, 0, false, 31, agent, 4},
        {"browser from the agent", 60, 0, false, 60, agent, 4},
        {"sub-question of a judge", 20, 3, true, 20, page, 0},
        {"Word sub-question from the page", 20, 22, true, 20, page, 4},
        {"Word sub-question from the agent", 20, 22, true, 20, agent, 0},
        {"web sub-question from the page", 20, 55, true, 20, page, 4},
        {"sub-question named another sub-type", 20, 22, true, 20, subOf21, 5},
        {"a plain question as a sub-question", 21, 0, true, 20, agent, 5},
    };
    for (const Case& c : cases)
        EXPECT_EQ(cv_mivo::answerGate(c.storedType, c.storedSubType, c.composite, c.postedType, c.origin), c.outcome)
            << c.name;
}

// The save applies the gate to the row it grades: a refused answer writes nothing.
TEST_F(AnswerDaoTest, TheGateRefusesBeforeAnythingIsWritten) {
    ASSERT_TRUE(seed(build(QStringLiteral("T-100"))));
    ASSERT_TRUE(svc.setExamState(kStudent, 1));
    const QString flags = R"({"answerList":[{"itemId":"r1","isCorrect":true}]})";
    const QVariantList before = row("op1");
    EXPECT_EQ(save("op1", "", 21, flags, nullptr, cv_mivo::AnswerOrigin()), 4);
    EXPECT_EQ(save("op1", "", 3, flags), 5);
    EXPECT_EQ(save("br1", "", 60, R"({"items":[{"isRight":true}]})"), 4);
    EXPECT_EQ(row("op1"), before);
    EXPECT_EQ(save("op1", "", 21, flags), 0);
    EXPECT_DOUBLE_EQ(row("op1").value(2).toDouble(), 3.0);
}

TEST_F(AnswerDaoTest, AnAlternativeWhoseGroupWasDecidedIsRefusedWithItsOwnOutcome) {
    const Paper paper = build(QStringLiteral("T-200"));
    ASSERT_EQ(paper.waitSelectQuesIds, "alt-0,alt-1");
    ASSERT_TRUE(seed(paper));
    ASSERT_TRUE(svc.setExamState(kStudent, 1));
    // The student chose alt-0: the snapshot no longer holds alt-1 in a select-one group and its
    // row is gone.
    const Paper chosen = cv_paper::PaperEngine::instance().rebuildSelectedPaper(paper, "alt-0").paper;
    auto snapshot = [&](int hasChoice, const Paper& p) {
        svc.exec("INSERT OR REPLACE INTO student_paper (student_code, paper_id, paper, has_choice_ques, "
                 "wait_select_ques_ids, create_secs, update_secs) VALUES (?,?,?,?,?,1,1)",
                 {kStudent, "T-200", QString::fromUtf8(cv_paper::paperToStudentJsonBytes(p)), hasChoice, "alt-0,alt-1"});
    };
    snapshot(1, chosen);
    svc.exec("DELETE FROM answer_dynamic WHERE question_id = 'alt-1'");

    EXPECT_TRUE(dao.isAlternativeAlreadyChosen(kStudent, "alt-1"));
    EXPECT_FALSE(dao.isAlternativeAlreadyChosen(kStudent, "alt-0"));
    EXPECT_FALSE(dao.isAlternativeAlreadyChosen(kStudent, "j1"));   // not waiting in a group
    EXPECT_EQ(save("alt-1", "", 21, "{}"), 2);

    // Not decided yet (has_choice_ques 0, or the group still holds it): any other failure.
    snapshot(0, chosen);
    EXPECT_EQ(save("alt-1", "", 21, "{}"), 3);
    snapshot(1, paper);
    EXPECT_FALSE(dao.isAlternativeAlreadyChosen(kStudent, "alt-1"));
    EXPECT_EQ(save("alt-1", "", 21, "{}"), 3);
}

TEST_F(AnswerDaoTest, AMissingDatabaseFileIsNeitherCreatedNorWritten) {
    AnswerDao other(svc.userCode(), QStringLiteral("99999999"));
    int outcome = -1;
    EXPECT_FALSE(other.saveStudentAnswer(kStudent, "j1", "", 3, "T", &outcome));
    EXPECT_EQ(outcome, 3);
    EXPECT_FALSE(other.isAlternativeAlreadyChosen(kStudent, "j1"));
    EXPECT_FALSE(QFileInfo::exists(cv_mivo::MivoPathCfg::instance().serviceDbPath(svc.userCode(), "99999999")));
    EXPECT_FALSE(dao.saveStudentAnswer(kStudent, "j1", "", 3, "T", nullptr));   // no row, no outcome pointer
}
