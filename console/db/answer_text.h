// The texts of answer rows that do not need the database: the standard answers read from a
// question bank row's json_str, the standard answer of a shuffled choice question mapped onto the
// option codes the student sees, the record a composite-graded row is scored from, and the
// normalisation of structured answers before scoring.
#pragma once

#include "console/paper/paper.h"

#include <QHash>
#include <QMap>
#include <QString>

namespace cv_mivo {

// Sub-question id -> standard answer, from the "subQuestionList" of a bank json_str (or of its
// "body" object). An element's "answer", else the "answer" inside its "body"; empty answers are
// left out, a later duplicate id replaces an earlier one. Empty for text that is not an object.
QMap<QString, QString> subQuestionAnswers(const QString& jsonStr);

// The "extraInfo" texts of a bank json_str: its own (top-level) one and, by sub-question id
// (numbers in decimal), each sub-question's, the first of an id winning. Read once, asked per row.
struct ExtraInfos {
    QString own;
    QHash<QString, QString> bySub;
    // With an empty sub id the own text, else that sub-question's; empty when there is none.
    QString of(const QString& subId) const { return subId.isEmpty() ? own : bySub.value(subId); }
};
ExtraInfos extraInfosOf(const QString& jsonStr);

// With an empty sub id the top-level "extraInfo" text; otherwise the "extraInfo" text of the
// first sub-question whose id (numbers in decimal) equals subId. Empty when there is none.
QString subQuestionExtraInfo(const QString& jsonStr, const QString& subId);

// The bank's standard answer of a choice question (type 1 or 2) in the codes of its options as
// the student's paper shows them: each option maps its bank code (cv_paper::kOptionBankCode, or
// its own code when it has none, or its position letter when it has neither) to its code. A
// multiple choice answer is mapped token by token (split on "," and trimmed, joined with ",");
// a single choice answer as one trimmed token. A token no option knows is kept (with a warning
// naming `context`). Any other question, or one without options, keeps the answer unchanged.
QString mapChoiceStandard(const cv_paper::Question& question, const QString& bankAnswer, const QString& context);

// What the composite scorer grades a composite-graded sub-question row from: the compact JSON
// array of {"id", "type", "answer", "score"} of the nested sub-questions of `sub` (a sub-question
// of the composite question whose bank json_str is given), ids, types and points as the built
// paper has them, standards from the bank's entry of that sub-question, choice standards mapped
// as mapChoiceStandard does. "[]" when the sub-question has no nested sub-questions.
QString compositeStandardRecord(const cv_paper::Question& sub, const QString& jsonStr, const QString& context);

// Structured answers (operation, web, browser) as the scorers expect them: item "weight" texts
// become numbers (0.0 with a warning when unparseable), "isCorrect" / "isRight" texts become
// booleans ("true", "yes", "1" / "false", "no", "0", ""), a numeric "weightType" becomes its
// text. Returns the input unchanged when nothing had to change or it is not such a document.
QString normalizeAnswerJsonForScoring(const QString& rawAnswer);

} // namespace cv_mivo
