// The knowledge list: overall and per-type score rates, the operation total, and the spread of
// the students' own rates.
#include "console/stats/stats_knowledge.h"
#include "console/stats/stats_scan.h"

#include "tests/console/stats/stats_test_support.h"

#include <gtest/gtest.h>

#include <QJsonArray>
#include <QJsonObject>

namespace {

using namespace cv_mivo;
using namespace statstest;

KnowledgeStat point(const char* id, std::map<int, ScoreSums> byType, QList<double> rates) {
    KnowledgeStat k;
    k.knowledgeId = QLatin1String(id);
    k.caption = QStringLiteral("名") + k.knowledgeId;
    for (const auto& entry : byType) {
        k.scoreSum += entry.second.scoreSum;
        k.fullScoreSum += entry.second.fullScoreSum;
    }
    k.byType = std::move(byType);
    k.studentRates = std::move(rates);
    return k;
}

TEST(StatsKnowledge, RowsPerPointWithTheirRates) {
    StatsAccumulator acc;
    for (KnowledgeStat k : {
             point("k10", {{1, {3, 4}}, {21, {1, 4}}, {99, {2, 2}}, {8, {5, 5}}}, {80, 100}),
             point("k2", {{2, {0, 0}}, {3, {1, 3}}}, {}),
             point("zero", {{4, {0, 0}}}, {}),
             point("all", {{1, {1, 1}}, {2, {1, 2}}, {3, {1, 1}}, {4, {1, 1}}, {5, {1, 1}}, {6, {1, 1}}, {7, {1, 1}}, {20, {2, 3}}},
                   {50, 50, 50}),
         })
        acc.knowledge[k.knowledgeId] = k;
    const QJsonArray rows = buildKnowledgeList(acc);
    ASSERT_EQ(rows.size(), 4);
    EXPECT_EQ(compact(rows.at(0).toObject()),
              R"({"blankScoreRate":100,"combinationScoreRate":66.7,"connectScoreRate":100,"indefiniteScoreRate":100,)"
              R"("judgeScoreRate":100,"knowledgeId":"all","knowledgeName":"名all","multipleScoreRate":50,)"
              R"("orderScoreRate":100,"overallScoreRate":81.8,"scoreStdDev":0,"singleScoreRate":100,"variance":0})");
    // k2 before k10; a zero full mark gives null rates, a type without questions no key at all.
    EXPECT_EQ(compact(rows.at(1).toObject()),
              R"({"judgeScoreRate":33.3,"knowledgeId":"k2","knowledgeName":"名k2","multipleScoreRate":null,)"
              R"("overallScoreRate":33.3,"scoreStdDev":null,"variance":null})");
    // Single choice and the operation total (types 21 and 99 together, 3 of 6); type 8 only in
    // the overall rate; rates 80 and 100 give variance 100 and deviation 10.
    EXPECT_EQ(compact(rows.at(2).toObject()),
              R"({"knowledgeId":"k10","knowledgeName":"名k10","operationScoreRate":50,"overallScoreRate":73.3,)"
              R"("scoreStdDev":10,"singleScoreRate":75,"variance":100})");
    EXPECT_EQ(compact(rows.at(3).toObject()),
              R"({"blankScoreRate":null,"knowledgeId":"zero","knowledgeName":"名zero","overallScoreRate":null,)"
              R"("scoreStdDev":null,"variance":null})");
}

TEST(StatsKnowledge, SpreadOfStudentRatesFromScannedPapers) {
    StatsAccumulator acc;
    const char* paper = R"({"moduleList": [{"groupList": [{"questionTypeCaption": "g", "questionList": [
        {"id": "a", "type": 1, "knowledgeId": "k", "score": 3, "studentScore": %1},
        {"id": "b", "type": 4, "knowledgeId": "k", "score": 0, "studentScore": 0},
        {"id": "c", "type": 4, "knowledgeId": "z", "score": 0, "studentScore": 0}]}]}]})";
    for (const char* score : {"3", "1", "2"})
        scanStudentPaper(obj(QString::fromLatin1(paper).arg(QLatin1String(score)).toUtf8().constData()),
                         QLatin1String(score), &acc);
    const QJsonArray rows = buildKnowledgeList(acc);
    ASSERT_EQ(rows.size(), 2);
    const QJsonObject k = rows.at(0).toObject();
    EXPECT_EQ(k.value(QStringLiteral("overallScoreRate")), QJsonValue(66.7));   // 6 of 9
    // Rates 100, 33.33.., 66.66..: variance 740.74.. -> 740.7, deviation 27.21.. -> 27.2.
    EXPECT_EQ(k.value(QStringLiteral("variance")), QJsonValue(740.7));
    EXPECT_EQ(k.value(QStringLiteral("scoreStdDev")), QJsonValue(27.2));
    const QJsonObject z = rows.at(1).toObject();                                  // only zero full marks
    EXPECT_TRUE(z.value(QStringLiteral("overallScoreRate")).isNull());
    EXPECT_TRUE(z.value(QStringLiteral("variance")).isNull());
    EXPECT_TRUE(z.value(QStringLiteral("scoreStdDev")).isNull());
}

} // namespace
