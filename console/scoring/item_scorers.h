// Strategies for practical questions whose answer is a JSON document of items: office document
// operations and browser operations arrive graded by the client (a correctness flag and a
// weight); web operations are graded by the console itself (WebScorer). The console weighs the
// items into a score: weights below 0 count as 0, ratios are limited to [0, 1] and scores to
// [0, full score].
#pragma once

#include "console/scoring/score_strategy.h"

#include <nlohmann/json.hpp>

#include <string>
#include <vector>

namespace cv_question {
namespace scoring {

// Types 21-23 and 31-33. The answer: an item array, or an object with "answerList" (and an
// optional "extraInfo" text). Items: "itemId", "weight" (default 1), "isCorrect" / "isRight".
class OperationScorer : public IScoreStrategy {
public:
    ScoreResult score(const std::string& rightAnswer, const std::string& studentAnswer,
                      double fullScore) const override;
};

// Types 51-59, graded by the console, never from the student's own grades. rightAnswer is the
// row's standard record: {"weightType", "items": [{"itemId", "weight", "answer"}...], "checked":
// {itemId: verdict of the question's checks on the student's uploaded work}}. The items and their
// weights are those of the record; of the student's answer (an object with "answerList" or
// "items", and "extraInfo") only each item's "studentAnswer" is read, so posted items the question
// does not hold are ignored and a stored item not posted scores 0. Weight type "2": each weight is
// a fraction of the full score, "3": weights are points, anything else shares the full score by
// weight. The detail lists every stored item with its itemScore, the studentAnswer posted and, for
// an item neither checked nor with a reference answer, the description kNotGradedAutomatically.
class WebScorer : public IScoreStrategy {
public:
    ScoreResult score(const std::string& rightAnswer, const std::string& studentAnswer,
                      double fullScore) const override;
};

// Type 60. The answer: an item array, or an object with "items". Items: "itemId", "weight",
// "isRight" (preferred) / "isCorrect", booleans only.
class BrowserScorer : public IScoreStrategy {
public:
    ScoreResult score(const std::string& rightAnswer, const std::string& studentAnswer,
                      double fullScore) const override;
};

// The item detail's description of a web item that could not be graded.
extern const char* const kNotGradedAutomatically;

// The grade of one web item in [0, 1]: the verdict of its checks when `verdicts` holds its itemId;
// else, when the stored item has a reference "answer", 1 when the posted item's "studentAnswer"
// equals it (both trimmed), else 0; else 0 and `graded` (may be null) false.
double itemCorrectRatio(const nlohmann::json& stored, const nlohmann::json* posted, const nlohmann::json& verdicts,
                        bool* graded);

// {"answerList":[{"itemId","weight","itemScore","isCorrect"[,"description"]}...],"extraInfo":...}
std::string buildItemDetail(const std::vector<ItemScore>& items, const std::string& extraInfo);

} // namespace scoring
} // namespace cv_question
