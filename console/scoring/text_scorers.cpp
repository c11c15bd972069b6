#include "console/scoring/text_scorers.h"

#include <algorithm>
#include <set>

namespace cv_question {
namespace scoring {

namespace {

ScoreResult exactMatch(const std::string& rightAnswer, const std::string& studentAnswer,
                       double fullScore) {
    ScoreResult r;
    r.studentAnswer = studentAnswer;
    const std::string right = trimWhitespace(rightAnswer);
    // Without a standard nothing can be right, an empty answer least of all.
    if (!right.empty() && right == trimWhitespace(studentAnswer)) {
        r.score = fullScore;
        r.state = StateCorrect;
    } else {
        r.score = 0.0;
        r.state = StateWrong;
    }
    return r;
}

std::set<std::string> toOptionSet(const std::string& text) {
    const std::vector<std::string> pieces = splitTrimmed(text, ",");
    return std::set<std::string>(pieces.begin(), pieces.end());
}

} // namespace

ScoreResult ExactMatchScorer::score(const std::string& rightAnswer, const std::string& studentAnswer,
                                    double fullScore) const {
    return exactMatch(rightAnswer, studentAnswer, fullScore);
}

ScoreResult GenericScorer::score(const std::string& rightAnswer, const std::string& studentAnswer,
                                 double fullScore) const {
    return exactMatch(rightAnswer, studentAnswer, fullScore);
}

ScoreResult MultiChoiceScorer::score(const std::string& rightAnswer, const std::string& studentAnswer,
                                     double fullScore) const {
    ScoreResult r;
    r.studentAnswer = studentAnswer;
    const std::set<std::string> student = toOptionSet(studentAnswer);
    const std::set<std::string> right = toOptionSet(rightAnswer);
    if (!student.empty() && student == right) {
        r.score = fullScore;
        r.state = StateCorrect;
    } else {
        r.score = 0.0;
        r.state = StateWrong;
    }
    return r;
}

ScoreResult BlankScorer::score(const std::string& rightAnswer, const std::string& studentAnswer,
                               double fullScore) const {
    ScoreResult r;
    r.studentAnswer = studentAnswer;
    r.score = 0.0;
    r.state = StateWrong;
    if (rightAnswer.empty())
        return r;
    const std::vector<std::string> blanks = splitTrimmed(rightAnswer, "$$$");
    const std::size_t count = blanks.size();
    // A standard of blanks only has no blank to answer: never full marks.
    if (count == 0)
        return r;

    std::vector<std::string> parts;
    if (count > 1) {
        parts = splitTrimmed(studentAnswer, ",$$$,");
    } else {
        std::string whole = trimWhitespace(studentAnswer);
        if (!whole.empty())
            parts.push_back(std::move(whole));
    }

    const std::size_t n = std::min(count, parts.size());
    std::size_t correct = 0;
    for (std::size_t i = 0; i < n; ++i) {
        for (const std::string& alt : splitTrimmed(blanks[i], "###")) {
            if (alt == parts[i]) {
                ++correct;
                break;
            }
        }
    }
    if (correct == count) {
        r.score = fullScore;
        r.state = StateCorrect;
    } else if (correct > 0) {
        r.score = static_cast<double>(correct) * fullScore / static_cast<double>(count);
        r.state = StatePartial;
    }
    return r;
}

ScoreResult ShowScorer::score(const std::string&, const std::string& studentAnswer,
                              double fullScore) const {
    ScoreResult r;
    r.studentAnswer = studentAnswer;
    r.score = fullScore;
    r.state = StateCorrect;
    return r;
}

} // namespace scoring
} // namespace cv_question
