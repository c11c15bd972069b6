// Quiet paths, the change detector and its digests, the hand-over of quiet jobs to the log, and
// the body text of the log: redaction of JSON, form, multipart and binary bodies, and truncation.
#include "agent/core/request_log.h"
#include "tests/agent/core/agent_core_fixture.h"

#include <gtest/gtest.h>

#include <atomic>

using namespace cv_agent;

namespace {

TEST(QuietPath, Table) {
    struct Case {
        std::string path;
        bool quiet;
    };
    const Case cases[] = {
        {"/local/op/ques/status", true},
        {"/local/status", true},
        {"/local/status?t=1", true},
        {"/local/statusx", false},
        {"/local/op/ques/status?sid=1", true},
        {"http://127.0.0.1:29295/local/op/ques/status?sid=1", true},
        {"/local/mivo/student/heartbeat", true},
        {"/api/ques/student/remaining-time", true},
        {"/local/exam/student/commands?x", true},
        {"/api/mivo/student/status", true},
        {"/local/mivo/student/heartbeat/x", false},
        {"/local/op/ques/status2", false},
        {"/local/mivo/student/Heartbeat", false},
        {"/local/mivo/student/", false},
        {"/local/mivo/student/login", false},
        {"http://127.0.0.1:29295", false},
        {"", false},
    };
    for (const Case& c : cases) EXPECT_EQ(isQuietPath(c.path), c.quiet) << c.path;
}

TEST(BodyDigest, FieldsFromTopLevelOrData) {
    EXPECT_EQ(bodyDigest(200, R"({"code":"0","data":{"state":2,"rev":7,"other":1},"msg":"x"})"),
              "200|code=\"0\"|state=2|rev=7");
    EXPECT_EQ(bodyDigest(200, R"({"state":1,"data":{"state":2}})"), "200|state=1") << "the top level wins";
    EXPECT_EQ(bodyDigest(-1, R"({"data":"text"})"), "-1") << "a data that is no object adds nothing";
    EXPECT_EQ(bodyDigest(500, ""), "500|");
    EXPECT_EQ(bodyDigest(200, "[1,2]"), "200|[1,2]");
    EXPECT_EQ(bodyDigest(200, std::string(300, 'a')), "200|" + std::string(256, 'a') + "...(truncated)");
}

TEST(QuietBodyChanged, LogsFirstAndOnChangePerSid) {
    resetQuietBodies();
    const std::string a = R"({"code":"0","data":{"state":1,"ts":1}})";
    const std::string aLater = R"({"code":"0","data":{"state":1,"ts":2}})";   // ts is no digest field
    const std::string b = R"({"code":"0","data":{"state":2}})";
    const std::string path = "/local/mivo/student/heartbeat";
    EXPECT_TRUE(quietBodyChanged("<-", path, "abc", 200, a));
    EXPECT_FALSE(quietBodyChanged("<-", path, "abc", 200, aLater));
    EXPECT_TRUE(quietBodyChanged("<-", path, "other", 200, a)) << "another sid is tracked apart";
    EXPECT_TRUE(quietBodyChanged("->", path, "abc", -1, a)) << "another direction too";
    EXPECT_TRUE(quietBodyChanged("<-", path, "abc", 500, a)) << "the status is part of the digest";
    EXPECT_TRUE(quietBodyChanged("<-", path, "abc", 200, b));
    EXPECT_FALSE(quietBodyChanged("<-", path, "abc", 200, b));
    // Past 256 keys everything is logged once more.
    for (int i = 0; i < 300; ++i) quietBodyChanged("<-", path, "s" + std::to_string(i), 200, a);
    EXPECT_TRUE(quietBodyChanged("<-", path, "abc", 200, b));
    resetQuietBodies();
}

// A quiet job is handed to the log unless its body and status repeat the last one handed over for
// the same direction, path and sid and that one logs nothing when repeated.
struct QuietHandOver : cv_agent_test::AgentCoreFixture {
    std::atomic<int> ran{0};
    int asked = 0;   // calls of `silent` and `makeJob`
    bool give(const std::string& direction, const std::string& sid, int status, const std::string& body,
              bool silent = true) {
        return deferQuietJob(
            direction, "/local/status", sid, status, body,
            [&] {
                ++asked;
                return silent;
            },
            [&] {
                ++asked;
                return std::function<void()>([this] { ++ran; });
            });
    }
};

TEST_F(QuietHandOver, RepeatsOfASilentJobStayOnTheCaller) {
    resetQuietBodies();
    const std::string a = R"({"code":"0","data":{"state":1}})";
    const std::string b = R"({"code":"0","data":{"state":2}})";
    struct Step {
        std::string direction, sid;
        int status;
        std::string body;
        bool silent;
        bool handedOver;
        const char* why;
    };
    const Step steps[] = {
        {"<-", "", 200, a, true, true, "the first of a key"},
        {"<-", "", 200, a, true, false, "the same again"},
        {"<-", "", 200, b, true, true, "another body"},
        {"<-", "", 200, a, true, true, "back to the first: a change too"},
        {"<-", "", 500, a, true, true, "another status"},
        {"<-", "", 200, a, false, true, "an error reply"},
        {"<-", "", 200, a, false, true, "after an error reply, the same again"},
        {"<-", "", 200, a, true, true, "the error's repeat is no silent one"},
        {"<-", "s1", 200, a, true, true, "another sid"},
        {"->", "", 200, a, true, true, "the other direction"},
        {"<-", "", 200, a, true, false, "each key keeps its own"},
    };
    int handed = 0;
    for (const Step& st : steps) {
        const int askedBefore = asked;
        EXPECT_EQ(give(st.direction, st.sid, st.status, st.body, st.silent), st.handedOver) << st.why;
        EXPECT_EQ(asked - askedBefore, st.handedOver ? 2 : 0) << st.why << ": asked only for a job handed over";
        handed += st.handedOver ? 1 : 0;
    }
    cv_common::CvLog::instance().flush();
    EXPECT_EQ(ran.load(), handed);

    resetQuietBodies();
    EXPECT_TRUE(give("<-", "", 200, a)) << "a reset forgets what was handed over";
    // Past 256 keys the table starts again: what came before is handed over once more.
    for (int i = 0; i < 300; ++i) give("<-", "k" + std::to_string(i), 200, a);
    EXPECT_TRUE(give("<-", "", 200, a));
    resetQuietBodies();
}

TEST_F(QuietHandOver, AJobTheLogDroppedIsHandedOverAgain) {
    resetQuietBodies();
    const std::string a = R"({"code":"0"})";
    const std::string x = R"({"code":"0","data":{"state":9}})";
    EXPECT_TRUE(give("<-", "seen", 200, x));
    cv_common::CvLog::instance().flush();
    cv_agent_test::HeldLogThread held;
    while (cv_common::CvLog::instance().defer([] {})) {
    }   // the queue is full now
    EXPECT_FALSE(give("<-", "", 200, a)) << "dropped";
    EXPECT_FALSE(give("<-", "seen", 200, a)) << "dropped";
    held.release();
    cv_common::CvLog::instance().flush();
    EXPECT_TRUE(give("<-", "", 200, a)) << "the log never saw it";
    EXPECT_FALSE(give("<-", "", 200, a));
    EXPECT_FALSE(give("<-", "seen", 200, x)) << "what the log saw last for this key";
    EXPECT_TRUE(give("<-", "seen", 200, a));
    cv_common::CvLog::instance().flush();
    EXPECT_EQ(ran.load(), 3);
    resetQuietBodies();
}

TEST(SensitiveKey, Table) {
    const std::pair<const char*, bool> cases[] = {
        {"accessToken", true}, {"apiKey", true},  {"sessionId", true}, {"JSESSIONID", true},
        {"ServerKey", true},   {"appkey", true},  {"clientSecret", true}, {"PASSWORD", true},
        {"author", false},     {"api-key", false}, {"name", false},      {"", false},
    };
    for (const auto& c : cases) EXPECT_EQ(isSensitiveLogKey(c.first), c.second) << c.first;
}

TEST(BodyForLog, RedactionByContentType) {
    struct Case {
        std::string name;
        std::string body;
        std::string contentType;
        std::string logged;
    };
    const Case cases[] = {
        {"json, nested and in arrays",
         R"({"password":"p1","nested":{"apiKey":"k","name":"n"},"list":[{"token":5}],"z":"中文"})", "application/json",
         R"({"list":[{"token":"***"}],"nested":{"apiKey":"***","name":"n"},"password":"***","z":"中文"})"},
        {"json without a content type", R"({"Token":{"deep":1}})", "", R"({"Token":"***"})"},
        {"json with parameters", R"({"a":1})", "application/json; charset=utf-8", R"({"a":1})"},
        {"form", "user=li&password=secret%21&api%4Bey=k&note=a%20b&flag", "application/x-www-form-urlencoded",
         "user=li&password=***&api%4Bey=***&note=a%20b&flag"},
        {"form with parameters", "token=t", "Application/X-WWW-Form-Urlencoded; charset=UTF-8", "token=***"},
        {"multipart", "--b\r\nContent-Disposition: form-data; name=\"token\"\r\n\r\nsecret\r\n--b--\r\n",
         "multipart/form-data; boundary=b", "<68 bytes, multipart/form-data>"},
        {"binary", std::string("\x89PNG\0\0", 6), "image/png", "<6 bytes, image/png>"},
        {"octet stream", "password=x", "application/octet-stream", "<10 bytes, application/octet-stream>"},
        {"plain text stays", "password=x\r\nline", "text/plain", "password=x  line"},
        {"empty", "", "", ""},
    };
    for (const Case& c : cases) EXPECT_EQ(bodyForLog(c.body, 4096, c.contentType), c.logged) << c.name;
}

TEST(BodyForLog, TruncationAfterRedaction) {
    std::string body;
    while (body.size() < 5000) body += "line of text\n";
    body.resize(5000);
    const std::string logged = bodyForLog(body, 4096);
    ASSERT_EQ(logged.size(), 4096u + std::string("...(truncated)").size());
    EXPECT_EQ(logged.find('\n'), std::string::npos);
    EXPECT_EQ(logged.substr(0, 13), "line of text ");
    EXPECT_EQ(logged.substr(4096), "...(truncated)");
    EXPECT_EQ(bodyForLog(std::string(4096, 'x'), 4096), std::string(4096, 'x')) << "exactly the limit is not cut";
    // A long secret is masked before the cut, so no part of it is logged.
    const std::string secret(5000, 's');
    EXPECT_EQ(bodyForLog("{\"password\":\"" + secret + "\"}", 20, "application/json"), R"({"password":"***"})");
}

TEST(RedactBody, NotJsonIsUnchanged) {
    EXPECT_EQ(redactBodyForLog("not json {"), "not json {");
    EXPECT_EQ(redactBodyForLog(std::string(100, '[')), std::string(100, '[')) << "too deep is not parsed";
}

} // namespace
