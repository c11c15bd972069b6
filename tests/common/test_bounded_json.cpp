// Bounded JSON: the nesting check and the parse that refuses texts nested past the limit.
#include "common/bounded_json.h"

#include <gtest/gtest.h>

#include <string>

using cv_common::JsonBoundsScan;
using cv_common::jsonNestingWithin;
using cv_common::parseBoundedJson;
using cv_common::scanJsonBounds;

namespace {

std::string nested(int depth, const std::string& inner = std::string()) {
    std::string s;
    for (int i = 0; i < depth; ++i) s += i % 2 ? "{\"k\":" : "[";
    s += inner.empty() ? "1" : inner;
    for (int i = depth - 1; i >= 0; --i) s += i % 2 ? "}" : "]";
    return s;
}

} // namespace

TEST(BoundedJson, NestingDecidesBeforeTheParser) {
    struct Case {
        const char* name;
        std::string text;
        bool within;   // jsonNestingWithin
        bool parses;   // parseBoundedJson gives a value
        const char* error;
    } cases[] = {
        {"scalar", "5", true, true, ""},
        {"64 deep", nested(64), true, true, ""},
        {"65 deep", nested(65), false, false, "nesting deeper than 64"},
        {"100000 deep", std::string(100000, '['), false, false, "nesting deeper than 64"},
        {"brackets in strings", "[\"" + std::string(200, '[') + "\\\"[[\"]", true, true, ""},
        {"escaped backslash ends the string", "[\"\\\\\"," + nested(64) + "]", false, false, "nesting deeper than 64"},
        {"siblings do not add up", "[" + nested(63) + "," + nested(63) + "]", true, true, ""},
        {"not JSON", "{\"a\":", true, false, "not valid JSON"},
        {"trailing text", "[] x", true, false, "not valid JSON"},
        {"stray closers", "]]]][1]", true, false, "not valid JSON"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(jsonNestingWithin(c.text), c.within);
        std::string error = "stale";
        const nlohmann::json doc = parseBoundedJson(c.text, &error);
        EXPECT_EQ(!doc.is_discarded(), c.parses);
        EXPECT_EQ(error, c.error);
    }
    EXPECT_TRUE(jsonNestingWithin(nested(3), 3));
    EXPECT_FALSE(jsonNestingWithin(nested(4), 3));
}

// The value count is an upper bound of what a parser builds, taken from brackets and commas
// outside strings, and decides before the parser runs.
TEST(BoundedJson, ValueCountDecidesBeforeTheParser) {
    auto repeat = [](const std::string& item, size_t n) {
        std::string s = "[";
        for (size_t i = 0; i < n; ++i) s += (i ? "," : "") + item;
        return s + "]";
    };
    struct Case {
        const char* name;
        std::string text;
        size_t maxValues;
        JsonBoundsScan scan;
        const char* error;
    } cases[] = {
        {"a scalar is one value", "5", 1, JsonBoundsScan::Within, ""},
        {"an array of 9 is 10 values", repeat("1", 9), 10, JsonBoundsScan::Within, ""},
        {"one more is refused", repeat("1", 10), 10, JsonBoundsScan::TooManyValues, "more than 10 values"},
        {"empty arrays count", repeat("[]", 4), 10, JsonBoundsScan::Within, ""},
        {"empty arrays refused past the cap", repeat("[]", 5), 10, JsonBoundsScan::TooManyValues, "more than 10 values"},
        {"commas and brackets in strings do not count", "[\"" + std::string(500, ',') + std::string(500, '[') + "\"]", 2,
         JsonBoundsScan::Within, ""},
        {"members count once each", "{\"a\":1,\"b\":{\"c\":2}}", 4, JsonBoundsScan::Within, ""},
        {"whichever bound is passed first decides", std::string(100, '['), 1000, JsonBoundsScan::TooDeep, "nesting deeper than 64"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(scanJsonBounds(c.text.data(), c.text.size(), cv_common::kMaxJsonDepth, c.maxValues), c.scan);
        std::string error = "stale";
        const nlohmann::json doc = parseBoundedJson(c.text, &error, c.maxValues);
        EXPECT_EQ(error, c.error);
        EXPECT_EQ(doc.is_discarded(), c.scan != JsonBoundsScan::Within);
    }
    // The cheap flood shape is refused for a request and read as a document; a request of as many
    // numbers as the cap allows parses.
    const std::string flood = repeat("[]", cv_common::kMaxRequestJsonValues);
    EXPECT_TRUE(parseBoundedJson(flood, nullptr, cv_common::kMaxRequestJsonValues).is_discarded());
    EXPECT_FALSE(parseBoundedJson(flood).is_discarded());   // a document may hold it
    EXPECT_FALSE(parseBoundedJson(repeat("1", cv_common::kMaxRequestJsonValues - 2), nullptr,
                                  cv_common::kMaxRequestJsonValues)
                     .is_discarded());
}
