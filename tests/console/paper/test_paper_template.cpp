// Templates, difficulty parsing, random picks, composite sub-score splitting and both selection
// strategies against a fake bank.
#include "console/paper/paper_template.h"
#include "console/paper/question_body.h"
#include "console/paper/question_select_strategy.h"
#include "fake_question_provider.h"
#include "tests/support/qt_test_helpers.h"

#include <gtest/gtest.h>

#include <QJsonDocument>

#include <algorithm>

using namespace cv_paper;
using cv_paper_test::FakeQuestionProvider;
using cv_paper_test::readFixture;

namespace {

QStringList ids(const QVector<Question>& qs) {
    QStringList out;
    for (const Question& q : qs)
        out << q.id;
    return out;
}

} // namespace

TEST(PaperTemplate, ReadsFixture) {
    const PaperTemplate t = templateFromJsonBytes(readFixture("template_mixed.json"));
    EXPECT_EQ(t.id, "T-100");
    EXPECT_EQ(t.minute, 60);
    EXPECT_EQ(t.mode, "1");   // the JSON's "mode" lands in extra, no group is select-one
    EXPECT_EQ(t.extra.value("mode"), QJsonValue("9"));
    EXPECT_EQ(t.extra.value("templateNote"), QJsonValue("kept"));
    ASSERT_EQ(t.moduleList.size(), 2);
    EXPECT_EQ(t.moduleList.at(0).type, "1");
    const TemplateGroup& g = t.moduleList.at(0).groupList.at(0);
    EXPECT_EQ(g.optionOrder, 1);
    EXPECT_EQ(g.questionOrder, 1);
    EXPECT_FALSE(g.extra.contains("questionList"));
    EXPECT_EQ(g.extra.value("groupNote"), QJsonValue("kept"));
    EXPECT_DOUBLE_EQ(t.moduleList.at(0).groupList.at(1).strategyList.at(0).score, 4.0);
    EXPECT_EQ(t.moduleList.at(1).groupList.at(1).examinationPaperQuestions.at(0).questionId, "cp-0");

    EXPECT_EQ(templateFromJsonBytes(readFixture("template_select.json")).mode, "6");
    EXPECT_TRUE(templateFromJsonBytes("{oops").moduleList.isEmpty());
    EXPECT_EQ(templateFromJson(cv_test::obj(R"({"moduleList":[{"groupList":[
        {"examinationPaperQuestions":[{"questionId":null,"id":42}]}]}]})"))
                  .moduleList.at(0).groupList.at(0).examinationPaperQuestions.at(0).questionId,
              "42");
}

TEST(PaperTemplate, ParseDifficultyLevels) {
    struct Row { const char* text; bool ok; int a, b, c; };
    const Row rows[] = {
        {"2,0,1", true, 2, 0, 1},
        {" 1 , 2 , 3 ,x", true, 1, 2, 3},
        {"1,2", false, 0, 0, 0},
        {"1,a,2", false, 0, 0, 0},
        {"", false, 0, 0, 0},
        {",,", false, 0, 0, 0},
    };
    for (const Row& r : rows) {
        int counts[3] = {-1, -1, -1};
        EXPECT_EQ(parseDifficultyLevels(QString::fromLatin1(r.text), counts), r.ok) << r.text;
        if (r.ok) {
            EXPECT_EQ(counts[0], r.a) << r.text;
            EXPECT_EQ(counts[1], r.b) << r.text;
            EXPECT_EQ(counts[2], r.c) << r.text;
        }
    }
}

TEST(PaperTemplate, PickDistinctIndices) {
    EXPECT_TRUE(pickDistinctIndices(0, 5).isEmpty());
    EXPECT_TRUE(pickDistinctIndices(3, 0).isEmpty());
    EXPECT_TRUE(pickDistinctIndices(5, 4).isEmpty());
    for (int round = 0; round < 20; ++round) {
        QVector<int> perm = pickDistinctIndices(7, 7);
        ASSERT_EQ(perm.size(), 7);
        std::sort(perm.begin(), perm.end());
        EXPECT_EQ(perm, (QVector<int>{0, 1, 2, 3, 4, 5, 6}));
        const QVector<int> some = pickDistinctIndices(3, 10);
        ASSERT_EQ(some.size(), 3);
        for (int i : some)
            EXPECT_TRUE(i >= 0 && i < 10);
        EXPECT_EQ(QSet<int>(some.begin(), some.end()).size(), 3);
    }
}

TEST(PaperTemplate, AssignCompositeSubScoresAddsUpToTheWhole) {
    struct Row { double score; QVector<double> weights; QVector<double> expected; };
    const Row rows[] = {
        {10, {1, 1, 1}, {3.33, 3.33, 3.34}},
        {10, {2, 3}, {4, 6}},
        {10, {1, 1, 0}, {5, 5, 0}},           // remainder to the last sub-question weighted above 0
        {1, {1, 1, 1, 0}, {0.33, 0.33, 0.34, 0}},
        {10, {0, 0}, {-1, -1}},               // no allocation: the read scores stay
    };
    for (const Row& r : rows) {
        QJsonArray subs;
        for (double w : r.weights)
            subs.append(QJsonObject{{"id", QString::number(subs.size())}, {"type", 1}, {"weight", w}, {"score", -1}});
        Question q = questionFromJson(QJsonObject{{"id", "c"}, {"type", 20}, {"subQuestionList", subs}});
        q.score = r.score;
        assignCompositeSubScores(q);
        const auto& list = bodyAs<CompositeBody>(q)->subQuestionList;
        double sum = 0;
        for (int i = 0; i < list.size(); ++i) {
            EXPECT_DOUBLE_EQ(list.at(i).score, r.expected.at(i)) << "row score " << r.score << " sub " << i;
            sum += list.at(i).score;
        }
        if (r.expected.at(0) >= 0)
            EXPECT_NEAR(sum, r.score, 1e-9);
    }
    // Only composite questions with a composite body are touched.
    Question plain = questionFromJson(QJsonObject{{"id", "p"}, {"type", 1}, {"score", 3}});
    assignCompositeSubScores(plain);
    EXPECT_DOUBLE_EQ(plain.score, 3.0);
}

TEST(QuestionSelect, StrategyAsksOnlyLevelsWithCounts) {
    FakeQuestionProvider bank = FakeQuestionProvider::fromFixture();
    TemplateGroup g;
    g.questionType = 1;
    g.strategyList = {{"", "", "2,0,1", 2.5}};
    const QVector<Question> picked = StrategySelectStrategy().select(g, &bank);
    EXPECT_EQ(bank.strategyCalls, (QStringList{"1/1", "1/3"}));
    ASSERT_EQ(picked.size(), 3);
    EXPECT_TRUE(picked.at(0).id.startsWith("c1-"));
    EXPECT_TRUE(picked.at(1).id.startsWith("c1-"));
    EXPECT_NE(picked.at(0).id, picked.at(1).id);
    EXPECT_TRUE(picked.at(2).id.startsWith("c3-"));
    for (const Question& q : picked)
        EXPECT_DOUBLE_EQ(q.score, 2.5);
}

TEST(QuestionSelect, StrategyTakesAllOrNothingPerLevel) {
    FakeQuestionProvider bank;
    for (int i = 0; i < 5; ++i)
        bank.add(QJsonObject{{"id", QString("q%1").arg(i)}, {"type", 3}, {"level", "1"}});
    for (int i = 0; i < 4; ++i)
        bank.add(QJsonObject{{"id", QString("r%1").arg(i)}, {"type", 3}, {"level", "2"}});
    TemplateGroup g;
    g.questionType = 3;
    g.strategyList = {{"", "", "5,0,0", 1}, {"", "", "0,5,0", 1}, {"", "", "1,2", 1}};
    QStringList got = ids(StrategySelectStrategy().select(g, &bank));
    std::sort(got.begin(), got.end());
    EXPECT_EQ(got, (QStringList{"q0", "q1", "q2", "q3", "q4"}));
    EXPECT_EQ(bank.strategyCalls, (QStringList{"3/1", "3/2"}));   // the malformed entry asks nothing
}

TEST(QuestionSelect, FixedSetsCaptionAndScoreAndSkipsMissing) {
    FakeQuestionProvider bank = FakeQuestionProvider::fromFixture();
    TemplateGroup g;
    g.questionTypeCaption = "Fixed caption";
    g.examinationPaperQuestions = {{"j1", 3}, {"nope", 2}, {"", 1}, {"cp-1", 9}, {"b1", 0}};
    const QVector<Question> picked = FixedSelectStrategy().select(g, &bank);
    EXPECT_EQ(ids(picked), (QStringList{"j1", "cp-1", "b1"}));
    EXPECT_EQ(bank.idCalls, (QStringList{"j1", "nope", "cp-1", "b1"}));
    EXPECT_EQ(picked.at(0).questionTypeCaption, "Fixed caption");
    EXPECT_DOUBLE_EQ(picked.at(0).score, 3.0);
    EXPECT_DOUBLE_EQ(picked.at(2).score, 0.0);
    const auto& subs = bodyAs<CompositeBody>(picked.at(1))->subQuestionList;
    ASSERT_EQ(subs.size(), 3);
    EXPECT_DOUBLE_EQ(subs.at(0).score + subs.at(1).score + subs.at(2).score, 9.0);
    EXPECT_DOUBLE_EQ(subs.at(0).score, 3.0);
}
