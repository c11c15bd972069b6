// Building papers from template fixtures: results, error codes and texts, cleared answers,
// shuffles with the bank's option codes kept, and select-one groups.
#include "console/paper/paper_builder.h"
#include "console/paper/paper_engine.h"
#include "console/paper/question_body.h"
#include "fake_question_provider.h"

#include <gtest/gtest.h>

#include <QJsonDocument>

#include <algorithm>

using namespace cv_paper;
using cv_paper_test::FakeQuestionProvider;
using cv_paper_test::readFixture;

namespace {

PaperTemplate tplFrom(const char* json) {
    return templateFromJsonBytes(QByteArray(json));
}

QVector<Question> allQuestions(const Paper& p) {
    QVector<Question> out;
    for (const QuestionModule& m : p.moduleList)
        for (const QuestionGroup& g : m.groupList)
            out += g.questionList;
    return out;
}

const Question* findQuestion(const Paper& p, const QString& id) {
    for (const QuestionModule& m : p.moduleList)
        for (const QuestionGroup& g : m.groupList)
            for (const Question& q : g.questionList)
                if (q.id == id)
                    return &q;
    return nullptr;
}

} // namespace

TEST(PaperBuilder, BuildsMixedTemplate) {
    FakeQuestionProvider bank = FakeQuestionProvider::fromFixture();
    const PaperTemplate tpl = templateFromJsonBytes(readFixture("template_mixed.json"));
    const PaperBuildResult r = PaperEngine::instance().createPaper(tpl, &bank);
    ASSERT_EQ(r.code, 0) << r.message.toStdString();
    EXPECT_TRUE(r.message.isEmpty());

    const Paper& p = r.paper;
    EXPECT_EQ(p.id, "T-100");
    EXPECT_EQ(p.mode, "1");
    EXPECT_EQ(p.minute, 60);
    EXPECT_EQ(p.extra.value("templateNote"), QJsonValue("kept"));
    EXPECT_TRUE(p.waitSelectQuesIds.isEmpty());
    ASSERT_EQ(p.moduleList.size(), 2);
    EXPECT_EQ(p.moduleList.at(0).groupList.at(0).questionList.size(), 3);
    EXPECT_EQ(p.moduleList.at(0).groupList.at(0).extra.value("groupNote"), QJsonValue("kept"));
    EXPECT_EQ(p.moduleList.at(0).groupList.at(1).questionList.size(), 3);
    EXPECT_DOUBLE_EQ(p.moduleList.at(0).groupList.at(1).questionList.at(0).score, 4.0);

    // Strategy levels are asked twice: pre-validation, then selection.
    EXPECT_EQ(bank.strategyCalls, (QStringList{"1/1", "1/3", "2/1", "1/1", "1/3", "2/1"}));

    // No body answer is left on choice, judge, blank, generic 5-7, operation, web or composite subs.
    for (const Question& q : allQuestions(p)) {
        if (auto* b = bodyAs<ChoiceBody>(q)) EXPECT_TRUE(b->answer.isEmpty()) << q.id.toStdString();
        if (auto* b = bodyAs<JudgeBody>(q)) EXPECT_TRUE(b->answer.isEmpty());
        if (auto* b = bodyAs<BlankBody>(q)) EXPECT_TRUE(b->answer.isEmpty());
        if (auto* b = bodyAs<OperationBody>(q)) EXPECT_TRUE(b->answer.isEmpty());
        if (auto* b = bodyAs<WebBody>(q)) EXPECT_TRUE(b->answer.isEmpty());
        if (auto* b = bodyAs<CompositeBody>(q))
            for (const Question& s : b->subQuestionList) {
                if (auto* c = bodyAs<ChoiceBody>(s)) EXPECT_TRUE(c->answer.isEmpty());
                if (auto* c = bodyAs<BlankBody>(s)) EXPECT_TRUE(c->answer.isEmpty());
                if (auto* c = bodyAs<JudgeBody>(s)) EXPECT_TRUE(c->answer.isEmpty());
            }
    }
    EXPECT_TRUE(bodyAs<GenericBody>(*findQuestion(p, "g7"))->answer.isEmpty());
    EXPECT_EQ(bodyAs<GenericBody>(*findQuestion(p, "g8"))->answer, "gen8");   // type 8 is not cleared
    EXPECT_EQ(bodyAs<BrowserBody>(*findQuestion(p, "br1"))->items.size(), 1);
    EXPECT_EQ(findQuestion(p, "j1")->questionTypeCaption, "Practical");
    EXPECT_DOUBLE_EQ(findQuestion(p, "g7")->score, 0.0);   // kept, worth 0

    // The composite's points are split over its sub-questions.
    const auto& subs = bodyAs<CompositeBody>(*findQuestion(p, "cp-0"))->subQuestionList;
    EXPECT_DOUBLE_EQ(subs.at(0).score, 3.33);
    EXPECT_DOUBLE_EQ(subs.at(2).score, 3.34);
}

TEST(PaperBuilder, ErrorsHaveTheirCodesAndTexts) {
    FakeQuestionProvider bank = FakeQuestionProvider::fromFixture();
    struct Row { const char* name; const char* tpl; int code; const char* message; };
    const Row rows[] = {
        {"no modules", R"({"id":"x","moduleList":[]})", 1, "template has no modules"},
        {"bank too small", R"({"moduleList":[{"title":"M","groupList":[
            {"questionType":1,"strategyList":[{"difficultyLevels":"1,0,0","score":1},
                                               {"difficultyLevels":"0,5,0","score":1},
                                               {"difficultyLevels":"0,0,1","score":1}]}]}]})",
         2, "pre-validation failed — insufficient questions in bank"},
        {"both lists", R"({"moduleList":[{"groupList":[{"strategyList":[{"difficultyLevels":"0,0,0"}],
            "examinationPaperQuestions":[{"questionId":"j1"}]}]}]})",
         1, "group has both strategyList and fixedQuestions"},
        {"neither list", R"({"moduleList":[{"groupList":[{"questionType":1}]}]})",
         1, "group has neither strategyList nor fixedQuestions"},
        {"empty fixed id", R"({"moduleList":[{"groupList":[{"examinationPaperQuestions":[
            {"questionId":"j1","score":1},{"questionId":"","score":1}]}]}]})",
         1, "fixed question has empty questionId"},
        {"missing fixed", R"({"moduleList":[{"groupList":[{"examinationPaperQuestions":[
            {"questionId":"j1","score":1},{"questionId":"ghost","score":1}]}]}]})",
         2, "fixed question not found in question bank: id=ghost"},
        {"empty select-one group", R"({"moduleList":[{"title":"Alt","groupList":[
            {"selectType":1,"questionType":1,"strategyList":[{"difficultyLevels":"0,0,0","score":1}]}]}]})",
         2, "multi-select group in module 'Alt' has no questions (question bank exhausted)"},
        {"one alternative", R"({"moduleList":[{"groupList":[
            {"selectType":1,"examinationPaperQuestions":[{"questionId":"alt-0","score":1}]}]}]})",
         1, "paper must contain 0 or 2 distinct multi-select questions, got 1 (paper design error)"},
        {"three alternatives", R"({"moduleList":[{"groupList":[
            {"selectType":1,"examinationPaperQuestions":[{"questionId":"alt-0","score":1}]},
            {"selectType":1,"examinationPaperQuestions":[{"questionId":"alt-1","score":1}]},
            {"selectType":1,"examinationPaperQuestions":[{"questionId":"j1","score":1}]}]}]})",
         1, "paper must contain 0 or 2 distinct multi-select questions, got 3 (paper design error)"},
        {"same alternative twice", R"({"moduleList":[{"groupList":[
            {"selectType":1,"examinationPaperQuestions":[{"questionId":"alt-0","score":1}]},
            {"selectType":1,"examinationPaperQuestions":[{"questionId":"alt-0","score":1}]}]}]})",
         1, "paper must contain 0 or 2 distinct multi-select questions, got 1 (paper design error)"},
    };
    for (const Row& r : rows) {
        const PaperBuildResult res = PaperBuilder().build(tplFrom(r.tpl), &bank);
        EXPECT_EQ(res.code, r.code) << r.name;
        EXPECT_EQ(res.message, QString::fromUtf8(r.message)) << r.name;
        EXPECT_TRUE(res.paper.moduleList.isEmpty()) << r.name;
    }
    EXPECT_EQ(paperErrorText(0), "success");
    EXPECT_EQ(paperErrorText(1), "invalid template");
    EXPECT_EQ(paperErrorText(2), "not enough questions in bank");
    EXPECT_EQ(paperErrorText(3), "data provider error");
    EXPECT_EQ(paperErrorText(9), "unknown error");
}

TEST(PaperBuilder, MalformedDifficultyIsNotAFailure) {
    FakeQuestionProvider bank = FakeQuestionProvider::fromFixture();
    const PaperBuildResult r = PaperBuilder().build(tplFrom(R"({"moduleList":[{"groupList":[
        {"questionType":1,"strategyList":[{"difficultyLevels":"1,x,0","score":1}]}]}]})"), &bank);
    EXPECT_EQ(r.code, 0);
    EXPECT_TRUE(r.paper.moduleList.at(0).groupList.at(0).questionList.isEmpty());
    EXPECT_TRUE(bank.strategyCalls.isEmpty());
}

TEST(PaperBuilder, SelectOneGroups) {
    FakeQuestionProvider bank = FakeQuestionProvider::fromFixture();
    const PaperBuildResult two = PaperBuilder().build(templateFromJsonBytes(readFixture("template_select.json")), &bank);
    ASSERT_EQ(two.code, 0) << two.message.toStdString();
    EXPECT_EQ(two.paper.mode, "6");
    EXPECT_EQ(two.paper.waitSelectQuesIds, "alt-0,alt-1");

    // One select-one group holding both alternatives passes without the count check.
    const PaperBuildResult one = PaperBuilder().build(tplFrom(R"({"moduleList":[{"groupList":[
        {"selectType":1,"examinationPaperQuestions":[{"questionId":"alt-0","score":1},
                                                       {"questionId":"alt-1","score":1},
                                                       {"questionId":"j1","score":1}]}]}]})"), &bank);
    EXPECT_EQ(one.code, 0) << one.message.toStdString();
    EXPECT_EQ(one.paper.waitSelectQuesIds, "alt-0,alt-1,j1");
}

TEST(PaperBuilder, ShuffledOptionsKeepTheirBankCodes) {
    FakeQuestionProvider bank = FakeQuestionProvider::fromFixture();
    const PaperTemplate tpl = templateFromJsonBytes(readFixture("template_mixed.json"));
    bool moved = false;
    for (int round = 0; round < 10; ++round) {
        const PaperBuildResult r = PaperBuilder().build(tpl, &bank);
        ASSERT_EQ(r.code, 0);
        // Ten options without bank codes: positions relabelled A..J, bank codes from the original
        // positions (content "optN" was at position N).
        const QJsonArray opts = bodyAs<ChoiceBody>(*findQuestion(r.paper, "c10"))->optionList;
        ASSERT_EQ(opts.size(), 10);
        QStringList banks;
        for (int p = 0; p < opts.size(); ++p) {
            const QJsonObject o = opts.at(p).toObject();
            EXPECT_EQ(o.value("code").toString(), QString(QChar('A' + p)));
            const int original = o.value("content").toString().mid(3).toInt();
            EXPECT_EQ(o.value("bankCode").toString(), QString(QChar('A' + original)));
            banks << o.value("bankCode").toString();
            moved = moved || original != p;
        }
        std::sort(banks.begin(), banks.end());
        EXPECT_EQ(banks, (QStringList{"A", "B", "C", "D", "E", "F", "G", "H", "I", "J"}));

        // Options with their own codes keep those as bank codes, in composite sub-questions too.
        const Question& cp = *findQuestion(r.paper, "cp-0");
        const QJsonArray subOpts = bodyAs<ChoiceBody>(bodyAs<CompositeBody>(cp)->subQuestionList.at(0))->optionList;
        for (const QJsonValue& v : subOpts) {
            const QJsonObject o = v.toObject();
            const int original = o.value("content").toString().mid(3).toInt();
            EXPECT_EQ(o.value("bankCode").toString(), QString(QChar('A' + original)));
        }

        // The bank codes survive the stored student view.
        const Paper stored = paperFromJsonBytes(paperToStudentJsonBytes(r.paper));
        const QJsonArray storedOpts = bodyAs<ChoiceBody>(*findQuestion(stored, "c10"))->optionList;
        EXPECT_EQ(storedOpts.at(0).toObject().value("bankCode"), opts.at(0).toObject().value("bankCode"));
        EXPECT_FALSE(storedOpts.at(0).toObject().contains("isSelected"));
    }
    EXPECT_TRUE(moved);

    // Groups without optionOrder keep the bank's options untouched.
    const PaperBuildResult plain = PaperBuilder().build(tplFrom(R"({"moduleList":[{"groupList":[
        {"questionType":2,"strategyList":[{"difficultyLevels":"1,0,0","score":1}]}]}]})"), &bank);
    const QJsonArray opts = bodyAs<ChoiceBody>(plain.paper.moduleList.at(0).groupList.at(0).questionList.at(0))->optionList;
    EXPECT_FALSE(opts.at(0).toObject().contains("bankCode"));
}

TEST(PaperBuilder, OptionCodesAndQuestionShuffle) {
    const char* expected[] = {"A", "H", "I", "J", "Z", "AA", "AB", "AZ", "BA"};
    const int positions[] = {0, 7, 8, 9, 25, 26, 27, 51, 52};
    for (int i = 0; i < 9; ++i)
        EXPECT_EQ(optionCodeForPosition(positions[i]), expected[i]);

    QuestionGroup g;
    for (int i = 0; i < 8; ++i)
        g.questionList.append(questionFromJson(QJsonObject{{"id", QString::number(i)}, {"type", 3}}));
    bool moved = false;
    for (int round = 0; round < 10 && !moved; ++round) {
        shuffleQuestions(g);
        QStringList order;
        for (const Question& q : g.questionList)
            order << q.id;
        moved = order != QStringList({"0", "1", "2", "3", "4", "5", "6", "7"});
        std::sort(order.begin(), order.end());
        EXPECT_EQ(order, QStringList({"0", "1", "2", "3", "4", "5", "6", "7"}));
    }
    EXPECT_TRUE(moved);
}

TEST(PaperBuilder, PreValidationLogNamesTheShortage) {
    FakeQuestionProvider bank = FakeQuestionProvider::fromFixture();
    testing::internal::CaptureStderr();
    const bool ok = PaperBuilder().preValidate(tplFrom(R"({"moduleList":[{"title":"Basics","groupList":[
        {"questionType":1,"strategyList":[{"difficultyLevels":"1,0,0"},{"difficultyLevels":"0,5,0"}]}]}]})"), &bank);
    const std::string log = testing::internal::GetCapturedStderr();
    EXPECT_FALSE(ok);
    for (const char* piece : {"not enough", "Basics", "groupType= 1", "difficulty= 2", "required= 5", "available= 4"})
        EXPECT_NE(log.find(piece), std::string::npos) << piece << " in " << log;
}
