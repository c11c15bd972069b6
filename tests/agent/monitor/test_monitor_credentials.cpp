#include "agent/monitor/monitor_credentials.h"

#include <gtest/gtest.h>

namespace {

using namespace cv_agent;
using nlohmann::json;

TEST(MonitorReplyReaders, Table) {
    struct Case {
        const char* reply;
        const char* code;
        bool needLogin;
        const char* policy;   // dump of loginMonitorPolicyJson
    };
    const Case cases[] = {
        {R"({"code":"0"})", "0", false, "null"},
        {R"({"code":0})", "0", false, "null"},
        {R"({"code":-3})", "-3", false, "null"},
        {R"({"code":18446744073709551615})", "18446744073709551615", false, "null"},
        {R"({"code":1.5})", "", false, "null"},
        {R"({"code":null})", "", false, "null"},
        {R"({"msg":"x"})", "", false, "null"},
        {R"([{"code":"0"}])", "", false, "null"},
        {R"("0")", "", false, "null"},
        {R"({"code":"1","data":{"needLogin":true}})", "1", true, "null"},
        {R"({"code":"1","data":{"needLogin":"true"}})", "1", false, "null"},
        {R"({"code":"1","data":[{"needLogin":true}]})", "1", false, "null"},
        {R"({"code":"0","data":{"monitor":{"enabled":true}}})", "0", false, R"({"enabled":true})"},
        {R"({"code":"0","data":{"monitor":{"enabled":true},"serviceConfig":{"monitor":{"enabled":false}}}})", "0",
         false, R"({"enabled":false})"},
        {R"({"code":"0","data":{"monitor":{"a":1},"serviceConfig":{"monitor":[]}}})", "0", false, R"({"a":1})"},
        {R"({"code":"0","data":{"monitor":"on"}})", "0", false, "null"},
        {R"({"code":"0","monitor":{"enabled":true}})", "0", false, "null"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.reply);
        const json reply = json::parse(c.reply);
        EXPECT_EQ(monitorReplyCode(reply), c.code);
        EXPECT_EQ(replyNeedsLogin(reply), c.needLogin);
        EXPECT_EQ(loginMonitorPolicyJson(reply).dump(), c.policy);
    }
    const json v = json::parse(R"({"a":{"b":"t","n":1},"s":"x"})");
    EXPECT_EQ(nestedJsonString(v, "a", "b"), "t");
    EXPECT_EQ(nestedJsonString(v, "a", "n"), "");
    EXPECT_EQ(nestedJsonString(v, "s", "b"), "");
    EXPECT_EQ(nestedJsonString(json::array(), "a", "b"), "");
    for (const char* key : kAuthFailureMsgKeys) EXPECT_TRUE(isAuthFailureMsgKey(key)) << key;
    EXPECT_FALSE(isAuthFailureMsgKey("mivo.auth.tokenexpired"));
    EXPECT_FALSE(isAuthFailureMsgKey("mivo.auth.serviceInterrupted")) << "a closed service is a pause";
    EXPECT_FALSE(isAuthFailureMsgKey(""));
}

TEST(MonitorCredentials, UpdateFromLoginAndDescribe) {
    struct Case {
        const char* reply;
        const char* fallback;
        bool valid;
        const char* service;
        const char* code;
        const char* token;
    };
    const Case cases[] = {
        {R"({"code":"0","data":{"serviceInfo":{"id":"s1"},"studentInfo":{"studentCode":"c1"},"token":"t1"}})", "", true,
         "s1", "c1", "t1"},
        {R"({"code":"0","data":{"serviceInfo":{"id":"s1"},"studentInfo":{"studentCode":"c1","token":"t2"}}})", "",
         true, "s1", "c1", "t2"},
        {R"({"code":"0","data":{"serviceInfo":{"id":"s1"},"studentInfo":{"token":"t2"},"token":""}})", "fb", true, "s1",
         "fb", "t2"},
        {R"({"serviceInfo":{"id":"s1"},"studentInfo":{"studentCode":"c1"},"token":"t1","data":5})", "", true, "s1", "c1",
         "t1"},
        {R"({"code":"0","data":{"serviceInfo":{"id":7},"studentInfo":{"studentCode":"c1"},"token":"t1"}})", "", false,
         "", "", ""},
        {R"({"code":"0","data":{"serviceInfo":{"id":"s1"},"studentInfo":{"studentCode":"c1"}}})", "", false, "", "",
         ""},
        {R"({"code":"0","data":{"serviceInfo":{"id":"s1"},"token":"t1"}})", "", false, "", "", ""},
        {R"([1])", "c", false, "", "", ""},
    };
    MonitorCredentials& creds = MonitorCredentials::instance();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.reply);
        // A valid set first: every update empties it before anything else.
        ASSERT_TRUE(creds.updateFromLogin(
            json::parse(R"({"data":{"serviceInfo":{"id":"old"},"studentInfo":{"studentCode":"o"},"token":"ot"}})"), ""));
        EXPECT_EQ(creds.updateFromLogin(json::parse(c.reply), c.fallback), c.valid);
        const MonitorCredentials::Snapshot s = creds.get();
        EXPECT_EQ(s.valid, c.valid);
        EXPECT_EQ(s.serviceId, c.service);
        EXPECT_EQ(s.studentCode, c.code);
        EXPECT_EQ(s.token, c.token);
    }
    ASSERT_TRUE(creds.updateFromLogin(
        json::parse(R"({"data":{"serviceInfo":{"id":"S"},"studentInfo":{"studentCode":"C"},"token":"secret-token"}})"),
        ""));
    EXPECT_EQ(creds.describe(), "serviceId=S studentCode=C token=***");
    creds.clear();
    EXPECT_EQ(creds.describe(), "serviceId= studentCode= token=<none>");
    EXPECT_FALSE(creds.get().valid);
}

} // namespace
