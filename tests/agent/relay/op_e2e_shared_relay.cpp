// The console and the agent of one machine, run by one user, on one office suite: a real console
// (with the simulator) and the agent under test share the suite's add-in folder and its relay,
// each with its own data root and its own installation record of the simulated suite. The console
// opens an office question first and owns the relay; the agent opens one after it and is
// attached. Both add-ins stay loaded and both engines act through the relay, also after the relay
// was killed and the console brought it back.
#include "tests/op/own_relay_files.h"
#include "tests/op/wpssdk/relay_port_support.h"
#include "tests/support/scripted/agent_under_test.h"
#include "tests/support/scripted/scripted_console.h"
#include "tests/support/test_support.h"

#include <gtest/gtest.h>
#include <httplib.h>

#include <signal.h>

#include <chrono>
#include <cstdlib>
#include <functional>
#include <set>
#include <string>
#include <thread>

namespace {

using cv_script::ConsoleRig;
using cv_script::Json;
using cv_wpssdk_test::waitUntil;

const std::string kSharedService = "26121508";
const std::string kSharedWord = "900601";   // the demo paper's Word operation question

// A text member of a reply ("" when the reply is no object or lacks it).
std::string textOf(const Json& j, const char* key) {
    if (!j.is_object()) return std::string();
    auto it = j.find(key);
    return it != j.end() && it->is_string() ? it->get<std::string>() : std::string();
}

class SharedRelayE2E : public ::testing::Test {
protected:
    void SetUp() override {
        ConsoleRig::Options options;
        options.extraEnv = {"APPDATA=" + shared.file("roaming")};
        CV_SCRIPT_START_OR_SKIP(rig, options);
        cv_script::Reply r;
        teacher = rig.loginTeacher(cv_script::kDemoTeacher, &r);
        ASSERT_TRUE(teacher.loggedIn()) << r.describe();
        ASSERT_TRUE(rig.sim().serveExam(kSharedService, cv_script::examDocument(kSharedService, -3600, 604800, 60)));
        r = teacher.createService(kSharedService, 21);
        ASSERT_TRUE(r.ok()) << r.describe();
        // The suite's install step for each program's data root.
        install(rig.dataRoot(), shared.file("kso-console"));
        agent.shareOffice(rig.relayPort(), shared.file("roaming"));
        std::string why;
        ASSERT_TRUE(agent.start(rig.port(), &why)) << why;
        started = true;
        install(agent.dataRoot(), shared.file("kso-agent"));
    }

    void TearDown() override {
        if (!started) return;
        agent.stop();
        rig.stopConsole();
        const long pid = relayPid();
        if (pid > 0) ::kill(static_cast<pid_t>(pid), SIGTERM);
        EXPECT_TRUE(waitUntil([this] { return relayPid() == 0; }, cv_test::kHangGuardMs));
        optest::OwnRelayFiles::removeFor(rig.relayPort());
    }

    void install(const std::string& dataRoot, const std::string& installRoot) {
        cv_script::Program p;
        std::string why;
        ASSERT_TRUE(p.start({cv_test::binaryDir() + "/bin/cv_office_host_install", "--root", installRoot},
                            cv_script::environmentWith({"LOCALAPPDATA=" + dataRoot}), shared.file("install.out"), &why))
            << why;
        ASSERT_TRUE(waitUntil([&] { return !p.running(); }, cv_test::kHangGuardMs));
        ASSERT_EQ(p.stop(1000), 0) << p.output();
    }

    long relayPid() const {
        const std::string holder = cv_wpssdk_test::portHolder(rig.relayPort());
        return holder.empty() ? 0L : std::atol(holder.c_str());
    }
    Json officeSim(const std::string& what, const Json& body) {
        httplib::Client c("127.0.0.1", rig.relayPort());
        auto r = c.Post(("/__sim/" + what).c_str(), body.dump(), "application/json");
        return r ? Json::parse(r->body, nullptr, false) : Json();
    }
    // The add-ins whose action of that name the running relay took.
    std::set<std::string> actedFor(const std::string& action) {
        std::set<std::string> out;
        const Json j = officeSim("journal", Json::object());
        if (j.is_object() && j.contains("actions"))
            for (const Json& a : j["actions"])
                if (a.value("action", std::string()) == action) out.insert(a.value("name", std::string()));
        return out;
    }

    Json agentCall(const std::string& method, const std::string& path, const Json& body = Json()) {
        httplib::Client c("127.0.0.1", agent.port());
        c.set_read_timeout(90, 0);
        auto r = method == "GET" ? c.Get(path.c_str()) : c.Post(path.c_str(), body.dump(), "application/json");
        return r ? Json::parse(r->body, nullptr, false) : Json();
    }
    Json auth(Json more = Json::object()) const {
        more["serviceId"] = serviceId;
        more["studentCode"] = cv_script::kDemoRoster[0].code;
        more["token"] = token;
        return more;
    }
    std::string setques(const std::string& route) const {
        return "/api/mivo/setques/" + route + "?userCode=" + teacher.userCode() + "&token=" + teacher.token();
    }
    std::string consoleState(const std::string& sid) {
        return rig.get(setques("ques/status") + "&sid=" + sid).data().value("state", "");
    }
    std::string agentState(const std::string& sid) {
        const Json r = agentCall("GET", "/local/op/ques/status?sid=" + sid);
        return r.is_object() && r.contains("data") ? textOf(r["data"], "state") : std::string();
    }

    cv_test::TempDir shared{"cvsharedoffice"};
    ConsoleRig rig;
    cv_script::Teacher teacher;
    cv_script::AgentUnderTest agent;
    bool started = false;
    std::string serviceId, token;
};

} // namespace

TEST_F(SharedRelayE2E, TheConsoleAndTheAgentActThroughOneRelayAlsoAfterItWasKilled) {
    // The console opens first: it owns the relay and launches it.
    cv_script::Reply r = rig.post(setques("ques/open"), Json{{"sid", "T-doc-1"},
                                                            {"mode", "edit_material"},
                                                            {"questionType", 21},
                                                            {"questionId", kSharedWord},
                                                            {"questionName", "Report"},
                                                            {"content", "text"},
                                                            {"materialUrl", rig.sim().url() + "/materials/office-task.docx"}});
    ASSERT_TRUE(r.ok()) << r.describe();
    ASSERT_TRUE(waitUntil([&] { return consoleState("T-doc-1") == "ready"; }, 45000))
        << consoleState("T-doc-1") << "\n" << rig.systemLog();
    EXPECT_EQ(rig.get(setques("relay")).data().value("state", ""), "owner");
    const long launched = relayPid();
    ASSERT_GT(launched, 0);

    // Then the agent: the student's login and start, and the Word question.
    Json j = agentCall("POST", "/local/mivo/student/login",
                       {{"studentCode", cv_script::kDemoRoster[0].code},
                        {"password", cv_script::kDemoRoster[0].password},
                        {"pcName", "PC-1"}});
    ASSERT_EQ(textOf(j, "code"), "0") << j.dump();
    token = j["data"].value("token", "");
    serviceId = j["data"]["serviceConfig"].value("id", "");
    j = agentCall("POST", "/local/mivo/student/start",
                  auth({{"paperId", j["data"]["serviceConfig"]["paperId"]},
                        {"envQuesTypes", j["data"]["serviceConfig"]["envQuesTypes"]}}));
    ASSERT_EQ(textOf(j, "code"), "0") << j.dump();
    j = agentCall("POST", "/local/op/ques/open",
                  auth({{"questionId", kSharedWord}, {"questionType", 21}, {"questionName", "Word 操作题"},
                        {"content", "<p>Word</p>"}, {"remainingSecs", 3000}}));
    ASSERT_EQ(textOf(j, "code"), "0") << j.dump();
    const std::string sid = j["data"].value("sid", "");
    ASSERT_TRUE(waitUntil([&] { return agentState(sid) == "ready"; }, 45000)) << agentState(sid);
    EXPECT_EQ(relayPid(), launched) << "the agent kept the console's relay";
    const std::string publish = cv_test::readFile(shared.file("roaming") + "/kingsoft/wps/jsaddons/publish.xml");
    EXPECT_NE(publish.find("name=\"ZozEdedazu\""), std::string::npos) << publish;
    EXPECT_NE(publish.find("name=\"DorIvuvuro\""), std::string::npos) << publish;

    // Act in both: each add-in reports a save, each engine answers its add-in through the relay.
    const auto actInBoth = [&](const char* when) {
        SCOPED_TRACE(when);
        ASSERT_TRUE(officeSim("emit", {{"name", "ZozEdedazu"}, {"app", "wps"}, {"msgName", "UploadMaterial"},
                                       {"msgData", Json::object()}})
                        .is_object())
            << cv_wpssdk_test::portHolder(rig.relayPort()) << "\n" << rig.dataLog("wpssdk");
        ASSERT_TRUE(officeSim("emit", {{"name", "DorIvuvuro"}, {"app", "wps"}, {"msgName", "QuestionAnswer"},
                                       {"msgData", {{"result", {{"answerList", {{{"itemId", "p1"}, {"isCorrect", true},
                                                                                 {"weight", 1}}}}}}}}})
                        .is_object());
        const std::set<std::string> both = {"DorIvuvuro", "ZozEdedazu"};
        EXPECT_TRUE(waitUntil([&] { return actedFor("ShowMsg") == both; }, cv_test::kHangGuardMs))
            << ::testing::PrintToString(actedFor("ShowMsg")) << "\n" << rig.dataLog("wpssdk");
    };
    actInBoth("before the relay was killed");

    // The relay is killed: the console's heartbeat brings it back, and both act again.
    ASSERT_EQ(::kill(static_cast<pid_t>(launched), SIGKILL), 0);
    ASSERT_TRUE(waitUntil(
        [&] { return relayPid() > 0 && relayPid() != launched && officeSim("journal", Json::object()).is_object(); },
        cv_test::kHangGuardMs))
        << rig.dataLog("wpssdk");
    actInBoth("after the relay was killed");
    EXPECT_EQ(consoleState("T-doc-1"), "ready");
    EXPECT_EQ(agentState(sid), "ready");
}
