// The SDK's JSON helpers and result envelopes.
#include "op/wpssdk/json_utils.h"
#include "op/wpssdk/sdk_result.h"

#include "tests/op/wpssdk/sdk_test_support.h"

#include <gtest/gtest.h>

#include <string>

using nlohmann::json;
namespace ju = cv_wpssdk::json_utils;

TEST(SdkJson, EnvelopesSerialiseCodeDataMsg) {
    EXPECT_EQ(cv_wpssdk::makeError("client not found at index: 3").dump(),
              R"({"code":"1","data":{},"msg":"client not found at index: 3"})");
    EXPECT_EQ(cv_wpssdk::makeSuccess(nullptr, "deleted").dump(), R"({"code":"0","data":null,"msg":"deleted"})");
    EXPECT_EQ(cv_wpssdk::makeResult("0", json{{"b", 1}, {"a", 2}}, "ok").dump(),
              R"({"code":"0","data":{"a":2,"b":1},"msg":"ok"})");
}

TEST(SdkJson, ParsingIsStrictAndBoundedInDepth) {
    cv_wpssdk_test::SdkLog log;
    json v;
    std::string err;
    EXPECT_TRUE(ju::parseStrict(R"({"s":"[[[[","n":[1,{"x":null}]})", &v, &err));
    EXPECT_EQ(v["s"], "[[[[");
    const std::string deepest = std::string(ju::kMaxDepth, '[') + std::string(ju::kMaxDepth, ']');
    EXPECT_TRUE(ju::parseStrict(deepest, &v, &err));
    const std::string tooDeep = std::string(ju::kMaxDepth + 1, '[') + std::string(ju::kMaxDepth + 1, ']');
    EXPECT_FALSE(ju::parseStrict(tooDeep, &v, &err));
    EXPECT_NE(err.find("nesting deeper than"), std::string::npos);
    EXPECT_FALSE(ju::parseStrict(std::string(1000000, '{'), &v, &err));
    for (const char* bad : {"", " ", "{/* c */}", "请求超时", "{\"a\":1}x", "\"\xff\""}) {
        EXPECT_FALSE(ju::parseStrict(bad, &v, &err)) << bad;
        EXPECT_FALSE(err.empty());
    }
    log.mark();
    EXPECT_TRUE(ju::parseJson("请求超时").is_null());
    EXPECT_TRUE(log.has("[json_utils] parseJson failed: "));
    EXPECT_EQ(ju::parseJson("{\"code\":\"0\"}")["code"], "0");
}

TEST(SdkJson, FieldsOfTheWrongTypeCountAsAbsent) {
    const json reply = json::parse(R"({"code":"0","n":7,"u":4294967296,"neg":-3,"f":1.5,"b":true,"t":"7"})");
    EXPECT_EQ(ju::getString(reply, "code", "x"), "0");
    EXPECT_EQ(ju::getString(reply, "n", "x"), "x");
    EXPECT_EQ(ju::getString(reply, "missing", "x"), "x");
    EXPECT_EQ(ju::getString(json::array({"code"}), "code", "x"), "x");
    EXPECT_EQ(ju::getInt(reply, "n", -1), 7);
    EXPECT_EQ(ju::getInt(reply, "neg", -1), -3);
    EXPECT_EQ(ju::getInt(reply, "u", -1), -1);  // beyond int
    EXPECT_EQ(ju::getInt(reply, "f", -1), -1);
    EXPECT_EQ(ju::getInt(reply, "b", -1), -1);
    EXPECT_EQ(ju::getInt(reply, "t", -1), -1);
    EXPECT_EQ(ju::getInt(nullptr, "n", -1), -1);
    EXPECT_EQ(ju::dumpCompact(json{{"z", "名"}, {"a", std::string("\xff")}}), "{\"a\":\"\xEF\xBF\xBD\",\"z\":\"名\"}");
}
