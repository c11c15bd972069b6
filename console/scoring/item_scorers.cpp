#include "console/scoring/item_scorers.h"

#include "common/cv_log.h"
#include "console/scoring/json_fields.h"

#include <algorithm>
#include <cmath>

namespace cv_question {
namespace scoring {

using namespace json_fields;

namespace {

double nonNegative(double w)
{
    return (std::isnan(w) || w < 0) ? 0.0 : w;
}

double clampRatio(double r)
{
    if (std::isnan(r) || r <= 0)
        return 0.0;
    return r > 1 ? 1.0 : r;
}

ScoreResult zeroResult(const std::string& studentAnswer)
{
    ScoreResult r;
    r.studentAnswer = studentAnswer;
    r.score = 0.0;
    r.state = StateWrong;
    return r;
}

void warnUnusable(const char* scorer, const char* reason)
{
    CVLOG_WARN << (std::string(scorer) + ": empty or unparsable answer, score 0 (reason=" + reason + ")");
}

// Adds one graded item to the result and to the running counts.
void recordItem(ScoreResult& r, const json& item, double weight, bool correct, int& correctCount,
                double& correctWeight)
{
    if (correct) {
        ++correctCount;
        correctWeight += weight;
    }
    ItemScore is;
    is.itemId = stringOr(item, "itemId", std::string());
    is.weight = weight;
    is.itemScore = correct ? weight : 0.0;
    is.isCorrect = correct;
    r.items.push_back(std::move(is));
}

// The members of an item that a scorer read, as the student's answer sent them; only scalar
// values, so a detail never carries a copy of anything else the answer held.
template <size_t N>
json readFields(const json& item, const char* const (&keys)[N])
{
    json out = json::object();
    if (!item.is_object())
        return out;
    for (const char* key : keys) {
        const auto it = item.find(key);
        if (it != item.end() && it->is_primitive())
            out[key] = *it;
    }
    return out;
}

const char* const kOperationFields[] = {"itemId", "weight", "isCorrect", "isRight"};
const char* const kWebFields[] = {"itemId", "weight", "correctRatio", "isCorrect", "isRight", "answer", "studentAnswer"};

} // namespace

double itemCorrectRatio(const json& item)
{
    try {
        if (!item.is_object())
            return 0.0;
        const auto ratio = item.find("correctRatio");
        if (ratio != item.end() && ratio->is_number())
            return clampRatio(ratio->get<double>());
        const auto isCorrect = item.find("isCorrect");
        if (isCorrect != item.end()) {
            if (isCorrect->is_boolean())
                return isCorrect->get<bool>() ? 1.0 : 0.0;
            if (isCorrect->is_number())
                return isCorrect->get<double>() != 0 ? 1.0 : 0.0;
            return 0.0;
        }
        const auto isRight = item.find("isRight");
        if (isRight != item.end() && isRight->is_boolean())
            return isRight->get<bool>() ? 1.0 : 0.0;
        const auto answer = item.find("answer");
        const auto student = item.find("studentAnswer");
        if (answer != item.end() && student != item.end() && answer->is_string() && student->is_string())
            return trimWhitespace(answer->get<std::string>()) == trimWhitespace(student->get<std::string>())
                       ? 1.0
                       : 0.0;
        return 0.0;
    } catch (...) {
        CVLOG_WARN << "itemCorrectRatio: exception grading item, treat as incorrect";
        return 0.0;
    }
}

std::string buildItemDetail(const std::vector<ItemScore>& items, const std::string& extraInfo)
{
    json list = json::array();
    for (const ItemScore& it : items) {
        json o = {{"itemId", it.itemId},
                  {"weight", it.weight},
                  {"itemScore", it.itemScore},
                  {"isCorrect", it.isCorrect}};
        if (!it.description.empty())
            o["description"] = it.description;
        list.push_back(std::move(o));
    }
    return dumpCompact(json{{"answerList", std::move(list)}, {"extraInfo", extraInfo}});
}

ScoreResult OperationScorer::score(const std::string&, const std::string& studentAnswer,
                                   double fullScore) const
{
    ScoreResult r = zeroResult(studentAnswer);
    auto reject = [&r](const char* reason) {
        r.score = 0.0;
        r.state = StateWrong;
        r.detail = dumpCompact(json{{"error", reason}});
        CVLOG_WARN << "OperationScorer: reject empty/invalid answerList (" << reason
                   << "), score forced to 0";
        return r;
    };

    const json doc = parseStrict(studentAnswer);
    if (doc.is_discarded())
        return reject("parse_failed");

    const json* list = nullptr;
    std::string extraInfo;
    if (doc.is_array()) {
        list = &doc;
    } else if (doc.is_object() && doc.contains("answerList")) {
        list = &doc["answerList"];
        const auto extra = doc.find("extraInfo");
        if (extra != doc.end()) {
            if (!extra->is_string())
                return reject("parse_failed");
            extraInfo = extra->get<std::string>();
        }
    } else {
        return reject("no_answer_list");
    }
    if (!list->is_array() || list->empty())
        return reject("empty_answer_list");

    double total = 0.0;
    double correctWeight = 0.0;
    int correctCount = 0;
    json detailItems = json::array();
    r.items.reserve(list->size());
    for (const json& item : *list) {
        const double weight = nonNegative(numberOr(item, "weight", 1.0));
        detailItems.push_back(readFields(item, kOperationFields));
        total += weight;
        bool correct = false;
        try {
            const auto isCorrect = item.find("isCorrect");
            const auto isRight = item.find("isRight");
            if (isCorrect != item.end() && isCorrect->is_boolean())
                correct = isCorrect->get<bool>();
            else if (isRight != item.end() && isRight->is_boolean())
                correct = isRight->get<bool>();
        } catch (...) {
            CVLOG_WARN << "OperationScorer: exception reading correctness flag, treat as incorrect";
            correct = false;
        }
        recordItem(r, item, weight, correct, correctCount, correctWeight);
    }
    if (!(total > 0))
        return reject("zero_total_weight");

    r.score = clampScore(correctWeight * fullScore / total, fullScore);
    r.state = stateFromCounts(correctCount, static_cast<int>(list->size()));
    r.detail = dumpCompact(json{{"answerList", std::move(detailItems)}, {"extraInfo", extraInfo}});
    return r;
}

ScoreResult WebScorer::score(const std::string& rightAnswer, const std::string& studentAnswer,
                             double fullScore) const
{
    ScoreResult r = zeroResult(studentAnswer);
    const json doc = parseStrict(studentAnswer);
    if (doc.is_discarded()) {
        warnUnusable("WebScorer", "parse_failed");
        return r;
    }
    if (!doc.is_object()) {
        warnUnusable("WebScorer", "not_object");
        return r;
    }
    static const json kEmpty = json::array();
    const json* items = &kEmpty;
    if (doc.contains("answerList"))
        items = &doc["answerList"];
    else if (doc.contains("items"))
        items = &doc["items"];
    if (!items->is_array() || items->empty()) {
        warnUnusable("WebScorer", "empty_items");
        return r;
    }

    // The weight type is seeded into the row's standard answer; the student's text has no say.
    const std::string weightType = trimWhitespace(rightAnswer);
    const std::string extraInfo = stringOr(doc, "extraInfo", std::string());

    double total = 0.0;
    for (const json& item : *items)
        total += nonNegative(numberOr(item, "weight", 1.0));

    double acc = 0.0;
    double acc3 = 0.0;
    int correctCount = 0;
    json detailItems = json::array();
    r.items.reserve(items->size());
    for (const json& item : *items) {
        const double weight = nonNegative(numberOr(item, "weight", 1.0));
        const double ratio = itemCorrectRatio(item);
        detailItems.push_back(readFields(item, kWebFields));
        if (ratio > 0)
            ++correctCount;
        if (weightType == "2") {
            acc += weight * fullScore * ratio;
        } else if (weightType == "3") {
            if (ratio > 0)
                acc3 += weight;
        } else if (total > 0) {
            acc += weight * fullScore / total * ratio;
        }
        ItemScore is;
        is.itemId = stringOr(item, "itemId", std::string());
        is.weight = weight;
        is.itemScore = weight * ratio;
        is.isCorrect = ratio > 0;
        r.items.push_back(std::move(is));
    }
    r.score = clampScore(weightType == "3" ? acc3 : acc, fullScore);
    r.state = stateFromCounts(correctCount, static_cast<int>(items->size()));
    r.detail = dumpCompact(json{{"answerList", std::move(detailItems)}, {"extraInfo", extraInfo}});
    return r;
}

ScoreResult BrowserScorer::score(const std::string&, const std::string& studentAnswer,
                                 double fullScore) const
{
    ScoreResult r = zeroResult(studentAnswer);
    const json doc = parseStrict(studentAnswer);
    if (doc.is_discarded()) {
        warnUnusable("BrowserScorer", "parse_failed");
        return r;
    }
    const json* items = nullptr;
    if (doc.is_array())
        items = &doc;
    else if (doc.is_object() && doc.contains("items"))
        items = &doc["items"];
    if (!items) {
        warnUnusable("BrowserScorer", "no_items");
        return r;
    }
    if (!items->is_array() || items->empty()) {
        warnUnusable("BrowserScorer", "empty_items");
        return r;
    }

    double total = 0.0;
    double correctWeight = 0.0;
    int correctCount = 0;
    r.items.reserve(items->size());
    for (const json& item : *items) {
        const double weight = nonNegative(numberOr(item, "weight", 1.0));
        total += weight;
        bool correct = false;
        if (item.contains("isRight"))
            correct = booleanAt(item, "isRight");
        else if (item.contains("isCorrect"))
            correct = booleanAt(item, "isCorrect");
        recordItem(r, item, weight, correct, correctCount, correctWeight);
    }
    if (total > 0)
        r.score = clampScore(correctWeight * fullScore / total, fullScore);
    r.detail = buildItemDetail(r.items, std::string());
    r.state = stateFromCounts(correctCount, static_cast<int>(items->size()));
    return r;
}

} // namespace scoring
} // namespace cv_question
