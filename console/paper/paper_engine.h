// The process-wide entry point of the paper engine: logs and hands the work to PaperBuilder.
#pragma once

#include "console/paper/answer_map.h"
#include "console/paper/paper_builder.h"

namespace cv_paper {

class PaperEngine {
public:
    static PaperEngine& instance();

    PaperBuildResult createPaper(const PaperTemplate& tpl, IQuestionProvider* provider) const;
    AnswerMap buildAnswerMap(const Paper& paper, const QString& paperId, const QString& studentCode) const;
    PaperBuildResult rebuildSelectedPaper(const Paper& paper, const QString& questionId) const;

    PaperEngine(const PaperEngine&) = delete;
    PaperEngine& operator=(const PaperEngine&) = delete;

private:
    PaperEngine() = default;
    PaperBuilder builder_;
};

} // namespace cv_paper
