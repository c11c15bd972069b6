#include "console/paper/paper_engine.h"

#include "common/qt/cv_log_qt.h"

namespace cv_paper {

PaperEngine& PaperEngine::instance() {
    static PaperEngine engine;
    return engine;
}

PaperBuildResult PaperEngine::createPaper(const PaperTemplate& tpl, IQuestionProvider* provider) const {
    CVLOGQT_INFO << "PaperEngine: creating paper for template " << tpl.id;
    return builder_.build(tpl, provider);
}

AnswerMap PaperEngine::buildAnswerMap(const Paper& paper, const QString& paperId,
                                      const QString& studentCode) const {
    CVLOGQT_INFO << "PaperEngine: building answer map for paper " << paperId << " student "
                 << studentCode;
    AnswerMap map;
    for (const QuestionModule& m : paper.moduleList)
        for (const QuestionGroup& g : m.groupList)
            for (const Question& q : g.questionList)
                builder_.insertToAnswerMap(q, map, paperId, studentCode);
    return map;
}

PaperBuildResult PaperEngine::rebuildSelectedPaper(const Paper& paper, const QString& questionId) const {
    CVLOGQT_INFO << "PaperEngine: rebuilding paper after choosing question " << questionId;
    return builder_.rebuildSelectedPaper(paper, questionId);
}

} // namespace cv_paper
