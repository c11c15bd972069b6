// Paper templates as the central platform delivers them: modules and groups like a paper, each
// group saying how its questions are found (selection strategies or fixed questions by id).
#pragma once

#include "console/paper/question_type.h"

#include <QByteArray>
#include <QJsonObject>
#include <QString>
#include <QVector>

namespace cv_paper {

struct StrategyEntry {
    QString abilityId;
    QString knowledgeIds;
    QString difficultyLevels;   // "a,b,c": how many questions of level 1, 2 and 3
    double score = 0.0;         // points of each selected question
};

struct FixedQuestionRef {
    QString questionId;
    double score = 0.0;
};

struct TemplateGroup {
    QuestionType questionType = 0;
    QString questionTypeCaption;
    qint32 optionOrder = 0;     // 1: shuffle the options of choice questions
    qint32 questionOrder = 0;   // 1: shuffle the questions of the group
    qint32 selectType = 0;      // 1: select-one group
    QVector<StrategyEntry> strategyList;
    QVector<FixedQuestionRef> examinationPaperQuestions;
    QJsonObject extra;
};

struct TemplateModule {
    QString title;
    QString moduleDesc;
    QString type;
    QVector<TemplateGroup> groupList;
    QJsonObject extra;
};

struct PaperTemplate {
    QString id;
    QString title;
    QString mode;               // derived: "6" when some group has selectType 1, else "1"
    double score = 0.0;
    qint32 minute = 0;
    QVector<TemplateModule> moduleList;
    QJsonObject extra;
};

PaperTemplate templateFromJson(const QJsonObject& obj);
// A default template when the bytes are not a JSON object.
PaperTemplate templateFromJsonBytes(const QByteArray& utf8);

} // namespace cv_paper
