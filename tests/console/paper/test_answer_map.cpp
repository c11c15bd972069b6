// Answer seeds of a built paper (keys "q" and "q:sub", initial details by type) and the paper
// rebuilt after a select-one choice.
#include "console/paper/answer_map.h"
#include "console/paper/paper_builder.h"
#include "console/paper/paper_engine.h"
#include "console/paper/question_body.h"
#include "fake_question_provider.h"

#include <gtest/gtest.h>

#include <QJsonDocument>

using namespace cv_paper;
using cv_paper_test::FakeQuestionProvider;
using cv_paper_test::readFixture;

namespace {

Paper paperFrom(const char* json) {
    return paperFromJsonBytes(QByteArray(json));
}

QStringList groupsOf(const Paper& p) {
    QStringList out;
    for (const QuestionModule& m : p.moduleList) {
        QStringList g;
        for (const QuestionGroup& grp : m.groupList)
            g << grp.extra.value("name").toString();
        out << m.title + ":" + g.join(',');
    }
    return out;
}

} // namespace

TEST(AnswerMap, KeysAndSeedsOfPlainAndCompositeQuestions) {
    const Paper p = paperFrom(R"({"id":"P1","moduleList":[{"groupList":[
        {"questionList":[{"id":"q1","type":1,"score":2},
                         {"id":"q2","type":20,"score":5,"subQuestionList":[
                             {"id":"s1","type":1,"score":2},{"id":"s2","type":4,"score":3}]},
                         {"id":"q3","type":20,"score":5,"subQuestionList":[]}]},
        {"questionList":[{"id":"dup","type":1,"score":1},{"id":"dup","type":3,"score":7}]}]}]})");
    const AnswerMap map = PaperEngine::instance().buildAnswerMap(p, "P1", "stu1");
    EXPECT_EQ(map.keys(), (QStringList{"dup", "q1", "q2:s1", "q2:s2"}));

    const AnswerSeed& s1 = map.value("q2:s1");
    EXPECT_EQ(s1.studentCode, "stu1");
    EXPECT_EQ(s1.paperId, "P1");
    EXPECT_EQ(s1.questionId, "q2");
    EXPECT_EQ(s1.subId, "s1");
    EXPECT_EQ(s1.questionType, 20);
    EXPECT_EQ(s1.subType, 1);
    EXPECT_DOUBLE_EQ(s1.score, 2.0);
    EXPECT_EQ(map.value("q2:s2").subType, 4);
    EXPECT_DOUBLE_EQ(map.value("q2:s2").score, 3.0);

    const AnswerSeed& q1 = map.value("q1");
    EXPECT_TRUE(q1.subId.isEmpty());
    EXPECT_EQ(q1.subType, 0);
    EXPECT_TRUE(q1.answerDetails.isEmpty());
    EXPECT_EQ(map.value("dup").questionType, 3);   // the later question wins
    EXPECT_DOUBLE_EQ(map.value("dup").score, 7.0);
}

TEST(AnswerMap, InitialDetailsByType) {
    struct Row { const char* question; const char* details; const char* extraInfo; };
    const Row rows[] = {
        {R"({"id":"w","type":53,"items":["a","b"],"weightType":"2"})",
         R"({"answerList":["a","b"],"extraInfo":"2"})", "2"},
        {R"({"id":"o","type":22,"extraInfo":"ops"})", R"({"answerList":{},"extraInfo":"ops"})", "ops"},
        {R"({"id":"o","type":31,"extraInfo":"new","answerDetails":{"answerList":[1],"extraInfo":"old","k":2}})",
         R"({"answerList":[1],"extraInfo":"new","k":2})", "new"},
        {R"({"id":"o","type":23,"extraInfo":{"obj":1},"answerDetails":{"answerList":[1]}})",
         R"({"answerList":{"answerList":[1]},"extraInfo":""})", ""},
        {R"({"id":"b","type":60,"items":[{"x":1}]})", R"({"answerList":[{"x":1}],"extraInfo":""})", ""},
        {R"({"id":"g","type":99})", R"({"isComposite":true})", ""},
        {R"({"id":"s","type":100,"extraInfo":"x"})", R"({})", ""},
        {R"({"id":"s","type":101,"extraInfo":"x"})", R"({"answerList":[],"extraInfo":"x"})", "x"},
        {R"({"id":"s","type":103,"extraInfo":"x"})", R"({})", ""},
        {R"({"id":"c","type":2,"extraInfo":"x"})", R"({})", ""},
    };
    for (const Row& r : rows) {
        const Question q = questionFromJson(QJsonDocument::fromJson(r.question).object());
        AnswerSeed seed;
        fillAnswerSeed(q, seed);
        EXPECT_EQ(seed.answerDetails, QJsonDocument::fromJson(r.details).object()) << r.question;
        EXPECT_EQ(seed.extraInfo, QString::fromUtf8(r.extraInfo)) << r.question;
    }
}

TEST(AnswerMap, BuiltPaperSeedsEveryAnswerableItem) {
    FakeQuestionProvider bank = FakeQuestionProvider::fromFixture();
    const PaperBuildResult r = PaperEngine::instance().createPaper(
        templateFromJsonBytes(readFixture("template_mixed.json")), &bank);
    ASSERT_EQ(r.code, 0);
    const AnswerMap map = PaperEngine::instance().buildAnswerMap(r.paper, r.paper.id, "s");
    // 3 + 3 single/multiple choice, c10, the composite's 3 sub-questions, 7 practical questions.
    EXPECT_EQ(map.size(), 3 + 3 + 1 + 3 + 7);
    EXPECT_TRUE(map.contains("cp-0:a"));
    EXPECT_FALSE(map.contains("cp-0"));
    EXPECT_EQ(map.value("op1").extraInfo, "op1-extra");
}

TEST(SelectOne, RebuildKeepsTheChosenGroup) {
    const Paper p = paperFrom(R"({"id":"P","mode":"6","waitSelectQuesIds":"a,b","moduleList":[
        {"title":"M1","groupList":[{"name":"G1","questionList":[{"id":"x","type":1}]}]},
        {"title":"M2","groupList":[
            {"name":"A","selectType":1,"questionList":[{"id":"a","type":20,"subQuestionList":[{"id":"sa","type":1}]}]},
            {"name":"B","selectType":1,"questionList":[{"id":"b","type":21}]}]},
        {"title":"M3","groupList":[]},
        {"title":"M4","groupList":[
            {"name":"E","selectType":1,"questionList":[]},
            {"name":"AB","selectType":1,"questionList":[{"id":"b","type":21},{"id":"c","type":21}]}]}]})");

    struct Row { const char* chosen; QStringList groups; };
    const Row rows[] = {
        {"b", {"M1:G1", "M2:B"}},   // the first group holding b wins, M4's copy is dropped
        {"a", {"M1:G1", "M2:A"}},
        {"c", {"M1:G1", "M4:AB"}},  // a group of two alternatives is kept whole
    };
    for (const Row& r : rows) {
        const PaperBuildResult res = PaperEngine::instance().rebuildSelectedPaper(p, r.chosen);
        ASSERT_EQ(res.code, 0) << r.chosen;
        EXPECT_EQ(groupsOf(res.paper), r.groups) << r.chosen;
        EXPECT_EQ(res.paper.waitSelectQuesIds, "a,b");
        EXPECT_EQ(res.paper.mode, "6");
    }

    struct Bad { const char* chosen; const char* message; };
    const Bad bad[] = {
        {"", "rebuildSelectedPaper: empty question id"},
        {"x", "question is not in a multi-select group: x"},
        {"sa", "question is not in a multi-select group: sa"},
    };
    for (const Bad& b : bad) {
        const PaperBuildResult res = PaperBuilder().rebuildSelectedPaper(p, b.chosen);
        EXPECT_EQ(res.code, 1) << b.chosen;
        EXPECT_EQ(res.message, b.message);
        EXPECT_TRUE(res.paper.moduleList.isEmpty());
    }
}

TEST(SelectOne, BankCodesSurviveStoredPaperAndRebuild) {
    FakeQuestionProvider bank = FakeQuestionProvider::fromFixture();
    bank.add(QJsonObject{{"id", "alt-c"}, {"type", 1}, {"level", "1"},
                         {"optionList", QJsonArray{QJsonObject{{"code", "A"}, {"content", "first"}},
                                                   QJsonObject{{"code", "B"}, {"content", "second"}},
                                                   QJsonObject{{"code", "C"}, {"content", "third"}}}}});
    const PaperBuildResult built = PaperBuilder().build(templateFromJsonBytes(R"({"moduleList":[{"groupList":[
        {"selectType":1,"optionOrder":1,"examinationPaperQuestions":[{"questionId":"alt-c","score":2}]},
        {"selectType":1,"examinationPaperQuestions":[{"questionId":"alt-1","score":2}]}]}]})"), &bank);
    ASSERT_EQ(built.code, 0) << built.message.toStdString();

    const Paper stored = paperFromJsonBytes(paperToStudentJsonBytes(built.paper));
    const PaperBuildResult rebuilt = PaperBuilder().rebuildSelectedPaper(stored, "alt-c");
    ASSERT_EQ(rebuilt.code, 0);
    const Question& q = rebuilt.paper.moduleList.at(0).groupList.at(0).questionList.at(0);
    const QJsonArray opts = bodyAs<ChoiceBody>(q)->optionList;
    ASSERT_EQ(opts.size(), 3);
    const QMap<QString, QString> bankOf{{"first", "A"}, {"second", "B"}, {"third", "C"}};
    for (const QJsonValue& v : opts)
        EXPECT_EQ(v.toObject().value("bankCode").toString(), bankOf.value(v.toObject().value("content").toString()));
}
