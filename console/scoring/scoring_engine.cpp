#include "console/scoring/scoring_engine.h"

#include "console/scoring/composite_scorer.h"
#include "console/scoring/item_scorers.h"
#include "console/scoring/text_scorers.h"

namespace cv_question {
namespace scoring {

ScoringRegistry& ScoringEngine::registry()
{
    static ScoringRegistry reg;
    return reg;
}

void ScoringEngine::registerDefaults(ScoringRegistry& registry)
{
    auto put = [&registry](int code, std::unique_ptr<IScoreStrategy> s) {
        registry[static_cast<cv_paper::QuestionType>(code)] = std::move(s);
    };
    put(1, std::make_unique<ExactMatchScorer>());
    put(3, std::make_unique<ExactMatchScorer>());
    put(2, std::make_unique<MultiChoiceScorer>());
    put(4, std::make_unique<BlankScorer>());
    put(20, std::make_unique<CompositeScorer>(&registry));
    for (int code : {21, 22, 23, 31, 32, 33})
        put(code, std::make_unique<OperationScorer>());
    for (int code = 51; code <= 59; ++code)
        put(code, std::make_unique<WebScorer>());
    put(60, std::make_unique<BrowserScorer>());
    for (int code = 100; code <= 110; ++code)
        put(code, std::make_unique<ShowScorer>());
}

ScoreResult ScoringEngine::score(const ScoringRegistry& registry, cv_paper::QuestionType type,
                                 const std::string& rightAnswer, const std::string& studentAnswer,
                                 double fullScore)
{
    const auto it = registry.find(type);
    if (it != registry.end() && it->second)
        return it->second->score(rightAnswer, studentAnswer, fullScore);
    const GenericScorer generic;
    return generic.score(rightAnswer, studentAnswer, fullScore);
}

} // namespace scoring
} // namespace cv_question
