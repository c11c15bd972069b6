#include "console/scoring/score_strategy.h"

#include <cmath>

namespace cv_question {
namespace scoring {

namespace {

bool isSpaceByte(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

} // namespace

int stateFromCounts(int correct, int total) {
    if (total <= 0)
        return StateCorrect;
    if (correct >= total)
        return StateCorrect;
    if (correct > 0)
        return StatePartial;
    return StateWrong;
}

std::string trimWhitespace(const std::string& text) {
    std::size_t b = 0;
    std::size_t e = text.size();
    while (b < e && isSpaceByte(text[b]))
        ++b;
    while (e > b && isSpaceByte(text[e - 1]))
        --e;
    return text.substr(b, e - b);
}

std::vector<std::string> splitTrimmed(const std::string& text, const std::string& delimiter) {
    std::vector<std::string> out;
    if (delimiter.empty()) {
        std::string piece = trimWhitespace(text);
        if (!piece.empty())
            out.push_back(std::move(piece));
        return out;
    }
    std::size_t pos = 0;
    for (;;) {
        const std::size_t hit = text.find(delimiter, pos);
        const std::size_t end = (hit == std::string::npos) ? text.size() : hit;
        std::string piece = trimWhitespace(text.substr(pos, end - pos));
        if (!piece.empty())
            out.push_back(std::move(piece));
        if (hit == std::string::npos)
            break;
        pos = hit + delimiter.size();
    }
    return out;
}

double clampScore(double value, double fullScore) {
    if (std::isnan(value) || std::isnan(fullScore) || fullScore <= 0 || value <= 0)
        return 0.0;
    return value > fullScore ? fullScore : value;
}

} // namespace scoring
} // namespace cv_question
