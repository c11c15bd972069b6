#include "common/mask_url_secrets.h"

#include <gtest/gtest.h>

#include <ostream>
#include <string>

namespace {

struct UrlCase {
    const char* name;
    std::string in;
    std::string expected;
};

void PrintTo(const UrlCase& c, std::ostream* os) { *os << c.name; }

class MaskUrlSecretsTest : public ::testing::TestWithParam<UrlCase> {};

TEST_P(MaskUrlSecretsTest, HidesSensitiveValuesAndKeepsTheRest) {
    EXPECT_EQ(cv_common::maskUrlSecrets(GetParam().in), GetParam().expected);
}

const std::string kId = "ABCDEF0123456789WXYZ";   // 20 characters: masked to "***WXYZ"

INSTANTIATE_TEST_SUITE_P(
    Cases, MaskUrlSecretsTest,
    ::testing::Values(
        UrlCase{"plain", "http://h:1/a/b?page=2&size=10#top", "http://h:1/a/b?page=2&size=10#top"},
        UrlCase{"jsessionidQuery", "http://h/p?JSESSIONID=" + kId + "&page=2", "http://h/p?JSESSIONID=***WXYZ&page=2"},
        UrlCase{"caseInsensitive", "http://h/p?x=1&SessionId=" + kId, "http://h/p?x=1&SessionId=***WXYZ"},
        UrlCase{"shortToken", "http://h/p?token=abc", "http://h/p?token=***"},
        UrlCase{"emptyValue", "http://h/p?password=&a=b", "http://h/p?password=&a=b"},
        UrlCase{"suffixNames", "http://h/p?access_token=" + kId + "&X-Amz-Signature=" + kId,
                "http://h/p?access_token=***WXYZ&X-Amz-Signature=***WXYZ"},
        UrlCase{"pathParameter", "http://h/app;jsessionid=" + kId + "?q=1", "http://h/app;jsessionid=***WXYZ?q=1"},
        UrlCase{"fragmentEndsValue", "http://h/p?pwd=" + kId + "#frag", "http://h/p?pwd=***WXYZ#frag"},
        UrlCase{"userInfo", "https://user:" + kId + "@h/p", "https://user:***WXYZ@h/p"},
        UrlCase{"userWithoutPassword", "https://user@h/p", "https://user@h/p"},
        UrlCase{"nestedUrl", "http://h/login?next=http%3A//x/?token=" + kId, "http://h/login?next=http%3A//x/?token=***WXYZ"},
        UrlCase{"insideMessage", "Error transferring http://h/p?sid=" + kId + " - server replied: Not Found",
                "Error transferring http://h/p?sid=***WXYZ - server replied: Not Found"},
        UrlCase{"nameOnly", "http://h/p?token&x=1", "http://h/p?token&x=1"},
        UrlCase{"notSensitive", "http://h/p?tokens_left=5&keyword=abc", "http://h/p?tokens_left=5&keyword=abc"},
        UrlCase{"empty", "", ""}),
    [](const ::testing::TestParamInfo<UrlCase>& info) { return std::string(info.param.name); });

TEST(MaskUrlSecrets, SensitiveNames) {
    for (const char* n : {"JSESSIONID", "token", "sessionId", "password", "PASSWORD", "session_id", "refreshToken",
                          "api-key", "secret", "client_secret"})
        EXPECT_TRUE(cv_common::isSensitiveUrlParam(n)) << n;
    for (const char* n : {"page", "id", "name", "keyword", "tokens_left", ""})
        EXPECT_FALSE(cv_common::isSensitiveUrlParam(n)) << n;
}

} // namespace

TEST(HideUrlSecrets, KeepsNothingOfASecret) {
    const std::string id = "ABCDEF0123456789WXYZ";
    EXPECT_EQ(cv_common::hideUrlSecrets("http://h/urlfile/a.docx?serviceId=7&studentCode=S1&token=" + id + "#f"),
              "http://h/urlfile/a.docx?serviceId=7&studentCode=S1&token=***#f");
    EXPECT_EQ(cv_common::hideUrlSecrets("material url=https://u:" + id + "@h/p?sid=abc err=x"),
              "material url=https://u:***@h/p?sid=*** err=x");
    EXPECT_EQ(cv_common::hideUrlSecrets("http://h/p?token=&page=2"), "http://h/p?token=&page=2");
}
