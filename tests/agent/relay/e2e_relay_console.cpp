// The relay's operation calls against a real console: the simulator, cv_mivo with the demo exam's
// service, a student logged in with the scripted client; the agent's side runs in this process.
#include "agent/core/agent_server.h"
#include "agent/relay/agent_http_transport.h"
#include "agent/relay/op_answer.h"
#include "agent/relay/op_finalize.h"
#include "agent/relay/teacher_api.h"
#include "tests/agent/relay/relay_test_support.h"
#include "tests/support/log_capture.h"
#include "tests/support/scripted/scripted_console.h"

#include <gtest/gtest.h>
#include <httplib.h>

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <netinet/in.h>

#include <filesystem>

namespace {

using namespace cv_agent;
using nlohmann::json;
using cv_script::ConsoleRig;

const std::string kService = "26121502";
const std::string kWordQuestion = "900601";
const std::string kWebQuestion = "900701";

// The first IPv4 address of an interface that is up and not loopback; empty when there is none.
std::string nonLoopbackAddress() {
    struct ifaddrs* list = nullptr;
    if (getifaddrs(&list) != 0) return std::string();
    std::string found;
    for (struct ifaddrs* i = list; i && found.empty(); i = i->ifa_next) {
        if (!i->ifa_addr || i->ifa_addr->sa_family != AF_INET) continue;
        char text[INET_ADDRSTRLEN] = {0};
        inet_ntop(AF_INET, &reinterpret_cast<struct sockaddr_in*>(i->ifa_addr)->sin_addr, text, sizeof text);
        if (std::string(text).compare(0, 4, "127.") != 0) found = text;
    }
    freeifaddrs(list);
    return found;
}

class RelayConsoleE2E : public relaytest::RelayTest {
protected:
    void startConsole(const std::string& extraIni) {
        ConsoleRig::Options options;
        options.extraIni = extraIni;
        CV_SCRIPT_START_OR_SKIP(rig, options);
        cv_script::Reply login;
        teacher = rig.loginTeacher(cv_script::kDemoTeacher, &login);
        ASSERT_TRUE(teacher.loggedIn()) << login.describe();
        ASSERT_TRUE(rig.sim().serveExam(kService, cv_script::examDocument(kService, -3600, 604800, 60)));
        cv_script::Reply r = teacher.createService(kService, 21);
        ASSERT_TRUE(r.ok()) << r.describe();
        r = student.login({{"pcName", "PC-1"}});
        ASSERT_TRUE(r.ok()) << r.describe();
        r = student.start();
        ASSERT_TRUE(r.ok()) << r.describe();
    }
    std::shared_ptr<OpCtx> record(const std::string& sid, const std::string& questionId, int type) {
        auto c = addRecord(sid, type, questionId);
        locked([&] {
            c->serviceId = student.serviceId();
            c->studentCode = student.code();
            c->token = student.token();
            return 0;
        });
        return c;
    }
    // Every log this process wrote.
    std::string allAgentLogs() {
        cv_common::CvLog::instance().flush();
        std::string all;
        for (const auto& e : std::filesystem::directory_iterator(logDir)) all += cv_test::readFile(e.path().string());
        return all;
    }

    ConsoleRig rig;
    cv_script::Teacher teacher;
    cv_script::Student student = rig.student(0, "127.0.0.2");
};

TEST_F(RelayConsoleE2E, InfoTransportAndAnswers) {
    startConsole("");
    if (HasFatalFailure() || IsSkipped()) return;
    useTeacher("127.0.0.1", rig.port());
    const std::string base = "http://127.0.0.1:" + std::to_string(rig.port());

    // The Word question's data: its material on the teacher base, and its rule.
    json info;
    ASSERT_TRUE(fetchOpInfo(student.serviceId(), student.code(), student.token(), kWordQuestion, "", &info, nullptr));
    const std::string material = info.value("materialUrl", "");
    EXPECT_EQ(material.compare(0, base.size(), base), 0) << info.dump();
    EXPECT_NE(info.value("ruleString", "").find("rules"), std::string::npos) << info.dump();

    // The transport fetches the material and uploads a document with the auth fields.
    AgentHttpTransport transport(50331648);
    std::string error;
    const std::string dir = root.file("doc");
    ASSERT_TRUE(transport.download(material, dir + "/material.docx", &error)) << error;
    EXPECT_GT(std::filesystem::file_size(dir + "/material.docx"), 0u);
    ASSERT_TRUE(cv_test::writeFile(dir + "/answer.docx", "the student's document"));
    cv_op::UploadSpec up;
    up.url = base + "/api/mivo/student/op/ques/upload";
    up.fields = {{"serviceId", student.serviceId()}, {"studentCode", student.code()}, {"token", student.token()},
                 {"questionId", kWordQuestion}, {"questionType", "21"}};
    up.filePath = dir + "/answer.docx";
    std::string reply;
    ASSERT_TRUE(transport.upload(up, &reply, &error)) << error << " " << reply;
    const json stored = json::parse(reply, nullptr, false);
    EXPECT_EQ(stored.value("code", ""), "0") << reply;
    const std::string storedUrl = stored["data"].value("url", "");
    EXPECT_EQ(storedUrl.compare(0, base.size(), base), 0) << reply;
    ASSERT_TRUE(transport.download(storedUrl, dir + "/back.docx", &error)) << error;
    EXPECT_EQ(cv_test::readFile(dir + "/back.docx"), "the student's document");

    // The page's answer of a web question through a test server's route; the same answer again
    // is answered deduped without a request.
    record("sid-web", kWebQuestion, 51);
    AgentServer server;
    server.m_port = cv_test::freeLoopbackPort();
    server.Post("/local/op/ques/answer", handleOpAnswer);
    ASSERT_TRUE(server.start());
    httplib::Client page("127.0.0.1", server.boundPort());
    const json answer = json::parse(R"({"answerList":[{"itemId":"w1","weight":1,"isCorrect":true},
                                                     {"itemId":"w2","weight":1,"isCorrect":false}],"extraInfo":""})");
    const std::string body = json{{"sid", "sid-web"}, {"answer", answer}}.dump();
    auto res = page.Post("/local/op/ques/answer", body, "application/json");
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 200);
    json r = json::parse(res->body, nullptr, false);
    EXPECT_EQ(r.value("code", ""), "0") << res->body;
    const int linesAfterFirst = cv_test::countOf(dataLog("teacher_api"), "/op/ques/answer");
    res = page.Post("/local/op/ques/answer", body, "application/json");
    ASSERT_TRUE(res);
    r = json::parse(res->body, nullptr, false);
    EXPECT_EQ(r["data"].value("deduped", false), true) << res->body;
    EXPECT_EQ(cv_test::countOf(dataLog("teacher_api"), "/op/ques/answer"), linesAfterFirst) << "no request";
    server.stop();

    // The automatic submission of an office record: no subId, no Origin; the console keeps the
    // normalised result.
    auto office = record("sid-doc", kWordQuestion, 21);
    autoSubmitAnswer(office, json::parse(R"({"result":{"items":[{"itemId":"p1","weight":"2","isRight":"yes"},
                                                                   {"itemId":"p2","weight":1,"isRight":0}]}})"));
    EXPECT_EQ(viewOf(office).lastEvent, "answer_submitted") << viewOf(office).answerError;
    EXPECT_EQ(viewOf(office).answerError, "");

    // One line per call; no secret in any log.
    const std::string lines = dataLog("teacher_api");
    EXPECT_EQ(cv_test::countOf(lines, "/api/mivo/student/op/ques/info"), 1) << lines;
    EXPECT_EQ(cv_test::countOf(lines, "/api/mivo/student/op/ques/answer"), 2) << lines;
    const std::string logs = allAgentLogs();
    EXPECT_EQ(logs.find(student.token()), std::string::npos);
    EXPECT_EQ(logs.find(cv_script::kDemoRoster[0].password), std::string::npos);
    EXPECT_EQ(rig.systemLog().find(student.token()), std::string::npos);
}

TEST_F(RelayConsoleE2E, EarlierAnswerDocumentFromALabMachine) {
    const std::string address = nonLoopbackAddress();
    if (address.empty()) GTEST_SKIP() << "this machine has no non-loopback IPv4 address to reach the console on";
    startConsole("bind_address=0.0.0.0\n");
    if (HasFatalFailure() || IsSkipped()) return;
    useTeacher(address, rig.port());
    const std::string base = "http://" + address + ":" + std::to_string(rig.port());
    {
        httplib::Client probe(address, rig.port());
        auto health = probe.Get("/api/health");
        if (!health) GTEST_SKIP() << "the console does not answer on " << address;
    }

    // An answer document of the Word question, then its info: resumed from that document.
    AgentHttpTransport transport(50331648);
    const std::string dir = root.file("doc");
    ASSERT_TRUE(cv_test::writeFile(dir + "/answer.docx", "earlier answer"));
    cv_op::UploadSpec up;
    up.url = base + "/api/mivo/student/op/ques/upload";
    up.fields = {{"serviceId", student.serviceId()}, {"studentCode", student.code()}, {"token", student.token()},
                 {"questionId", kWordQuestion}, {"questionType", "21"}};
    up.filePath = dir + "/answer.docx";
    std::string reply, error;
    ASSERT_TRUE(transport.upload(up, &reply, &error)) << error << " " << reply;
    json info;
    ASSERT_TRUE(fetchOpInfo(student.serviceId(), student.code(), student.token(), kWordQuestion, "", &info, nullptr));
    EXPECT_EQ(info.value("resumed", false), true) << info.dump();
    const std::string material = info.value("materialUrl", "");
    ASSERT_EQ(material.compare(0, base.size(), base), 0) << info.dump();

    auto doc = record("sid-doc", kWordQuestion, 21);
    locked([&] { return doc->materialUrl = material, 0; });
    const json open = buildEngineOpenBody(*doc, "");
    const std::string withOwner = open.value("materialUrl", "");
    EXPECT_NE(withOwner, material);
    ASSERT_TRUE(transport.download(withOwner, dir + "/resumed.docx", &error)) << error;
    EXPECT_EQ(cv_test::readFile(dir + "/resumed.docx"), "earlier answer");
    EXPECT_FALSE(transport.download(material, dir + "/bare.docx", &error)) << "refused without its parameters";
    EXPECT_NE(error.find("403"), std::string::npos) << error;
    EXPECT_EQ(allAgentLogs().find(student.token()), std::string::npos);
}

} // namespace
