#include "common/version_number.h"

#include <gtest/gtest.h>

using namespace cv_common;

TEST(VersionNumber, LenientParse) {
    struct Case { std::string text; bool ok; int ma, mi, pa; };
    const Case cases[] = {
        {"1.2.3", true, 1, 2, 3},
        {"7", true, 7, 0, 0},
        {"1.2", true, 1, 2, 0},
        {"01.002.0003", true, 1, 2, 3},
        {"1000000.0.0", true, 1000000, 0, 0},
        {"1000001.0.0", false, 0, 0, 0},
        {"0.99999999999", false, 0, 0, 0},
        {"", false, 0, 0, 0},
        {"1.2.3.4", false, 0, 0, 0},
        {"1.2.", false, 0, 0, 0},
        {".1", false, 0, 0, 0},
        {"1..2", false, 0, 0, 0},
        {"v1.2.3", false, 0, 0, 0},
        {"1.2.3-beta", false, 0, 0, 0},
        {" 1.2.3", false, 0, 0, 0},
        {"-1.2.3", false, 0, 0, 0},
    };
    for (const auto& c : cases) {
        int a = 9, b = 9, p = 9;
        EXPECT_EQ(parseVersionLenient(c.text, &a, &b, &p), c.ok) << c.text;
        EXPECT_EQ(a, c.ma) << c.text;
        EXPECT_EQ(b, c.mi) << c.text;
        EXPECT_EQ(p, c.pa) << c.text;
    }
    int a, b;
    EXPECT_FALSE(parseVersionLenient("1.2.3", &a, &b, nullptr));
}

TEST(VersionNumber, StrictParse) {
    struct Case { std::string text; bool ok; int ma, mi, pa; };
    const Case cases[] = {
        {"1.2.3", true, 1, 2, 3},
        {"1.02.003", true, 1, 2, 3},
        {"999.999.999", true, 999, 999, 999},
        {"0.0.0", true, 0, 0, 0},
        {"1.2", false, 0, 0, 0},
        {"1.2.3.4", false, 0, 0, 0},
        {"1000.0.0", false, 0, 0, 0},
        {"1.0001.0", false, 0, 0, 0},
        {"1.2.", false, 0, 0, 0},
        {".1.2", false, 0, 0, 0},
        {"1..2", false, 0, 0, 0},
        {" 1.2.3", false, 0, 0, 0},
        {"1.2.3 ", false, 0, 0, 0},
        {"1.2.3a", false, 0, 0, 0},
        {"", false, 0, 0, 0},
    };
    for (const auto& c : cases) {
        int a = -1, b = -1, p = -1;
        EXPECT_EQ(parseVersion(c.text, &a, &b, &p), c.ok) << c.text;
        if (c.ok) {
            EXPECT_EQ(a, c.ma) << c.text;
            EXPECT_EQ(b, c.mi) << c.text;
            EXPECT_EQ(p, c.pa) << c.text;
        } else {
            EXPECT_EQ(a, -1) << c.text << ": output written on failure";
            EXPECT_EQ(b, -1) << c.text;
            EXPECT_EQ(p, -1) << c.text;
        }
    }
}

TEST(VersionNumber, Compare) {
    struct Case { std::string a, b; int want; };
    const Case cases[] = {
        {"1.2", "1.2.0", 0},
        {"1.10.0", "1.9.9", 1},
        {"1.9.9", "1.10.0", -1},
        {"2", "1.999.999", 1},
        {"1.2.4", "1.2.3", 1},
        {"5.0.0", "5.0.0", 0},
        {"word", "0.0.0", 0},
        {"1.2.3.4", "0.0.0", 0},
        {"1.2.3-beta", "0.0.0", 0},
        {"1.2.", "0.0.0", 0},
        {"word", "0.0.1", -1},
        {"", "", 0},
    };
    for (const auto& c : cases) EXPECT_EQ(compareVersions(c.a, c.b), c.want) << c.a << " vs " << c.b;
}

TEST(VersionNumber, CompareStrict) {
    struct Case { std::string a, b; int want; bool valid; };
    const Case cases[] = {
        {"3.0.0", "3.0.1", -1, true},
        {"3.0.1", "3.0.0", 1, true},
        {"3.0.0", "003.000.000", 0, true},
        {"10.0.0", "9.999.999", 1, true},
        {"3.0", "3.0.1", 0, false},
        {"3.0.1", "3.0", 0, false},
        {"1000.0.0", "1.0.0", 0, false},
    };
    for (const auto& c : cases) {
        bool valid = !c.valid;
        EXPECT_EQ(compareVersionsStrict(c.a, c.b, &valid), c.want) << c.a << " vs " << c.b;
        EXPECT_EQ(valid, c.valid) << c.a << " vs " << c.b;
        EXPECT_EQ(compareVersionsStrict(c.a, c.b), c.want);
    }
}

TEST(VersionNumber, NonNegativeInt) {
    struct Case { std::string text; bool ok; uint64_t value; };
    const Case cases[] = {
        {"0", true, 0},
        {"42", true, 42},
        {"007", true, 7},
        {"18446744073709551615", true, UINT64_MAX},
        {"18446744073709551616", false, 0},
        {"99999999999999999999", false, 0},
        {"-1", false, 0},
        {"+1", false, 0},
        {"", false, 0},
        {"1 2", false, 0},
        {" 1", false, 0},
        {"1,000", false, 0},
    };
    for (const auto& c : cases) {
        uint64_t v = 12345;
        EXPECT_EQ(parseNonNegativeInt(c.text, &v), c.ok) << c.text;
        EXPECT_EQ(v, c.ok ? c.value : 12345u) << c.text;
    }
    EXPECT_FALSE(parseNonNegativeInt("1", nullptr));
}
