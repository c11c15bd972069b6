// The report's question analysis: the records of the scan grouped per question, sub-question and
// assessment point into the objective list (with option choices), the operation list (with
// assessment points) and the composite list (one row per sub-question), each in natural order of
// the question ids.
#pragma once

#include "console/stats/stats_accumulator.h"

#include <QJsonArray>
#include <QJsonObject>
#include <QMap>
#include <QString>

#include <map>
#include <vector>

namespace cv_mivo {

// The working maps of one buildQuestionInfo call.
struct QuestionRecordMaps {
    std::map<QString, QuestionStat> topRecords;                              // question id
    std::map<QString, std::map<QString, QuestionStat>> subRecords;           // composite id, sub id
    std::map<QString, std::vector<QuestionStat>> questionPoints;             // parent question id
    std::map<QString, std::map<QString, std::vector<QuestionStat>>> subPoints;  // composite id, sub id
};

// {objectiveList, operationList, combinationList}. Expects the point records' draw counts set
// (fillPointDrawCounts).
QJsonObject buildQuestionInfo(const StatsAccumulator& acc);

// The sub-question rows of one composite, ascending by sub id.
QJsonArray buildSubList(const QString& compositeId, const QuestionRecordMaps& maps,
                        const QMap<QString, int>& answeredCounts, const QMap<QString, int>& allCorrectCounts);

// Row writers.
QJsonObject writeQuestionRowCommon(const QuestionStat& s);
void writeSubQuestionFields(QJsonObject& row, const QuestionStat& s);
QJsonObject writeObjectiveRow(const QuestionStat& s, bool withSubFields);
QJsonObject writeOperationRow(const QuestionStat& s, const std::vector<QuestionStat>& points, bool withSubFields);

} // namespace cv_mivo
