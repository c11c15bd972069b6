// Bounded JSON: the nesting check and the parse that refuses texts nested past the limit.
#include "common/bounded_json.h"

#include <gtest/gtest.h>

#include <string>

using cv_common::jsonNestingWithin;
using cv_common::parseBoundedJson;

namespace {

std::string nested(int depth, const std::string& inner = std::string())
{
    std::string s;
    for (int i = 0; i < depth; ++i) s += i % 2 ? "{\"k\":" : "[";
    s += inner.empty() ? "1" : inner;
    for (int i = depth - 1; i >= 0; --i) s += i % 2 ? "}" : "]";
    return s;
}

} // namespace

TEST(BoundedJson, NestingDecidesBeforeTheParser)
{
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
