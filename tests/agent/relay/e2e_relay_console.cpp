// The relay's operation calls against a real console: the simulator, cv_mivo with the demo exam's
// service, a student logged in with the scripted client; the agent's side runs in this process.
#include "agent/core/agent_server.h"
#include "agent/relay/agent_http_transport.h"
#include "agent/relay/op_answer.h"
#include "agent/relay/op_finalize.h"
#include "agent/relay/relay_hooks.h"
#include "agent/relay/student_relay.h"
#include "agent/relay/teacher_api.h"
#include "agent/core/reverse_proxy.h"
#include "common/cv_encrypt.h"
#include "common/key_store.h"
#include "op/session/capability.h"
#include "tests/agent/relay/relay_test_support.h"
#include "tests/support/agent_signing.h"
#include "tests/support/log_capture.h"
#include "tests/support/scripted/scripted_console.h"

#include <gtest/gtest.h>
#include <httplib.h>

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <netinet/in.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <tuple>

namespace {

using namespace cv_agent;
using nlohmann::json;
using cv_script::ConsoleRig;

const std::string kConsoleRelayService = "26121502";
const std::string kConsoleRelayWordQuestion = "900601";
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
    // `adjust` may change the demo exam's document before the simulator serves it.
    void startConsole(const std::string& extraIni, const std::function<void(json&)>& adjust = nullptr) {
        ConsoleRig::Options options;
        options.extraIni = extraIni;
        CV_SCRIPT_START_OR_SKIP(rig, options);
        cv_script::Reply login;
        teacher = rig.loginTeacher(cv_script::kDemoTeacher, &login);
        ASSERT_TRUE(teacher.loggedIn()) << login.describe();
        json document = cv_script::examDocument(kConsoleRelayService, -3600, 604800, 60);
        if (adjust) adjust(document);
        ASSERT_TRUE(rig.sim().serveExam(kConsoleRelayService, document));
        cv_script::Reply r = teacher.createService(kConsoleRelayService, 21);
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
    // The student's final paper after his hand-in, decrypted; its questions by id.
    std::map<std::string, json> finalQuestions(const std::string& code) {
        std::map<std::string, json> out;
        const std::string path = rig.appRoot() + "/cv_data/users/" + cv_script::kDemoTeacher + "/services/" +
                                 kConsoleRelayService + "/student_paper/paper_" + code + ".json.enz";
        EXPECT_TRUE(cv_test::waitUntil([&] { return std::filesystem::exists(path); }, 10000)) << path;
        EXPECT_TRUE(cv_common::KeyStore::instance().init(rig.appRoot() + "/cv_cfg"));
        const std::string blob = cv_test::readFile(path);
        std::vector<uint8_t> plain;
        if (!cv_common::CvEncrypt::decryptGcm(std::vector<uint8_t>(blob.begin(), blob.end()),
                                              cv_common::KeyStore::instance().documentKey(), plain))
            return out;
        std::function<void(const json&)> walk = [&](const json& v) {
            if (v.is_object()) {
                if (v.contains("id") && v.contains("type") && !v.contains("groupList"))
                    out[v["id"].is_string() ? v["id"].get<std::string>() : v["id"].dump()] = v;
                for (auto it = v.begin(); it != v.end(); ++it) walk(*it);
            } else if (v.is_array()) {
                for (const json& e : v) walk(e);
            }
        };
        walk(json::parse(std::string(plain.begin(), plain.end()), nullptr, false));
        return out;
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
    ASSERT_TRUE(fetchOpInfo(student.serviceId(), student.code(), student.token(), kConsoleRelayWordQuestion, "", &info, nullptr));
    const std::string material = info.value("materialUrl", "");
    EXPECT_EQ(material.compare(0, base.size(), base), 0) << info.dump();
    EXPECT_NE(info.value("ruleString", "").find("rules"), std::string::npos) << info.dump();
    // The web question's checks stay at the console, also for the agent's signed request.
    json webInfo;
    ASSERT_TRUE(fetchOpInfo(student.serviceId(), student.code(), student.token(), kWebQuestion, "", &webInfo, nullptr));
    EXPECT_EQ(webInfo.value("ruleString", "").find("checks"), std::string::npos) << webInfo.dump();
    EXPECT_EQ(webInfo.dump().find("follows("), std::string::npos) << webInfo.dump();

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
                 {"questionId", kConsoleRelayWordQuestion}, {"questionType", "21"}};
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
    auto office = record("sid-doc", kConsoleRelayWordQuestion, 21);
    autoSubmitAnswer(office, json::parse(R"({"result":{"items":[{"itemId":"p1","weight":"2","isRight":"yes"},
                                                                   {"itemId":"p2","weight":1,"isRight":0}]}})"));
    EXPECT_EQ(viewOf(office).lastEvent, "answer_submitted") << viewOf(office).answerError;
    EXPECT_EQ(viewOf(office).answerError, "");

    // One line per call; no secret in any log.
    const std::string lines = dataLog("teacher_api");
    EXPECT_EQ(cv_test::countOf(lines, "/api/mivo/student/op/ques/info"), 2) << lines;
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
                 {"questionId", kConsoleRelayWordQuestion}, {"questionType", "21"}};
    up.filePath = dir + "/answer.docx";
    std::string reply, error;
    ASSERT_TRUE(transport.upload(up, &reply, &error)) << error << " " << reply;
    json info;
    ASSERT_TRUE(fetchOpInfo(student.serviceId(), student.code(), student.token(), kConsoleRelayWordQuestion, "", &info, nullptr));
    EXPECT_EQ(info.value("resumed", false), true) << info.dump();
    const std::string material = info.value("materialUrl", "");
    ASSERT_EQ(material.compare(0, base.size(), base), 0) << info.dump();

    auto doc = record("sid-doc", kConsoleRelayWordQuestion, 21);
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

// A student with no agent of his own posts all-correct grades for the Word and the web question:
// straight to the console without and with an Origin, naming another type, as a sub-question, on
// the engine's route unsigned, and through the agent's relay (also with signature headers of his
// own, which the relay does not pass on). Every save is refused, and after the hand-in the
// operation questions score 0.
TEST_F(RelayConsoleE2E, ForgedOperationGradesAreRefusedOnEveryRoad) {
    startConsole("");
    if (HasFatalFailure() || IsSkipped()) return;
    useTeacher("127.0.0.1", rig.port());
    const json word = {{"answerList", {{{"itemId", "p1"}, {"weight", 2}, {"isCorrect", true}},
                                       {{"itemId", "p2"}, {"weight", 1}, {"isCorrect", true}},
                                       {{"itemId", "p3"}, {"weight", 1}, {"isCorrect", true}}}}};
    const json web = {{"items", {{{"itemId", "w1"}, {"weight", 1}, {"isCorrect", true}, {"correctRatio", 1}},
                                 {{"itemId", "w2"}, {"weight", 1}, {"isCorrect", true}, {"isRight", true}}}}};
    auto body = [&](const std::string& question, int type, const json& answer, json more = json::object()) {
        more["serviceId"] = student.serviceId();
        more["studentCode"] = student.code();
        more["token"] = student.token();
        more["questionId"] = question;
        more["questionType"] = type;
        more["answer"] = answer;
        return more;
    };
    // Straight to the console from the student's machine.
    auto direct = [&](const std::string& route, const json& b, const httplib::Headers& headers) {
        httplib::Client c("127.0.0.1", rig.port());
        c.set_interface(student.address());
        auto r = c.Post(("/api/mivo/student/" + route).c_str(), headers, b.dump(), "application/json");
        return r ? json::parse(r->body, nullptr, false) : json();
    };
    const RelayRoute route = makeRelayRoute(StudentRelayConfig(), nullptr);
    auto relayed = [&](const json& b, const httplib::Headers& headers) {
        httplib::Request req;
        req.method = "POST";
        req.path = req.target = "/local/mivo/student/submit/answer";
        req.body = b.dump();
        req.headers = headers;
        req.headers.emplace("Content-Type", "application/json");
        httplib::Response res;
        handleStudentRelay(route, req, res);
        return json::parse(res.body, nullptr, false);
    };
    const httplib::Headers page{{"Origin", "http://127.0.0.1:29295"}};
    // A signature the agent made for another request of his.
    const httplib::Headers borrowed = cv_test::agentSignature("POST", "/api/mivo/student/op/ques/answer", "{}",
                                                              student.token());
    struct Case {
        const char* name;
        std::function<json()> send;
    };
    std::vector<Case> cases;
    for (const auto& q : {std::make_tuple(kConsoleRelayWordQuestion, 21, word), std::make_tuple(kWebQuestion, 51, web)}) {
        const std::string id = std::get<0>(q);
        const int type = std::get<1>(q);
        const json& answer = std::get<2>(q);
        cases.push_back({"without Origin", [=] { return direct("submit/answer", body(id, type, answer), {}); }});
        cases.push_back({"with Origin", [=] { return direct("submit/answer", body(id, type, answer), page); }});
        cases.push_back({"another type", [=] { return direct("submit/answer", body(id, 3, answer), {}); }});
        cases.push_back({"a subId", [=] { return direct("submit/answer", body(id, type, answer, {{"subId", "p1"}}), {}); }});
        cases.push_back({"engine's route unsigned", [=] { return direct("op/ques/answer", body(id, type, answer), {}); }});
        cases.push_back({"borrowed signature", [=] { return direct("op/ques/answer", body(id, type, answer), borrowed); }});
        cases.push_back({"through the relay", [=] { return relayed(body(id, type, answer), page); }});
        cases.push_back({"through the relay with a signature", [=] { return relayed(body(id, type, answer), borrowed); }});
    }
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const json r = c.send();
        EXPECT_EQ(r.value("code", ""), "1") << r.dump();
        const std::string key = r.value("msgKey", "");
        EXPECT_TRUE(key == "mivo.student.answer.operationAuto" || key == "mivo.student.answer.invalidQuestionType")
            << r.dump();
    }

    const cv_script::Reply handIn = student.call("submit/paper");
    ASSERT_TRUE(handIn.ok()) << handIn.describe();
    std::map<std::string, json> final = finalQuestions(student.code());
    for (const std::string& id : {kConsoleRelayWordQuestion, kWebQuestion}) {
        ASSERT_EQ(final.count(id), 1u) << id;
        EXPECT_EQ(final[id].value("studentScore", -1.0), 0.0) << final[id].dump();
    }
}

// A web question without checks, answered through the agent's answer route: the console grades
// its items by its own references. Every flag true, the student's own reference answers, made-up
// items and weights: 0; a studentAnswer equal to the stored reference: that item's share (one of
// two items of 20 points). One student of the roster for each.
TEST_F(RelayConsoleE2E, AWebAnswerWithoutChecksIsGradedByTheConsolesReference) {
    startConsole("", [](json& document) {
        for (json& q : document["questionList"])
            if (q.value("id", 0) == std::stoi(kWebQuestion)) q.erase("wpsRuleString");
    });
    if (HasFatalFailure() || IsSkipped()) return;
    useTeacher("127.0.0.1", rig.port());
    AgentServer server;
    server.m_port = cv_test::freeLoopbackPort();
    server.Post("/local/op/ques/answer", handleOpAnswer);
    ASSERT_TRUE(server.start());
    struct Case {
        const char* name;
        json answer;
        double score;
    };
    const Case cases[] = {
        {"every flag true",
         json::parse(R"({"items":[{"itemId":"w1","weight":1,"isCorrect":true,"correctRatio":1,"isRight":true},
                                 {"itemId":"w2","weight":1,"isCorrect":true,"correctRatio":1,"isRight":true}]})"),
         0.0},
        {"answer equal to studentAnswer",
         json::parse(R"({"items":[{"itemId":"w1","answer":"x","studentAnswer":"x"},{"itemId":"w2","answer":"","studentAnswer":""}]})"),
         0.0},
        {"made-up items and weights",
         json::parse(R"({"answerList":[{"itemId":"w9","weight":100,"isCorrect":true},{"itemId":"w1","weight":0,"correctRatio":1}]})"),
         0.0},
        {"studentAnswer equal to the stored reference",
         json::parse(R"({"items":[{"itemId":"w1","studentAnswer":" 我的班级主页 "}]})"), 10.0},
    };
    int index = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        cv_script::Student s = index == 0 ? student : rig.student(index, "127.0.0." + std::to_string(10 + index));
        ++index;
        if (index > 1) {
            ASSERT_TRUE(s.login({{"pcName", "PC-" + std::to_string(index)}}).ok());
            ASSERT_TRUE(s.start().ok());
        }
        const std::string sid = "sid-web-" + std::to_string(index);
        auto web = addRecord(sid, 51, kWebQuestion);
        locked([&] {
            web->serviceId = s.serviceId();
            web->studentCode = s.code();
            web->token = s.token();
            return 0;
        });
        httplib::Client page("127.0.0.1", server.boundPort());
        auto res = page.Post("/local/op/ques/answer", json{{"sid", sid}, {"answer", c.answer}}.dump(), "application/json");
        ASSERT_TRUE(res);
        EXPECT_EQ(json::parse(res->body, nullptr, false).value("code", ""), "0") << res->body;
        ASSERT_TRUE(s.call("submit/paper").ok());
        std::map<std::string, json> final = finalQuestions(s.code());
        ASSERT_EQ(final.count(kWebQuestion), 1u);
        EXPECT_DOUBLE_EQ(final[kWebQuestion].value("studentScore", -1.0), c.score) << final[kWebQuestion].dump();
    }
    server.stop();
}

// The agent's clock ten minutes behind the console's, then ahead: its signed calls are taken all
// the same, since the console compares counters of one agent only with each other.
TEST_F(RelayConsoleE2E, AnAgentClockTenMinutesOffStillSigns) {
    startConsole("");
    if (HasFatalFailure() || IsSkipped()) return;
    useTeacher("127.0.0.1", rig.port());
    const int64_t now = std::chrono::duration_cast<std::chrono::milliseconds>(
                            std::chrono::system_clock::now().time_since_epoch())
                            .count();
    auto office = record("sid-doc", kConsoleRelayWordQuestion, 21);
    int round = 0;
    for (const int64_t offset : {-600000, 600000}) {
        SCOPED_TRACE(offset);
        agentMacCounter().setClock([now, offset] { return now + offset; });
        json info;
        EXPECT_TRUE(fetchOpInfo(student.serviceId(), student.code(), student.token(), kConsoleRelayWordQuestion, "",
                                &info, nullptr));
        const json result = {{"answerList", {{{"itemId", "p1"}, {"weight", 2}, {"isCorrect", ++round == 1}}}}};
        autoSubmitAnswer(office, result);
        EXPECT_EQ(viewOf(office).lastEvent, "answer_submitted") << viewOf(office).answerError;
    }
    agentMacCounter().setClock(nullptr);
}

// The relay in this process against the console: an engine set through the test-only setter, a
// live session record and recording hooks. Everything before the hand-in runs while the console
// still takes the student's answers; the observer sees every reply as the console sent it.
TEST_F(RelayConsoleE2E, HandInHooksRunBeforeTheConsoleHoldsTheSubmission) {
    startConsole("");
    if (HasFatalFailure() || IsSkipped()) return;
    useTeacher("127.0.0.1", rig.port());
    cv_script::Reply paper = student.info("paper");
    ASSERT_TRUE(paper.ok()) << paper.describe();
    std::string judge;
    std::function<void(const json&)> walk = [&](const json& v) {
        if (v.is_object()) {
            if (judge.empty() && v.contains("id") && v.value("type", 0) == 3 && !v.contains("groupList"))
                judge = v["id"].is_string() ? v["id"].get<std::string>() : v["id"].dump();
            for (auto it = v.begin(); it != v.end(); ++it) walk(*it);
        } else if (v.is_array()) {
            for (const json& e : v) walk(e);
        }
    };
    walk(paper.data());
    ASSERT_FALSE(judge.empty()) << paper.raw;
    // Whether the console still takes an answer: it refuses every answer once the paper is in.
    auto consoleTakesAnswers = [&] {
        const cv_script::Reply a = student.call("submit/answer", {{"questionId", judge}, {"questionType", 3}, {"answer", "A"}});
        return a.ok();
    };

    cv_op::CapabilityConfig cfg;
    cfg.role = cv_op::kRoleAnswer;
    cfg.workRoot = root.file("work/op");
    auto engine = std::make_shared<cv_op::Capability>(cfg);
    setOpRouteSettingsForTest(OpRouteSettings(), engine);
    record("sid-web", kWebQuestion, 51);

    std::vector<std::string> order;
    std::vector<std::pair<std::string, std::string>> observed;
    std::mutex mu;
    auto note = [&](const std::string& s) {
        std::lock_guard<std::mutex> lock(mu);
        order.push_back(s);
    };
    setPreSubmitBeginHook([&](const std::string& tail, const std::string&) {
        note("begin " + tail + (consoleTakesAnswers() ? " open" : " held"));
    });
    setOpSessionHook([&](const std::string& sid, const std::string&, int, bool opened) {
        note("session " + sid + (opened ? " opened" : " closed") + (consoleTakesAnswers() ? " open" : " held"));
    });
    setPreSubmitChainHook([&](const std::string& tail, const std::string&) {
        note("chain " + tail + (consoleTakesAnswers() ? " open" : " held"));
    });
    setRelayResponseObserver([&](const std::string& tail, const std::string&, const std::string& reply) {
        std::lock_guard<std::mutex> lock(mu);
        observed.emplace_back(tail, reply);
    });

    const RelayRoute route = makeRelayRoute(StudentRelayConfig(), nullptr);
    auto relay = [&](const std::string& tail, const json& more) {
        json body = more;
        body["serviceId"] = student.serviceId();
        body["studentCode"] = student.code();
        body["token"] = student.token();
        httplib::Request req;
        req.method = "POST";
        req.path = req.target = "/local/mivo/student/" + tail;
        req.body = body.dump();
        req.headers.emplace("Content-Type", "application/json");
        httplib::Response res;
        handleStudentRelay(route, req, res);
        return res;
    };
    const httplib::Response info = relay("info/paper", json::object());
    const httplib::Response beat = relay("heartbeat", {{"remainingSecs", 1200}});
    const httplib::Response handIn = relay("submit/paper", json::object());
    EXPECT_EQ(handIn.status, 200);
    EXPECT_EQ(json::parse(handIn.body, nullptr, false).value("code", ""), "0") << handIn.body;
    EXPECT_FALSE(consoleTakesAnswers()) << "the paper is in";

    EXPECT_EQ(order, (std::vector<std::string>{"begin submit/paper open", "session sid-web closed open",
                                               "chain submit/paper open"}));
    const std::string text = log();
    const size_t begin = text.find("[op] finalizeAllForSubmitPaper begin sessions= 1");
    const size_t done = text.find("[op] finalizeAllForSubmitPaper done");
    const size_t hooks = text.find("[relay] pre-submit hooks done tail= submit/paper");
    ASSERT_NE(begin, std::string::npos) << text;
    ASSERT_NE(done, std::string::npos);
    ASSERT_NE(hooks, std::string::npos);
    EXPECT_LT(begin, done);
    EXPECT_LT(done, hooks);

    // The observer: each reply as the console sent it; the page gets the teacher base.
    ASSERT_EQ(observed.size(), 3u);
    EXPECT_EQ(observed[0].first, "info/paper");
    EXPECT_EQ(observed[1].first, "heartbeat");
    EXPECT_EQ(observed[2].first, "submit/paper");
    EXPECT_EQ(observed[1].second, beat.body);
    EXPECT_EQ(observed[2].second, handIn.body);
    std::string rewritten = observed[0].second;
    rewriteAssetBase(rewritten, "http://127.0.0.1:" + std::to_string(rig.port()));
    EXPECT_EQ(rewritten, info.body);

    setPreSubmitBeginHook(nullptr);
    setPreSubmitChainHook(nullptr);
    setRelayResponseObserver(nullptr);
    setOpRouteSettingsForTest(OpRouteSettings(), std::weak_ptr<cv_op::Capability>());
}

} // namespace
