// The registry: exactly the registered type codes, one strategy each, the generic fallback.
#include "console/scoring/composite_scorer.h"
#include "console/scoring/item_scorers.h"
#include "console/scoring/scoring_engine.h"
#include "console/scoring/text_scorers.h"

#include <gtest/gtest.h>

#include <set>
#include <typeinfo>

using namespace cv_question::scoring;

TEST(ScoringEngine, RegistersExactlyTheTypeCodes) {
    ScoringRegistry reg;
    ScoringEngine::registerDefaults(reg);
    const IScoreStrategy* first = reg.at(1).get();
    ScoringEngine::registerDefaults(reg);   // a second call replaces, one strategy per code
    EXPECT_NE(reg.at(1).get(), first);

    std::set<int> expected = {1, 2, 3, 4, 20, 21, 22, 23, 31, 32, 33, 60};
    for (int c = 51; c <= 59; ++c)
        expected.insert(c);
    for (int c = 100; c <= 110; ++c)
        expected.insert(c);
    ASSERT_EQ(expected.size(), 32u);
    std::set<int> got;
    for (const auto& kv : reg)
        got.insert(kv.first);
    EXPECT_EQ(got, expected);

    std::set<const IScoreStrategy*> instances;
    for (const auto& kv : reg)
        instances.insert(kv.second.get());
    EXPECT_EQ(instances.size(), 32u);   // every code has its own instance

    struct Row { int code; const std::type_info& kind; };
    const Row rows[] = {{1, typeid(ExactMatchScorer)}, {3, typeid(ExactMatchScorer)}, {2, typeid(MultiChoiceScorer)},
                        {4, typeid(BlankScorer)}, {20, typeid(CompositeScorer)}, {22, typeid(OperationScorer)},
                        {33, typeid(OperationScorer)}, {57, typeid(WebScorer)}, {60, typeid(BrowserScorer)},
                        {103, typeid(ShowScorer)}, {110, typeid(ShowScorer)}};
    for (const Row& r : rows)
        EXPECT_EQ(typeid(*reg.at(static_cast<cv_paper::QuestionType>(r.code))), r.kind) << r.code;
}

TEST(ScoringEngine, UnregisteredCodesAndEmptyRegistryUseGeneric) {
    ScoringRegistry reg;
    ScoringEngine::registerDefaults(reg);
    for (int code : {0, 5, 70, 99, 111, 255}) {
        const ScoreResult right = ScoringEngine::score(reg, static_cast<cv_paper::QuestionType>(code), "k", " k ", 3);
        EXPECT_DOUBLE_EQ(right.score, 3.0) << code;
        EXPECT_EQ(right.state, 1) << code;
        EXPECT_EQ(ScoringEngine::score(reg, static_cast<cv_paper::QuestionType>(code), "k", "j", 3).state, 2);
    }
    // Before registration every type is graded generically, a show item included.
    const ScoringRegistry empty;
    EXPECT_EQ(ScoringEngine::score(empty, 105, "", "", 5).state, 2);
    EXPECT_EQ(ScoringEngine::score(empty, 2, "A,B", "A,B", 5).state, 1);
    EXPECT_EQ(ScoringEngine::score(empty, 2, "A,B", "B,A", 5).state, 2);
}

TEST(ScoringEngine, ProcessRegistryIsOneObject) {
    EXPECT_EQ(&ScoringEngine::registry(), &ScoringEngine::registry());
}
