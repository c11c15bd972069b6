// The summary and the student list: roster joins, durations and overtime, pass line, average
// and the figures of the class.
#include "console/stats/stats_summary.h"

#include "tests/console/stats/stats_test_support.h"

#include <gtest/gtest.h>

#include <QJsonArray>
#include <QJsonObject>

namespace {

using namespace cv_mivo;
using namespace statstest;

StudentStatRow student(const char* code, double obtained, const char* name = "") {
    StudentStatRow row;
    row.studentCode = QString::fromUtf8(code);
    row.name = QString::fromUtf8(name);
    row.obtainedScore = obtained;
    row.fullScore = 100;
    return row;
}

RosterEntry entry(qint64 start, qint64 end, int examState = 2) {
    RosterEntry e;
    e.startTime = start;
    e.endTime = end;
    e.examState = examState;
    return e;
}

const qint64 kT0 = 1700000000;

TEST(StatsSummary, RosterRowsAreReadWithNullStates) {
    Roster roster;
    int examining = 0;
    EXPECT_TRUE(readRosterRow(rosterRow(QStringLiteral("a"), QStringLiteral("甲"), QStringLiteral("c"),
                                        QStringLiteral("班"), 1, 1, 10, 20), roster, examining));
    EXPECT_TRUE(readRosterRow(rosterRow(QStringLiteral("b"), QStringLiteral("乙"), QString(), QString(), 0, -1, 0, 0),
                              roster, examining));
    EXPECT_TRUE(readRosterRow(rosterRow(QStringLiteral("a"), QStringLiteral("甲2"), QString(), QString(), 0, 2, 30, 40),
                              roster, examining));   // replaces the earlier row, still counted once as in exam
    EXPECT_EQ(examining, 1);
    ASSERT_EQ(roster.size(), 2u);
    EXPECT_EQ(roster.at(QStringLiteral("a")).name, QStringLiteral("甲2"));
    EXPECT_EQ(roster.at(QStringLiteral("a")).examState, 2);
    EXPECT_EQ(roster.at(QStringLiteral("a")).startTime, 30);
    EXPECT_EQ(roster.at(QStringLiteral("b")).examState, 0);
    EXPECT_EQ(roster.at(QStringLiteral("b")).endTime, 0);
}

TEST(StatsSummary, DurationsOvertimeAndTheirWarnings) {
    struct Case {
        qint64 start;
        qint64 end;
        qint64 configured;
        QJsonValue duration;
        bool overdue;
        double overtime;
        QStringList warnings;
    };
    const Case cases[] = {
        {kT0, kT0 + 3660, 3600, 3660.0, false, 0, {}},
        {kT0, kT0 + 3661, 3600, 3661.0, true, 61, {QStringLiteral("W_DurationOverLimit")}},
        {kT0, kT0 + 9000, 0, 9000.0, false, 0, {}},
        {kT0, kT0 + 9000, -5, 9000.0, false, 0, {}},
        {kT0, kT0, 3600, 0.0, false, 0, {}},
        {0, 0, 3600, QJsonValue::Null, false, 0, {QStringLiteral("W_DurationAnomaly")}},   // no state row
        {kT0, 0, 3600, QJsonValue::Null, false, 0, {QStringLiteral("W_DurationAnomaly")}},
        {kT0 + 5, kT0, 3600, QJsonValue::Null, false, 0, {QStringLiteral("W_DurationAnomaly")}},
    };
    for (const Case& c : cases) {
        StatsAccumulator acc;
        acc.students.append(student("s1", 50));
        Roster roster{{QStringLiteral("s1"), entry(c.start, c.end)}};
        const StatsSummary out = buildStatsSummary(acc, roster, {}, 1, 0, c.configured);
        const QJsonObject row = out.studentList.at(0).toObject();
        const std::string label = std::to_string(c.end - c.start) + "/" + std::to_string(c.configured);
        EXPECT_EQ(row.value(QStringLiteral("durationSecs")), c.duration) << label;
        EXPECT_EQ(row.value(QStringLiteral("overdue")), QJsonValue(c.overdue)) << label;
        EXPECT_EQ(row.value(QStringLiteral("overtimeSecs")), QJsonValue(c.overtime)) << label;
        EXPECT_EQ(acc.warnings, c.warnings) << label;
        EXPECT_EQ(out.summary.value(QStringLiteral("overdueCount")), QJsonValue(c.overdue ? 1 : 0)) << label;
        EXPECT_EQ(out.summary.value(QStringLiteral("durationSeconds")), QJsonValue(c.configured > 0 ? double(c.configured) : 0.0));
        EXPECT_EQ(out.summary.value(QStringLiteral("maxDurationSecs")), c.duration) << label;
        EXPECT_EQ(out.summary.value(QStringLiteral("minDurationSecs")), c.duration) << label;
    }
}

TEST(StatsSummary, AverageDividesByExaminedMinusSkipped) {
    StatsAccumulator acc;
    acc.students = {student("s2", 80), student("s10", 70.125)};
    acc.skippedPapers = 1;
    Roster roster;
    for (const char* code : {"s2", "s10"})
        roster[QLatin1String(code)] = entry(kT0, kT0 + 100);
    // Four submitted, one skipped: base 3, so the average is (80 + 70.13) / 3 = 50.0 (not 75.0).
    const StatsSummary out = buildStatsSummary(acc, roster, {}, 4, 0, 3600);
    EXPECT_EQ(out.summary.value(QStringLiteral("avgScore")), QJsonValue(50.0));
    EXPECT_EQ(out.summary.value(QStringLiteral("maxScore")), QJsonValue(80.0));
    EXPECT_EQ(out.summary.value(QStringLiteral("minScore")), QJsonValue(70.13));
    EXPECT_EQ(out.summary.value(QStringLiteral("skippedExaminedCount")), QJsonValue(1));
    EXPECT_EQ(out.summary.value(QStringLiteral("unexaminedCount")), QJsonValue(0));   // 2 - 4 - 0 is never below 0
    EXPECT_EQ(out.summary.value(QStringLiteral("totalStudents")), QJsonValue(2));
    EXPECT_TRUE(out.summary.value(QStringLiteral("passingScore")).isNull());
    EXPECT_TRUE(out.summary.value(QStringLiteral("passCount")).isNull());
    EXPECT_TRUE(out.summary.value(QStringLiteral("passRate")).isNull());
    // Natural order of the codes.
    EXPECT_EQ(out.studentList.at(0).toObject().value(QStringLiteral("studentCode")).toString(), QStringLiteral("s2"));
    EXPECT_EQ(out.studentList.at(1).toObject().value(QStringLiteral("studentCode")).toString(), QStringLiteral("s10"));
}

TEST(StatsSummary, PassLineToleranceAndRate) {
    StatsAccumulator acc;
    acc.hasPassLine = true;
    acc.passLine = 60;
    acc.students = {student("a", 59.9999995), student("b", 59.994), student("c", 75)};
    const StatsSummary out = buildStatsSummary(acc, {}, {}, 3, 0, 0);
    EXPECT_EQ(out.summary.value(QStringLiteral("passingScore")), QJsonValue(60.0));
    EXPECT_EQ(out.summary.value(QStringLiteral("passCount")), QJsonValue(2));
    EXPECT_EQ(out.summary.value(QStringLiteral("passRate")), QJsonValue(66.7));
    EXPECT_EQ(out.studentList.at(0).toObject().value(QStringLiteral("obtainedScore")), QJsonValue(60.0));
    EXPECT_EQ(out.studentList.at(1).toObject().value(QStringLiteral("obtainedScore")), QJsonValue(59.99));

    // Nothing scanned and nothing to divide by.
    StatsAccumulator empty;
    empty.hasPassLine = true;
    empty.passLine = 59.995;
    const StatsSummary none = buildStatsSummary(empty, {}, {}, 0, 0, 0);
    EXPECT_EQ(none.summary.value(QStringLiteral("passingScore")), QJsonValue(60.0));
    EXPECT_EQ(none.summary.value(QStringLiteral("passCount")), QJsonValue(0));
    for (const char* key : {"passRate", "avgScore", "maxScore", "minScore", "maxDurationSecs", "minDurationSecs"})
        EXPECT_TRUE(none.summary.value(QLatin1String(key)).isNull()) << key;
    EXPECT_TRUE(none.studentList.isEmpty());
}

TEST(StatsSummary, NamesClassesAndSexFromTheRoster) {
    StatsAccumulator acc;
    acc.students = {student("a", 1, "卷面名"), student("b", 1), student("c", 1), student("d", 1), student("e", 1)};
    TypeScoreSum t;
    t.typeCaption = QStringLiteral("单选");
    t.fullScore = 2.675;
    t.score = 1.125;
    acc.students[0].typeScores = {t};
    Roster roster;
    auto add = [&](const char* code, const char* name, const char* classId, const char* className, int sex) {
        RosterEntry e = entry(kT0, kT0 + 1);
        e.name = QString::fromUtf8(name);
        e.classId = QString::fromUtf8(classId);
        e.className = QString::fromUtf8(className);
        e.sex = sex;
        roster[QLatin1String(code)] = e;
    };
    add("a", "花名册名", "c1", "旧名", 0);
    add("b", "乙", "c2", "二班", 1);
    add("c", "丙", "c3", "三班", 2);      // class id mapped to an empty name
    add("d", "丁", "", "", -1);
    const QMap<QString, QString> classes{{QStringLiteral("c1"), QStringLiteral("一班")}, {QStringLiteral("c3"), QString()}};
    const StatsSummary out = buildStatsSummary(acc, roster, classes, 5, 0, 0);
    struct Want {
        const char* name;
        const char* className;
        const char* sex;
    };
    const Want want[] = {{"卷面名", "一班", "男"}, {"乙", "二班", "女"}, {"丙", "", ""}, {"丁", "", ""}, {"", "", ""}};
    ASSERT_EQ(out.studentList.size(), 5);
    for (int i = 0; i < 5; ++i) {
        const QJsonObject row = out.studentList.at(i).toObject();
        EXPECT_EQ(row.value(QStringLiteral("name")).toString(), QString::fromUtf8(want[i].name)) << i;
        EXPECT_EQ(row.value(QStringLiteral("className")).toString(), QString::fromUtf8(want[i].className)) << i;
        EXPECT_EQ(row.value(QStringLiteral("sex")).toString(), QString::fromUtf8(want[i].sex)) << i;
    }
    // Student "e" has no roster entry: no valid times.
    EXPECT_TRUE(out.studentList.at(4).toObject().value(QStringLiteral("durationSecs")).isNull());
    EXPECT_EQ(compact(out.studentList.at(0).toObject().value(QStringLiteral("typeScores")).toArray()),
              R"([{"fullScore":2.68,"score":1.13,"typeCaption":"单选"}])");
}

} // namespace
