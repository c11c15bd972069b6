// Reading an answer request's fields, the accepted answer types and the rewriting of links to the
// console inside an answer.
#include "console/controller/answer_fields.h"

#include <gtest/gtest.h>

#include <QJsonArray>
#include <QJsonDocument>

namespace {

using cv_mivo::SubmitAnswerRequest;

QJsonObject parse(const char* text) { return QJsonDocument::fromJson(QByteArray(text)).object(); }

TEST(AnswerFields, ReadsEachFieldAsTheRouteDefinesIt) {
    struct Case {
        const char* body;
        const char* questionId;
        const char* subId;
        int questionType;
        int subType;
        const char* answer;
        bool scalar;
    };
    const Case cases[] = {
        {R"({"questionId":"q1","questionType":21,"answer":"x"})", "q1", "", 21, 0, "x", false},
        {R"({"questionId":17,"subId":2,"questionType":20,"subType":4,"answer":"y"})", "17", "2", 20, 4, "y", false},
        {R"({"questionId":1.5})", "1.500000", "", 0, 0, "", false},
        {R"({"questionId":true,"subId":null})", "", "", 0, 0, "", false},
        // Whole numbers only, inside 32 bits: no cast turns 4294967317 into 21.
        {R"({"questionType":"21"})", "", "", 0, 0, "", false},
        {R"({"questionType":21.5})", "", "", 0, 0, "", false},
        {R"({"questionType":4294967317})", "", "", 0, 0, "", false},
        {R"({"questionType":-4294967275})", "", "", 0, 0, "", false},
        {R"({"questionType":1e300})", "", "", 0, 0, "", false},
        {R"({"questionType":2147483647})", "", "", 2147483647, 0, "", false},
        // subType only beside a non-empty subId.
        {R"({"questionType":20,"subType":4})", "", "", 20, 0, "", false},
        {R"({"questionType":20,"subId":"","subType":4})", "", "", 20, 0, "", false},
        {R"({"questionType":20,"subId":"a","subType":"4"})", "", "a", 20, 0, "", false},
        {R"({"questionType":20,"subId":"a","subType":4294967300})", "", "a", 20, 0, "", false},
        // The answer: text as it is, object and array compact, null and missing empty.
        {R"({"answer":{ "b" : [1, 2] , "a" : "x y" }})", "", "", 0, 0, R"({"a":"x y","b":[1,2]})", false},
        {R"({"answer":[ "A" , "B" ]})", "", "", 0, 0, R"(["A","B"])", false},
        {R"({"answer":null})", "", "", 0, 0, "", false},
        {R"({"answer":"  spaced  "})", "", "", 0, 0, "  spaced  ", false},
        {R"({"answer":5})", "", "", 0, 0, "", true},
        {R"({"answer":0})", "", "", 0, 0, "", true},
        {R"({"answer":true})", "", "", 0, 0, "", true},
        {R"({"answer":false})", "", "", 0, 0, "", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.body);
        const SubmitAnswerRequest r = cv_mivo::readSubmitAnswerRequest(parse(c.body));
        EXPECT_EQ(r.questionId.toStdString(), c.questionId);
        EXPECT_EQ(r.subId.toStdString(), c.subId);
        EXPECT_EQ(r.questionType, c.questionType);
        EXPECT_EQ(r.subType, c.subType);
        EXPECT_EQ(r.answer.toStdString(), c.answer);
        EXPECT_EQ(r.answerIsScalar, c.scalar);
    }
    const SubmitAnswerRequest auth =
        cv_mivo::readSubmitAnswerRequest(parse(R"({"serviceId":"26121501","studentCode":9,"token":"t"})"));
    EXPECT_EQ(auth.auth.serviceId, "26121501");
    EXPECT_EQ(auth.auth.studentCode, "");
    EXPECT_EQ(auth.auth.token, "t");
}

TEST(AnswerFields, TheEffectiveType) {
    SubmitAnswerRequest r;
    r.questionType = 20;
    r.subType = 4;
    EXPECT_EQ(cv_mivo::effectiveAnswerType(r), 20);   // no subId
    r.subId = QStringLiteral("a");
    EXPECT_EQ(cv_mivo::effectiveAnswerType(r), 4);
    r.subType = 0;
    EXPECT_EQ(cv_mivo::effectiveAnswerType(r), 20);
}

TEST(AnswerFields, LinksToTheConsoleGetThePlaceholderBase) {
    const QString base = QStringLiteral("http://192.0.2.1:29292");
    struct Case {
        const char* in;
        const char* out;
    };
    const Case cases[] = {
        {"http://10.1.2.3:29393/urlfile/26121501/a.png", "http://192.0.2.1:29292/urlfile/26121501/a.png"},
        {"<img src=\"http://teacher-pc:29393/avatar/s.jpg\">", "<img src=\"http://192.0.2.1:29292/avatar/s.jpg\">"},
        {"see http://[::1]:29393/web_wps/x and http://h:29393/urlfile",
         "see http://192.0.2.1:29292/web_wps/x and http://192.0.2.1:29292/urlfile"},
        {"http://a:29393/urlfile/1http://b:29393/avatar/2", "http://192.0.2.1:29292/urlfile/1http://192.0.2.1:29292/avatar/2"},
        {"http://http://h:29393/urlfile/x", "http://http://192.0.2.1:29292/urlfile/x"},
        // Left as they are.
        {"https://10.1.2.3:29393/urlfile/a.png", "https://10.1.2.3:29393/urlfile/a.png"},
        {"http://10.1.2.3:29393/urlfiles/a.png", "http://10.1.2.3:29393/urlfiles/a.png"},
        {"http://10.1.2.3:29393/static/urlfile/a", "http://10.1.2.3:29393/static/urlfile/a"},
        {"http://10.1.2.3:29394/urlfile/a.png", "http://10.1.2.3:29394/urlfile/a.png"},
        {"http://10.1.2.3:293930/urlfile/a.png", "http://10.1.2.3:293930/urlfile/a.png"},
        {"http://10.1.2.3/urlfile/a.png", "http://10.1.2.3/urlfile/a.png"},
        {"http://:29393/urlfile/a", "http://:29393/urlfile/a"},
        {"http://a b:29393/urlfile/a", "http://a b:29393/urlfile/a"},
        {"http://a'b:29393/urlfile/a", "http://a'b:29393/urlfile/a"},
        {"HTTP://h:29393/urlfile/a", "HTTP://h:29393/urlfile/a"},
        {"plain text, no link", "plain text, no link"},
        {"", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.in);
        EXPECT_EQ(cv_mivo::normaliseAnswerLinks(QString::fromUtf8(c.in), 29393, base).toStdString(), c.out);
    }
    // A long answer with many near-links is handled in one pass.
    QString many;
    for (int i = 0; i < 20000; ++i) many += QStringLiteral("http://h:29393/urlfil http://");
    EXPECT_EQ(cv_mivo::normaliseAnswerLinks(many, 29393, base), many);
}

} // namespace
