// Where the paper builder gets its questions from: the exam database's question bank in the
// console, a fake in tests.
#pragma once

#include "console/paper/paper.h"

#include <QString>
#include <QVector>

namespace cv_paper {

class IQuestionProvider {
public:
    virtual ~IQuestionProvider() = default;
    // Candidates for one strategy entry and one difficulty level ("1", "2" or "3").
    virtual QVector<Question> fetchByStrategy(const QString& abilityId, const QString& knowledgeIds,
                                              const QString& difficultyLevel,
                                              QuestionType questionType) = 0;
    // The question with that id, or a Question with an empty id.
    virtual Question fetchById(const QString& questionId) = 0;
};

} // namespace cv_paper
