#include "common/mask_secret.h"

#include <gtest/gtest.h>

#include <ostream>
#include <string>

namespace {

struct MaskCase {
    const char* name;
    std::string secret;
    std::string expected;
};

void PrintTo(const MaskCase& c, std::ostream* os) { *os << c.name; }

class MaskSecretTest : public ::testing::TestWithParam<MaskCase> {};

TEST_P(MaskSecretTest, ShowsAtMostTheLastFourOfLongSecrets) {
    EXPECT_EQ(cv_common::maskSecret(GetParam().secret), GetParam().expected);
}

// "统" is three bytes in UTF-8: lengths count characters, and the tail never cuts one.
const std::string kHan = "\xE7\xBB\x9F";

std::string repeat(const std::string& s, int n) {
    std::string out;
    for (int i = 0; i < n; ++i) out += s;
    return out;
}

INSTANTIATE_TEST_SUITE_P(
    Lengths, MaskSecretTest,
    ::testing::Values(MaskCase{"empty", "", ""},
                      MaskCase{"one", "x", "***"},
                      MaskCase{"eight", "abcdefgh", "***"},
                      MaskCase{"fifteen", "abcdefghijklmno", "***"},
                      MaskCase{"sixteen", "abcdefghijklmnop", "***mnop"},
                      MaskCase{"long_token", "eyJhbGciOiJIUzI1NiJ9.payload.sig-0042", "***0042"},
                      MaskCase{"fifteen_multibyte", repeat(kHan, 15), "***"},
                      MaskCase{"sixteen_multibyte", repeat(kHan, 16), "***" + repeat(kHan, 4)},
                      MaskCase{"invalid_utf8_bytes", std::string(16, '\xFF'), "***" + std::string(4, '\xFF')}),
    [](const ::testing::TestParamInfo<MaskCase>& info) { return std::string(info.param.name); });

} // namespace
