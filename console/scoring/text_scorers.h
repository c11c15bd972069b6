// Strategies for plain-text answers: single choice and judge (exact match), every type without a
// strategy of its own (generic), multiple choice, fill in the blanks and show-only items.
// Comparisons are byte-wise and case-sensitive after trimming.
#pragma once

#include "console/scoring/score_strategy.h"

namespace cv_question {
namespace scoring {

// Types 1 and 3. An empty standard gives 0 and the wrong state.
class ExactMatchScorer : public IScoreStrategy {
public:
    ScoreResult score(const std::string& rightAnswer, const std::string& studentAnswer,
                      double fullScore) const override;
};

// Every type without a registered strategy; grades like ExactMatchScorer.
class GenericScorer : public IScoreStrategy {
public:
    ScoreResult score(const std::string& rightAnswer, const std::string& studentAnswer,
                      double fullScore) const override;
};

// Type 2: all or nothing over the comma-separated option sets (order and repeats do not count).
class MultiChoiceScorer : public IScoreStrategy {
public:
    ScoreResult score(const std::string& rightAnswer, const std::string& studentAnswer,
                      double fullScore) const override;
};

// Type 4: blanks separated by "$$$" in the standard (alternatives by "###"), parts by ",$$$," in
// the answer; partial credit per right blank.
class BlankScorer : public IScoreStrategy {
public:
    ScoreResult score(const std::string& rightAnswer, const std::string& studentAnswer,
                      double fullScore) const override;
};

// Types 100 to 110: the full score whatever the texts.
class ShowScorer : public IScoreStrategy {
public:
    ScoreResult score(const std::string& rightAnswer, const std::string& studentAnswer,
                      double fullScore) const override;
};

} // namespace scoring
} // namespace cv_question
