// StatsDao: the statements of the statistics' one read of a service database. Every operation
// runs on a connection the statistics service has registered and holds a read transaction on
// (statsReadConnectionName on the live file, the archive name on an archived copy), streams its
// rows with DbManager::queryForwardOnly, registers nothing and opens no transaction.
//
// Submitted means ExamState::Submitted: only those students count as examined, and only their papers
// (non-empty) are scanned, one paper id per scan. A callback that stops a scan early is no
// failure. Failures are reported through the result and one ERROR line.
#pragma once

#include "console/db/db_manager.h"

#include <QMap>
#include <QString>

#include <cstdint>

namespace cv_mivo {

struct PassingScoreResult {
    bool hasValue = false;   // a non-NULL passing score was read
    double value = 0.0;
    bool ok = false;         // false when the statement failed
};

class StatsDao {
public:
    using RowCallback = DbManager::RowCallback;

    // Submitted students with a paper; -1 on failure.
    static int32_t countExamined(const QString& conn);
    // One row per distinct paper id of those papers: (paper_id).
    static bool paperIdSet(const QString& conn, const RowCallback& onRow);
    // (student_code, paper JSON) of every submitted paper with that paper id.
    static bool forEachSubmittedPaper(const QString& conn, const QString& paperId, const RowCallback& onRow);
    // (student_code, name, class_id, class_name, sex, exam_state, start_time, end_time); the last
    // three NULL for a student without a student_state row.
    static bool loadRoster(const QString& conn, const RowCallback& onRow);
    // (class_id, name).
    static bool loadClasses(const QString& conn, const RowCallback& onRow);

    // Single values: the last row's value wins.
    static QString loadServiceName(const QString& conn);
    static QString loadServiceOtherInfo(const QString& conn);
    static int32_t loadDurationSeconds(const QString& conn);   // 0 unless positive
    static PassingScoreResult loadPassingScore(const QString& conn);

    // The analyses of the bank's questions: by question id, and by question id + U+001F +
    // sub-question id for the sub-questions of a composite question.
    static QMap<QString, QString> loadQuestionAnalysis(const QString& conn);

    // The key of a sub-question's analysis.
    static QString analysisKey(const QString& questionId, const QString& subId);
};

} // namespace cv_mivo
