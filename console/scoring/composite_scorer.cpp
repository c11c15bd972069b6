#include "console/scoring/composite_scorer.h"

#include "common/cv_log.h"
#include "console/scoring/json_fields.h"

#include <cmath>
#include <cstdio>
#include <unordered_map>

namespace cv_question {
namespace scoring {

using namespace json_fields;

namespace {

struct SubStandard {
    std::string id;
    cv_paper::QuestionType type = 0;
    std::string answer;
    double points = 0.0;
};

// An id as text: a string unchanged, an integral number in decimal, another number with six
// decimals; anything else (or no key) the empty text.
std::string idText(const json& obj) {
    const auto it = obj.find("id");
    if (it == obj.end())
        return std::string();
    if (it->is_string())
        return it->get<std::string>();
    if (it->is_number_unsigned())
        return std::to_string(it->get<std::uint64_t>());
    if (it->is_number_integer())
        return std::to_string(it->get<std::int64_t>());
    if (it->is_number_float()) {
        const double d = it->get<double>();
        if (d == std::trunc(d) && std::fabs(d) < 9.2e18)
            return std::to_string(static_cast<long long>(d));
        char buf[64];
        std::snprintf(buf, sizeof buf, "%.6f", d);
        return buf;
    }
    return std::string();
}

// "type": a number (fractions cut toward zero) or a boolean; the low 8 bits select the strategy.
// A number outside the 64-bit range counts as 0.
cv_paper::QuestionType typeCode(const json& obj) {
    const auto it = obj.find("type");
    if (it == obj.end())
        return 0;
    if (it->is_boolean())
        return it->get<bool>() ? 1 : 0;
    if (it->is_number_unsigned())
        return static_cast<cv_paper::QuestionType>(it->get<std::uint64_t>() & 0xFFu);
    if (it->is_number_integer())
        return static_cast<cv_paper::QuestionType>(static_cast<std::uint64_t>(it->get<std::int64_t>()) & 0xFFu);
    if (it->is_number_float()) {
        const double d = std::trunc(it->get<double>());
        if (std::isnan(d) || std::fabs(d) >= 9.2e18)
            return 0;
        return static_cast<cv_paper::QuestionType>(static_cast<std::uint64_t>(static_cast<std::int64_t>(d)) & 0xFFu);
    }
    typeError(*it, "type", "number");
}

const ScoringRegistry& emptyRegistry() {
    static const ScoringRegistry empty;
    return empty;
}

} // namespace

ScoreResult CompositeScorer::score(const std::string& rightAnswer, const std::string& studentAnswer,
                                   double fullScore) const {
    ScoreResult r;
    r.studentAnswer = studentAnswer;
    r.score = 0.0;
    r.state = StateWrong;

    const json standards = parseStrict(rightAnswer);
    std::vector<SubStandard> subs;
    if (!standards.is_discarded() && standards.is_array()) {
        subs.reserve(standards.size());
        for (const json& el : standards) {
            if (!el.is_object())
                continue;
            SubStandard s;
            s.id = idText(el);
            s.type = typeCode(el);
            s.answer = stringOr(el, "answer", std::string());
            s.points = numberOr(el, "score", 0.0);
            subs.push_back(std::move(s));
        }
    }
    if (subs.empty()) {
        CVLOG_WARN << "CompositeScorer: no sub-question standards in the row, score 0";
        return r;
    }

    const json answers = parseStrict(studentAnswer);
    if (answers.is_discarded() || !answers.is_array() || answers.empty())
        return r;

    std::unordered_map<std::string, std::string> byId;
    for (const json& el : answers) {
        if (!el.is_object())
            continue;
        std::string id = idText(el);
        if (id.empty())
            continue;
        byId[id] = stringOr(el, "stuAnswer", std::string());
    }

    const ScoringRegistry& reg = registry_ ? *registry_ : emptyRegistry();
    double total = 0.0;
    int correctCount = 0;
    r.items.reserve(subs.size());
    for (const SubStandard& s : subs) {
        double earned = 0.0;
        bool correct = false;
        const auto found = s.id.empty() ? byId.end() : byId.find(s.id);
        if (found != byId.end()) {
            const ScoreResult sub = ScoringEngine::score(reg, s.type, s.answer, found->second, s.points);
            earned = clampScore(sub.score, s.points);
            correct = sub.state == StateCorrect;
        }
        total += earned;
        if (correct)
            ++correctCount;
        ItemScore is;
        is.itemId = s.id;
        is.weight = s.points;
        is.itemScore = earned;
        is.isCorrect = correct;
        r.items.push_back(std::move(is));
    }
    r.score = clampScore(total, fullScore);
    r.state = stateFromCounts(correctCount, static_cast<int>(subs.size()));
    return r;
}

} // namespace scoring
} // namespace cv_question
