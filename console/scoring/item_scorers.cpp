#include "console/scoring/item_scorers.h"

#include "common/cv_log.h"
#include "console/scoring/json_fields.h"

#include <algorithm>
#include <cmath>
#include <map>

namespace cv_question {
namespace scoring {

using namespace json_fields;

namespace {

double nonNegative(double w) {
    return (std::isnan(w) || w < 0) ? 0.0 : w;
}

ScoreResult zeroResult(const std::string& studentAnswer) {
    ScoreResult r;
    r.studentAnswer = studentAnswer;
    r.score = 0.0;
    r.state = StateWrong;
    return r;
}

void warnUnusable(const char* scorer, const char* reason) {
    CVLOG_WARN << (std::string(scorer) + ": empty or unparsable answer, score 0 (reason=" + reason + ")");
}

// Adds one graded item to the result and to the running counts.
void recordItem(ScoreResult& r, const json& item, double weight, bool correct, int& correctCount,
                double& correctWeight) {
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
json readFields(const json& item, const char* const (&keys)[N]) {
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

} // namespace

const char* const kNotGradedAutomatically = "未自动评分";

double itemCorrectRatio(const json& stored, const json* posted, const json& verdicts, bool* graded) {
    if (graded)
        *graded = false;
    try {
        const std::string itemId = stored.is_object() && stored.contains("itemId") && stored["itemId"].is_string()
                                       ? stored["itemId"].get<std::string>()
                                       : std::string();
        if (verdicts.is_object()) {
            const auto verdict = verdicts.find(itemId);
            if (verdict != verdicts.end() && verdict->is_boolean()) {
                if (graded)
                    *graded = true;
                return verdict->get<bool>() ? 1.0 : 0.0;
            }
        }
        const auto reference = stored.is_object() ? stored.find("answer") : stored.end();
        if (reference == stored.end() || !reference->is_string() || trimWhitespace(reference->get<std::string>()).empty())
            return 0.0;
        if (graded)
            *graded = true;
        if (!posted || !posted->is_object())
            return 0.0;
        const auto student = posted->find("studentAnswer");
        if (student == posted->end() || !student->is_string())
            return 0.0;
        return trimWhitespace(reference->get<std::string>()) == trimWhitespace(student->get<std::string>()) ? 1.0 : 0.0;
    } catch (...) {
        CVLOG_WARN << "itemCorrectRatio: exception grading item, treat as incorrect";
        return 0.0;
    }
}

std::string buildItemDetail(const std::vector<ItemScore>& items, const std::string& extraInfo) {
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
                                   double fullScore) const {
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
                             double fullScore) const {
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
    // The items, their weights, the reference answers, the weight type and the verdicts of the
    // checks are the console's own (the row's standard record); of the student's text only each
    // item's "studentAnswer" and the extra text count.
    const json reference = parseStrict(rightAnswer);
    const json none = json::array();
    const json& stored = reference.is_object() && reference.contains("items") && reference["items"].is_array()
                             ? reference["items"]
                             : none;
    if (stored.empty()) {
        warnUnusable("WebScorer", "no_reference_items");
        return r;
    }
    const json noVerdicts = json::object();
    const json& verdicts = reference.contains("checked") ? reference["checked"] : noVerdicts;
    std::string weightType;
    if (reference.contains("weightType")) {
        const json& w = reference["weightType"];
        weightType = w.is_string() ? trimWhitespace(w.get<std::string>()) : w.is_number_integer() ? w.dump() : "";
    }
    const std::string extraInfo = stringOr(doc, "extraInfo", std::string());

    // The student's items by id (the first of each id); items the question does not hold are not read.
    static const json kEmpty = json::array();
    const json* posted = &kEmpty;
    if (doc.contains("answerList") && doc["answerList"].is_array())
        posted = &doc["answerList"];
    else if (doc.contains("items") && doc["items"].is_array())
        posted = &doc["items"];
    std::map<std::string, const json*> byId;
    for (const json& item : *posted) {
        if (item.is_object() && item.contains("itemId") && item["itemId"].is_string())
            byId.emplace(item["itemId"].get<std::string>(), &item);
    }

    auto weightOf = [](const json& item) {
        const auto w = item.is_object() ? item.find("weight") : item.end();
        return w != item.end() && w->is_number() ? nonNegative(w->get<double>()) : 1.0;
    };
    double total = 0.0;
    for (const json& item : stored)
        total += weightOf(item);

    double acc = 0.0;
    double acc3 = 0.0;
    int correctCount = 0;
    json detailItems = json::array();
    r.items.reserve(stored.size());
    for (const json& item : stored) {
        const std::string itemId = item.is_object() && item.contains("itemId") && item["itemId"].is_string()
                                       ? item["itemId"].get<std::string>()
                                       : std::string();
        const auto found = byId.find(itemId);
        const json* mine = found != byId.end() ? found->second : nullptr;
        const double weight = weightOf(item);
        bool graded = false;
        const double ratio = itemCorrectRatio(item, mine, verdicts, &graded);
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
        is.itemId = itemId;
        is.weight = weight;
        is.itemScore = weight * ratio;
        is.isCorrect = ratio > 0;
        if (!graded)
            is.description = kNotGradedAutomatically;
        json detail = {{"itemId", is.itemId}, {"weight", is.weight}, {"itemScore", is.itemScore},
                       {"isCorrect", is.isCorrect}};
        if (mine && mine->contains("studentAnswer") && (*mine)["studentAnswer"].is_string())
            detail["studentAnswer"] = (*mine)["studentAnswer"];
        if (!is.description.empty())
            detail["description"] = is.description;
        detailItems.push_back(std::move(detail));
        r.items.push_back(std::move(is));
    }
    r.score = clampScore(weightType == "3" ? acc3 : acc, fullScore);
    r.state = stateFromCounts(correctCount, static_cast<int>(stored.size()));
    r.detail = dumpCompact(json{{"answerList", std::move(detailItems)}, {"extraInfo", extraInfo}});
    return r;
}

ScoreResult BrowserScorer::score(const std::string&, const std::string& studentAnswer,
                                 double fullScore) const {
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
