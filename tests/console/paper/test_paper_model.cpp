// Paper and question JSON: lenient reading, unknown keys kept, the student view without answers,
// question bodies by type, select-group lookup and the collected question types.
#include "console/paper/paper.h"
#include "console/paper/question_body.h"
#include "fake_question_provider.h"
#include "tests/support/qt_test_helpers.h"

#include <gtest/gtest.h>

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>

using namespace cv_paper;
using cv_paper_test::fixtureObject;
using cv_paper_test::readFixture;

namespace {

// Every key below any question object of the view that may carry an answer or marking detail.
void expectNoAnswers(const QJsonObject& q, const QString& where) {
    for (const char* k : {"answerList", "studentAnswer", "rightAnswer", "answerDetails", "wpsRuleString",
                          "analysis", "questionAnswer", "subQuestionAnswerList"})
        EXPECT_FALSE(q.contains(QLatin1String(k))) << where.toStdString() << " has " << k;
    EXPECT_EQ(q.value("answer"), QJsonValue(QString())) << where.toStdString();
    for (const QJsonValue& o : q.value("optionList").toArray())
        EXPECT_FALSE(o.toObject().contains("isSelected")) << where.toStdString();
    for (const QJsonValue& item : q.value("items").toArray()) {
        const QJsonValue answer = item.toObject().value("answer");
        EXPECT_TRUE(answer.isUndefined() || answer == QJsonValue(QString())) << where.toStdString() << " item";
    }
    for (const QJsonValue& s : q.value("subQuestionList").toArray())
        expectNoAnswers(s.toObject(), where + "/" + s.toObject().value("id").toString());
}

template <class F>
void forEachQuestion(const QJsonObject& paper, F f) {
    for (const QJsonValue& m : paper.value("moduleList").toArray())
        for (const QJsonValue& g : m.toObject().value("groupList").toArray())
            for (const QJsonValue& q : g.toObject().value("questionList").toArray())
                f(q.toObject());
}

} // namespace

TEST(PaperModel, FixtureRoundTripKeepsUnknownKeysAndStripsAnswers) {
    const Paper paper = paperFromJsonBytes(readFixture("paper_full.json"));
    ASSERT_EQ(paper.moduleList.size(), 2);
    EXPECT_EQ(paper.id, "9001");
    EXPECT_DOUBLE_EQ(paper.score, 100.0);
    EXPECT_EQ(paper.minute, 45);

    const QJsonObject view = paperToStudentJson(paper);
    EXPECT_EQ(view.value("paperNote").toObject().value("kept"), QJsonValue(true));
    EXPECT_EQ(view.value("waitSelectQuesIds"), QJsonValue(QString()));
    const QJsonArray modules = view.value("moduleList").toArray();
    const QJsonObject m0 = modules.at(0).toObject();
    EXPECT_EQ(m0.value("moduleColor"), QJsonValue("blue"));
    EXPECT_EQ(m0.value("type"), QJsonValue(3));
    EXPECT_EQ(modules.at(1).toObject().value("type"), QJsonValue("A3"));
    const QJsonObject g0 = m0.value("groupList").toArray().at(0).toObject();
    EXPECT_EQ(g0.value("groupHint"), QJsonValue("pick one"));

    const QJsonObject q101 = g0.value("questionList").toArray().at(0).toObject();
    EXPECT_EQ(q101.value("id"), QJsonValue("101"));
    EXPECT_EQ(q101.value("stem"), QJsonValue("Which one?"));
    EXPECT_TRUE(q101.value("extraInfo").isString());
    EXPECT_EQ(q101.value("materialUrl"), QJsonValue("http://m/101.docx"));
    const QJsonObject q102 = g0.value("questionList").toArray().at(1).toObject();
    EXPECT_EQ(q102.value("materialUrl"), QJsonValue("http://m/102.docx"));
    EXPECT_EQ(q102.value("resourceUrl"), QJsonValue("http://r/102.png"));
    const QJsonObject q103 = g0.value("questionList").toArray().at(2).toObject();
    EXPECT_EQ(q103.value("materialUrl"), QJsonValue("http://m/103.docx"));

    int seen = 0;
    forEachQuestion(view, [&](const QJsonObject& q) {
        ++seen;
        expectNoAnswers(q, q.value("id").toString());
        // A web question's tasks keep their texts.
        if (q.value("type").toInt() >= 51 && q.value("type").toInt() <= 59)
            EXPECT_EQ(q.value("items").toArray().at(0).toObject().value("desc"), QJsonValue("open page"));
    });
    EXPECT_EQ(seen, 8);

    // The compact bytes read back to the same view.
    const QByteArray bytes = paperToStudentJsonBytes(paper);
    EXPECT_FALSE(bytes.contains('\n'));
    EXPECT_EQ(paperToStudentJson(paperFromJsonBytes(bytes)), view);
}

TEST(PaperModel, BodiesFollowTheirTypes) {
    const Paper paper = paperFromJsonBytes(readFixture("paper_full.json"));
    const auto& practical = paper.moduleList.at(1).groupList;
    const Question& composite = practical.at(0).questionList.at(0);
    auto* cb = bodyAs<CompositeBody>(composite);
    ASSERT_NE(cb, nullptr);
    ASSERT_EQ(cb->subQuestionList.size(), 2);
    EXPECT_DOUBLE_EQ(cb->subQuestionList.at(1).weight, 3.0);
    ASSERT_NE(bodyAs<ChoiceBody>(cb->subQuestionList.at(0)), nullptr);
    EXPECT_EQ(bodyAs<ChoiceBody>(cb->subQuestionList.at(0))->answer, "C");

    const Question& op = practical.at(1).questionList.at(0);
    auto* ob = bodyAs<OperationBody>(op);
    ASSERT_NE(ob, nullptr);
    EXPECT_EQ(ob->answerList.size(), 1);
    EXPECT_EQ(op.extra.value("extraInfo"), QJsonValue("op-extra"));
    EXPECT_FALSE(op.extra.contains("answerList"));

    const Question& web = practical.at(1).questionList.at(1);
    auto* wb = bodyAs<WebBody>(web);
    ASSERT_NE(wb, nullptr);
    EXPECT_EQ(wb->weightType, "2");
    EXPECT_EQ(wb->rest.value("webOnlyKey"), QJsonValue("kept"));

    const Question& show = practical.at(1).questionList.at(3);
    ASSERT_NE(bodyAs<ShowBody>(show), nullptr);
}

TEST(PaperModel, CreateQuestionBodyByType) {
    struct Row { int type; const char* kind; };
    const Row rows[] = {{1, "choice"}, {2, "choice"}, {3, "judge"}, {4, "blank"}, {20, "composite"},
                        {21, "operation"}, {33, "operation"}, {24, "generic"}, {51, "web"}, {59, "web"},
                        {60, "browser"}, {100, "show"}, {103, "generic"}, {104, "show"}, {108, "generic"},
                        {110, "show"}, {0, "generic"}, {200, "generic"}};
    for (const Row& r : rows) {
        auto body = createQuestionBody(static_cast<QuestionType>(r.type));
        const std::string kind = r.kind;
        QuestionBody* b = body.get();
        const char* got = dynamic_cast<ChoiceBody*>(b)      ? "choice"
                          : dynamic_cast<JudgeBody*>(b)     ? "judge"
                          : dynamic_cast<BlankBody*>(b)     ? "blank"
                          : dynamic_cast<CompositeBody*>(b) ? "composite"
                          : dynamic_cast<OperationBody*>(b) ? "operation"
                          : dynamic_cast<WebBody*>(b)       ? "web"
                          : dynamic_cast<BrowserBody*>(b)   ? "browser"
                          : dynamic_cast<ShowBody*>(b)      ? "show"
                          : dynamic_cast<GenericBody*>(b)   ? "generic"
                                                            : "none";
        EXPECT_EQ(got, kind) << "type " << r.type;
    }
}

TEST(PaperModel, LenientScalarsAndSpecialBodies) {
    const Paper p = paperFromJson(cv_test::obj(
        R"({"id":12.5,"title":7,"mode":6,"score":"7.5","minute":"soon","moduleList":[5]})"));
    EXPECT_EQ(p.id, "12.500000");
    EXPECT_EQ(p.title, "");
    EXPECT_EQ(p.mode, "");
    EXPECT_DOUBLE_EQ(p.score, 7.5);
    EXPECT_EQ(p.minute, 0);
    ASSERT_EQ(p.moduleList.size(), 1);   // a non-object module is an empty one
    EXPECT_TRUE(p.moduleList.at(0).groupList.isEmpty());

    EXPECT_EQ(paperFromJson(cv_test::obj(R"({"id":12})")).id, "12");
    EXPECT_EQ(paperFromJsonBytes("not json").moduleList.size(), 0);
    EXPECT_EQ(paperFromJsonBytes("[1,2]").id, "");

    // A choice without options writes an empty option list back.
    const QJsonObject choice = questionToStudentJson(questionFromJson(cv_test::obj(R"({"id":"c","type":1})")));
    EXPECT_EQ(choice.value("optionList"), QJsonValue(QJsonArray()));

    // A non-object sub-question is a sub-question with defaults.
    const Question comp = questionFromJson(cv_test::obj(R"({"id":"k","type":20,"subQuestionList":[3]})"));
    ASSERT_EQ(bodyAs<CompositeBody>(comp)->subQuestionList.size(), 1);
    EXPECT_EQ(bodyAs<CompositeBody>(comp)->subQuestionList.at(0).id, "");

    // weightType is read as a string only.
    const Question web = questionFromJson(cv_test::obj(R"({"id":"w","type":55,"weightType":2,"zz":1})"));
    EXPECT_EQ(bodyAs<WebBody>(web)->weightType, "");
    const QJsonObject webView = questionToStudentJson(web);
    EXPECT_EQ(webView.value("weightType"), QJsonValue(""));
    EXPECT_EQ(webView.value("zz"), QJsonValue(1));

    // A show body writes back exactly what it read.
    const QJsonObject showSrc = cv_test::obj(R"({"id":"s","type":105,"score":"3","odd":[1]})");
    EXPECT_EQ(questionFromJson(showSrc).body->toJson(), showSrc);

    // Without materialAttach or a usable extraInfo, the top-level materialUrl is used.
    EXPECT_EQ(questionFromJson(cv_test::obj(R"({"type":1,"extraInfo":{"matData":"x"},"materialUrl":"u"})"))
                  .materialUrl,
              "u");
}

TEST(PaperModel, IsInSelectGroup) {
    const Paper p = paperFromJson(cv_test::obj(R"({"moduleList":[{"groupList":[
        {"selectType":0,"questionList":[{"id":"plain","type":1}]},
        {"selectType":1,"questionList":[{"id":"alt","type":20,"subQuestionList":[{"id":"sub","type":1}]}]}
    ]}]})"));
    EXPECT_TRUE(isInSelectGroup(p, "alt"));
    EXPECT_FALSE(isInSelectGroup(p, "plain"));
    EXPECT_FALSE(isInSelectGroup(p, "sub"));
    EXPECT_FALSE(isInSelectGroup(p, "Alt"));
    EXPECT_FALSE(isInSelectGroup(p, ""));
}

TEST(PaperModel, CollectQuestionTypes) {
    const QByteArray composite = R"({"moduleList":[{"groupList":[{"questionType":20,"questionList":[
        {"type":20,"subQuestionList":[{"type":1},{"type":4}]}]}]}]})";
    EXPECT_EQ(collectQuestionTypes({composite}), QJsonArray({1, 4, 20}));

    // Template groups, string types ignored, bodies walked, garbage skipped, union across texts.
    const QByteArray tpl = R"({"moduleList":[{"groupList":[{"questionType":"7","examinationPaperQuestions":[
        {"type":60},{"type":20,"body":{"subQuestionList":[{"type":52}]}}]}]}]})";
    EXPECT_EQ(collectQuestionTypes({tpl, "garbage", composite}), QJsonArray({1, 4, 20, 52, 60}));

    // Nine levels below the group are visited, the tenth is not.
    auto nested = [](int depth) {
        QJsonObject q{{"type", 100 + depth}};
        for (int d = depth - 1; d >= 1; --d)
            q = QJsonObject{{"type", 100 + d}, {"subQuestionList", QJsonArray{q}}};
        QJsonObject paper{{"moduleList", QJsonArray{QJsonObject{{"groupList",
            QJsonArray{QJsonObject{{"questionList", QJsonArray{q}}}}}}}}};
        return QJsonDocument(paper).toJson();
    };
    const QJsonArray types = collectQuestionTypes({nested(10)});
    EXPECT_EQ(types.size(), 9);
    EXPECT_EQ(types.last(), QJsonValue(109));
}

TEST(PaperModel, FromUtf8Append) {
    EXPECT_EQ(fromUtf8Append(QByteArray("caf\xc3\xa9"), "/x"), QString::fromUtf8("café/x"));
}
