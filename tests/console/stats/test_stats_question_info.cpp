// The question analysis: which list each record lands in, plain and point rows of operation
// questions, composites with their sub-question rows, rates and orders.
#include "console/stats/stats_question_info.h"
#include "console/stats/stats_scan.h"

#include "tests/console/stats/stats_test_support.h"

#include <gtest/gtest.h>

#include <QJsonArray>
#include <QJsonObject>

namespace {

using namespace cv_mivo;
using namespace statstest;

QJsonObject paperOf(const QJsonArray& questions) {
    QJsonObject group{{QStringLiteral("questionTypeCaption"), QStringLiteral("题组")},
                      {QStringLiteral("questionList"), questions}};
    return QJsonObject{{QStringLiteral("moduleList"),
                        QJsonArray{QJsonObject{{QStringLiteral("groupList"), QJsonArray{group}}}}}};
}

QJsonObject infoOf(const std::vector<QJsonArray>& papers) {
    StatsAccumulator acc;
    int n = 0;
    for (const QJsonArray& questions : papers)
        scanStudentPaper(paperOf(questions), QStringLiteral("s%1").arg(++n), &acc);
    fillPointDrawCounts(acc);
    return buildQuestionInfo(acc);
}

QJsonArray list(const QJsonObject& info, const char* key) {
    return info.value(QLatin1String(key)).toArray();
}

TEST(StatsQuestionInfo, OperationQuestionGivesPlainAndPointRows) {
    const char* withPoints = R"({"id": "op", "type": 21, "studentAnswer": "%1", "answerDetails": {"answerList": [
        {"typeCaption": "保存", "isCorrect": true}, {"typeCaption": "排版", "isCorrect": %2}]}})";
    auto paper = [&](const char* answer, const char* second) {
        return QJsonArray{obj(QString::fromUtf8(withPoints).arg(QLatin1String(answer), QLatin1String(second)).toUtf8().constData())};
    };
    const QJsonObject info = infoOf({
        paper("doc", "true"),
        paper("doc", "false"),
        paper("", "true"),   // points judged, but no answer text
        QJsonArray{obj(R"({"id": "op", "type": 21, "studentAnswer": "doc", "answerDetails": {"answerList": []}})")},
    });
    const QJsonArray ops = list(info, "operationList");
    ASSERT_EQ(ops.size(), 2);
    QJsonObject plain, pointed;
    for (const QJsonValue& v : ops)
        (v.toObject().contains(QStringLiteral("assessmentPoints")) ? pointed : plain) = v.toObject();
    EXPECT_EQ(plain.value(QStringLiteral("questionId")).toString(), QStringLiteral("op"));
    EXPECT_EQ(plain.value(QStringLiteral("drawCount")), QJsonValue(1));
    EXPECT_EQ(plain.value(QStringLiteral("answerCount")), QJsonValue(1));
    EXPECT_FALSE(plain.contains(QStringLiteral("subQuestionId")));

    EXPECT_EQ(pointed.value(QStringLiteral("drawCount")), QJsonValue(4));     // every paper that showed it
    EXPECT_EQ(pointed.value(QStringLiteral("answerCount")), QJsonValue(2));
    EXPECT_EQ(pointed.value(QStringLiteral("correctCount")), QJsonValue(2));  // papers with every point right
    EXPECT_EQ(pointed.value(QStringLiteral("answerRate")), QJsonValue(50.0));
    EXPECT_EQ(pointed.value(QStringLiteral("correctRate")), QJsonValue(100.0));
    EXPECT_EQ(compact(pointed.value(QStringLiteral("assessmentPoints")).toArray()),
              R"([{"answerCount":3,"correctCount":3,"correctRate":100,"drawCount":4,"index":0,"name":"保存"},)"
              R"({"answerCount":3,"correctCount":2,"correctRate":66.7,"drawCount":4,"index":1,"name":"排版"}])");
    EXPECT_TRUE(list(info, "objectiveList").isEmpty());
    EXPECT_TRUE(list(info, "combinationList").isEmpty());
}

TEST(StatsQuestionInfo, RatesOfDrawnAnsweredAndCorrect) {
    const char* q = R"({"id": "%1", "type": 4, "score": 2, "studentScore": %2, "studentAnswer": "%3"})";
    auto item = [&](const char* id, const char* score, const char* answer) {
        return obj(QString::fromLatin1(q).arg(QLatin1String(id), QLatin1String(score), QLatin1String(answer)).toUtf8().constData());
    };
    const QJsonObject info = infoOf({
        QJsonArray{item("q10", "2", "x"), item("q2", "0", "")},
        QJsonArray{item("q10", "0", "y"), item("q2", "0", "")},
        QJsonArray{item("q10", "0", ""), item("q2", "0", "")},
    });
    const QJsonArray rows = list(info, "objectiveList");
    ASSERT_EQ(rows.size(), 2);
    const QJsonObject q2 = rows.at(0).toObject();
    const QJsonObject q10 = rows.at(1).toObject();
    EXPECT_EQ(q2.value(QStringLiteral("questionId")).toString(), QStringLiteral("q2"));   // natural order
    EXPECT_EQ(q2.value(QStringLiteral("answerRate")), QJsonValue(0.0));
    EXPECT_TRUE(q2.value(QStringLiteral("correctRate")).isNull());
    EXPECT_EQ(q10.value(QStringLiteral("drawCount")), QJsonValue(3));
    EXPECT_EQ(q10.value(QStringLiteral("answerRate")), QJsonValue(66.7));
    EXPECT_EQ(q10.value(QStringLiteral("correctRate")), QJsonValue(50.0));
    EXPECT_FALSE(q10.contains(QStringLiteral("optionStats")));
    EXPECT_FALSE(q10.contains(QStringLiteral("rightAnswer")));
    EXPECT_EQ(q10.value(QStringLiteral("unmatchedCount")), QJsonValue(0));
}

TEST(StatsQuestionInfo, CompositeRowsWithSubQuestionsInNaturalOrder) {
    const QJsonObject composite = obj(R"({"id": "c1", "type": 20, "questionTypeCaption": "综合", "content": "材料",
        "knowledgeId": "k", "subQuestionList": [
          {"id": "10", "type": 1, "answer": "A", "studentAnswer": "A", "correctState": 1,
           "optionList": [{"code": "A", "content": "x"}, {"code": "B", "content": "y"}]},
          {"id": "2", "type": 22, "studentAnswer": "d", "answerDetails": {"answerList": [{"typeCaption": "p", "isCorrect": true}]}},
          {"id": "3", "type": 8, "answer": "free", "studentAnswer": "t"},
          {"id": "4", "type": 23, "studentAnswer": ""}]})");
    const QJsonObject info = infoOf({QJsonArray{composite}, QJsonArray{composite}});
    const QJsonArray combos = list(info, "combinationList");
    ASSERT_EQ(combos.size(), 1);
    const QJsonObject row = combos.at(0).toObject();
    EXPECT_EQ(row.value(QStringLiteral("questionType")), QJsonValue(20));
    EXPECT_EQ(row.value(QStringLiteral("drawCount")), QJsonValue(2));
    EXPECT_EQ(row.value(QStringLiteral("answerCount")), QJsonValue(0));
    EXPECT_TRUE(row.value(QStringLiteral("answerRate")).isNull());
    EXPECT_TRUE(row.value(QStringLiteral("correctRate")).isNull());
    EXPECT_FALSE(row.contains(QStringLiteral("subQuestionId")));
    const QJsonArray subs = row.value(QStringLiteral("subList")).toArray();
    ASSERT_EQ(subs.size(), 4);
    QStringList order;
    for (const QJsonValue& v : subs)
        order << v.toObject().value(QStringLiteral("subQuestionId")).toString();
    EXPECT_EQ(order, (QStringList{QStringLiteral("2"), QStringLiteral("3"), QStringLiteral("4"), QStringLiteral("10")}));

    const QJsonObject op = subs.at(0).toObject();          // points
    EXPECT_EQ(op.value(QStringLiteral("questionId")).toString(), QStringLiteral("c1"));
    EXPECT_EQ(op.value(QStringLiteral("questionType")), QJsonValue(20));
    EXPECT_EQ(op.value(QStringLiteral("subQuestionType")), QJsonValue(22));
    EXPECT_EQ(op.value(QStringLiteral("drawCount")), QJsonValue(2));
    EXPECT_EQ(op.value(QStringLiteral("answerCount")), QJsonValue(2));
    EXPECT_EQ(op.value(QStringLiteral("correctCount")), QJsonValue(2));
    EXPECT_EQ(op.value(QStringLiteral("assessmentPoints")).toArray().size(), 1);
    EXPECT_EQ(op.value(QStringLiteral("knowledgeId")).toString(), QStringLiteral("k"));   // from the composite

    const QJsonObject other = subs.at(1).toObject();       // type 8: objective form, nothing of options
    EXPECT_FALSE(other.contains(QStringLiteral("optionStats")));
    EXPECT_FALSE(other.contains(QStringLiteral("rightAnswer")));
    EXPECT_EQ(other.value(QStringLiteral("unmatchedCount")), QJsonValue(0));

    const QJsonObject plainOp = subs.at(2).toObject();     // operation without points: operation form
    EXPECT_FALSE(plainOp.contains(QStringLiteral("assessmentPoints")));
    EXPECT_FALSE(plainOp.contains(QStringLiteral("unmatchedCount")));
    EXPECT_EQ(plainOp.value(QStringLiteral("answerCount")), QJsonValue(0));
    EXPECT_EQ(plainOp.value(QStringLiteral("answerRate")), QJsonValue(0.0));

    const QJsonObject choice = subs.at(3).toObject();
    EXPECT_EQ(choice.value(QStringLiteral("rightAnswer")).toString(), QStringLiteral("A"));
    EXPECT_EQ(compact(choice.value(QStringLiteral("optionStats")).toArray()),
              R"([{"code":"A","content":"x","count":2,"id":"","isCorrect":true,"ratio":100},)"
              R"({"code":"B","content":"y","count":0,"id":"","isCorrect":false,"ratio":0}])");
    EXPECT_EQ(choice.value(QStringLiteral("correctRate")), QJsonValue(100.0));
}

TEST(StatsQuestionInfo, TypesOutsideTheListsAreLeftOut) {
    const QJsonObject info = infoOf({QJsonArray{obj(R"({"id": "x", "type": 8, "studentAnswer": "a"})"),
                                                obj(R"({"id": "y", "type": 0})"),
                                                obj(R"({"id": "z", "type": 111})")}});
    for (const char* key : {"objectiveList", "operationList", "combinationList"})
        EXPECT_TRUE(list(info, key).isEmpty()) << key;
}

TEST(StatsQuestionInfo, SubQuestionFieldsAreNullWithoutSubId) {
    QuestionStat s;
    s.questionId = QStringLiteral("q");
    QJsonObject row = writeObjectiveRow(s, true);
    EXPECT_TRUE(row.value(QStringLiteral("subQuestionId")).isNull());
    EXPECT_TRUE(row.value(QStringLiteral("subQuestionType")).isNull());
    EXPECT_TRUE(row.contains(QStringLiteral("subQuestionId")));
    s.subId = QStringLiteral("s");
    s.subType = 4;
    row = writeOperationRow(s, {}, true);
    EXPECT_EQ(row.value(QStringLiteral("subQuestionId")).toString(), QStringLiteral("s"));
    EXPECT_EQ(row.value(QStringLiteral("subQuestionType")), QJsonValue(4));
    EXPECT_FALSE(writeObjectiveRow(s, false).contains(QStringLiteral("subQuestionId")));
}

} // namespace
