// The console's operation API, its logs, the engine's open body and the agent's document
// transport, against the scripted loopback console.
#include "agent/relay/agent_http_transport.h"
#include "agent/relay/teacher_api.h"
#include "tests/agent/relay/relay_test_support.h"
#include "tests/support/log_capture.h"

#include <gtest/gtest.h>

#include <filesystem>

namespace {

using namespace cv_agent;
using nlohmann::json;
using relaytest::RelayTest;
using relaytest::Scripted;

TEST(UrlHelpers, UrlHostAndTransportErrorText) {
    const struct {
        const char* url;
        const char* host;
    } hosts[] = {
        {"http://user:pw@teacher.lan:29292/a/b?x=1#f", "teacher.lan"},
        {"http://10.0.0.5", "10.0.0.5"},
        {"http://h?x=1", "h"},
        {"http://h#frag", "h"},
        {"http://[::1]:8080/x", "[::1]"},
        {"http://[fe80::1%25eth0]/x", "[fe80::1%25eth0]"},
        {"http://u@[::1]/", "[::1]"},
        {"http:///path", ""},
        {"teacher.lan/a", ""},
        {"ab", ""},
    };
    for (const auto& c : hosts) EXPECT_EQ(urlHost(c.url), c.host) << c.url;

    cv_common::Http::Response r;
    r.message = "Connection";
    EXPECT_EQ(transportErrorText(r, "download", "http://h/x"), "Connection");
    r.httpStatus = 404;
    r.message = "not here";
    EXPECT_EQ(transportErrorText(r, "upload", "http://h/x"), "not here (HTTP 404)");
    r.message.clear();
    EXPECT_EQ(transportErrorText(r, "post", "http://h/x"), "post failed: http://h/x");
    EXPECT_EQ(transportErrorText(r, "post", "http://h/x?token=abcdefghijklmnop"), "post failed: http://h/x?token=***mnop")
        << "a token in the URL is not written into the error";
}

TEST_F(RelayTest, EngineOpenBodyForWebAndOfficeRecords) {
    const std::string base = "http://127.0.0.1:" + std::to_string(console.port());
    OpCtx web;
    web.sid = "s-web";
    web.questionId = "Q5";
    web.questionType = 51;
    web.serviceId = "S 1";
    web.studentCode = "stu/01";
    web.token = "t+k=1&x";
    web.materialUrl = base + "/urlfile/S1/stu01_51_Q5.zip";
    web.resourceUrl = base + "/urlfile/S1/res.zip";
    web.ruleString = "{\"a\":1}";
    deriveOpTypes(web);
    json body = buildEngineOpenBody(web, "content text");
    EXPECT_EQ(body["mode"], "answer");
    EXPECT_EQ(body["questionType"], 51);
    EXPECT_EQ(body["questionName"], "Q5") << "the id stands in for a missing name";
    EXPECT_EQ(body["content"], "content text");
    EXPECT_EQ(body["evict"], true);
    EXPECT_EQ(body["materialUrl"], web.materialUrl + "?serviceId=S%201&studentCode=stu%2F01&token=t%2Bk%3D1%26x")
        << "the owner's parameters, percent-encoded, only on the material";
    EXPECT_EQ(body["resourceUrl"], web.resourceUrl);
    EXPECT_FALSE(body.contains("plugin"));
    EXPECT_FALSE(body.contains("answer"));
    EXPECT_FALSE(body.contains("rule"));
    EXPECT_FALSE(body.contains("retry"));
    EXPECT_EQ(body["auth"], json::parse(R"({"body":{"questionType":51,"serviceId":"S 1","studentCode":"stu/01","subId":"","token":"t+k=1&x"}})"));
    EXPECT_EQ(body["session"]["maxLifetimeSec"], 14400);
    EXPECT_EQ(web.materialUrl.find('?'), std::string::npos) << "the record keeps the bare URL";

    OpCtx office = web;
    office.sid = "s-doc";
    office.questionType = 20;
    office.subId = "sub1";
    office.subType = 21;
    office.questionName = "Word";
    office.ruleString = "not json";
    office.replacedExisting = true;
    office.ttlSec = 600;
    office.materialUrl = "http://elsewhere:29292/urlfile/S1/m.docx";
    office.resourceUrl.clear();
    deriveOpTypes(office);
    body = buildEngineOpenBody(office, "");
    EXPECT_EQ(body["questionType"], 21) << "the effective type";
    EXPECT_EQ(body["auth"]["body"]["questionType"], 20) << "the type as requested";
    EXPECT_EQ(body["auth"]["body"]["subId"], "sub1");
    EXPECT_EQ(body["materialUrl"], office.materialUrl) << "another host gets no parameters";
    EXPECT_FALSE(body.contains("resourceUrl"));
    EXPECT_EQ(body["plugin"], json::parse(R"({"name":"DorIvuvuro","url":")" + base + R"(/web_wps"})"));
    EXPECT_EQ(body["answer"]["ruleString"], "not json");
    EXPECT_EQ(body["rule"]["url"], base + "/api/mivo/student/op/ques/info");
    EXPECT_EQ(body["retry"], true);
    EXPECT_EQ(body["session"]["maxLifetimeSec"], 600);
    office.ruleString = "{\"rules\":[1]}";
    office.materialUrl = base + "/materials/m.docx?v=2";
    body = buildEngineOpenBody(office, "");
    EXPECT_EQ(body["answer"]["ruleString"], json::parse("{\"rules\":[1]}"));
    EXPECT_EQ(body["materialUrl"], office.materialUrl) << "outside /urlfile/ no parameters";

    useTeacher("", console.port());
    body = buildEngineOpenBody(office, "");
    EXPECT_EQ(body["plugin"]["url"], "/web_wps");
    EXPECT_EQ(body["rule"]["url"], "/api/mivo/student/op/ques/info");
}

TEST_F(RelayTest, TeacherFailureLines) {
    logTeacherFailure("op-info", "Q1", "http://h/p?token=abcdefghijkl", 200,
                      R"({"code":1,"msgKey":"mivo.x","msg":"bad","token":"SECRET-TOKEN-XYZ"})");
    logTeacherFailure("op-answer", "Q2", "http://h/p", 502, "<html>\r\n" + std::string(600, 'z'));
    logTeacherFailure("op-reset", "Q3", "http://h/p", 0, "");
    logTeacherFailure("op-x", "Q4", "http://h/p", 200, R"({"code":null,"msgKey":3})");
    const std::string text = log();
    EXPECT_NE(text.find("[teacher]  op-info  failed what= Q1  status= 200  url= http://h/p?token=***  code= 1  "
                        "msgKey= mivo.x  msg= bad  body= "),
              std::string::npos)
        << text;
    EXPECT_EQ(text.find("SECRET-TOKEN-XYZ"), std::string::npos);
    EXPECT_NE(text.find("\"token\":\"***\""), std::string::npos);
    EXPECT_NE(text.find("code= -  msgKey= -  msg= -  body= <html>  " + std::string(504, 'z') + " "), std::string::npos)
        << "512 bytes, line breaks made blanks";
    EXPECT_EQ(text.find(std::string(505, 'z')), std::string::npos);
    EXPECT_NE(text.find("status= 0  url= http://h/p  code= -  msgKey= -  msg= -  body=  "), std::string::npos);
    EXPECT_NE(text.find("code= null  msgKey= -"), std::string::npos);
}

TEST_F(RelayTest, PostTeacherJsonRepliesAndLines) {
    const std::string path = "/api/mivo/student/op/ques/info";
    const json body{{"serviceId", "S1"}, {"token", "tok-SECRET-0001"}, {"questionId", "Q1"}};
    console.script(path, Scripted{200, R"({"code":0,"data":{"materialUrl":"http://192.0.2.1:29292/urlfile/S1/m.docx"}})"});
    TeacherPostResult r = postTeacherJson(path, body, 5000, 0);
    EXPECT_TRUE(r.reached);
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(replyCodeText(r.json), "0") << "an integer code reads as text";
    EXPECT_EQ(r.json["data"]["materialUrl"], console.url("/urlfile/S1/m.docx")) << "the placeholder base rewritten";
    ASSERT_EQ(console.count(path), 1u);
    const relaytest::Recorded rec = console.requests(path)[0];
    EXPECT_EQ(rec.parsed, body);
    EXPECT_EQ(rec.contentType, "application/json");
    EXPECT_FALSE(rec.headers.count("Origin")) << "no Origin: the console takes it for the engine";

    console.script(path, Scripted{200, R"({"code":"0 "})"});
    r = postTeacherJson(path, body, 5000, 0);
    EXPECT_NE(replyCodeText(r.json), "0") << "a padded code is not success";
    console.script(path, Scripted{500, ""});
    r = postTeacherJson(path, body, 5000, 0);
    EXPECT_TRUE(r.reached);
    EXPECT_EQ(r.status, 500);
    EXPECT_TRUE(r.json.is_null());
    console.script(path, Scripted{200, "plain text"});
    r = postTeacherJson(path, body, 5000, 0);
    EXPECT_TRUE(r.json.is_null());
    EXPECT_EQ(r.bodyText, "plain text");

    const std::string lines = dataLog("teacher_api");
    EXPECT_EQ(cv_test::countOf(lines, "POST   http://127.0.0.1:" + std::to_string(console.port()) + path), 4) << lines;
    EXPECT_EQ(lines.find("tok-SECRET-0001"), std::string::npos);
    EXPECT_NE(lines.find("status= 500  req="), std::string::npos);
}

TEST_F(RelayTest, PostTeacherJsonWithoutTeacherAndWithRetries) {
    useTeacher("", console.port());
    TeacherPostResult r = postTeacherJson("/api/mivo/student/op/ques/answer", json::object(), 5000, 1);
    EXPECT_FALSE(r.reached);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(console.count(""), 0u) << "nothing sent";
    EXPECT_NE(log().find("[op] teacher host not configured; skip POST  /api/mivo/student/op/ques/answer"),
              std::string::npos);
    EXPECT_EQ(dataLog("teacher_api"), "");

    // A console that never answers within the time-out: two attempts 200 ms apart, one line.
    useTeacher("127.0.0.1", console.port());
    const std::string path = "/api/mivo/student/op/ques/reset";
    console.setDefault(path, Scripted{200, "{}", "application/json", 1600});
    r = postTeacherJson(path, json{{"a", 1}}, 1000, 1);
    EXPECT_FALSE(r.reached);
    EXPECT_LE(r.status, 0);
    const auto calls = console.requests(path);
    ASSERT_EQ(calls.size(), 2u);
    EXPECT_GE(calls[1].atMs - calls[0].atMs, 1000 + 200 - 20);
    EXPECT_EQ(cv_test::countOf(dataLog("teacher_api"), path), 1);
    console.setDefault(path, Scripted{});
}

TEST_F(RelayTest, SendTeacherReplyPassesOnlyEnvelopes) {
    TeacherPostResult r;
    r.reached = true;
    r.status = 200;
    r.bodyText = R"({"code":"1","msgKey":"mivo.x","data":{"z":1}})";
    r.json = json::parse(r.bodyText);
    httplib::Response res;
    sendTeacherReply(res, r, "apiOpUploadFailed");
    EXPECT_EQ(res.status, 200);
    EXPECT_EQ(res.body, r.bodyText);

    r.status = 502;
    r.bodyText = "";
    r.json = nullptr;
    sendTeacherReply(res, r, "apiOpUploadFailed");
    EXPECT_EQ(json::parse(res.body), json::parse(R"({"code":"1","data":{"status":502},"msg":")" +
                                                  msgText("apiOpUploadFailed") + R"(","msgKey":"apiOpUploadFailed"})"));
    r.bodyText = "[1]";
    r.json = json::parse("[1]");
    sendTeacherReply(res, r, "agent.api.teacherUnreachable");
    const json j = json::parse(res.body);
    EXPECT_EQ(j["msgKey"], "agent.api.teacherUnreachable");
    EXPECT_EQ(j["data"], json::parse(R"({"status":502,"teacherHost":"127.0.0.1"})"));
}

TEST_F(RelayTest, TransportDownloadUploadAndPost) {
    AgentHttpTransport transport(1000);
    const std::string dir = root.file("dl");
    std::string error;
    EXPECT_FALSE(transport.download(console.url("/m.docx"), "", &error));
    EXPECT_EQ(error, "download: empty url or destPath");
    EXPECT_EQ(console.count("/m.docx"), 0u);

    console.setDefault("/exact.docx", Scripted{200, std::string(1000, 'a'), "application/octet-stream"});
    ASSERT_TRUE(transport.download(console.url("/exact.docx"), dir + "/exact.docx", &error)) << error;
    EXPECT_EQ(cv_test::readFile(dir + "/exact.docx").size(), 1000u);

    ASSERT_TRUE(cv_test::writeFile(dir + "/kept.docx", "old"));
    for (const bool chunked : {false, true}) {
        SCOPED_TRACE(chunked ? "no Content-Length" : "Content-Length");
        console.setDefault("/over.docx", Scripted{200, std::string(1001, 'b'), "application/octet-stream", 0, chunked});
        error.clear();
        EXPECT_FALSE(transport.download(console.url("/over.docx"), dir + "/kept.docx", &error));
        EXPECT_EQ(error, "download: file too large");
        EXPECT_EQ(cv_test::readFile(dir + "/kept.docx"), "old") << "an existing target is kept";
        EXPECT_FALSE(std::filesystem::exists(dir + "/kept.docx.part"));
    }
    console.setDefault("/gone.docx", Scripted{404, "", "text/plain"});
    EXPECT_FALSE(transport.download(console.url("/gone.docx"), dir + "/gone.docx", &error));
    EXPECT_EQ(error, "HTTP 404 (HTTP 404)");

    // Upload: fields, then headers, then the file under the default field name; no Origin.
    ASSERT_TRUE(cv_test::writeFile(dir + "/answer.docx", "answer bytes"));
    cv_op::UploadSpec request;
    request.url = console.url("/api/mivo/student/op/ques/upload");
    request.fields = {{"token", "tok-SECRET-0001"}, {"questionId", "Q1"}};
    request.filePath = dir + "/answer.docx";
    request.headers = {{"X-Op-Token", "ot"}, {"Origin", "http://page"}};
    std::string reply;
    console.script("/api/mivo/student/op/ques/upload",
                   Scripted{200, R"({"code":"0","data":{"url":"http://192.0.2.1:29292/urlfile/S1/a.docx"}})"});
    ASSERT_TRUE(transport.upload(request, &reply, &error)) << error;
    EXPECT_NE(reply.find(console.url("/urlfile/S1/a.docx")), std::string::npos) << reply;
    const relaytest::Recorded up = console.requests("/api/mivo/student/op/ques/upload").back();
    EXPECT_EQ(up.fields.at("questionId"), "Q1");
    EXPECT_EQ(up.files.at("fileToUpload"), "answer bytes");
    EXPECT_EQ(up.headers.find("X-Op-Token")->second, "ot");
    EXPECT_FALSE(up.headers.count("Origin"));

    console.script("/api/mivo/student/op/ques/upload", Scripted{404, R"({"code":"1","msgKey":"nope"})"});
    reply.clear();
    EXPECT_FALSE(transport.upload(request, &reply, &error));
    EXPECT_EQ(error, R"({"code":"1","msgKey":"nope"} (HTTP 404))");
    EXPECT_EQ(reply, R"({"code":"1","msgKey":"nope"})") << "the body of a refusal still comes back";
    request.filePath.clear();
    EXPECT_FALSE(transport.upload(request, &reply, &error));
    EXPECT_EQ(error, "upload: empty url or filePath");

    console.script("/rule", Scripted{500, ""});
    EXPECT_FALSE(transport.postJson(console.url("/rule"), json{{"a", 1}}, {}, &reply, &error));
    EXPECT_EQ(error, "post failed: " + console.url("/rule"));
    EXPECT_FALSE(transport.postJson("", json::object(), {}, &reply, &error));
    EXPECT_EQ(error, "postJson: empty url");
    console.script("/rule", Scripted{200, R"({"code":"0"})"});
    EXPECT_TRUE(transport.postJson(console.url("/rule"), json{{"a", 1}}, {{"Origin", "x"}}, &reply, &error));
    EXPECT_EQ(console.requests("/rule").back().parsed, json::parse(R"({"a":1})"));
    EXPECT_FALSE(console.requests("/rule").back().headers.count("Origin"));
}

} // namespace
