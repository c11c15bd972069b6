// The statistics value functions: natural order, answer texts, judge answers, keys, row order,
// roundings and rates.
#include "console/stats/stats_values.h"

#include <gtest/gtest.h>

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QStringList>

#include <algorithm>

namespace {

using namespace cv_mivo;

QJsonValue jsonValue(const char* text) {
    // Wraps the value so that scalars parse too.
    const QJsonDocument doc = QJsonDocument::fromJson(QByteArray("[") + text + "]");
    return doc.array().at(0);
}

QString u(const char* utf8) {
    return QString::fromUtf8(utf8);
}

TEST(StatsValues, NaturalCompareOrdersBothWays) {
    struct Case {
        const char* a;
        const char* b;
        int order;   // -1 a first, 0 equal, 1 b first
    };
    const Case cases[] = {
        {"9", "10", -1},
        {"q2", "q10", -1},
        {"s2", "s10", -1},
        {"a007b", "a7b", 0},
        {"a01", "a1", 0},
        {"0", "00", 0},
        {"0", "1", -1},
        {"x", "x1", -1},
        {"abc", "abcd", -1},
        {"", "a", -1},
        {"", "", 0},
        {"Q1", "q1", 0},
        {"ABC", "abd", -1},
        {"k2", "k10", -1},
        {"１０", "９", 1},            // full-width digits count as digits
        {"２", "10", -1},
        {"１", "2", -1},              // mixed scripts compare by digit value
        {"2", "１", 1},
        {"０１", "1", 0},             // full-width leading zero is a zero
        {"a９", "a10", -1},
        {"item-3", "item-03", 0},
        {"b", "a10", 1},
    };
    for (const Case& c : cases) {
        const QString a = u(c.a);
        const QString b = u(c.b);
        EXPECT_EQ(naturalCompare(a, b), c.order < 0) << c.a << " vs " << c.b;
        EXPECT_EQ(naturalCompare(b, a), c.order > 0) << c.b << " vs " << c.a;
    }
}

TEST(StatsValues, NaturalCompareIsAStrictOrderAcrossScripts) {
    // A digit meeting a letter orders as its ASCII digit, so no circle forms and sorting a
    // mixed list gives one consistent order.
    QStringList texts = {u("９"), u("10"), u("Z"), u("ａ"), u("1"), u("０"), u("z9"), u("z１０"), QString(), u("Ｚ")};
    for (const QString& x : texts)
        for (const QString& y : texts)
            for (const QString& z : texts) {
                if (naturalCompare(x, y) && naturalCompare(y, z))
                    EXPECT_TRUE(naturalCompare(x, z)) << x.toStdString() << " " << y.toStdString() << " " << z.toStdString();
            }
    std::sort(texts.begin(), texts.end(), naturalCompare);
    EXPECT_TRUE(std::is_sorted(texts.begin(), texts.end(), naturalCompare));
    EXPECT_TRUE(naturalCompare(u("９"), u("Z")));
}

TEST(StatsValues, AnswerValueText) {
    struct Case {
        const char* value;
        const char* text;
    };
    const Case cases[] = {
        {R"([1, "", true])", "1,true"},
        {"3.0", "3"},
        {"2.5", "2.500000"},
        {"-4", "-4"},
        {"false", "false"},
        {R"("B")", "B"},
        {R"({"answer": "", "value": 2})", ""},        // the present "answer" wins
        {R"({"value": 2, "id": "x"})", "2"},
        {R"({"id": 7})", "7"},
        {R"({"other": 1})", ""},
        {R"([[1, 2], 3])", "1,2,3"},
        {R"([{"answer": "A"}, {"id": "C"}, null])", "A,C"},
        {"null", ""},
        {"[]", ""},
    };
    for (const Case& c : cases)
        EXPECT_EQ(answerValueText(jsonValue(c.value)), u(c.text)) << c.value;
    EXPECT_EQ(answerValueText(QJsonValue(QJsonValue::Undefined)), QString());
}

TEST(StatsValues, NormalizeJudgeAnswer) {
    const std::pair<const char*, const char*> cases[] = {
        {"  TRUE ", "T"}, {"t", "T"}, {"1", "T"}, {"对", "T"}, {"√", "T"}, {"正确", "T"},
        {"F", "F"}, {"false", "F"}, {"0", "F"}, {"错", "F"}, {"×", "F"}, {"错误", "F"},
        {"yes", ""}, {"", ""}, {"2", ""},
    };
    for (const auto& c : cases)
        EXPECT_EQ(normalizeJudgeAnswer(u(c.first)), u(c.second)) << c.first;
}

TEST(StatsValues, RightAndStudentAnswerTexts) {
    EXPECT_EQ(rightAnswerText(jsonValue(R"({"answer": "", "rightAnswer": "B"})").toObject()), u("B"));
    EXPECT_EQ(rightAnswerText(jsonValue(R"({"answer": 12, "rightAnswer": "B"})").toObject()), u("12"));
    EXPECT_EQ(rightAnswerText(jsonValue(R"({"answer": ["A"], "rightAnswer": 1.5})").toObject()), u("1.500000"));
    EXPECT_EQ(rightAnswerText(QJsonObject()), QString());
    EXPECT_EQ(studentAnswerText(jsonValue(R"({"studentAnswer": ["A", "C"]})").toObject()), u("A,C"));
    EXPECT_EQ(studentAnswerText(QJsonObject()), QString());
}

TEST(StatsValues, KeysCarryTheirSeparators) {
    const QChar sep(0x1F);
    EXPECT_EQ(statsUnitKey(u("q1"), QString()), u("q1"));
    EXPECT_EQ(statsUnitKey(u("q1"), u("s2")), u("q1") + sep + u("s2"));
    EXPECT_EQ(statsItemKey(u("q1"), QString(), -1, QString()), u("q1") + sep + sep + u("-1") + sep);
    EXPECT_EQ(statsItemKey(u("q1"), u("s"), 3, u("pt")), u("q1") + sep + u("s") + sep + u("3") + sep + u("pt"));
}

TEST(StatsValues, TextOfKeyWithFallback) {
    const QJsonObject first = jsonValue(R"({"a": "x", "b": "", "c": 5})").toObject();
    const QJsonObject second = jsonValue(R"({"a": "y", "b": "z", "c": "w"})").toObject();
    EXPECT_EQ(textOfKeyWithFallback(first, second, u("a")), u("x"));
    EXPECT_EQ(textOfKeyWithFallback(first, second, u("b")), u("z"));
    EXPECT_EQ(textOfKeyWithFallback(first, second, u("c")), u("w"));   // a number is no text
    EXPECT_EQ(textOfKeyWithFallback(first, second, u("d")), QString());
}

TEST(StatsValues, SortRowsByQuestionIdTurnsNonObjectsIntoEmptyRows) {
    QJsonArray rows = jsonValue(R"([{"questionId": "q10"}, 3, {"questionId": "q2"}, "x", {"questionId": "Q1"}])").toArray();
    sortRowsByQuestionId(rows);
    ASSERT_EQ(rows.size(), 5);
    EXPECT_EQ(rows.at(0).toObject(), QJsonObject());
    EXPECT_EQ(rows.at(1).toObject(), QJsonObject());
    EXPECT_EQ(rows.at(2).toObject().value(u("questionId")).toString(), u("Q1"));
    EXPECT_EQ(rows.at(3).toObject().value(u("questionId")).toString(), u("q2"));
    EXPECT_EQ(rows.at(4).toObject().value(u("questionId")).toString(), u("q10"));
}

TEST(StatsValues, RoundingsGoHalfUp) {
    EXPECT_DOUBLE_EQ(roundStatsScore(2.675), 2.68);
    EXPECT_DOUBLE_EQ(roundStatsScore(59.9999995), 60.0);
    EXPECT_DOUBLE_EQ(roundStatsScore(0.125), 0.13);
    EXPECT_DOUBLE_EQ(roundStatsTenth(66.65), 66.7);
    EXPECT_DOUBLE_EQ(roundStatsTenth(66.64), 66.6);
    EXPECT_DOUBLE_EQ(roundStatsTenth(0.05), 0.1);
    EXPECT_EQ(countRate(2, 3), QJsonValue(66.7));
    EXPECT_EQ(countRate(1, 2), QJsonValue(50.0));
    EXPECT_EQ(countRate(0, 3), QJsonValue(0.0));
    EXPECT_TRUE(countRate(0, 0).isNull());
    EXPECT_TRUE(countRate(1, -1).isNull());
    EXPECT_EQ(scoreRate(1.0, 3.0), QJsonValue(33.3));
    EXPECT_TRUE(scoreRate(0.0, 0.0).isNull());
    EXPECT_EQ(scoreRate(-1.0, -2.0), QJsonValue(50.0));   // only an exactly zero sum is null
}

} // namespace
