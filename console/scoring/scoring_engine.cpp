#include "console/scoring/scoring_engine.h"

#include "common/question_kinds.h"
#include "console/scoring/composite_scorer.h"
#include "console/scoring/item_scorers.h"
#include "console/scoring/text_scorers.h"

namespace cv_question {
namespace scoring {

ScoringRegistry& ScoringEngine::registry() {
    static ScoringRegistry reg;
    return reg;
}

void ScoringEngine::registerDefaults(ScoringRegistry& registry) {
    auto put = [&registry](int code, std::unique_ptr<IScoreStrategy> s) {
        registry[static_cast<cv_paper::QuestionType>(code)] = std::move(s);
    };
    put(cv_kind::SingleChoice, std::make_unique<ExactMatchScorer>());
    put(cv_kind::Judge, std::make_unique<ExactMatchScorer>());
    put(cv_kind::MultiChoice, std::make_unique<MultiChoiceScorer>());
    put(cv_kind::Blank, std::make_unique<BlankScorer>());
    put(cv_kind::Composite, std::make_unique<CompositeScorer>(&registry));
    for (int code : cv_kind::OfficeOperations)
        put(code, std::make_unique<OperationScorer>());
    for (int code = cv_kind::WebFirst; code <= cv_kind::WebLast; ++code)
        put(code, std::make_unique<WebScorer>());
    put(cv_kind::Browser, std::make_unique<BrowserScorer>());
    for (int code = cv_kind::ShowFirst; code <= cv_kind::ShowLast; ++code)
        put(code, std::make_unique<ShowScorer>());
}

ScoreResult ScoringEngine::score(const ScoringRegistry& registry, cv_paper::QuestionType type,
                                 const std::string& rightAnswer, const std::string& studentAnswer,
                                 double fullScore) {
    const auto it = registry.find(type);
    if (it != registry.end() && it->second)
        return it->second->score(rightAnswer, studentAnswer, fullScore);
    const GenericScorer generic;
    return generic.score(rightAnswer, studentAnswer, fullScore);
}

} // namespace scoring
} // namespace cv_question
