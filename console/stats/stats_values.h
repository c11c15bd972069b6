// The small value functions every builder of the statistics report shares: the natural order of
// texts (question ids, student codes, captions, knowledge ids), answer values of a submitted paper
// as comparable texts, judge answers, the keys the question statistics are filed under, the
// reordering of finished rows, and the report's roundings and rates. Pure functions, any thread.
#pragma once

#include <QJsonArray>
#include <QJsonObject>
#include <QJsonValue>
#include <QString>

#include <cstdint>

namespace cv_mivo {

// The unit separator between the parts of the statistics keys.
constexpr char16_t kStatsKeySeparator = 0x1F;

// True when a sorts before b; a strict weak ordering. Runs of digits (QChar::isDigit, so
// full-width digits count) compare by value: leading zeros are dropped (a run keeps at least
// one digit), a shorter run is smaller, runs of equal length compare digit by digit on
// QChar::digitValue. Other characters compare lower-cased (QChar::toLower) by UTF-16 unit. When
// one text runs out, the one with the shorter remainder sorts first. "q2" < "q10", "Q1" == "q1",
// "a01" == "a1", "abc" < "abcd".
bool naturalCompare(const QString& a, const QString& b);

// An answer value as text: a string or number as CvNumber::toString writes it, a boolean as
// "true"/"false", an array as the non-empty texts of its elements joined by ",", an object by the
// first of its keys "answer", "value", "id" that it has (even when that gives ""), else "".
QString answerValueText(const QJsonValue& value);

// "T" or "F" for the usual spellings of a judge answer (trimmed, case-insensitive: t/true/1/对/√/
// 正确 and f/false/0/错/×/错误), "" for anything else.
QString normalizeJudgeAnswer(const QString& text);

// The question's "answer" as text, else its "rightAnswer".
QString rightAnswerText(const QJsonObject& question);
// answerValueText of the question's "studentAnswer".
QString studentAnswerText(const QJsonObject& question);

// id alone when subId is empty, else id U+001F subId.
QString statsUnitKey(const QString& id, const QString& subId);
// id U+001F subId U+001F n U+001F name (the three separators always present).
QString statsItemKey(const QString& id, const QString& subId, int n, const QString& name);

// The string value of `key` in first ("" for a non-string), else the same from second.
QString textOfKeyWithFallback(const QJsonObject& first, const QJsonObject& second, const QString& key);

// Rewrites rows in ascending naturalCompare order of their "questionId" texts; an element that is
// not an object becomes an empty object. Not stable.
void sortRowsByQuestionId(QJsonArray& rows);

// Half-up roundings (as the final paper rounds its scores): scores to two decimals; averages,
// variances, deviations and rates to one.
double roundStatsScore(double value);
double roundStatsTenth(double value);

// A rate in percent with one decimal, or null: over a count (null when the count is 0 or less)
// and over a score sum (null when the sum is exactly 0).
QJsonValue countRate(int64_t numerator, int64_t denominator);
QJsonValue scoreRate(double numerator, double denominator);
// The statistics' question classes are cv_kind::isObjectiveClass and cv_kind::isOperationClass
// (common/question_kinds.h).

} // namespace cv_mivo
