// The op request readers, sendError, and the route settings store.
#include "agent/relay/local_api_reply.h"
#include "agent/relay/op_answer.h"
#include "agent/relay/op_request.h"
#include "tests/agent/relay/relay_test_support.h"

#include <gtest/gtest.h>

namespace {

using namespace cv_agent;
using nlohmann::json;
using relaytest::RelayTest;

enum class Want { Fail, Ok };

struct TextCase {
    const char* body;   // the request object
    Want idText;
    const char* idValue;
    Want text;
    const char* textValue;
    const char* raw;
};

TEST(OpRequestReaders, TextReadersTakeTheirTypesOnly) {
    const TextCase cases[] = {
        {R"({"k":"abc"})", Want::Ok, "abc", Want::Ok, "abc", "abc"},
        {R"({"k":7})", Want::Ok, "7", Want::Fail, "", "7"},
        {R"({"k":-12})", Want::Ok, "-12", Want::Fail, "", "-12"},
        {R"({"k":18446744073709551615})", Want::Ok, "18446744073709551615", Want::Fail, "", "18446744073709551615"},
        {R"({"k":1.5})", Want::Fail, "", Want::Fail, "", "1.5"},
        {R"({"k":true})", Want::Fail, "", Want::Fail, "", "true"},
        {R"({"k":{"b":1,"a":2}})", Want::Fail, "", Want::Fail, "", R"({"a":2,"b":1})"},
        {R"({"k":null})", Want::Ok, "", Want::Ok, "", ""},
        {R"({"other":1})", Want::Ok, "", Want::Ok, "", ""},
        {R"(["k"])", Want::Ok, "", Want::Ok, "", ""},
        {R"("text")", Want::Ok, "", Want::Ok, "", ""},
    };
    for (const TextCase& c : cases) {
        SCOPED_TRACE(c.body);
        json req;
        ASSERT_TRUE(parseJsonBody(c.body, &req));
        std::string out = "unset";
        EXPECT_EQ(readIdText(req, "k", &out), c.idText == Want::Ok);
        if (c.idText == Want::Ok) EXPECT_EQ(out, c.idValue);
        out = "unset";
        EXPECT_EQ(readText(req, "k", &out), c.text == Want::Ok);
        if (c.text == Want::Ok) EXPECT_EQ(out, c.textValue);
        EXPECT_TRUE(readRawText(req, "k", &out));
        EXPECT_EQ(out, c.raw);
    }
}

TEST(OpRequestReaders, IntegersAndLenientBooleans) {
    struct IntCase {
        const char* value;
        bool ok;
        int32_t want;
    };
    const IntCase ints[] = {
        {"42", true, 42},        {"\"+42\"", true, 42},  {"\"-7\"", true, -7},     {"2147483647", true, 2147483647},
        {"-2147483648", true, INT32_MIN},                 {"2147483648", false, 0}, {"\"2147483648\"", false, 0},
        {"4.2", false, 0},       {"true", false, 0},     {"\"42a\"", false, 0},    {"\"\"", false, 0},
        {"\"+\"", false, 0},     {"\" 42\"", false, 0},  {"null", false, 0},
    };
    for (const IntCase& c : ints) {
        SCOPED_TRACE(c.value);
        const json req = json::parse(std::string(R"({"k":)") + c.value + "}");
        int32_t out = -1;
        EXPECT_EQ(readInt(req, "k", &out), c.ok);
        if (c.ok) EXPECT_EQ(out, c.want);
    }
    int32_t out = 0;
    EXPECT_FALSE(readInt(json::object(), "k", &out)) << "absent fails";

    struct BoolCase {
        const char* value;
        bool ok;
        bool want;
    };
    const BoolCase bools[] = {
        {"true", true, true},       {"false", true, false},   {"0", true, false},       {"-3", true, true},
        {"0.0", true, false},       {"0.5", true, true},      {"\"1\"", true, true},    {"\"TRUE\"", true, true},
        {"\"Yes\"", true, true},    {"\"\"", true, false},    {"\"0\"", true, false},   {"\"False\"", true, false},
        {"\"no\"", true, false},    {"\"12\"", true, true},   {"\"-0\"", true, false},  {"\"on\"", false, false},
        {"\"1.5\"", false, false},  {"\"2x\"", false, false}, {"null", false, false},   {"{}", false, false},
        {"[]", false, false},
    };
    for (const BoolCase& c : bools) {
        SCOPED_TRACE(c.value);
        bool b = !c.want;
        EXPECT_EQ(readLenientBool(json::parse(c.value), &b), c.ok);
        if (c.ok) EXPECT_EQ(b, c.want);
    }
}

TEST(OpRequestReaders, BodiesThatAreNoJson) {
    json out;
    for (const char* bad : {"", "{", "{\"a\":1} x", "nul", "{\"a\":1,}"}) EXPECT_FALSE(parseJsonBody(bad, &out)) << bad;
    EXPECT_FALSE(parseJsonBody(std::string(100, '[') + std::string(100, ']'), &out)) << "nesting is bounded";
    EXPECT_TRUE(parseJsonBody("[1,2]", &out));
    EXPECT_TRUE(parseJsonBody("\"x\"", &out));
}

TEST_F(RelayTest, RejectedOperationRequestsTravelAsHttp200) {
    httplib::Response res;
    res.status = 404;
    res.set_header("Content-Type", "text/html");
    sendError(res, "apiOpSessionNotFound", nullptr);
    EXPECT_EQ(res.status, 200);
    EXPECT_EQ(res.get_header_value_count("Content-Type"), 1u);
    EXPECT_EQ(res.body, R"({"code":"1","data":{},"msg":")" + msgText("apiOpSessionNotFound") +
                            R"(","msgKey":"apiOpSessionNotFound"})");

    const json r = relaytest::callHandler(handleOpAnswer, "not json");
    EXPECT_EQ(r["code"], "1");
    EXPECT_EQ(r["msgKey"], "agent.api.invalidJson");
}

TEST(OpRouteSettingsStore, StoredOnceThenRead) {
    OpRouteSettings first;
    first.workRoot = "/w1";
    first.downloadHosts = {"h1"};
    // Whatever an earlier test left: a process stores once.
    storeOpRouteSettings(first, std::weak_ptr<cv_op::Capability>());
    setOpRouteSettingsForTest(first, std::weak_ptr<cv_op::Capability>());
    OpRouteSettings second = first;
    second.workRoot = "/w2";
    EXPECT_FALSE(storeOpRouteSettings(second, std::weak_ptr<cv_op::Capability>()));
    EXPECT_EQ(opRouteSettings().workRoot, "/w1");
    EXPECT_FALSE(opEngineAlive());
    EXPECT_EQ(OpRouteSettings().maxFileBytes, 50331648);
    EXPECT_EQ(OpRouteSettings().vdiskDrive, "X");
}

} // namespace
