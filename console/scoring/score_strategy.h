// What every scoring strategy shares: the strategy interface, the result records, the rule that
// turns item counts into a result state and the text helpers.
//
// Strategies work on plain texts and nlohmann JSON, touch no database or file and keep no state,
// so one instance may grade on several threads at once.
#pragma once

#include <string>
#include <vector>

namespace cv_question {
namespace scoring {

struct ItemScore {
    std::string itemId;
    double weight = 0.0;      // for composite sub-answers, the sub-question's full score
    double itemScore = 0.0;
    bool isCorrect = false;
    std::string description;
};

struct ScoreResult {
    double score = 0.0;
    int state = 0;            // 1 correct, 2 wrong, 3 partly correct; 0 only when default
    std::string studentAnswer;
    std::string detail;       // compact JSON for the answer row, or empty
    std::vector<ItemScore> items;
};

enum ScoreState : int { StateNone = 0, StateCorrect = 1, StateWrong = 2, StatePartial = 3 };

class IScoreStrategy {
public:
    virtual ~IScoreStrategy() = default;
    // rightAnswer: the standard answer stored with the answer row; studentAnswer: the student's
    // answer text; fullScore: the points the question or sub-question is worth.
    virtual ScoreResult score(const std::string& rightAnswer, const std::string& studentAnswer,
                              double fullScore) const = 0;
};

// Counts of items: total <= 0 or correct >= total -> 1; correct > 0 -> 3; else 2.
int stateFromCounts(int correct, int total);

// Without leading and trailing space, tab, line feed, vertical tab, form feed, carriage return.
std::string trimWhitespace(const std::string& text);

// Pieces between occurrences of delimiter, trimmed; empty pieces dropped.
std::vector<std::string> splitTrimmed(const std::string& text, const std::string& delimiter);

// value limited to [0, fullScore] (0 when fullScore is below 0 or value is not a number).
double clampScore(double value, double fullScore);

} // namespace scoring
} // namespace cv_question
