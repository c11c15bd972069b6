// The seeds of a student's answer rows: one per question, one per sub-question of a composite
// question, keyed "q" or "q:sub" in key order.
#pragma once

#include "console/paper/paper.h"
#include "console/paper/question_type.h"

#include <QJsonObject>
#include <QMap>
#include <QString>

namespace cv_paper {

struct AnswerSeed {
    QString studentCode;
    QString paperId;
    QString questionId;
    QString subId;                 // empty for a plain question
    QuestionType questionType = 0; // 20 for every row of a composite question
    QuestionType subType = 0;      // 0 for a plain question
    QString extraInfo;
    QString studentAnswer;
    double score = 0.0;            // points of the item
    double studentScore = 0.0;
    qint32 state = 0;
    qint32 correctState = 0;
    qint32 upCloudState = 0;
    QJsonObject answerDetails;
};

// Ordered by plain comparison of the keys; a later insert under a key replaces the earlier seed.
using AnswerMap = QMap<QString, AnswerSeed>;

// Sets the seed's extraInfo and initial answerDetails from the item (question or sub-question).
void fillAnswerSeed(const Question& item, AnswerSeed& seed);

// The standard record by which a web item (types 51-59) is graded: compact JSON
// {"items":[{"itemId","weight","answer"}...],"weightType":...}, the items as the question holds
// them (an item's weight only when it is a number, its answer only when it is a text).
QString webStandardRecord(const Question& item);

} // namespace cv_paper
