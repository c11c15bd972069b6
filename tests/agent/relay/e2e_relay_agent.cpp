// The student relay of the agent under test (the agent program with the console's port) against a
// real console with the simulator and the demo exam's service: the environment check before and
// after the office suite's install step, then a student's whole exam through the relay.
#include "agent/relay/student_relay.h"
#include "common/platform/net_util.h"
#include "tests/support/scripted/scripted_console.h"
#include "tests/support/test_support.h"

#include <gtest/gtest.h>
#include <httplib.h>

#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <thread>

namespace {

using cv_script::ConsoleRig;
using cv_script::Json;

const std::string kService = "26121502";
const std::string kWordQuestion = "900601";

void eachQuestion(const Json& v, const std::function<void(const Json&)>& fn) {
    if (v.is_object()) {
        if (v.contains("id") && v.contains("type") && !v.contains("groupList")) fn(v);
        for (auto it = v.begin(); it != v.end(); ++it) eachQuestion(*it, fn);
    } else if (v.is_array()) {
        for (const Json& e : v) eachQuestion(e, fn);
    }
}

std::string idOf(const Json& q) { return q["id"].is_string() ? q["id"].get<std::string>() : q["id"].dump(); }

// The machine's LAN address as the relay picks it from the machine's own adapters.
std::string machineLanAddress() {
    cv_test::ScopedEnv real{"CV_AGENT_TEST_NETWORKS", std::nullopt};
    cv_common::net_util::setAdapterSource(cv_common::net_util::AdapterSource());
    const std::string address = cv_agent::firstLanIpv4();
    cv_common::net_util::setAdapterSource(cv_common::net_util::AdapterSource());
    return address;
}

class RelayAgentE2E : public ::testing::Test {
protected:
    void TearDown() override {
        if (agent.running()) agent.stop(10000);
    }

    // The agent under test on its own data root, with the console as its configured teacher.
    // With `machineNetworks` it sees the machine's adapters (it makes no sweep: its teacher is
    // configured and it runs without a tray).
    void startAgent(bool machineNetworks) {
        for (const std::string& d : {data, runtime, temp}) std::filesystem::create_directories(d);
        ::chmod(runtime.c_str(), 0700);
        std::filesystem::create_directories(appRoot() + "/cv_cfg");
        ASSERT_TRUE(cv_test::writeFile(appRoot() + "/cv_cfg/cv_agent_mivo.ini",
                                       "[agent]\nteacher_host=127.0.0.1\n[log]\nlevel=debug\n"
                                       "[service.processBlacklist]\nenabled=false\n"
                                       "[service.shortcutKeyBlacklist]\nenabled=false\n"));
        std::vector<std::string> env = cv_script::environmentWith(
            {"LOCALAPPDATA=" + data, "XDG_RUNTIME_DIR=" + runtime, "TMPDIR=" + temp, "DISPLAY=",
             "CV_TEST_TEACHER_PORT=" + std::to_string(rig.port())});
        if (machineNetworks) {
            std::vector<std::string> kept;
            for (const std::string& e : env)
                if (e.rfind("CV_AGENT_TEST_NETWORKS=", 0) != 0) kept.push_back(e);
            env = kept;
        }
        std::string why;
        ASSERT_TRUE(agent.start({cv_test::binaryDir() + "/bin/cv_agent_under_test", "--no-tray", "--port",
                                 std::to_string(port)},
                                env, tmp.file("agent.out"), &why))
            << why;
        httplib::Client c("127.0.0.1", port);
        bool up = false;
        for (int i = 0; i < 500 && !up; ++i) {
            up = static_cast<bool>(c.Get("/local/status"));
            if (!up) std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        ASSERT_TRUE(up) << agent.output();
    }
    std::string appRoot() const { return data + "/corvelware/cv_agent_mivo"; }
    std::string agentLogs() const {
        std::string all;
        std::error_code ec;
        for (const auto& e : std::filesystem::recursive_directory_iterator(appRoot() + "/logs", ec))
            if (e.is_regular_file()) all += cv_test::readFile(e.path().string());
        return all;
    }

    // A call of the page through the relay.
    cv_script::Reply relay(const std::string& tail, const Json& body, const httplib::Headers& headers = {}) {
        httplib::Client c("127.0.0.1", port);
        c.set_read_timeout(60, 0);
        auto r = c.Post(("/local/mivo/student/" + tail).c_str(), headers, body.dump(), "application/json");
        cv_script::Reply out;
        if (!r) return out;
        out.status = r->status;
        out.raw = r->body;
        out.body = Json::parse(r->body, nullptr, false);
        EXPECT_EQ(r->get_header_value("Content-Type"), "application/json") << tail;
        return out;
    }
    Json local(const std::string& path) {
        httplib::Client c("127.0.0.1", port);
        auto r = c.Get(path.c_str());
        return r ? Json::parse(r->body, nullptr, false) : Json();
    }
    // The student's credentials on top of `more`.
    Json auth(Json more = Json::object()) {
        more["serviceId"] = serviceId;
        more["studentCode"] = cv_script::kDemoRoster[0].code;
        more["token"] = token;
        return more;
    }

    ConsoleRig rig;
    cv_test::TempDir tmp{"cvrelayagent"};
    std::string data = tmp.file("data");
    std::string runtime = tmp.file("run");
    std::string temp = tmp.file("tmp");
    int port = cv_test::freeLoopbackPort();
    cv_script::Program agent;
    std::string serviceId, token;
};

TEST_F(RelayAgentE2E, WholeExamThroughTheRelayWithTheEnvironmentCheck) {
    CV_SCRIPT_START_OR_SKIP(rig, ConsoleRig::Options{});
    cv_script::Reply r;
    cv_script::Teacher teacher = rig.loginTeacher(cv_script::kDemoTeacher, &r);
    ASSERT_TRUE(teacher.loggedIn()) << r.describe();
    ASSERT_TRUE(rig.sim().serveExam(kService, cv_script::examDocument(kService, -3600, 604800, 60)));
    r = teacher.createService(kService, 21);
    ASSERT_TRUE(r.ok()) << r.describe();
    const std::string lan = machineLanAddress();
    startAgent(!lan.empty());
    if (HasFatalFailure()) return;
    const std::string base = "http://127.0.0.1:" + std::to_string(rig.port());

    // No office suite yet.
    Json env = local("/local/env/check?types=1,21");
    EXPECT_EQ(env["code"], "1") << env.dump();
    EXPECT_EQ(env["msgKey"], "agent.env.wpsMissing");
    EXPECT_EQ(env["data"]["wps"], Json({{"installed", false}}));

    // Login through the relay: the paper's types come with the reply.
    r = relay("login", {{"studentCode", cv_script::kDemoRoster[0].code}, {"password", cv_script::kDemoRoster[0].password},
                        {"pcName", "PC-1"}});
    ASSERT_TRUE(r.ok()) << r.describe();
    token = r.data().value("token", "");
    serviceId = r.data()["serviceConfig"].value("id", "");
    const Json paperId = r.data()["serviceConfig"]["paperId"];
    const Json types = r.data()["serviceConfig"]["envQuesTypes"];
    ASSERT_TRUE(types.is_array()) << r.describe();
    bool office = false;
    for (const Json& t : types) office = office || (t.is_number_integer() && t.get<int>() >= 21 && t.get<int>() <= 23);
    ASSERT_TRUE(office) << "the demo paper has an office question: " << types.dump();
    ASSERT_FALSE(token.empty());

    // The start is refused before the console sees it.
    r = relay("start", auth({{"paperId", paperId}, {"envQuesTypes", types}}));
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.msgKey(), "agent.env.wpsMissing") << r.describe();
    EXPECT_EQ(r.data()["types"], types);
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_EQ(rig.dataLog("student").find("handleStart: enter"), std::string::npos) << "the console never sees it";

    // The install step for the agent's data root.
    const std::string kso = tmp.file("kso");
    cv_script::Program install;
    std::string why;
    ASSERT_TRUE(install.start({cv_test::binaryDir() + "/bin/cv_office_host_install", "--root", kso},
                              cv_script::environmentWith({"LOCALAPPDATA=" + data}), tmp.file("install.out"), &why))
        << why;
    for (int i = 0; i < 500 && install.running(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    ASSERT_EQ(install.stop(1000), 0) << install.output();
    env = local("/local/env/check?types=1,21");
    EXPECT_EQ(env["code"], "0") << env.dump();
    EXPECT_EQ(env["msgKey"], "agent.env.passed");
    EXPECT_EQ(env["data"]["wps"]["installed"], true);
    EXPECT_EQ(env["data"]["wps"]["version"], "12.1.0.17900");
    EXPECT_EQ(env["data"]["wps"]["path"], kso) << env.dump();

    // Start, heartbeat, paper, countdown.
    r = relay("start", auth({{"paperId", paperId}, {"envQuesTypes", types}}));
    ASSERT_TRUE(r.ok()) << r.describe();
    EXPECT_TRUE(rig.waitForDataLog("student", "handleStart: enter", cv_test::kHangGuardMs));
    const Json startPaper = r.data()["paper"];
    r = relay("heartbeat", auth({{"remainingSecs", 3500}}));
    EXPECT_TRUE(r.ok()) << r.describe();
    r = relay("info/paper", auth());
    ASSERT_TRUE(r.ok()) << r.describe();
    EXPECT_NE(r.raw.find(base + "/urlfile/"), std::string::npos) << "material URLs on the teacher base: " << r.raw;
    EXPECT_EQ(r.raw.find("192.0.2.1"), std::string::npos);
    r = relay("countdown/get", auth());
    EXPECT_TRUE(r.ok()) << r.describe();

    // An answer; an office answer with the page's Origin is the engine's, not the page's.
    std::string answered;
    eachQuestion(startPaper.is_null() ? r.data() : startPaper, [&](const Json& q) {
        const int type = q["type"].is_number_integer() ? q["type"].get<int>() : 0;
        if (!answered.empty() || (type != 3 && type != 4)) return;
        const cv_script::Reply a = relay("submit/answer", auth({{"questionId", idOf(q)}, {"questionType", type},
                                                                {"answer", type == 3 ? "A" : "CPU"}}));
        EXPECT_TRUE(a.ok()) << idOf(q) << " " << a.describe();
        answered = idOf(q);
    });
    EXPECT_FALSE(answered.empty()) << startPaper.dump();
    r = relay("submit/answer", auth({{"questionId", kWordQuestion}, {"questionType", 21}, {"answer", "{}"}}),
              {{"Origin", base}});
    EXPECT_EQ(r.msgKey(), "mivo.student.answer.operationAuto") << r.describe();

    // A GET is not relayed.
    {
        httplib::Client c("127.0.0.1", port);
        auto g = c.Get("/local/mivo/student/heartbeat");
        ASSERT_TRUE(g);
        EXPECT_EQ(g->status, 404);
    }

    // The hand-in.
    r = relay("submit/paper", auth());
    EXPECT_TRUE(r.ok()) << r.describe();
    const std::string logs = agentLogs();
    EXPECT_NE(logs.find("[relay] pre-submit hooks done tail= submit/paper"), std::string::npos) << logs;
    EXPECT_NE(logs.find("[relay] env check blocked start: msgKey= agent.env.wpsMissing"), std::string::npos);

    // The console's lines show the machine's address from the body; the socket peer is loopback.
    const std::string student = rig.dataLog("student");
    const std::string bodyIp = "bodyIp=" + lan;
    const size_t login = student.find("handleLogin: enter");
    const size_t start = student.find("handleStart: enter");
    ASSERT_NE(login, std::string::npos) << student;
    ASSERT_NE(start, std::string::npos);
    EXPECT_EQ(student.compare(student.find("bodyIp=", login), bodyIp.size(), bodyIp), 0) << student;
    EXPECT_EQ(student.compare(student.find("bodyIp=", start), bodyIp.size(), bodyIp), 0) << student;

    // No secret in any log.
    for (const std::string& text : {logs, rig.systemLog(), student, agent.output()}) {
        EXPECT_EQ(text.find(cv_script::kDemoRoster[0].password), std::string::npos);
        EXPECT_EQ(text.find(token), std::string::npos);
    }
}

} // namespace
