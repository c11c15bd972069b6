// Type 20 when a composite question is graded as a whole. The sub-questions' types, standard
// answers and points come from the row's standard answer, the console's own record of the
// sub-questions: a JSON array of {"id", "type", "answer", "score"}. The student's answer is a JSON
// array of {"id", "stuAnswer"}; it contributes nothing but ids and answers, matched by id.
#pragma once

#include "console/scoring/score_strategy.h"
#include "console/scoring/scoring_engine.h"

namespace cv_question {
namespace scoring {

class CompositeScorer : public IScoreStrategy {
public:
    // registry: not owned; each sub-answer is graded through it by its own type.
    explicit CompositeScorer(const ScoringRegistry* registry) : registry_(registry) {}

    ScoreResult score(const std::string& rightAnswer, const std::string& studentAnswer,
                      double fullScore) const override;

private:
    const ScoringRegistry* registry_;
};

} // namespace scoring
} // namespace cv_question
