// Builds a student's paper from a template: checks the template against the bank, selects each
// group's questions, clears right answers, shuffles where asked and checks the select-one design.
// Also seeds answer maps and rebuilds a paper after a select-one choice.
#pragma once

#include "console/paper/answer_map.h"
#include "console/paper/paper.h"
#include "console/paper/paper_template.h"
#include "console/paper/question_provider.h"

#include <QString>

namespace cv_paper {

enum PaperError : int {
    PaperSuccess = 0,
    PaperInvalidTemplate = 1,
    PaperNotEnoughQuestions = 2,
    PaperDataProviderError = 3,
};

// "success", "invalid template", "not enough questions in bank", "data provider error",
// "unknown error".
QString paperErrorText(int code);

struct PaperBuildResult {
    Paper paper;
    qint32 code = PaperSuccess;
    QString message;
};

// The option member that keeps an option's code in the question bank (its original "code", else
// its original position letter). Shuffled options are relabelled by their new position while the
// bank's standard answer keeps the bank's letters; whoever seeds the standard answer maps it
// through this member. Options of questions that were not shuffled do not carry it: their "code"
// is the bank's.
extern const char* const kOptionBankCode;

// "A" .. "Z", then "AA", "AB", ... for option position p (from 0).
QString optionCodeForPosition(int p);

// Sets the body answer of the question (and of its sub-questions) to the empty text by type.
void clearAnswers(Question& question);
// Shuffles the options of the group's choice questions (and choice sub-questions), keeping each
// option's bank code and relabelling "code" by the new position.
void shuffleOptions(QuestionGroup& group);
void shuffleQuestions(QuestionGroup& group);

class PaperBuilder {
public:
    PaperBuildResult build(const PaperTemplate& tpl, IQuestionProvider* provider) const;
    bool preValidate(const PaperTemplate& tpl, IQuestionProvider* provider) const;
    void insertToAnswerMap(const Question& question, AnswerMap& map, const QString& paperId,
                           const QString& studentCode) const;
    PaperBuildResult rebuildSelectedPaper(const Paper& paper, const QString& questionId) const;
};

} // namespace cv_paper
