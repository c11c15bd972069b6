// The answer-row texts that need no database: bank json_str readers, choice standards mapped onto
// shuffled options, composite records and the normalisation of structured answers.
#include "console/db/answer_text.h"
#include "console/paper/paper_builder.h"
#include "console/paper/question_body.h"
#include "tests/support/qt_test_helpers.h"

#include <gtest/gtest.h>

#include <QJsonDocument>
#include <QJsonObject>

using cv_mivo::compositeStandardRecord;
using cv_mivo::mapChoiceStandard;
using cv_mivo::normalizeAnswerJsonForScoring;
using cv_mivo::subQuestionAnswers;
using cv_mivo::subQuestionExtraInfo;

namespace {

using cv_test::s;

cv_paper::Question question(const char* json) {
    return cv_paper::questionFromJson(QJsonDocument::fromJson(QByteArray(json)).object());
}

} // namespace

TEST(AnswerText, BankJsonReaders) {
    const QString direct = QStringLiteral(
        R"({"extraInfo":"top","subQuestionList":[{"id":7,"answer":"A","extraInfo":"seven"},)"
        R"({"id":"8","body":{"answer":"x$$$y"}},{"id":"9","answer":""},{"answer":"no id"},"junk",)"
        R"({"id":"7","answer":"B"}]})");
    const QMap<QString, QString> answers = subQuestionAnswers(direct);
    EXPECT_EQ(answers.size(), 2);
    EXPECT_EQ(s(answers.value("7")), "B");   // a later duplicate replaces the earlier one
    EXPECT_EQ(s(answers.value("8")), "x$$$y");
    EXPECT_FALSE(answers.contains("9"));
    EXPECT_EQ(s(subQuestionExtraInfo(direct, "")), "top");
    EXPECT_EQ(s(subQuestionExtraInfo(direct, "7")), "seven");   // numeric id in decimal, first match
    EXPECT_EQ(s(subQuestionExtraInfo(direct, "8")), "");

    // The list under "body" when the top-level one is not an array.
    const QString nested = QStringLiteral(R"({"subQuestionList":5,"body":{"subQuestionList":[{"id":1,"answer":"T"}]}})");
    EXPECT_EQ(s(subQuestionAnswers(nested).value("1")), "T");

    for (const char* bad : {"", "[]", "not json", "{\"subQuestionList\":{}}"}) {
        EXPECT_TRUE(subQuestionAnswers(QString::fromUtf8(bad)).isEmpty()) << bad;
        EXPECT_TRUE(subQuestionExtraInfo(QString::fromUtf8(bad), "1").isEmpty()) << bad;
    }
}

TEST(AnswerText, ChoiceStandardFollowsTheShownOptionCodes) {
    // Shuffled: D shows what the bank called B, A what it called D, and so on.
    const cv_paper::Question single = question(R"({"id":"q","type":1,"optionList":[
        {"code":"A","bankCode":"D"},{"code":"B","bankCode":"C"},{"code":"C","bankCode":"A"},{"code":"D","bankCode":"B"}]})");
    const cv_paper::Question multi = question(R"({"id":"m","type":2,"optionList":[
        {"code":"A","bankCode":"C"},{"code":"B","bankCode":"A"},{"code":"C","bankCode":"B"}]})");
    // Not shuffled: options keep their codes; without codes their position letters.
    const cv_paper::Question plain = question(R"({"id":"p","type":1,"optionList":[{"code":"A"},{"code":"B"}]})");
    const cv_paper::Question noCodes = question(R"({"id":"n","type":1,"optionList":[{"content":"0"},{"content":"1"}]})");
    const cv_paper::Question judge = question(R"({"id":"j","type":3,"answer":"T"})");

    struct Case {
        const cv_paper::Question* q;
        const char* bank;
        const char* shown;
    } cases[] = {
        {&single, "B", "D"},        {&single, " A ", "C"},   {&single, "Z", "Z"},
        {&multi, "A,B", "B,C"},     {&multi, " C , A,", "A,B"}, {&multi, "A,Q", "B,Q"},
        {&plain, "B", "B"},         {&noCodes, "B", "B"},    {&judge, "T", "T"},
        {&single, "", ""},
    };
    for (const Case& c : cases)
        EXPECT_EQ(s(mapChoiceStandard(*c.q, QString::fromUtf8(c.bank), "test")), c.shown)
            << c.q->id.toStdString() << " " << c.bank;
}

TEST(AnswerText, CompositeRecordHoldsTheNestedSubQuestions) {
    const cv_paper::Question sub = question(R"({"id":"s1","type":20,"subQuestionList":[
        {"id":1,"type":1,"score":2,"optionList":[{"code":"A","bankCode":"B"},{"code":"B","bankCode":"A"}]},
        {"id":"2","type":4,"score":3}]})");
    const QString bank = QStringLiteral(R"({"subQuestionList":[{"id":"s1","subQuestionList":[
        {"id":1,"answer":"A"},{"id":2,"answer":"x$$$y"}]}]})");
    const QJsonArray record = QJsonDocument::fromJson(compositeStandardRecord(sub, bank, "t").toUtf8()).array();
    ASSERT_EQ(record.size(), 2);
    EXPECT_EQ(record.at(0).toObject(), (QJsonObject{{"id", "1"}, {"type", 1}, {"answer", "B"}, {"score", 2}}));
    EXPECT_EQ(record.at(1).toObject(), (QJsonObject{{"id", "2"}, {"type", 4}, {"answer", "x$$$y"}, {"score", 3}}));

    // Without nested sub-questions: an empty record (the scorer gives 0).
    EXPECT_EQ(s(compositeStandardRecord(question(R"({"id":"s2","type":0})"), bank, "t")), "[]");
}

TEST(AnswerText, NormalisesStructuredAnswers) {
    struct Case {
        const char* name;
        const char* in;
        const char* out;   // nullptr: returned byte for byte
    } cases[] = {
        {"text weight and YES flag", R"({"answerList":[{"itemId":"a","weight":"2.5","isCorrect":"YES"}]})",
         R"({"answerList":[{"isCorrect":true,"itemId":"a","weight":2.5}]})"},
        {"unparseable weight", R"({"answerList":[{"weight":"abc"}]})", R"({"answerList":[{"weight":0}]})"},
        {"weight that is no finite number", R"({"answerList":[{"weight":"inf"},{"weight":"nan"}]})",
         R"({"answerList":[{"weight":0},{"weight":0}]})"},
        {"isRight flags", R"({"items":[{"isRight":"no"},{"isRight":"1"},{"isRight":""},{"isRight":"n/a"}]})",
         R"({"items":[{"isRight":false},{"isRight":true},{"isRight":false},{"isRight":"n/a"}]})"},
        {"isCorrect wins over isRight", R"([{"isCorrect":"0","isRight":"true"}])", R"([{"isCorrect":false,"isRight":"true"}])"},
        {"numeric weightType", R"({"answerList":[],"weightType":2})", R"({"answerList":[],"weightType":"2"})"},
        {"already typed", R"({"answerList": [{"weight": 1, "isCorrect": true}], "extraInfo": "x"})", nullptr},
        {"unchanged n/a flag", R"([{"isRight":"n/a"}])", nullptr},
        {"no item list", R"({"answer":"A","weight":"2"})", nullptr},
        {"plain text", "B", nullptr},
        {"number", "42", nullptr},
        {"empty", "", nullptr},
        {"broken", "{\"answerList\":[", nullptr},
    };
    for (const Case& c : cases) {
        const QString in = QString::fromUtf8(c.in);
        EXPECT_EQ(s(normalizeAnswerJsonForScoring(in)), c.out ? c.out : c.in) << c.name;
    }
}
