// Strategies for practical questions whose answer is a JSON document of items that arrive already
// graded by the client (a correctness flag or ratio and a weight): office document operations,
// web operations and browser operations. The console weighs the items into a score: weights
// below 0 count as 0, ratios are limited to [0, 1] and scores to [0, full score].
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

// Types 51-59. The answer: an object with "answerList" (or "items") and "extraInfo". The weight
// type is the row's standard answer: "2" each weight is a fraction of the full score, "3" weights
// are points, anything else shares the full score by weight.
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

// The grade of one web item in [0, 1]: "correctRatio", else "isCorrect" (boolean or number),
// else "isRight", else trimmed equality of "answer" and "studentAnswer", else 0.
double itemCorrectRatio(const nlohmann::json& item);

// {"answerList":[{"itemId","weight","itemScore","isCorrect"[,"description"]}...],"extraInfo":...}
std::string buildItemDetail(const std::vector<ItemScore>& items, const std::string& extraInfo);

} // namespace scoring
} // namespace cv_question
