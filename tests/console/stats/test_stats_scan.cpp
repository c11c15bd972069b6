// The submitted-paper scan: row checks (repeated student, size limits, papers that are not JSON
// objects) and what a paper's questions add to the accumulator.
#include "console/stats/stats_scan.h"
#include "console/stats/stats_values.h"

#include "tests/console/stats/stats_test_support.h"

#include <gtest/gtest.h>

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QSet>

namespace {

using namespace cv_mivo;
using namespace statstest;

// A paper of one group holding the given questions.
QJsonObject scanPaperOf(const QJsonArray& questions, const QString& caption = QStringLiteral("题组")) {
    QJsonObject group{{QStringLiteral("questionTypeCaption"), caption}, {QStringLiteral("questionList"), questions}};
    QJsonObject module{{QStringLiteral("groupList"), QJsonArray{group}}};
    return QJsonObject{{QStringLiteral("studentName"), QStringLiteral("n")},
                       {QStringLiteral("totalScore"), 10},
                       {QStringLiteral("paperScore"), 5},
                       {QStringLiteral("moduleList"), QJsonArray{module}}};
}

const QuestionStat* stat(const StatsAccumulator& acc, const QString& id, const QString& subId, int n,
                         const QString& name = QString()) {
    const auto it = acc.questionStats.find(statsItemKey(id, subId, n, name));
    return it == acc.questionStats.end() ? nullptr : &it->second;
}

int countOf(const QStringList& list, const char* code) {
    return list.count(QLatin1String(code));
}

TEST(StatsScan, RepeatedStudentCodeIsIgnoredWithAWarning) {
    StatsAccumulator acc;
    QSet<QString> seen;
    const QJsonObject paper = scanPaperOf(QJsonArray());
    EXPECT_TRUE(scanPaperRow(paperRow(QStringLiteral("s1"), paper), acc, seen, PaperSizeLimits()));
    EXPECT_TRUE(scanPaperRow(paperRow(QStringLiteral("s1"), paper), acc, seen, PaperSizeLimits()));
    EXPECT_EQ(acc.students.size(), 1);
    EXPECT_EQ(acc.warnings, QStringList{QStringLiteral("W_RosterInconsistent")});
    EXPECT_EQ(acc.skippedPapers, 0);
}

TEST(StatsScan, SizeLimitsAtAndOneByteAbove) {
    const QByteArray base("{\"studentName\":\"x\"}");
    PaperSizeLimits limits;
    limits.warnBytes = 100;
    limits.abortBytes = 200;
    auto padded = [&](int size) { return base + QByteArray(size - base.size(), ' '); };
    struct Case {
        int size;
        bool scanned;
        QStringList warnings;
    };
    const Case cases[] = {
        {100, true, {}},
        {101, true, {QStringLiteral("W_PaperLarge")}},
        {200, true, {QStringLiteral("W_PaperLarge")}},
        {201, false, {QStringLiteral("W_PaperTooLarge")}},
    };
    for (const Case& c : cases) {
        StatsAccumulator acc;
        QSet<QString> seen;
        EXPECT_TRUE(scanPaperRow(paperRow(QStringLiteral("s"), padded(c.size)), acc, seen, limits));
        EXPECT_EQ(acc.students.size(), c.scanned ? 1 : 0) << c.size;
        EXPECT_EQ(acc.skippedPapers, c.scanned ? 0 : 1) << c.size;
        EXPECT_EQ(acc.warnings, c.warnings) << c.size;
        EXPECT_TRUE(seen.contains(QStringLiteral("s"))) << c.size;   // a skipped paper is still seen
    }
}

TEST(StatsScan, PapersThatAreNoJsonObjectAreCountedAndSkipped) {
    for (const char* text : {"{\"moduleList\": [", "[1, 2]", "42", "\"text\"", "", "null"}) {
        StatsAccumulator acc;
        QSet<QString> seen;
        EXPECT_TRUE(scanPaperRow(paperRow(QStringLiteral("s"), QByteArray(text)), acc, seen, PaperSizeLimits()));
        EXPECT_EQ(acc.students.size(), 0) << text;
        EXPECT_EQ(acc.skippedPapers, 1) << text;
        EXPECT_EQ(acc.warnings, QStringList{QStringLiteral("W_PaperParseFail")}) << text;
    }
    // Deep nesting is refused before Qt parses it.
    StatsAccumulator acc;
    QSet<QString> seen;
    scanPaperRow(paperRow(QStringLiteral("s"), QByteArray(5000, '[')), acc, seen, PaperSizeLimits());
    EXPECT_EQ(acc.skippedPapers, 1);
}

TEST(StatsScan, AnswerTokensCountOnOptionsAndUnknownTokensMarkThePaper) {
    const char* question = R"({"id": "q2", "type": 2, "score": 4, "answer": "A,C", "optionList": [
        {"id": "a", "code": "A", "content": "甲"}, {"id": "b", "code": "B", "content": "乙"},
        {"id": "c", "code": "C", "content": "丙"}, {"id": "d", "code": "D", "content": "丁"}]})";
    struct Case {
        QJsonValue answer;
        std::vector<int> counts;
        int unmatched;
        int answered;
    };
    const Case cases[] = {
        {QStringLiteral(" A , B ,Z"), {1, 1, 0, 0}, 1, 1},
        {QStringLiteral("a,c"), {1, 0, 1, 0}, 0, 1},                 // ignoring case, by id
        {QStringLiteral("丁"), {0, 0, 0, 1}, 0, 1},                  // by content
        {QJsonArray{QStringLiteral("B"), QStringLiteral("Y"), QStringLiteral("Z")}, {0, 1, 0, 0}, 1, 1},
        {QStringLiteral("   "), {0, 0, 0, 0}, 0, 1},                 // blank: not counted at all
        {QJsonArray(), {0, 0, 0, 0}, 0, 0},
        {QJsonValue(QJsonValue::Null), {0, 0, 0, 0}, 0, 0},
        {QJsonObject{{QStringLiteral("answer"), QString()}}, {0, 0, 0, 0}, 1, 0},   // empty text
    };
    for (const Case& c : cases) {
        QJsonObject q = obj(question);
        q.insert(QStringLiteral("studentAnswer"), c.answer);
        StatsAccumulator acc;
        scanStudentPaper(scanPaperOf(QJsonArray{q}), QStringLiteral("s"), &acc);
        const QuestionStat* s = stat(acc, QStringLiteral("q2"), QString(), 0);
        ASSERT_NE(s, nullptr);
        ASSERT_EQ(s->options.size(), 4u);
        for (size_t i = 0; i < 4; ++i)
            EXPECT_EQ(s->options[i].count, c.counts[i]) << compact(QJsonObject{{"a", c.answer}}) << " option " << i;
        EXPECT_EQ(s->unmatchedCount, c.unmatched) << compact(QJsonObject{{"a", c.answer}});
        EXPECT_EQ(s->answerCount, c.answered) << compact(QJsonObject{{"a", c.answer}});
        EXPECT_EQ(s->drawCount, 1);
        EXPECT_TRUE(s->options[0].isCorrect);
        EXPECT_FALSE(s->options[1].isCorrect);
        EXPECT_TRUE(s->options[2].isCorrect);
        EXPECT_EQ(s->rightAnswer, QStringLiteral("A,C"));
    }
}

TEST(StatsScan, RelabelledOptionsCountOnTheirBankIdentity) {
    // Two papers of one question whose options were shuffled: each paper relabels by position and
    // keeps the bank code; answers and right answers are in the paper's own letters.
    const char* first = R"({"id": "q", "type": 2, "answer": "A,C", "studentAnswer": "A, B", "optionList": [
        {"code": "A", "bankCode": "C", "content": "丙"}, {"code": "B", "bankCode": "A", "content": "甲"},
        {"code": "C", "bankCode": "B", "content": "乙"}]})";
    const char* second = R"({"id": "q", "type": 2, "answer": "B,C", "studentAnswer": "c,X", "optionList": [
        {"code": "A", "bankCode": "B", "content": "乙"}, {"code": "B", "bankCode": "C", "content": "丙"},
        {"code": "C", "bankCode": "A", "content": "甲"}]})";
    // A paper whose option is not in the list built from the first paper.
    const char* third = R"({"id": "q", "type": 2, "answer": "A", "studentAnswer": "B", "optionList": [
        {"code": "A", "bankCode": "A", "content": "甲"}, {"code": "B", "bankCode": "D", "content": "丁"}]})";
    StatsAccumulator acc;
    int n = 0;
    for (const char* q : {first, second, third})
        scanStudentPaper(scanPaperOf(QJsonArray{obj(q)}), QStringLiteral("s%1").arg(++n), &acc);
    const QuestionStat* s = stat(acc, QStringLiteral("q"), QString(), 0);
    ASSERT_NE(s, nullptr);
    ASSERT_EQ(s->options.size(), 3u);
    QStringList seen;
    for (const OptionStat& o : s->options)
        seen << QStringLiteral("%1:%2:%3:%4").arg(o.code, o.content).arg(o.count).arg(o.isCorrect);
    // Bank-code order; the first paper's right answer A,C is bank C (丙) and bank B (乙).
    EXPECT_EQ(seen, (QStringList{QStringLiteral("A:甲:2:0"), QStringLiteral("B:乙:0:1"), QStringLiteral("C:丙:1:1")}));
    EXPECT_EQ(s->unmatchedCount, 2);   // "X" on the second paper, the unlisted option on the third
    EXPECT_EQ(s->rightAnswer, QStringLiteral("A"));   // the last paper's, in listed codes

    // Bank codes sort shorter first, then naturally.
    StatsAccumulator many;
    scanStudentPaper(scanPaperOf(QJsonArray{obj(R"({"id": "m", "type": 1, "optionList": [
        {"code": "A", "bankCode": "AA"}, {"code": "B", "bankCode": "B"}, {"code": "C", "bankCode": "A"}]})")}),
                     QStringLiteral("s"), &many);
    const QuestionStat* m = stat(many, QStringLiteral("m"), QString(), 0);
    ASSERT_NE(m, nullptr);
    ASSERT_EQ(m->options.size(), 3u);
    EXPECT_EQ(m->options[0].code, QStringLiteral("A"));
    EXPECT_EQ(m->options[1].code, QStringLiteral("B"));
    EXPECT_EQ(m->options[2].code, QStringLiteral("AA"));
}

TEST(StatsScan, JudgeQuestionWithoutOptionsGetsTrueAndFalse) {
    StatsAccumulator acc;
    for (const char* answer : {"对", "√", "错", "maybe"}) {
        QJsonObject q = obj(R"({"id": "j", "type": 3, "score": 2, "answer": "true"})");
        q.insert(QStringLiteral("studentAnswer"), QString::fromUtf8(answer));
        scanStudentPaper(scanPaperOf(QJsonArray{q}), QString::fromUtf8(answer), &acc);
    }
    const QuestionStat* s = stat(acc, QStringLiteral("j"), QString(), 0);
    ASSERT_NE(s, nullptr);
    ASSERT_EQ(s->options.size(), 2u);
    EXPECT_EQ(s->options[0].code, QStringLiteral("T"));
    EXPECT_EQ(s->options[0].content, QStringLiteral("正确"));
    EXPECT_TRUE(s->options[0].isCorrect);
    EXPECT_EQ(s->options[0].count, 2);
    EXPECT_EQ(s->options[1].code, QStringLiteral("F"));
    EXPECT_EQ(s->options[1].content, QStringLiteral("错误"));
    EXPECT_FALSE(s->options[1].isCorrect);
    EXPECT_EQ(s->options[1].count, 1);
    EXPECT_EQ(s->unmatchedCount, 1);
    EXPECT_EQ(s->drawCount, 4);
    EXPECT_EQ(s->answerCount, 4);
}

TEST(StatsScan, AssessmentPointJudgementsOfEveryJsonType) {
    struct Case {
        const char* item;
        int correct;
        bool warned;
    };
    const Case cases[] = {
        {R"({"isCorrect": true})", 1, false},
        {R"({"isCorrect": false})", 0, false},
        {R"({"isCorrect": 1})", 1, false},
        {R"({"isCorrect": 1.0})", 1, false},
        {R"({"isCorrect": 0})", 0, false},
        {R"({"isCorrect": 2})", 0, false},
        {R"({"isCorrect": "true"})", 0, true},
        {R"({"isCorrect": null})", 0, true},
        {R"({})", 0, true},
        {R"({"isCorrect": [true]})", 0, true},
        {R"({"isCorrect": {"v": 1}})", 0, true},
    };
    for (const Case& c : cases) {
        QJsonObject item = obj(c.item);
        item.insert(QStringLiteral("typeCaption"), QStringLiteral("点"));
        QJsonObject q = obj(R"({"id": "op", "type": 21, "score": 5, "studentAnswer": "doc"})");
        q.insert(QStringLiteral("answerDetails"), QJsonObject{{QStringLiteral("answerList"), QJsonArray{item}}});
        StatsAccumulator acc;
        scanStudentPaper(scanPaperOf(QJsonArray{q}), QStringLiteral("s"), &acc);
        const QuestionStat* p = stat(acc, QStringLiteral("op"), QString(), 0, QStringLiteral("点"));
        ASSERT_NE(p, nullptr) << c.item;
        EXPECT_TRUE(p->isPoint);
        EXPECT_EQ(p->parentId, QStringLiteral("op"));
        EXPECT_EQ(p->answerCount, 1) << c.item;
        EXPECT_EQ(p->correctCount, c.correct) << c.item;
        EXPECT_EQ(countOf(acc.warnings, "W_PointNotJudged"), c.warned ? 1 : 0) << c.item;
        EXPECT_EQ(acc.allCorrectCounts.value(QStringLiteral("op")), c.correct) << c.item;
        EXPECT_EQ(acc.answeredCounts.value(QStringLiteral("op")), 1) << c.item;
        EXPECT_EQ(acc.drawCounts.value(QStringLiteral("op")), 1);
        EXPECT_EQ(stat(acc, QStringLiteral("op"), QString(), -1), nullptr);   // no plain record
    }
}

TEST(StatsScan, KnowledgeSumsComeFromTopLevelQuestionsOnly) {
    StatsAccumulator acc;
    const QJsonArray questions{
        obj(R"({"id": "q1", "type": 1, "score": 4, "studentScore": 3})"),                           // no knowledge id
        obj(R"({"id": "q2", "type": 4, "score": 2, "studentScore": 2, "knowledgeId": 5, "knowledgeIdCaption": ""})"),
        obj(R"({"id": "q3", "type": 4, "score": 2, "studentScore": 1, "knowledgeId": "5", "knowledgeIdCaption": "五"})"),
        obj(R"({"id": "c", "type": 20, "questionTypeCaption": "综合", "score": 6, "studentScore": 3, "knowledgeId": "k",
                "subQuestionList": [{"id": "1", "type": 4, "score": 6, "studentScore": 3, "knowledgeId": "ks"}]})"),
        obj(R"({"id": "", "type": 4, "score": 1})"),
    };
    scanStudentPaper(scanPaperOf(questions), QStringLiteral("s"), &acc);
    EXPECT_EQ(acc.questionsWithoutKnowledge, (QSet<QString>{QStringLiteral("q1"), QString()}));
    EXPECT_EQ(acc.firstQuestionWithoutKnowledge, QStringLiteral("q1"));
    ASSERT_EQ(acc.knowledge.size(), 2u);                // "5" and "k", never the sub-question's "ks"
    const KnowledgeStat& five = acc.knowledge.at(QStringLiteral("5"));
    EXPECT_EQ(five.caption, QStringLiteral("五"));      // the first non-empty caption
    EXPECT_DOUBLE_EQ(five.fullScoreSum, 4.0);
    EXPECT_DOUBLE_EQ(five.scoreSum, 3.0);
    EXPECT_DOUBLE_EQ(five.byType.at(4).fullScoreSum, 4.0);
    ASSERT_EQ(five.studentRates.size(), 1);
    EXPECT_DOUBLE_EQ(five.studentRates.at(0), 75.0);
    const KnowledgeStat& k = acc.knowledge.at(QStringLiteral("k"));
    EXPECT_DOUBLE_EQ(k.byType.at(20).fullScoreSum, 6.0);
    // The sub-question record takes its own knowledge id as an attribute.
    const QuestionStat* sub = stat(acc, QStringLiteral("c"), QStringLiteral("1"), 0);
    ASSERT_NE(sub, nullptr);
    EXPECT_EQ(sub->knowledgeId, QStringLiteral("ks"));
    EXPECT_EQ(sub->type, 20);
    EXPECT_EQ(sub->subType, 4);
}

TEST(StatsScan, GroupWithoutCaptionWarnsPerQuestionAndAddsNoTypeScore) {
    StatsAccumulator acc;
    const QJsonArray questions{obj(R"({"id": "a", "type": 4, "score": 1, "studentScore": 1, "knowledgeId": "k"})"),
                               obj(R"({"id": "b", "type": 8, "score": 1, "studentScore": 0, "knowledgeId": "k"})")};
    scanStudentPaper(scanPaperOf(questions, QString()), QStringLiteral("s"), &acc);
    EXPECT_EQ(countOf(acc.warnings, "W_TypeCaptionMissing"), 2);
    ASSERT_EQ(acc.students.size(), 1);
    EXPECT_TRUE(acc.students.at(0).typeScores.isEmpty());
    // The other type is recorded (key -1) but keeps its place outside the report's lists.
    const QuestionStat* other = stat(acc, QStringLiteral("b"), QString(), -1);
    ASSERT_NE(other, nullptr);
    EXPECT_EQ(other->drawCount, 1);
    EXPECT_TRUE(other->options.empty());
}

TEST(StatsScan, TypeScoresPerGroupCaptionInNaturalOrder) {
    QJsonObject paper = scanPaperOf(QJsonArray{obj(R"({"id": "a", "type": 4, "score": 2, "studentScore": 1})"),
                                           obj(R"({"id": "b", "type": 4, "score": 3, "studentScore": "2.5"})")},
                                QStringLiteral("题10"));
    QJsonArray modules = paper.value(QStringLiteral("moduleList")).toArray();
    QJsonObject second = modules.at(0).toObject();
    QJsonArray groups = second.value(QStringLiteral("groupList")).toArray();
    groups.append(QJsonObject{{QStringLiteral("questionTypeCaption"), QStringLiteral("题2")},
                              {QStringLiteral("questionList"), QJsonArray{obj(R"({"id": "c", "type": 1, "score": 1})")}}});
    second.insert(QStringLiteral("groupList"), groups);
    modules.replace(0, second);
    paper.insert(QStringLiteral("moduleList"), modules);
    StatsAccumulator acc;
    scanStudentPaper(paper, QStringLiteral("s"), &acc);
    ASSERT_EQ(acc.students.size(), 1);
    const QList<TypeScoreSum>& t = acc.students.at(0).typeScores;
    ASSERT_EQ(t.size(), 2);
    EXPECT_EQ(t.at(0).typeCaption, QStringLiteral("题2"));
    EXPECT_EQ(t.at(1).typeCaption, QStringLiteral("题10"));
    EXPECT_DOUBLE_EQ(t.at(1).fullScore, 5.0);
    EXPECT_DOUBLE_EQ(t.at(1).score, 3.5);
    EXPECT_DOUBLE_EQ(acc.students.at(0).fullScore, 10.0);
    EXPECT_DOUBLE_EQ(acc.students.at(0).obtainedScore, 5.0);
}

TEST(StatsScan, WithoutAccumulatorNothingHappens) {
    scanStudentPaper(scanPaperOf(QJsonArray{obj(R"({"id": "a", "type": 1})")}), QStringLiteral("s"), nullptr);
}

} // namespace
