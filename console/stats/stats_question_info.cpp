#include "console/stats/stats_question_info.h"

#include "common/question_kinds.h"
#include "console/stats/stats_values.h"

#include <QStringList>

#include <algorithm>

namespace cv_mivo {

namespace {

bool questionStatLess(const QuestionStat* a, const QuestionStat* b) {
    if (a->type != b->type)
        return a->type < b->type;
    if (a->questionId != b->questionId) {
        if (naturalCompare(a->questionId, b->questionId))
            return true;
        if (naturalCompare(b->questionId, a->questionId))
            return false;
    }
    if (a->subType != b->subType)
        return a->subType < b->subType;
    // Sub ids in natural order; ids that differ only in leading zeros by their text, so that the
    // order stays strict. Points of one sub id by index, then name.
    if (naturalCompare(a->subId, b->subId))
        return true;
    if (naturalCompare(b->subId, a->subId))
        return false;
    if (a->subId != b->subId)
        return a->subId < b->subId;
    if (a->index != b->index)
        return a->index < b->index;
    return a->pointName < b->pointName;
}

// A point record turned into the row record of its question.
QuestionStat rowRecordOf(const QuestionStat& firstPoint, int answerCount, int correctCount) {
    QuestionStat row = firstPoint;
    row.isPoint = false;
    row.pointName.clear();
    row.index = 0;
    row.pointNameEmpty = false;
    row.answerCount = answerCount;
    row.correctCount = correctCount;
    return row;
}

} // namespace

QJsonObject writeQuestionRowCommon(const QuestionStat& s) {
    QJsonObject row;
    row.insert(QStringLiteral("questionId"), s.questionId);
    row.insert(QStringLiteral("questionType"), s.type);
    row.insert(QStringLiteral("typeCaption"), s.typeCaption);
    row.insert(QStringLiteral("description"), s.description);
    row.insert(QStringLiteral("difficultyLevel"), s.difficultyLevel);
    row.insert(QStringLiteral("difficultyCaption"), s.difficultyLevelCaption);
    row.insert(QStringLiteral("abilityLevel"), s.abilityLevel);
    row.insert(QStringLiteral("abilityCaption"), s.abilityLevelCaption);
    row.insert(QStringLiteral("knowledgeId"), s.knowledgeId);
    row.insert(QStringLiteral("knowledgeCaption"), s.knowledgeIdCaption);
    row.insert(QStringLiteral("drawCount"), s.drawCount);
    row.insert(QStringLiteral("answerCount"), s.answerCount);
    row.insert(QStringLiteral("correctCount"), s.correctCount);
    row.insert(QStringLiteral("answerRate"), countRate(s.answerCount, s.drawCount));
    row.insert(QStringLiteral("correctRate"), countRate(s.correctCount, s.answerCount));
    row.insert(QStringLiteral("analysis"), s.analysis);
    return row;
}

void writeSubQuestionFields(QJsonObject& row, const QuestionStat& s) {
    if (s.subId.isEmpty()) {
        row.insert(QStringLiteral("subQuestionId"), QJsonValue(QJsonValue::Null));
        row.insert(QStringLiteral("subQuestionType"), QJsonValue(QJsonValue::Null));
        return;
    }
    row.insert(QStringLiteral("subQuestionId"), s.subId);
    row.insert(QStringLiteral("subQuestionType"), s.subType);
}

QJsonObject writeObjectiveRow(const QuestionStat& s, bool withSubFields) {
    QJsonObject row = writeQuestionRowCommon(s);
    if (withSubFields)
        writeSubQuestionFields(row, s);
    if (!s.rightAnswer.isEmpty())
        row.insert(QStringLiteral("rightAnswer"), s.rightAnswer);
    row.insert(QStringLiteral("unmatchedCount"), s.unmatchedCount);
    if (!s.options.empty()) {
        QJsonArray options;
        for (const OptionStat& o : s.options) {
            QJsonObject item;
            item.insert(QStringLiteral("code"), o.code);
            item.insert(QStringLiteral("content"), o.content);
            item.insert(QStringLiteral("id"), o.id);
            item.insert(QStringLiteral("count"), o.count);
            item.insert(QStringLiteral("ratio"), countRate(o.count, s.answerCount));
            item.insert(QStringLiteral("isCorrect"), o.isCorrect);
            options.append(item);
        }
        row.insert(QStringLiteral("optionStats"), options);
    }
    return row;
}

QJsonObject writeOperationRow(const QuestionStat& s, const std::vector<QuestionStat>& points, bool withSubFields) {
    QJsonObject row = writeQuestionRowCommon(s);
    if (withSubFields)
        writeSubQuestionFields(row, s);
    if (!points.empty()) {
        QJsonArray items;
        for (const QuestionStat& p : points) {
            QJsonObject item;
            item.insert(QStringLiteral("name"), p.pointName);
            item.insert(QStringLiteral("index"), p.index);
            item.insert(QStringLiteral("drawCount"), p.drawCount);
            item.insert(QStringLiteral("answerCount"), p.answerCount);
            item.insert(QStringLiteral("correctCount"), p.correctCount);
            item.insert(QStringLiteral("correctRate"), countRate(p.correctCount, p.answerCount));
            items.append(item);
        }
        row.insert(QStringLiteral("assessmentPoints"), items);
    }
    return row;
}

QJsonArray buildSubList(const QString& compositeId, const QuestionRecordMaps& maps,
                        const QMap<QString, int>& answeredCounts, const QMap<QString, int>& allCorrectCounts) {
    QStringList subIds;
    const auto records = maps.subRecords.find(compositeId);
    if (records != maps.subRecords.end())
        for (const auto& entry : records->second)
            subIds.append(entry.first);
    const auto points = maps.subPoints.find(compositeId);
    if (points != maps.subPoints.end())
        for (const auto& entry : points->second)
            if (!subIds.contains(entry.first))
                subIds.append(entry.first);
    std::sort(subIds.begin(), subIds.end(), naturalCompare);

    QJsonArray rows;
    for (const QString& subId : subIds) {
        const std::vector<QuestionStat>* subPointList = nullptr;
        if (points != maps.subPoints.end()) {
            const auto it = points->second.find(subId);
            if (it != points->second.end() && !it->second.empty())
                subPointList = &it->second;
        }
        if (subPointList) {
            const QString key = statsUnitKey(compositeId, subId);
            const QuestionStat row = rowRecordOf(subPointList->front(), answeredCounts.value(key, 0),
                                                 allCorrectCounts.value(key, 0));
            rows.append(writeOperationRow(row, *subPointList, true));
            continue;
        }
        QuestionStat record;
        if (records != maps.subRecords.end()) {
            const auto it = records->second.find(subId);
            if (it != records->second.end())
                record = it->second;
        }
        if (cv_kind::isOperationClass(record.subType))
            rows.append(writeOperationRow(record, {}, true));
        else
            rows.append(writeObjectiveRow(record, true));
    }
    return rows;
}

QJsonObject buildQuestionInfo(const StatsAccumulator& acc) {
    std::vector<const QuestionStat*> sorted;
    sorted.reserve(acc.questionStats.size());
    for (const auto& entry : acc.questionStats)
        sorted.push_back(&entry.second);
    std::sort(sorted.begin(), sorted.end(), questionStatLess);

    QuestionRecordMaps maps;
    for (const QuestionStat* s : sorted) {
        if (s->isPoint && !s->subId.isEmpty())
            maps.subPoints[s->questionId][s->subId].push_back(*s);
        else if (s->isPoint)
            maps.questionPoints[s->questionId].push_back(*s);
        else if (!s->subId.isEmpty())
            maps.subRecords[s->questionId][s->subId] = *s;
        else
            maps.topRecords[s->questionId] = *s;
    }

    QJsonArray objectiveList;
    QJsonArray operationList;
    QJsonArray combinationList;
    for (const auto& entry : maps.topRecords) {
        const QuestionStat& s = entry.second;
        if (cv_kind::isObjectiveClass(s.type))
            objectiveList.append(writeObjectiveRow(s, false));
        else if (cv_kind::isOperationClass(s.type))
            operationList.append(writeOperationRow(s, {}, false));
    }
    for (const auto& entry : maps.questionPoints) {
        if (entry.second.empty())
            continue;
        const QuestionStat row = rowRecordOf(entry.second.front(), acc.answeredCounts.value(entry.first, 0),
                                             acc.allCorrectCounts.value(entry.first, 0));
        operationList.append(writeOperationRow(row, entry.second, false));
    }
    for (const auto& entry : maps.topRecords) {
        if (entry.second.type != cv_kind::Composite)
            continue;
        QuestionStat s = entry.second;
        s.drawCount = acc.drawCounts.value(entry.first, 0);
        QJsonObject row = writeQuestionRowCommon(s);
        row.insert(QStringLiteral("answerRate"), QJsonValue(QJsonValue::Null));
        row.insert(QStringLiteral("subList"),
                   buildSubList(entry.first, maps, acc.answeredCounts, acc.allCorrectCounts));
        combinationList.append(row);
    }
    sortRowsByQuestionId(objectiveList);
    sortRowsByQuestionId(operationList);
    sortRowsByQuestionId(combinationList);

    QJsonObject info;
    info.insert(QStringLiteral("objectiveList"), objectiveList);
    info.insert(QStringLiteral("operationList"), operationList);
    info.insert(QStringLiteral("combinationList"), combinationList);
    return info;
}

} // namespace cv_mivo
