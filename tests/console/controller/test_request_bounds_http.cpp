// What one request may cost the console, over its HTTP server: each route's body limit and its
// refusal, the answer limit of each question kind, the value count of a JSON body, and the
// refusal lines of a flood folded into one line with a count.
#include "common/bounded_json.h"
#include "console/app/http_setup.h"
#include "console/controller/answer_fields.h"
#include "console/controller/refusal_log.h"
#include "console/controller/upload_limits.h"

#include "tests/console/controller/controller_test_support.h"
#include "tests/console/httpsvr/wire_client.h"
#include "tests/support/log_capture.h"

#include <QJsonArray>

#include <string>

namespace {

using ctltest::json;
using ctltest::str;
using ctltest::kStudentCode;

class RequestBoundsTest : public ctltest::ApiServerTest {
protected:
    void SetUp() override {
        ctltest::ApiServerTest::SetUp();
        if (HasFatalFailure()) return;
        loadProcessConfig();
    }
    void TearDown() override {
        cv_mivo::RefusalLog::studentAuth().setClock({});
        ctltest::ApiServerTest::TearDown();
    }
    // An answer route's POST as the agent sends it (signed), the reply as it came.
    httplib::Result answerAsAgent(const std::string& path, const QJsonObject& body) {
        const std::string text = json(body);
        httplib::Headers headers;
        for (const auto& h : cv_test::agentSignature("POST", path, text, ctltest::kStudentToken)) headers.insert(h);
        return client->Post(path.c_str(), headers, text, "application/json");
    }
    // The reply to a head that declares `length` bytes of body, before any of them is sent.
    wire::Reply declared(const std::string& path, size_t length, const std::string& type = "application/json") {
        wire::Connection conn(port);
        conn.send("POST " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: " + type +
                  "\r\nContent-Length: " + std::to_string(length) + "\r\n\r\n");
        return conn.read();
    }
    static void expectTooLarge(int status, const std::string& body, const std::string& what) {
        EXPECT_EQ(status, 413) << what;
        const QJsonObject e = ctltest::bodyOf(body);
        EXPECT_EQ(str(e, "code"), "1") << what << " " << body;
        EXPECT_EQ(str(e, "msgKey"), "mivo.common.bodyTooLarge") << what;
        EXPECT_EQ(e.value("msg").toString(), QString::fromUtf8("提交的内容过大")) << what;
    }
};

// Every route has a limit that fits what it carries; a body one byte above it is refused from
// its head with 413 and the API envelope, one at it reaches its handler.
TEST_F(RequestBoundsTest, EveryRouteRefusesABodyAboveItsLimitFromItsHead) {
    const std::string multipart = "multipart/form-data; boundary=B";
    struct Case {
        const char* path;
        int64_t limit;
        std::string type;
    } cases[] = {
        {"/api/mivo/student/heartbeat", cv_mivo::kSmallBodyBytes, "application/json"},
        {"/api/mivo/student/login", cv_mivo::kSmallBodyBytes, "application/json"},
        {"/api/mivo/student/start", cv_mivo::kSmallBodyBytes, "application/json"},
        {"/api/mivo/student/countdown/get", cv_mivo::kSmallBodyBytes, "application/json"},
        {"/api/mivo/common/login", cv_mivo::kSmallBodyBytes, "application/json"},
        {"/api/mivo/teacher/overview", cv_mivo::kSmallBodyBytes, "application/json"},
        {"/api/mivo/teacher/monitor/policy", 64 << 10, "application/json"},
        {"/api/mivo/student/submit/answer", cv_mivo::kMaxAnswerBodyBytes, "application/json"},
        {"/api/mivo/student/op/ques/answer", cv_mivo::kMaxAnswerBodyBytes, "application/json"},
        {"/api/mivo/student/upload/screen", cv_mivo::kMaxScreenshotBytes + cv_mivo::kMultipartFormBytes, multipart},
        {"/api/mivo/student/upload/video", cv_mivo::kMaxVideoBytes + cv_mivo::kMultipartFormBytes, multipart},
        {"/api/mivo/student/op/ques/upload", cv_mivo::kMaxOperationDocumentBytes + cv_mivo::kMultipartFormBytes, multipart},
        // No route: the small limit too.
        {"/api/mivo/student/no-such-route", cv_mivo::kSmallBodyBytes, "application/json"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path);
        const wire::Reply over = declared(c.path, static_cast<size_t>(c.limit) + 1, c.type);
        expectTooLarge(over.status, over.body, c.path);
        EXPECT_EQ(over.header("Connection"), "close");
    }
    // At the limit: the handler answers (here refusing the credentials of a padded body).
    const std::string head = "{\"serviceId\":\"x\"";
    const std::string pad(static_cast<size_t>(cv_mivo::kSmallBodyBytes) - head.size() - 1, ' ');
    auto r = client->Post("/api/mivo/student/heartbeat", head + pad + "}", "application/json");
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 200);
    // What a page's fetch sends over the limit: the whole body, then it reads the refusal.
    r = client->Post("/api/mivo/student/heartbeat", std::string(cv_mivo::kSmallBodyBytes + 1, ' '), "application/json");
    ASSERT_TRUE(r);
    expectTooLarge(r->status, r->body, "a whole body sent");
}

// Each question kind takes answers up to its own limit; a larger one is refused with 413 and the
// same envelope, and nothing is stored.
TEST_F(RequestBoundsTest, AnAnswerIsBoundedByItsQuestionsKind) {
    ASSERT_EQ(str(student("start", {{"paperId", "T-100"}}), "code"), "0");
    struct Case {
        const char* questionId;
        int type;
        int64_t limit;
    } cases[] = {
        {"j1", 3, 1 << 10},
        {"b1", 4, 64 << 10},
        {"op1", 21, cv_mivo::kMaxAnswerBytes},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.questionId);
        EXPECT_EQ(cv_mivo::maxAnswerBytes(c.type), c.limit);
        // An operation's answer comes from the agent's engine, on its own route.
        const std::string route = c.type == 21 ? "/api/mivo/student/op/ques/answer" : "/api/mivo/student/submit/answer";
        QJsonObject body = studentBody();
        body.insert("questionId", c.questionId);
        body.insert("questionType", c.type);
        body.insert("answer", QString(static_cast<int>(c.limit) + 1, QLatin1Char('x')));
        auto r = answerAsAgent(route, body);
        ASSERT_TRUE(r);
        expectTooLarge(r->status, r->body, c.questionId);
        EXPECT_NE(svc.scalar("SELECT length(student_answer) FROM answer_dynamic WHERE student_code = ? AND "
                             "question_id = ?",
                             {kStudentCode, QString::fromLatin1(c.questionId)})
                      .toLongLong(),
                  c.limit + 1);
        // The largest legitimate answer of the kind is stored.
        body.insert("answer", QString(static_cast<int>(c.limit), QLatin1Char('x')));
        r = answerAsAgent(route, body);
        ASSERT_TRUE(r);
        EXPECT_EQ(r->status, 200);
        EXPECT_EQ(str(ctltest::bodyOf(r->body), "code"), "0") << r->body.substr(0, 300);
    }
}

// A body of more values than a request may hold is no JSON to the handler: the tree is never
// built, and the request reads as one without credentials.
TEST_F(RequestBoundsTest, AJsonBodyOfTooManyValuesIsNeverParsed) {
    ASSERT_EQ(str(student("start", {{"paperId", "T-100"}}), "code"), "0");
    QJsonArray many;
    for (size_t i = 0; i < cv_common::kMaxRequestJsonValues; ++i) many.append(0);
    QJsonObject body = studentBody();
    body.insert("questionId", "op1");
    body.insert("questionType", 21);
    body.insert("answer", QJsonObject{{"items", many}});
    const std::string route = "/api/mivo/student/op/ques/answer";
    auto r = answerAsAgent(route, body);
    ASSERT_TRUE(r);
    EXPECT_EQ(str(ctltest::bodyOf(r->body), "msgKey"), "mivo.auth.studentNotLoggedInOrServiceIdMismatch")
        << r->body.substr(0, 300);
    // The same answer within the cap is taken.
    many = QJsonArray{0, 1};
    body.insert("answer", QJsonObject{{"items", many}});
    r = answerAsAgent(route, body);
    ASSERT_TRUE(r);
    EXPECT_EQ(str(ctltest::bodyOf(r->body), "code"), "0") << r->body.substr(0, 300);
}

// A flood of refused requests from one machine: its first refusal of a second is written as it
// stands, the rest of that second as one line with their count; an accepted save keeps its own
// line every time.
TEST_F(RequestBoundsTest, RefusalsOfAMachineAreFoldedIntoOneLineASecond) {
    ASSERT_EQ(str(student("start", {{"paperId", "T-100"}}), "code"), "0");
    int64_t now = 1000;
    cv_mivo::RefusalLog::studentAuth().setClock([&now] { return now; });
    std::string text;
    {
        cv_test::LogCapture log;
        for (int i = 0; i < 5; ++i) {
            EXPECT_EQ(str(student("heartbeat", {{"remainingSecs", 100}}, {}, "wrong-token"), "msgKey"),
                      "mivo.auth.tokenMismatch");
            EXPECT_EQ(str(student("submit/answer", {{"questionId", "j1"}, {"questionType", 3}, {"answer", "T"}}), "code"),
                      "0");
        }
        text = log.take();
    }
    EXPECT_EQ(cv_test::countOf(text, "checkStudentAuth: token mismatch"), 1) << text;
    EXPECT_EQ(cv_test::countOf(text, "handleSubmitAnswer: ok"), 5);
    EXPECT_EQ(cv_test::countOf(text, "more refusals from"), 0);
    // A second later: the count of the four, then the next refusal as it stands.
    now += 1000;
    {
        cv_test::LogCapture log;
        EXPECT_EQ(str(student("heartbeat", {{"remainingSecs", 100}}, {}, "wrong-token"), "msgKey"), "mivo.auth.tokenMismatch");
        text = log.take();
    }
    EXPECT_EQ(
        cv_test::countOf(text, "checkStudentAuth: 4 more refusals from 127.0.0.1 in the second after the one written"), 1)
        << text;
    EXPECT_EQ(cv_test::countOf(text, "checkStudentAuth: token mismatch"), 1);
    // Counted refusals of a second that is over are written when the next accepted request comes.
    student("heartbeat", {{"remainingSecs", 100}}, {}, "wrong-token");
    now += 1000;
    {
        cv_test::LogCapture log;
        EXPECT_EQ(str(student("heartbeat", {{"remainingSecs", 100}}), "code"), "0");
        text = log.take();
    }
    EXPECT_EQ(cv_test::countOf(text, "checkStudentAuth: 1 more refusals from 127.0.0.1"), 1) << text;
}

} // namespace
