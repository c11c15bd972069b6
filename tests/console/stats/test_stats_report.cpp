// The report content end to end from fixture final papers: scanned with a roster and a class
// map, completed with the point draw counts, the summary, student list, question analysis,
// knowledge list and the warnings equal the expected document (keys, JSON types, nulls, orders,
// roundings).
#include "console/stats/stats_knowledge.h"
#include "console/stats/stats_question_info.h"
#include "console/stats/stats_scan.h"
#include "console/stats/stats_summary.h"

#include "tests/console/stats/stats_test_support.h"

#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QSet>

namespace {

using namespace cv_mivo;
using namespace statstest;

QJsonObject buildFixtureReport() {
    StatsAccumulator acc;
    acc.hasPassLine = true;
    acc.passLine = 30;
    QSet<QString> seen;
    const auto onRow = makePaperRowScanner(acc, seen, PaperSizeLimits());
    for (const char* code : {"s2", "s10", "s1"}) {
        const QByteArray paper = readFixture(QStringLiteral("paper_%1.json").arg(QLatin1String(code)));
        EXPECT_FALSE(paper.isEmpty()) << code;
        EXPECT_TRUE(onRow(paperRow(QLatin1String(code), paper)));
    }
    EXPECT_TRUE(onRow(paperRow(QStringLiteral("s5"), QByteArray("{\"moduleList\": ["))));   // skipped
    fillPointDrawCounts(acc);

    Roster roster;
    int examining = 0;
    const qint64 t0 = 1700000000;
    for (const QVariantList& row : {
             rosterRow(QStringLiteral("s1"), QStringLiteral("张三丰"), QStringLiteral("c1"), QStringLiteral("旧一班"), 1, 2, t0, t0 + 3000),
             rosterRow(QStringLiteral("s2"), QStringLiteral("李四"), QStringLiteral("c2"), QStringLiteral("二班"), 0, 2, t0, t0 + 3661),
             rosterRow(QStringLiteral("s3"), QStringLiteral("赵六"), QStringLiteral("c1"), QString(), 1, 1, t0, 0),
             rosterRow(QStringLiteral("s4"), QStringLiteral("孙七"), QStringLiteral("c1"), QString(), 2, -1, 0, 0),
             rosterRow(QStringLiteral("s5"), QStringLiteral("周八"), QStringLiteral("c2"), QString(), 0, 2, t0, t0 + 10),
         })
        EXPECT_TRUE(readRosterRow(row, roster, examining));
    const QMap<QString, QString> classes = {{QStringLiteral("c1"), QStringLiteral("一班")}};

    QJsonObject report;
    report.insert(QStringLiteral("questionInfo"), buildQuestionInfo(acc));
    report.insert(QStringLiteral("knowledgeList"), buildKnowledgeList(acc));
    const StatsSummary summary = buildStatsSummary(acc, roster, classes, 4, examining, 3600);
    report.insert(QStringLiteral("summary"), summary.summary);
    report.insert(QStringLiteral("studentList"), summary.studentList);
    report.insert(QStringLiteral("warnings"), QJsonArray::fromStringList(acc.warnings));
    return report;
}

TEST(StatsReport, FixturePapersGiveTheExpectedContent) {
    const QJsonObject actual = buildFixtureReport();
    const QJsonDocument expected = QJsonDocument::fromJson(readFixture(QStringLiteral("expected_report.json")));
    ASSERT_TRUE(expected.isObject());
    const std::string got = compact(actual);
    const std::string want = compact(expected.object());
    if (got != want) {
        const QString out = QDir::temp().filePath(QStringLiteral("stats_report_actual.json"));
        QFile f(out);
        if (f.open(QIODevice::WriteOnly))
            f.write(QJsonDocument(actual).toJson(QJsonDocument::Indented));
        ADD_FAILURE() << "report differs; actual written to " << out.toStdString();
    }
    // The pieces separately, for a readable failure.
    for (const char* key : {"summary", "questionInfo"})
        EXPECT_EQ(compact(actual.value(QLatin1String(key)).toObject()),
                  compact(expected.object().value(QLatin1String(key)).toObject())) << key;
    for (const char* key : {"studentList", "knowledgeList", "warnings"})
        EXPECT_EQ(compact(actual.value(QLatin1String(key)).toArray()),
                  compact(expected.object().value(QLatin1String(key)).toArray())) << key;
}

} // namespace
