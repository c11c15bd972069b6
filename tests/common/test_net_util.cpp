#include "common/platform/net_util.h"

#include <gtest/gtest.h>

using namespace cv_common::net_util;

TEST(NetUtil, ParseIPv4) {
    struct Case {
        std::string text;
        bool ok;
        uint32_t value;
    };
    const Case cases[] = {
        {"10.0.0.1", true, 0x0A000001u},
        {"255.255.255.255", true, 0xFFFFFFFFu},
        {"0.0.0.0", true, 0},
        {"010.000.000.001", true, 0x0A000001u},
        {"192.168.1.37", true, 0xC0A80125u},
        {"10.0.0", false, 0},
        {"10.0.0.1.", false, 0},
        {"10.0.0.1.5", false, 0},
        {"010.000.000.001x", false, 0},
        {"256.1.1.1", false, 0},
        {"1..1.1", false, 0},
        {".1.1.1", false, 0},
        {" 1.1.1.1", false, 0},
        {"1.1.1.1 ", false, 0},
        {"-1.1.1.1", false, 0},
        {"", false, 0},
        {"1.1.1.00000000000000000255", true, 0x010101FFu},
        {"1.1.1.99999999999", false, 0},
    };
    for (const Case& c : cases) {
        uint32_t v = 12345;
        EXPECT_EQ(parseIPv4(c.text, &v), c.ok) << c.text;
        EXPECT_EQ(isIPv4Literal(c.text), c.ok) << c.text;
        EXPECT_EQ(v, c.ok ? c.value : 12345u) << c.text;
    }
}

TEST(NetUtil, ValidHost) {
    struct Case {
        std::string text;
        bool ok;
    };
    const Case cases[] = {
        {"teacher-pc.local", true}, {"10.0.0.1", true},    {"1.2.3.999", true},      {"a", true},
        {"-teacher", false},        {"teacher.", false},   {".teacher", false},      {"teacher-", false},
        {"teacher_pc", false},      {"", false},           {"host:29292", false},    {"host/path", false},
        {"a b", false},             {std::string(253, 'a'), true}, {std::string(254, 'a'), false},
        {"教师机", false},
    };
    for (const Case& c : cases) EXPECT_EQ(isValidHost(c.text), c.ok) << c.text;
}
