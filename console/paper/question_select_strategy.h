// How a template group's questions are chosen: by strategy entries (random picks per difficulty
// level) or by fixed references; plus the helpers both use.
#pragma once

#include "console/paper/paper.h"
#include "console/paper/paper_template.h"
#include "console/paper/question_provider.h"

#include <QString>
#include <QVector>

namespace cv_paper {

class IQuestionSelectStrategy {
public:
    virtual ~IQuestionSelectStrategy() = default;
    virtual QVector<Question> select(const TemplateGroup& group, IQuestionProvider* provider) const = 0;
};

// Uses the group's strategyList.
class StrategySelectStrategy : public IQuestionSelectStrategy {
public:
    QVector<Question> select(const TemplateGroup& group, IQuestionProvider* provider) const override;
};

// Uses the group's examinationPaperQuestions.
class FixedSelectStrategy : public IQuestionSelectStrategy {
public:
    QVector<Question> select(const TemplateGroup& group, IQuestionProvider* provider) const override;
};

// "a,b,c" -> counts; false for fewer than three parts or a part that is not an integer.
bool parseDifficultyLevels(const QString& text, int counts[3]);

// k distinct indices of 0..n-1 in the order drawn; empty when k <= 0, n <= 0 or n < k.
QVector<int> pickDistinctIndices(int k, int n);

// Splits a composite question's score over its sub-questions by weight, two decimals each; the
// last sub-question with a weight above 0 takes the rounding remainder so the parts add up.
void assignCompositeSubScores(Question& question);

// A value rounded to two decimals through its fixed two-decimal text.
double roundTo2(double value);

} // namespace cv_paper
