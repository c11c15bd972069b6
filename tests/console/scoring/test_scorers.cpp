// Every scorer through the registry: (type, standard, answer, full score) -> (score, state,
// detail), plus the shared text helpers, the item lists and the errors that leave the registry.
#include "console/scoring/item_scorers.h"
#include "console/scoring/score_strategy.h"
#include "console/scoring/scoring_engine.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <string>
#include <vector>

using namespace cv_question::scoring;

namespace {

const ScoringRegistry& defaults() {
    static ScoringRegistry reg = [] {
        ScoringRegistry r;
        ScoringEngine::registerDefaults(r);
        return r;
    }();
    return reg;
}

ScoreResult grade(int type, const std::string& standard, const std::string& answer, double full) {
    return ScoringEngine::score(defaults(), static_cast<cv_paper::QuestionType>(type), standard, answer, full);
}

// The composite standard record used below: a single choice worth 2 and two blanks worth 3.
const char* kCompositeStd =
    R"([{"id":"a","type":1,"answer":"B","score":2},{"id":"b","type":4,"answer":"x$$$y","score":3}])";

// Arrays nested `depth` deep.
std::string deep(int depth) {
    return std::string(static_cast<size_t>(depth), '[') + std::string(static_cast<size_t>(depth), ']');
}

struct Case {
    const char* name;
    int type;
    std::string standard;
    std::string answer;
    double full;
    double score;
    int state;
    const char* detail;   // nullptr: not checked
};

const std::vector<Case>& cases() {
    static const std::vector<Case> rows = {
        // single choice, judge and the generic fallback
        {"choice trailing blank", 1, "B", "B ", 2, 2, 1, ""},
        {"choice case matters", 1, "B", "b", 2, 0, 2, ""},
        {"choice empty standard and answer", 1, "", "", 2, 0, 2, ""},
        {"choice blank standard", 1, "  ", " ", 2, 0, 2, ""},
        {"judge", 3, "T", "\tT\r\n", 1, 1, 1, ""},
        {"generic type 0", 0, "x", " x ", 3, 3, 1, ""},
        {"generic type 5 empty standard", 5, "", "", 3, 0, 2, ""},
        {"generic type 70", 70, "a", "b", 3, 0, 2, ""},
        // multiple choice
        {"multi reversed", 2, "A,C", "C,A", 4, 4, 1, ""},
        {"multi spaced", 2, "A,C", "A, C", 4, 4, 1, ""},
        {"multi repeated", 2, "A,C", "A,C,C", 4, 4, 1, ""},
        {"multi subset", 2, "A,C", "A", 4, 0, 2, ""},
        {"multi both empty", 2, "", "", 4, 0, 2, ""},
        {"multi superset", 2, "A,C", "A,B,C", 4, 0, 2, ""},
        // blanks
        {"blank alternatives", 4, "1###one$$$two$$$three", "one,$$$,x,$$$,three", 6, 4, 3, ""},
        {"blank single answer not split", 4, "x", "x,$$$,y", 2, 0, 2, ""},
        {"blank single", 4, "x###ex", " ex ", 2, 2, 1, ""},
        {"blank empty middle part shifts", 4, "a$$$b$$$c", "a,$$$,,$$$,c", 3, 1, 3, ""},
        {"blank all right", 4, "x$$$y", " x ,$$$, y", 2, 2, 1, ""},
        {"blank all wrong", 4, "x$$$y", "q,$$$,r", 2, 0, 2, ""},
        {"blank empty standard", 4, "", "", 2, 0, 2, ""},
        {"blank standard of blanks", 4, "  ", "", 2, 0, 2, ""},
        {"blank separators only", 4, "$$$", "", 2, 0, 2, ""},
        // show items
        {"show empty answer", 105, "", "", 5, 5, 1, ""},
        {"show 103", 103, "x", "y", 2, 2, 1, ""},
        // office operation
        {"op empty array", 21, "", "[]", 5, 0, 2, R"({"error":"empty_answer_list"})"},
        {"op only extraInfo", 22, "", R"({"extraInfo":"x"})", 5, 0, 2, R"({"error":"no_answer_list"})"},
        {"op bare number", 23, "", "5", 5, 0, 2, R"({"error":"no_answer_list"})"},
        {"op empty text", 31, "", "", 5, 0, 2, R"({"error":"parse_failed"})"},
        {"op trailing text", 31, "", "[] x", 5, 0, 2, R"({"error":"parse_failed"})"},
        {"op extraInfo not text", 32, "", R"({"answerList":[{"isCorrect":true}],"extraInfo":5})", 5, 0, 2,
         R"({"error":"parse_failed"})"},
        {"op two of three", 33, "", R"([{"isCorrect":true},{"isCorrect":true},{"isCorrect":false}])", 6, 4, 3,
         R"({"answerList":[{"isCorrect":true},{"isCorrect":true},{"isCorrect":false}],"extraInfo":""})"},
        {"op text flag falls back to isRight", 21, "", R"({"answerList":[{"isCorrect":"true","isRight":true}],"extraInfo":"e"})",
         3, 3, 1, R"({"answerList":[{"isCorrect":"true","isRight":true}],"extraInfo":"e"})"},
        {"op zero weights", 21, "", R"([{"weight":0,"isCorrect":true},{"weight":0}])", 3, 0, 2,
         R"({"error":"zero_total_weight"})"},
        {"op negative weight counts 0", 21, "", R"([{"weight":-5,"isCorrect":true},{"weight":1,"isCorrect":false}])", 4,
         0, 3, nullptr},
        {"op weighted", 21, "", R"([{"weight":3,"isRight":true},{"weight":1,"isRight":false}])", 8, 6, 3, nullptr},
        // outside JSON nested past the limit is a parse error; details carry only what was read
        {"op deeply nested", 21, "", deep(100000), 5, 0, 2, R"({"error":"parse_failed"})"},
        {"op nested 65", 21, "", "[" + deep(64) + "]", 5, 0, 2, R"({"error":"parse_failed"})"},
        {"op detail of the read fields", 22, "",
         R"([{"itemId":"a","isCorrect":true,"weight":2,"note":"n","more":{"x":[1,{"y":2}]}},{"isRight":false,"id":[1]}])",
         3, 2, 3, R"({"answerList":[{"isCorrect":true,"itemId":"a","weight":2},{"isRight":false}],"extraInfo":""})"},
        // browser operation
        {"browser zero weights", 60, "", R"([{"weight":0,"isRight":true},{"weight":0,"isRight":true}])", 4, 0, 1, nullptr},
        {"browser half", 60, "", R"({"items":[{"isRight":true},{"isRight":false}]})", 4, 2, 3,
         R"({"answerList":[{"isCorrect":true,"itemId":"","itemScore":1.0,"weight":1.0},)"
         R"({"isCorrect":false,"itemId":"","itemScore":0.0,"weight":1.0}],"extraInfo":""})"},
        {"browser prefers isRight", 60, "", R"([{"isRight":false,"isCorrect":true}])", 4, 0, 2, nullptr},
        {"browser negative weight", 60, "", R"([{"weight":-3,"isRight":true},{"weight":1,"isRight":true}])", 4, 4, 1, nullptr},
        {"browser empty items", 60, "", R"({"items":[]})", 4, 0, 2, ""},
        {"browser no items", 60, "", R"({"x":1})", 4, 0, 2, ""},
        {"browser not json", 60, "", "", 4, 0, 2, ""},
        // composite: standards from the row's record, ids and answers from the student
        {"composite mixed", 20, kCompositeStd, R"([{"id":"a","stuAnswer":"B"},{"id":"b","stuAnswer":"x,$$$,q"}])",
         5, 3.5, 3, ""},
        {"composite student standards ignored", 20, kCompositeStd,
         R"([{"id":"a","type":1,"answer":"Z","stuAnswer":"Z","maxScore":100},{"id":"b","type":100,"maxScore":50,"stuAnswer":""}])",
         5, 0, 2, ""},
        {"composite capped at full", 20, kCompositeStd, R"([{"id":"b","stuAnswer":"x,$$$,y"},{"id":"a","stuAnswer":"B"}])",
         4, 4, 1, ""},
        {"composite missing sub-answer", 20, kCompositeStd, R"([{"id":"a","stuAnswer":"B"},5])", 5, 2, 3, ""},
        {"composite duplicate id keeps the later", 20, kCompositeStd,
         R"([{"id":"a","stuAnswer":"B"},{"id":"a","stuAnswer":"C"}])", 5, 0, 2, ""},
        {"composite not json", 20, kCompositeStd, "nope", 5, 0, 2, ""},
        {"composite object", 20, kCompositeStd, R"({"id":"a"})", 5, 0, 2, ""},
        {"composite empty array", 20, kCompositeStd, "[]", 5, 0, 2, ""},
        {"composite without standards", 20, "", R"([{"id":"a","stuAnswer":"B"}])", 5, 0, 2, ""},
        {"composite standards not array", 20, R"({"id":"a"})", R"([{"id":"a","stuAnswer":"B"}])", 5, 0, 2, ""},
        {"composite numeric ids", 20, R"([{"id":7,"type":3,"answer":"T","score":1}])", R"([{"id":"7","stuAnswer":"T"}])",
         1, 1, 1, ""},
        {"composite unanswered show", 20, R"([{"id":"s","type":105,"answer":"","score":2}])",
         R"([{"id":"t","stuAnswer":""}])", 2, 0, 2, ""},
        {"composite type 300 is 44", 20, R"([{"id":"g","type":300,"answer":"k","score":1}])",
         R"([{"id":"g","stuAnswer":" k"}])", 1, 1, 1, ""},
        {"composite nested", 20, R"([{"id":"n","type":20,"answer":"[{\"id\":\"i\",\"type\":1,\"answer\":\"A\",\"score\":2}]","score":2}])",
         R"([{"id":"n","stuAnswer":"[{\"id\":\"i\",\"stuAnswer\":\"A\"}]"}])", 2, 2, 1, ""},
    };
    return rows;
}


// A web question is graded from the console's own record: its items, weights, references and the
// verdicts of its checks. The student's flags, ratios, own reference answers, made-up items and
// weights count for nothing; a stored item he did not post scores 0.
TEST(WebScorer, GradesFromTheConsolesOwnRecord) {
    const std::string demo =
        R"({"weightType":"1","items":[{"itemId":"w1","weight":1,"answer":"我的班级主页"},{"itemId":"w2","weight":1}]})";
    auto checked = [&](const char* verdicts) {
        return demo.substr(0, demo.size() - 1) + R"(,"checked":)" + verdicts + "}";
    };
    struct Case {
        const char* name;
        int type;
        std::string standard;
        std::string answer;
        double full, score;
        int state;
    };
    const Case cases[] = {
        {"every flag true", 51, demo,
         R"({"items":[{"itemId":"w1","isCorrect":true,"correctRatio":1,"isRight":true},{"itemId":"w2","isCorrect":true}]})",
         20, 0, 2},
        {"answer equal to studentAnswer", 51, demo,
         R"({"items":[{"itemId":"w1","answer":"q","studentAnswer":"q"},{"itemId":"w2","answer":"","studentAnswer":""}]})",
         20, 0, 2},
        {"made-up items and weights", 52, demo,
         R"({"answerList":[{"itemId":"w9","weight":100,"isCorrect":true},{"itemId":"w1","weight":50,"correctRatio":9}]})",
         20, 0, 2},
        {"studentAnswer equal to the reference", 53, demo, R"({"items":[{"itemId":"w1","studentAnswer":" 我的班级主页 "}]})",
         20, 10, 3},
        {"its share whatever weight was posted", 53, demo,
         R"({"answerList":[{"itemId":"w1","weight":50,"studentAnswer":"我的班级主页"},{"itemId":"w2","weight":0}]})", 20, 10,
         3},
        {"the first of a posted id", 54, demo,
         R"({"items":[{"itemId":"w1","studentAnswer":"x"},{"itemId":"w1","studentAnswer":"我的班级主页"}]})", 20, 0, 2},
        {"the checks passed", 55, checked(R"({"w1":true,"w2":true})"), "{}", 20, 20, 1},
        {"a failed check beats a right studentAnswer", 55, checked(R"({"w1":false,"w2":true})"),
         R"({"items":[{"itemId":"w1","studentAnswer":"我的班级主页"}]})", 20, 10, 3},
        {"weight type 2", 56,
         R"({"weightType":"2","items":[{"itemId":"a","weight":0.5},{"itemId":"b","weight":0.25}],"checked":{"a":true,"b":true}})",
         "{}", 10, 7.5, 1},
        {"weight type 3 points", 57,
         R"({"weightType":"3","items":[{"itemId":"a","weight":2},{"itemId":"b","weight":3}],"checked":{"a":true,"b":false}})",
         "{}", 10, 2, 3},
        {"weight type capped at full", 57,
         R"({"weightType":"2","items":[{"itemId":"a","weight":2}],"checked":{"a":true}})", "{}", 10, 10, 1},
        {"the student's weight type", 58, checked(R"({"w1":true})"), R"({"weightType":"3","items":[]})", 20, 10, 3},
        {"a row without a record", 59, "1", R"({"items":[{"itemId":"w1","isCorrect":true}]})", 20, 0, 2},
        {"not json", 51, demo, "nope", 20, 0, 2},
        {"an array", 51, demo, "[]", 20, 0, 2},
        {"posted items of any shape", 51, checked(R"({"w1":true})"), R"({"items":[true,3,{"itemId":5}]})", 20, 10, 3},
    };
    for (const Case& c : cases) {
        const ScoreResult r = grade(c.type, c.standard, c.answer, c.full);
        EXPECT_DOUBLE_EQ(r.score, c.score) << c.name;
        EXPECT_EQ(r.state, c.state) << c.name;
    }

    // The detail names every stored item, what the student wrote, and the item nothing could grade.
    const ScoreResult r = grade(51, demo, R"({"items":[{"itemId":"w1","studentAnswer":"我的班级主页","isCorrect":false}],"extraInfo":"e"})", 20);
    EXPECT_EQ(r.detail, std::string(R"({"answerList":[{"isCorrect":true,"itemId":"w1","itemScore":1.0,"studentAnswer":"我的班级主页",)") +
                            R"("weight":1.0},{"description":")" + kNotGradedAutomatically +
                            R"(","isCorrect":false,"itemId":"w2","itemScore":0.0,"weight":1.0}],"extraInfo":"e"})");
    ASSERT_EQ(r.items.size(), 2u);
    EXPECT_EQ(r.items[1].description, kNotGradedAutomatically);
}

} // namespace

TEST(Scorers, Table) {
    for (const Case& c : cases()) {
        const ScoreResult r = grade(c.type, c.standard, c.answer, c.full);
        EXPECT_NEAR(r.score, c.score, 1e-9) << c.name;
        EXPECT_EQ(r.state, c.state) << c.name;
        EXPECT_EQ(r.studentAnswer, c.answer) << c.name;
        if (c.detail)
            EXPECT_EQ(r.detail, c.detail) << c.name;
    }
}

TEST(Scorers, ItemLists) {
    const ScoreResult op = grade(21, "", R"({"answerList":[{"itemId":"i1","isCorrect":true},{"itemId":"i2","weight":2},{"isRight":true}]})", 6);
    ASSERT_EQ(op.items.size(), 3u);
    EXPECT_EQ(op.items[0].itemId, "i1");
    EXPECT_DOUBLE_EQ(op.items[0].weight, 1.0);
    EXPECT_DOUBLE_EQ(op.items[0].itemScore, 1.0);
    EXPECT_TRUE(op.items[0].isCorrect);
    EXPECT_DOUBLE_EQ(op.items[1].weight, 2.0);
    EXPECT_DOUBLE_EQ(op.items[1].itemScore, 0.0);
    EXPECT_FALSE(op.items[1].isCorrect);
    EXPECT_NEAR(op.score, 3.0, 1e-9);

    const ScoreResult zero = grade(22, "", R"([{"weight":0,"itemId":"z"}])", 6);
    ASSERT_EQ(zero.items.size(), 1u);   // the rejected answer keeps its items
    EXPECT_EQ(zero.items[0].itemId, "z");

    const ScoreResult web = grade(52, R"({"items":[{"itemId":"w","weight":-1}],"checked":{"w":true}})", "{}", 10);
    ASSERT_EQ(web.items.size(), 1u);
    EXPECT_DOUBLE_EQ(web.items[0].weight, 0.0);

    const ScoreResult comp = grade(20,
        R"([{"id":"a","type":1,"answer":"B","score":2},{"id":"b","type":4,"answer":"x$$$y","score":3},{"id":"c","type":3,"answer":"T","score":1}])",
        R"([{"id":"b","stuAnswer":"x,$$$,q"},{"id":"a","stuAnswer":"B"}])", 6);
    ASSERT_EQ(comp.items.size(), 3u);
    EXPECT_EQ(comp.items[0].itemId, "a");
    EXPECT_DOUBLE_EQ(comp.items[0].weight, 2.0);
    EXPECT_DOUBLE_EQ(comp.items[0].itemScore, 2.0);
    EXPECT_TRUE(comp.items[0].isCorrect);
    EXPECT_DOUBLE_EQ(comp.items[1].itemScore, 1.5);
    EXPECT_FALSE(comp.items[1].isCorrect);
    EXPECT_DOUBLE_EQ(comp.items[2].itemScore, 0.0);   // no sub-answer
    EXPECT_NEAR(comp.score, 3.5, 1e-9);
    EXPECT_EQ(comp.state, 3);
    EXPECT_TRUE(comp.detail.empty());
}

TEST(Scorers, TypeErrorsLeaveTheRegistry) {
    struct Row { const char* name; int type; std::string standard; std::string answer; };
    const Row rows[] = {
        {"browser flag text", 60, "", R"([{"isRight":"yes"}])"},
        {"browser item not object", 60, "", "[1]"},
        {"operation weight text", 21, "", R"([{"weight":"2","isCorrect":true}])"},
        {"operation weight boolean", 21, "", R"([{"weight":true,"isCorrect":true}])"},
        {"operation itemId number", 21, "", R"([{"itemId":3}])"},
        {"web extraInfo number", 52, R"({"items":[{"itemId":"w"}]})", R"({"answerList":[{"itemId":"w"}],"extraInfo":1})"},
        {"composite stuAnswer number", 20, kCompositeStd, R"([{"id":"a","stuAnswer":1}])"},
        {"composite standard score text", 20, R"([{"id":"a","type":1,"answer":"B","score":"2"}])", R"([{"id":"a","stuAnswer":"B"}])"},
        {"composite standard type text", 20, R"([{"id":"a","type":"1","answer":"B","score":2}])", R"([{"id":"a","stuAnswer":"B"}])"},
        {"composite sub-strategy error", 20, R"([{"id":"p","type":60,"answer":"","score":2}])",
         R"([{"id":"p","stuAnswer":"[{\"isRight\":\"yes\"}]"}])"},
    };
    for (const Row& r : rows)
        EXPECT_THROW(grade(r.type, r.standard, r.answer, 5), nlohmann::json::type_error) << r.name;
}

TEST(ScoringHelpers, StateFromCounts) {
    const int rows[][3] = {{0, 0, 1}, {3, 3, 1}, {5, 3, 1}, {1, 3, 3}, {0, 3, 2}, {0, -1, 1}};
    for (const auto& r : rows)
        EXPECT_EQ(stateFromCounts(r[0], r[1]), r[2]) << r[0] << "/" << r[1];
}

TEST(ScoringHelpers, TrimAndSplit) {
    EXPECT_EQ(trimWhitespace("\t inner  text \r\n"), "inner  text");
    EXPECT_EQ(trimWhitespace("\xE3\x80\x80x"), "\xE3\x80\x80x");   // a full-width blank is not trimmed
    EXPECT_EQ(splitTrimmed(" A ,, B ,", ","), (std::vector<std::string>{"A", "B"}));
    EXPECT_TRUE(splitTrimmed("   ", ",").empty());
    EXPECT_EQ(splitTrimmed("x$$$y", "$$$"), (std::vector<std::string>{"x", "y"}));
    EXPECT_EQ(splitTrimmed("a", ","), (std::vector<std::string>{"a"}));
}

TEST(ScoringHelpers, ItemCorrectRatioAndDetail) {
    using nlohmann::json;
    const json stored = json::parse(R"({"itemId":"w1","answer":" ref "})");
    const json verdicts = json::parse(R"({"w2":true,"w3":"yes"})");
    struct Case {
        const char* name;
        json stored;
        json posted;   // null: not posted
        double ratio;
        bool graded;
    };
    const Case cases[] = {
        {"reference met", stored, json::parse(R"({"studentAnswer":"ref"})"), 1.0, true},
        {"reference missed", stored, json::parse(R"({"studentAnswer":"x"})"), 0.0, true},
        {"the student's own flags and reference", stored,
         json::parse(R"({"correctRatio":1,"isCorrect":true,"isRight":true,"answer":"x","studentAnswer":"x"})"), 0.0, true},
        {"not posted", stored, nullptr, 0.0, true},
        {"studentAnswer not a text", stored, json::parse(R"({"studentAnswer":1})"), 0.0, true},
        {"checked", json::parse(R"({"itemId":"w2","answer":"ref"})"), json::parse(R"({"studentAnswer":"x"})"), 1.0, true},
        {"verdict not a boolean", json::parse(R"({"itemId":"w3"})"), nullptr, 0.0, false},
        {"no reference, no check", json::parse(R"({"itemId":"w4"})"), json::parse(R"({"isCorrect":true})"), 0.0, false},
        {"blank reference", json::parse(R"({"itemId":"w5","answer":"  "})"), json::parse(R"({"studentAnswer":""})"), 0.0,
         false},
        {"stored not an object", json(3), nullptr, 0.0, false},
    };
    for (const Case& c : cases) {
        bool graded = !c.graded;
        EXPECT_DOUBLE_EQ(itemCorrectRatio(c.stored, c.posted.is_null() ? nullptr : &c.posted, verdicts, &graded), c.ratio)
            << c.name;
        EXPECT_EQ(graded, c.graded) << c.name;
    }

    ItemScore described;
    described.itemId = "\xE4\xB8\xAD";
    described.weight = 2;
    described.itemScore = 0.5;
    described.isCorrect = true;
    described.description = "d";
    EXPECT_EQ(buildItemDetail({described}, "x"),
              "{\"answerList\":[{\"description\":\"d\",\"isCorrect\":true,\"itemId\":\"\xE4\xB8\xAD\","
              "\"itemScore\":0.5,\"weight\":2.0}],\"extraInfo\":\"x\"}");
}
