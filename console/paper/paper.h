// The paper tree a student answers (modules, groups, questions, sub-questions), how papers and
// single questions are read from their JSON form, and the student view that strips every answer.
//
// Reading is lenient: missing keys give defaults, numbers and ids accept JSON numbers and numeric
// strings, and unknown keys are kept per level in `extra` and written back unchanged.
#pragma once

#include "console/paper/question_type.h"

#include <QByteArray>
#include <QJsonArray>
#include <QJsonObject>
#include <QList>
#include <QString>
#include <QVector>

#include <memory>

namespace cv_paper {

class QuestionBody;

struct Question {
    QString id;
    QuestionType type = 0;
    double score = 0.0;
    double weight = 0.0;              // weight of a sub-question within its composite question
    QString questionTypeCaption;
    QString materialUrl;
    qint32 state = 0;
    qint32 correctState = 0;
    qint32 upCloudState = 0;
    double studentScore = 0.0;
    QString studentAnswer;
    QString rightAnswer;
    QJsonObject answerDetails;
    std::shared_ptr<QuestionBody> body;   // shared by copies of the question
    QJsonObject extra;
};

struct QuestionGroup {
    QuestionType questionType = 0;
    QString questionTypeCaption;
    qint32 optionOrder = 0;     // 1: options of choice questions were shuffled
    qint32 questionOrder = 0;   // 1: questions were shuffled
    qint32 selectType = 0;      // 1: select-one group
    QVector<Question> questionList;
    QJsonObject extra;
};

struct QuestionModule {
    QString title;
    QString moduleDesc;
    QString type;
    QVector<QuestionGroup> groupList;
    QJsonObject extra;
};

struct Paper {
    QString id;
    QString title;
    QString mode;               // "6" with select-one groups, "1" otherwise
    double score = 0.0;
    qint32 minute = 0;
    QVector<QuestionModule> moduleList;
    QString waitSelectQuesIds;  // comma-separated select-one alternatives still to choose between
    QJsonObject extra;
};

Paper paperFromJson(const QJsonObject& obj);
// A default Paper when the bytes are not a JSON object.
Paper paperFromJsonBytes(const QByteArray& utf8);
Question questionFromJson(const QJsonObject& obj);
// A copy of the question with a body of its own (a plain copy shares the body).
Question cloneQuestion(const Question& question);

QJsonObject paperToStudentJson(const Paper& paper);
QByteArray paperToStudentJsonBytes(const Paper& paper);   // compact UTF-8
QJsonObject questionToStudentJson(const Question& question);

// Removes answers, marking details and option selections in place, recursively.
void stripAnswers(QJsonObject& question);

// True when a select-one group holds a top-level question with exactly this id.
bool isInSelectGroup(const Paper& paper, const QString& questionId);

// The distinct positive question types of paper or template texts, ascending.
QJsonArray collectQuestionTypes(const QList<QByteArray>& paperJsonTexts);

QString fromUtf8Append(const QByteArray& bytes, const QString& tail);

} // namespace cv_paper
