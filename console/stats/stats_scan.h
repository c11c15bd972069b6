// The scan of the submitted final papers: each paper row is checked (repeated student, size,
// JSON object) and its modules, groups, questions, sub-questions, assessment points and option
// choices are added to a StatsAccumulator. Touches no file, database or clock.
//
//   StatsAccumulator acc;
//   QSet<QString> seen;
//   const auto onRow = makePaperRowScanner(acc, seen, PaperSizeLimits::fromConfig(MivoConfig::instance()));
//   // ... StatsDao::forEachSubmittedPaper(connection, paperId, onRow) ...
#pragma once

#include "console/stats/stats_accumulator.h"

#include <QJsonObject>
#include <QSet>
#include <QString>
#include <QVariantList>

#include <cstdint>
#include <functional>

namespace cv_mivo {

class MivoConfig;

struct PaperSizeLimits {
    int64_t abortBytes = 8388608;   // a larger paper is skipped
    int64_t warnBytes = 2097152;    // a larger paper is flagged and still scanned

    // [stats] abort_paper_bytes and warn_paper_bytes.
    static PaperSizeLimits fromConfig(const MivoConfig& config);
};

// One submitted-paper row: column 0 the student code (text), column 1 the stored final paper
// (bytes). A student code already in `seenCodes` raises "W_RosterInconsistent" and the row is
// ignored; otherwise the code is recorded first, then a paper above the abort limit ("W_PaperTooLarge")
// or one that is not a JSON object ("W_PaperParseFail") is counted in skippedPapers and skipped,
// one above the warning limit raises "W_PaperLarge" and is scanned. Always true.
bool scanPaperRow(const QVariantList& row, StatsAccumulator& acc, QSet<QString>& seenCodes,
                  const PaperSizeLimits& limits);

// scanPaperRow bound to its state, as a row callback of the submitted-paper query.
std::function<bool(const QVariantList&)> makePaperRowScanner(StatsAccumulator& acc, QSet<QString>& seenCodes,
                                                             PaperSizeLimits limits);

// Walks one final paper object into the accumulator (nothing when acc is null).
void scanStudentPaper(const QJsonObject& paper, const QString& studentCode, StatsAccumulator* acc);

} // namespace cv_mivo
