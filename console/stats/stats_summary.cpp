#include "console/stats/stats_summary.h"

#include "console/stats/stats_values.h"

#include <algorithm>
#include <vector>

namespace cv_mivo {

namespace {

const int64_t kOverdueGraceSecs = 60;

QJsonValue nullValue() {
    return QJsonValue(QJsonValue::Null);
}

} // namespace

bool readRosterRow(const QVariantList& row, Roster& roster, int& examiningCount) {
    RosterEntry entry;
    entry.name = row.value(1).toString();
    entry.classId = row.value(2).toString();
    entry.className = row.value(3).toString();
    entry.sex = row.value(4).toInt();
    const QVariant state = row.value(5);
    if (state.isValid() && !state.isNull()) {
        entry.examState = state.toInt();
        if (entry.examState == ExamState::InExam)
            ++examiningCount;
    }
    entry.startTime = row.value(6).toLongLong();
    entry.endTime = row.value(7).toLongLong();
    roster[row.value(0).toString()] = entry;
    return true;
}

StatsSummary buildStatsSummary(StatsAccumulator& acc, const Roster& roster, const QMap<QString, QString>& classes,
                               int examinedCount, int examiningCount, int64_t durationSeconds) {
    std::vector<StudentStatRow> rows(acc.students.begin(), acc.students.end());
    std::sort(rows.begin(), rows.end(), [](const StudentStatRow& a, const StudentStatRow& b) {
        return naturalCompare(a.studentCode, b.studentCode);
    });
    const int64_t base = static_cast<int64_t>(examinedCount) - acc.skippedPapers;

    StatsSummary out;
    bool anyRow = false;
    double highest = 0.0;
    double lowest = 0.0;
    double sum = 0.0;
    int64_t passCount = 0;
    bool anyDuration = false;
    int64_t longest = 0;
    int64_t shortest = 0;
    int64_t overdueCount = 0;

    for (StudentStatRow& row : rows) {
        const auto found = roster.find(row.studentCode);
        const RosterEntry entry = found != roster.end() ? found->second : RosterEntry();
        if (row.name.isEmpty())
            row.name = entry.name;
        row.className = classes.contains(entry.classId) ? classes.value(entry.classId) : entry.className;
        // Roster codes 0 and 1; any other code, and a student without a roster entry, no sex.
        if (found == roster.end())
            row.sex.clear();
        else
            row.sex = entry.sex == 0 ? QStringLiteral("男") : (entry.sex == 1 ? QStringLiteral("女") : QString());

        row.hasDuration = entry.startTime > 0 && entry.endTime > 0 && entry.endTime >= entry.startTime;
        row.durationSecs = row.hasDuration ? entry.endTime - entry.startTime : 0;
        if (!row.hasDuration)
            acc.addWarning(QLatin1String(stats_warning::kDurationAnomaly));
        bool overdue = false;
        row.overtimeSecs = 0;
        if (row.hasDuration && durationSeconds > 0 && row.durationSecs > durationSeconds + kOverdueGraceSecs) {
            overdue = true;
            row.overtimeSecs = row.durationSecs - durationSeconds;
            ++overdueCount;
            acc.addWarning(QLatin1String(stats_warning::kDurationOverLimit));
        }

        QJsonArray typeScores;
        for (const TypeScoreSum& t : row.typeScores) {
            QJsonObject item;
            item.insert(QStringLiteral("typeCaption"), t.typeCaption);
            item.insert(QStringLiteral("fullScore"), roundStatsScore(t.fullScore));
            item.insert(QStringLiteral("score"), roundStatsScore(t.score));
            typeScores.append(item);
        }
        const double obtained = roundStatsScore(row.obtainedScore);
        const double full = roundStatsScore(row.fullScore);

        QJsonObject o;
        o.insert(QStringLiteral("studentCode"), row.studentCode);
        o.insert(QStringLiteral("name"), row.name);
        o.insert(QStringLiteral("className"), row.className);
        o.insert(QStringLiteral("sex"), row.sex);
        o.insert(QStringLiteral("obtainedScore"), obtained);
        o.insert(QStringLiteral("fullScore"), full);
        o.insert(QStringLiteral("durationSecs"),
                 row.hasDuration ? QJsonValue(static_cast<double>(row.durationSecs)) : nullValue());
        o.insert(QStringLiteral("overdue"), overdue);
        o.insert(QStringLiteral("overtimeSecs"), static_cast<double>(row.overtimeSecs));
        o.insert(QStringLiteral("typeScores"), typeScores);
        out.studentList.append(o);

        if (!anyRow) {
            highest = lowest = obtained;
            anyRow = true;
        } else {
            highest = std::max(highest, obtained);
            lowest = std::min(lowest, obtained);
        }
        sum += obtained;
        if (acc.hasPassLine && obtained >= acc.passLine - 0.000001)
            ++passCount;
        if (row.hasDuration) {
            if (!anyDuration) {
                longest = shortest = row.durationSecs;
                anyDuration = true;
            } else {
                longest = std::max(longest, row.durationSecs);
                shortest = std::min(shortest, row.durationSecs);
            }
        }
    }

    const int totalStudents = static_cast<int>(roster.size());
    QJsonObject& s = out.summary;
    s.insert(QStringLiteral("totalStudents"), totalStudents);
    s.insert(QStringLiteral("examinedCount"), examinedCount);
    s.insert(QStringLiteral("examiningCount"), examiningCount);
    s.insert(QStringLiteral("unexaminedCount"), std::max(0, totalStudents - examinedCount - examiningCount));
    s.insert(QStringLiteral("skippedExaminedCount"), acc.skippedPapers);
    if (acc.hasPassLine) {
        s.insert(QStringLiteral("passingScore"), roundStatsScore(acc.passLine));
        s.insert(QStringLiteral("passCount"), static_cast<double>(passCount));
        s.insert(QStringLiteral("passRate"), countRate(passCount, base));
    } else {
        s.insert(QStringLiteral("passingScore"), nullValue());
        s.insert(QStringLiteral("passCount"), nullValue());
        s.insert(QStringLiteral("passRate"), nullValue());
    }
    s.insert(QStringLiteral("avgScore"), base > 0 ? QJsonValue(roundStatsTenth(sum / static_cast<double>(base))) : nullValue());
    s.insert(QStringLiteral("maxScore"), anyRow ? QJsonValue(highest) : nullValue());
    s.insert(QStringLiteral("minScore"), anyRow ? QJsonValue(lowest) : nullValue());
    s.insert(QStringLiteral("maxDurationSecs"), anyDuration ? QJsonValue(static_cast<double>(longest)) : nullValue());
    s.insert(QStringLiteral("minDurationSecs"), anyDuration ? QJsonValue(static_cast<double>(shortest)) : nullValue());
    s.insert(QStringLiteral("overdueCount"), static_cast<double>(overdueCount));
    s.insert(QStringLiteral("durationSeconds"), static_cast<double>(durationSeconds > 0 ? durationSeconds : 0));
    return out;
}

} // namespace cv_mivo
