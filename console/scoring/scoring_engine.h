// Maps a question type code to the strategy that grades answers of that type. Filled once at
// start-up (registerDefaults) before the HTTP server starts, read without locks afterwards.
#pragma once

#include "console/paper/question_type.h"
#include "console/scoring/score_strategy.h"

#include <memory>
#include <string>
#include <unordered_map>

namespace cv_question {
namespace scoring {

using ScoringRegistry = std::unordered_map<cv_paper::QuestionType, std::unique_ptr<IScoreStrategy>>;

class ScoringEngine {
public:
    // The process-wide registry, empty until registerDefaults runs.
    static ScoringRegistry& registry();

    // One strategy per code: 1, 3 exact match; 2 multiple choice; 4 blanks; 20 composite;
    // 21-23, 31-33 operation; 51-59 web; 60 browser; 100-110 show. Replaces what was there.
    static void registerDefaults(ScoringRegistry& registry);

    // Grades with the registered strategy, or the generic one for an unregistered code. Catches
    // nothing: a type error inside a structured answer reaches the caller.
    static ScoreResult score(const ScoringRegistry& registry, cv_paper::QuestionType type,
                             const std::string& rightAnswer, const std::string& studentAnswer,
                             double fullScore);
};

} // namespace scoring
} // namespace cv_question
