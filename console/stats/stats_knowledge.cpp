#include "console/stats/stats_knowledge.h"

#include "common/question_kinds.h"
#include "console/stats/stats_values.h"

#include <QJsonObject>

#include <algorithm>
#include <cmath>
#include <vector>

namespace cv_mivo {

namespace {

const char* rateKeyOfType(int type) {
    switch (type) {
    case cv_kind::SingleChoice: return "singleScoreRate";
    case cv_kind::MultiChoice: return "multipleScoreRate";
    case cv_kind::Judge: return "judgeScoreRate";
    case cv_kind::Blank: return "blankScoreRate";
    case cv_kind::BankIndefinite: return "indefiniteScoreRate";
    case cv_kind::BankMatching: return "connectScoreRate";
    case cv_kind::BankOrdering: return "orderScoreRate";
    case cv_kind::Composite: return "combinationScoreRate";
    default: return nullptr;
    }
}

QJsonValue tenthOrNull(double value) {
    if (!std::isfinite(value))
        return QJsonValue(QJsonValue::Null);
    return roundStatsTenth(value);
}

} // namespace

QJsonArray buildKnowledgeList(const StatsAccumulator& acc) {
    std::vector<const KnowledgeStat*> points;
    for (const auto& entry : acc.knowledge)
        points.push_back(&entry.second);
    std::sort(points.begin(), points.end(), [](const KnowledgeStat* a, const KnowledgeStat* b) {
        return naturalCompare(a->knowledgeId, b->knowledgeId);
    });

    QJsonArray rows;
    for (const KnowledgeStat* k : points) {
        QJsonObject row;
        row.insert(QStringLiteral("knowledgeId"), k->knowledgeId);
        row.insert(QStringLiteral("knowledgeName"), k->caption);
        row.insert(QStringLiteral("overallScoreRate"), scoreRate(k->scoreSum, k->fullScoreSum));
        bool anyOperation = false;
        ScoreSums operation;
        for (const auto& entry : k->byType) {
            if (const char* key = rateKeyOfType(entry.first)) {
                row.insert(QLatin1String(key), scoreRate(entry.second.scoreSum, entry.second.fullScoreSum));
            } else if (cv_kind::isOperationClass(entry.first)) {
                anyOperation = true;
                operation.scoreSum += entry.second.scoreSum;
                operation.fullScoreSum += entry.second.fullScoreSum;
            }
        }
        if (anyOperation)
            row.insert(QStringLiteral("operationScoreRate"), scoreRate(operation.scoreSum, operation.fullScoreSum));
        const int n = k->studentRates.size();
        if (n > 0) {
            double sum = 0.0;
            for (double rate : k->studentRates)
                sum += rate;
            const double mean = sum / n;
            double squares = 0.0;
            for (double rate : k->studentRates)
                squares += (rate - mean) * (rate - mean);
            const double variance = squares / n;
            row.insert(QStringLiteral("variance"), tenthOrNull(variance));
            row.insert(QStringLiteral("scoreStdDev"), tenthOrNull(std::sqrt(variance)));
        } else {
            row.insert(QStringLiteral("variance"), QJsonValue(QJsonValue::Null));
            row.insert(QStringLiteral("scoreStdDev"), QJsonValue(QJsonValue::Null));
        }
        rows.append(row);
    }
    return rows;
}

} // namespace cv_mivo
