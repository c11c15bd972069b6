// The report's summary and student list: the scanned papers joined with the service roster
// (name, class, sex, exam times), each student's duration and overtime, and the class figures
// (counts, pass line, average, highest and lowest score, longest and shortest duration).
#pragma once

#include "console/db/student_states.h"
#include "console/stats/stats_accumulator.h"

#include <QJsonArray>
#include <QJsonObject>
#include <QMap>
#include <QString>
#include <QVariantList>

#include <cstdint>
#include <map>

namespace cv_mivo {

// One roster student (student_base left-joined with student_state).
struct RosterEntry {
    QString name;
    QString classId;
    QString className;
    int sex = 0;
    int examState = stored(ExamState::NotStarted);   // also without a state row
    int64_t startTime = 0;  // seconds since the epoch
    int64_t endTime = 0;
};

using Roster = std::map<QString, RosterEntry>;

// One roster row: student_code, name, class_id, class_name, sex, exam_state, start_time,
// end_time (the last three NULL without a state row). Stores the entry under the code (a later
// row replaces an earlier one) and counts the students in the exam. Always true.
bool readRosterRow(const QVariantList& row, Roster& roster, int& examiningCount);

struct StatsSummary {
    QJsonArray studentList;
    QJsonObject summary;
};

// The student rows (natural order of the codes) and the summary. Adds "W_DurationAnomaly" and
// "W_DurationOverLimit" to the accumulator's warnings. `classes` maps class id -> class name.
StatsSummary buildStatsSummary(StatsAccumulator& acc, const Roster& roster, const QMap<QString, QString>& classes,
                               int examinedCount, int examiningCount, int64_t durationSeconds);

} // namespace cv_mivo
