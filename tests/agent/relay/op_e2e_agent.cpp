// Operation questions on a student machine, end to end: the agent under test (the agent program
// with its real office and web drivers) beside a real console with the simulator and the demo
// exam's service, and the simulated office suite installed for the agent. The web question opens
// on drive X and its item list is stored. The Word question opens through the agent and becomes
// ready with its material; a reset reaches the console, clears the work folder and the question
// opens again; the office relay program reports a result for the open (an empty one, refused)
// and the add-in's save its graded items: the console stores the normalised answer and the
// engine's encrypted document. The relayed hand-in finalizes the live Word session first, and the
// final paper grades both.
#include "common/cv_encrypt.h"
#include "common/key_store.h"
#include "tests/op/own_relay_files.h"
#include "tests/op/wpssdk/relay_port_support.h"
#include "tests/support/scripted/agent_under_test.h"
#include "tests/support/scripted/scripted_console.h"
#include "tests/support/test_support.h"

#include <gtest/gtest.h>
#include <httplib.h>

#include <signal.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <set>
#include <sstream>
#include <thread>

namespace {

using cv_script::ConsoleRig;
using cv_script::Json;
using cv_wpssdk_test::waitUntil;
namespace fs = std::filesystem;

const std::string kService = "26121507";
const std::string kWord = "900601";
const std::string kWeb = "900701";

std::string idOf(const Json& q) { return q["id"].is_string() ? q["id"].get<std::string>() : q["id"].dump(); }

void eachQuestion(const Json& v, const std::function<void(const Json&)>& fn) {
    if (v.is_object()) {
        if (v.contains("id") && v.contains("type") && !v.contains("groupList")) fn(v);
        for (auto it = v.begin(); it != v.end(); ++it) eachQuestion(*it, fn);
    } else if (v.is_array()) {
        for (const Json& e : v) eachQuestion(e, fn);
    }
}

std::string readAll(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

// The regular files of a folder whose names start with `prefix`.
std::vector<std::string> filesStartingWith(const std::string& dir, const std::string& prefix) {
    std::vector<std::string> out;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(dir, ec))
        if (e.is_regular_file() && e.path().filename().string().rfind(prefix, 0) == 0) out.push_back(e.path().string());
    return out;
}

// The run folders below the agent's work root (work root / session / run), "vdisk" aside.
std::set<std::string> runFolders(const std::string& workRoot) {
    std::set<std::string> out;
    std::error_code ec;
    for (const auto& session : fs::directory_iterator(workRoot, ec)) {
        if (!session.is_directory() || session.is_symlink() || session.path().filename() == "vdisk") continue;
        for (const auto& run : fs::directory_iterator(session.path(), ec))
            if (run.is_directory() && !run.is_symlink()) out.insert(run.path().string());
    }
    return out;
}

class OpAgentE2E : public ::testing::Test {
protected:
    void SetUp() override {
        CV_SCRIPT_START_OR_SKIP(rig, ConsoleRig::Options{});
        cv_script::Reply r;
        teacher = rig.loginTeacher(cv_script::kDemoTeacher, &r);
        ASSERT_TRUE(teacher.loggedIn()) << r.describe();
        ASSERT_TRUE(rig.sim().serveExam(kService, cv_script::examDocument(kService, -3600, 604800, 60)));
        r = teacher.createService(kService, 21);
        ASSERT_TRUE(r.ok()) << r.describe();
        std::string why;
        ASSERT_TRUE(agent.start(rig.port(), &why)) << why;
        started = true;
        // The office suite's install step for the agent's data root.
        cv_script::Program install;
        ASSERT_TRUE(install.start({cv_test::binaryDir() + "/bin/cv_office_host_install", "--root", tmp.file("kso")},
                                  cv_script::environmentWith({"LOCALAPPDATA=" + agent.dataRoot()}),
                                  tmp.file("install.out"), &why))
            << why;
        for (int i = 0; i < 500 && install.running(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
        ASSERT_EQ(install.stop(1000), 0) << install.output();
    }

    void TearDown() override {
        if (!started) return;
        agent.stop();
        // A relay the agent launched and left behind (on the agent's own relay port).
        const int port = agent.relayPort();
        const std::string holder = cv_wpssdk_test::portHolder(port);
        const long pid = holder.empty() ? 0 : std::atol(holder.c_str());
        if (pid > 0) ::kill(static_cast<pid_t>(pid), SIGTERM);
        EXPECT_TRUE(waitUntil([port] { return cv_wpssdk_test::portHolder(port).empty(); }, 10000));
        optest::OwnRelayFiles::removeFor(port);
    }

    std::string agentLog() const {
        std::string all;
        std::error_code ec;
        for (const auto& e : fs::recursive_directory_iterator(agent.appRoot() + "/logs", ec))
            if (e.is_regular_file() && e.path().filename().string().find("agent_mivo") != std::string::npos)
                all += cv_test::readFile(e.path().string());
        return all;
    }
    std::string workRoot() const { return agent.appRoot() + "/work/op"; }

    Json agentCall(const std::string& method, const std::string& path, const Json& body = Json()) {
        httplib::Client c("127.0.0.1", agent.port());
        c.set_read_timeout(90, 0);
        auto r = method == "GET" ? c.Get(path.c_str()) : c.Post(path.c_str(), body.dump(), "application/json");
        if (!r) return Json();
        EXPECT_EQ(r->status, 200) << path;
        return Json::parse(r->body, nullptr, false);
    }
    Json relay(const std::string& tail, Json body) {
        return agentCall("POST", "/local/mivo/student/" + tail, body);
    }
    Json auth(Json more = Json::object()) const {
        more["serviceId"] = serviceId;
        more["studentCode"] = cv_script::kDemoRoster[0].code;
        more["token"] = token;
        return more;
    }
    Json status(const std::string& sid) { return agentCall("GET", "/local/op/ques/status?sid=" + sid); }
    // Polls the status until `done` holds for its data; the last reply.
    Json statusUntil(const std::string& sid, const std::function<bool(const Json&)>& done, int ms) {
        Json last;
        waitUntil(
            [&] {
                last = status(sid);
                return last.is_object() && last.value("code", "") == "0" && done(last["data"]);
            },
            ms);
        return last;
    }
    Json officeSim(const std::string& what, const Json& body) {
        httplib::Client c("127.0.0.1", agent.relayPort());
        auto r = c.Post(("/__sim/" + what).c_str(), body.dump(), "application/json");
        return r ? Json::parse(r->body, nullptr, false) : Json();
    }
    std::vector<std::string> relayActions() {
        std::vector<std::string> out;
        const Json j = officeSim("journal", Json::object());
        if (j.is_object() && j.contains("actions"))
            for (const Json& a : j["actions"]) out.push_back(a.value("action", std::string()));
        return out;
    }
    // The question as the console's paper view shows it now.
    Json paperQuestion(const std::string& id) {
        const Json r = relay("info/paper", auth());
        Json found;
        eachQuestion(r.value("data", Json()), [&](const Json& q) {
            if (idOf(q) == id) found = q;
        });
        return found;
    }
    Json openQuestion(const std::string& qid, int type, const std::string& name) {
        return agentCall("POST", "/local/op/ques/open",
                         auth({{"questionId", qid}, {"questionType", type}, {"questionName", name},
                               {"content", "<p>" + name + "</p>"}, {"remainingSecs", 3000}}));
    }

    ConsoleRig rig;
    cv_script::Teacher teacher;
    cv_script::AgentUnderTest agent;
    cv_test::TempDir tmp{"cvopagent"};
    bool started = false;
    std::string serviceId, token;
};

// A session that is ready or has failed (a reopen shows the engine's closed session of the same
// sid until the new open replaces it).
bool settled(const Json& d) {
    const std::string state = d.value("state", "");
    return state == "ready" || state == "error";
}

TEST_F(OpAgentE2E, WordAndWebQuestionsThroughTheAgentToTheFinalPaper) {
    const std::string base = "http://127.0.0.1:" + std::to_string(rig.port());
    const std::string code = cv_script::kDemoRoster[0].code;
    // The engine's assembly names the teacher's add-in page.
    ASSERT_TRUE(waitUntil([&] { return agentLog().find("[op] capability assembled") != std::string::npos; }, cv_test::kHangGuardMs))
        << agentLog();
    {
        const std::string log = agentLog();
        const size_t at = log.find("[op] capability assembled");
        const std::string line = log.substr(at, log.find('\n', at) - at);
        EXPECT_NE(line.find(base + "/web_wps"), std::string::npos) << line;
    }

    // The student's login and start through the relay.
    Json r = relay("login", {{"studentCode", code}, {"password", cv_script::kDemoRoster[0].password}, {"pcName", "PC-1"}});
    ASSERT_EQ(r.value("code", ""), "0") << r.dump();
    token = r["data"].value("token", "");
    serviceId = r["data"]["serviceConfig"].value("id", "");
    r = relay("start", auth({{"paperId", r["data"]["serviceConfig"]["paperId"]},
                             {"envQuesTypes", r["data"]["serviceConfig"]["envQuesTypes"]}}));
    ASSERT_EQ(r.value("code", ""), "0") << r.dump();

    // The web question opens on drive X and its item list is stored.
    r = openQuestion(kWeb, 51, "网页操作题");
    ASSERT_EQ(r.value("code", ""), "0") << r.dump();
    const std::string webSid = r["data"].value("sid", "");
    // Ready with the drive (the open worker marks the drive mounted once it sees the engine ready).
    r = statusUntil(webSid, [](const Json& d) { return settled(d) && !d.value("vdisk", std::string()).empty(); },
                    45000);
    ASSERT_EQ(r["data"].value("state", ""), "ready") << r.dump();
    EXPECT_EQ(r["data"].value("vdisk", ""), "X:");
    std::error_code ec;
    const fs::path drive = fs::read_symlink(agent.runtimeDir() + "/cv_drives/X", ec);
    ASSERT_FALSE(ec) << ec.message();
    EXPECT_TRUE(fs::is_directory(drive)) << drive;
    const Json items = {{"items", {{{"itemId", "w1"}, {"weight", 1}, {"isCorrect", true}},
                                   {{"itemId", "w2"}, {"weight", 1}, {"isCorrect", false}}}}};
    r = agentCall("POST", "/local/op/ques/answer", {{"sid", webSid}, {"answer", items}});
    ASSERT_EQ(r.value("code", ""), "0") << r.dump();
    EXPECT_EQ(r["data"].value("status", ""), "saved");

    // The Word question opens and becomes ready with its material in the work area.
    r = openQuestion(kWord, 21, "Word 操作题");
    ASSERT_EQ(r.value("code", ""), "0") << r.dump();
    const std::string sid = r["data"].value("sid", "");
    EXPECT_EQ(sid, "q" + code + "-" + kWord);
    EXPECT_EQ(r["data"].value("state", ""), "opening");
    EXPECT_EQ(r["data"].value("wpsNative", false), true);
    EXPECT_EQ(status(webSid).value("msgKey", ""), "apiOpSessionNotFound") << "closed by the new open";
    r = statusUntil(sid, settled, 45000);
    ASSERT_EQ(r["data"].value("state", ""), "ready") << r.dump() << "\n" << agentLog();
    const std::string material = readAll(CV_SOURCE_DIR "/tools/central-sim/fixtures/materials/office-task.docx");
    ASSERT_FALSE(material.empty());
    const std::string materialDir = workRoot() + "/vdisk/material";
    std::vector<std::string> working = filesStartingWith(materialDir, kWord + "_");
    ASSERT_EQ(working.size(), 1u) << materialDir;
    EXPECT_EQ(readAll(working[0]), material);
    const std::vector<std::string> actions = relayActions();
    EXPECT_NE(std::find(actions.begin(), actions.end(), "QuestionAnswer"), actions.end()) << "the answer mode's open";

    // A reset reaches the console and clears the run folder; the question opens again.
    const std::set<std::string> runs = runFolders(workRoot());
    ASSERT_FALSE(runs.empty());
    r = agentCall("POST", "/local/op/ques/reset", {{"sid", sid}});
    ASSERT_EQ(r.value("code", ""), "0") << r.dump();
    EXPECT_EQ(r["data"].value("reset", false), true);
    EXPECT_TRUE(r["data"]["paper"].is_object()) << r.dump();
    EXPECT_TRUE(rig.waitForDataLog("student", "handleOpQuesReset: removed answer docs=", cv_test::kHangGuardMs));
    // The record's own work folder goes; the engine keeps the files of the session it closed.
    size_t removed = 0;
    for (const std::string& run : runs) removed += fs::exists(run) ? 0 : 1;
    EXPECT_EQ(removed, 1u) << runs.size() << " run folders before the reset";
    EXPECT_EQ(status(sid).value("msgKey", ""), "apiOpSessionNotFound");
    r = openQuestion(kWord, 21, "Word 操作题");
    ASSERT_EQ(r.value("code", ""), "0") << r.dump();
    r = statusUntil(sid, settled, 45000);
    ASSERT_EQ(r["data"].value("state", ""), "ready") << r.dump() << "\n" << agentLog();
    r = statusUntil(sid, [](const Json& d) { return !d.value("answerSubmitError", std::string()).empty(); }, 20000);
    EXPECT_EQ(r["data"].value("answerSubmitError", ""), "apiOpResultInvalid") << r.dump();
    EXPECT_FALSE(r["data"].value("answerSubmitted", true));

    // The relay program answers the answer mode's open action with an empty result, which the agent
    // refuses as invalid; then the student saves in the add-in, which reports the graded items.
    working = filesStartingWith(materialDir, kWord + "_");
    ASSERT_EQ(working.size(), 1u);
    const std::string edited = "the student's edited document";
    ASSERT_TRUE(cv_test::writeFile(working[0], edited));
    const Json result = {{"answerList", {{{"itemId", "p1"}, {"isCorrect", "1"}, {"weight", "2"}},
                                         {{"itemId", "p2"}, {"isCorrect", true}, {"weight", 1}},
                                         {{"itemId", "p3"}, {"isCorrect", "false"}, {"weight", 1}}}},
                         {"extraInfo", {{"k", 1}}}};
    ASSERT_EQ(officeSim("emit", {{"name", "DorIvuvuro"}, {"app", "wps"}, {"msgName", "QuestionAnswer"},
                                 {"msgData", {{"result", result}}}})
                  .value("code", ""),
              "0");
    r = statusUntil(sid, [](const Json& d) { return d.value("answerSubmitted", false); }, 45000);
    ASSERT_TRUE(r["data"].value("answerSubmitted", false)) << r.dump() << "\n" << agentLog();
    EXPECT_EQ(r["data"].value("documentUploaded", false), true);
    EXPECT_EQ(r["data"].value("lastError", "x"), "");

    // The console has the normalised answer (its items are checked in the final paper) ...
    const Json word = paperQuestion(kWord);
    ASSERT_TRUE(word.is_object());
    EXPECT_EQ(word.value("extraInfo", ""), "{\"k\":1}") << word.dump();
    // ... and, from the engine's upload, the encrypted document.
    // The refused answer before went up with the document as it was then; the stored copy is
    // replaced once this answer's upload lands.
    const std::string urlfile = rig.appRoot() + "/static/urlfile/" + kService;
    ASSERT_TRUE(cv_common::KeyStore::instance().init(rig.appRoot() + "/cv_cfg"));
    const std::string plain = tmp.file("document.docx");
    std::vector<std::string> docs;
    const bool landed = waitUntil(
        [&] {
            docs = filesStartingWith(urlfile, code + "_21_" + kWord);
            return docs.size() == 1 &&
                   cv_common::CvEncrypt::decryptFile(docs[0], plain, cv_common::KeyStore::instance().documentKey()) &&
                   readAll(plain) == edited;
        },
        20000);
    ASSERT_EQ(docs.size(), 1u) << urlfile;
    EXPECT_EQ(readAll(docs[0]).find(edited), std::string::npos) << "stored encrypted";
    EXPECT_TRUE(landed) << "the edited document was not stored\n" << agentLog();

    // The relayed hand-in finalizes the live Word session before the console hears of it.
    r = relay("submit/paper", auth());
    ASSERT_EQ(r.value("code", ""), "0") << r.dump();
    {
        const std::string log = agentLog();
        const size_t finalized = log.find("[op] finalize sid= " + sid);
        const size_t hooks = log.find("[relay] pre-submit hooks done tail= submit/paper");
        ASSERT_NE(finalized, std::string::npos) << log;
        ASSERT_NE(hooks, std::string::npos) << log;
        EXPECT_LT(finalized, hooks);
    }

    // The final paper grades both.
    const std::string finalPath = rig.appRoot() + "/cv_data/users/" + cv_script::kDemoTeacher + "/services/" + kService +
                                  "/student_paper/paper_" + code + ".json.enz";
    ASSERT_TRUE(waitUntil([&] { return fs::exists(finalPath); }, 10000)) << finalPath;
    const std::string blob = readAll(finalPath);
    std::vector<uint8_t> bytes;
    ASSERT_TRUE(cv_common::CvEncrypt::decryptGcm(std::vector<uint8_t>(blob.begin(), blob.end()),
                                                 cv_common::KeyStore::instance().documentKey(), bytes));
    const Json final = Json::parse(std::string(bytes.begin(), bytes.end()), nullptr, false);
    std::map<std::string, Json> got;
    eachQuestion(final, [&](const Json& q) { got[idOf(q)] = q; });
    ASSERT_EQ(got.count(kWord), 1u) << final.dump();
    ASSERT_EQ(got.count(kWeb), 1u);
    // Word: items of weight 2 and 1 right, one of weight 1 wrong, of 25 points; web: one of two of 20.
    EXPECT_DOUBLE_EQ(got[kWord].value("studentScore", -1.0), 18.75) << got[kWord].dump();
    const Json graded = got[kWord]["answerDetails"].value("answerList", Json());
    ASSERT_TRUE(graded.is_array() && graded.size() == 3) << got[kWord].dump();
    EXPECT_EQ(graded[0]["isCorrect"], true) << graded.dump();
    EXPECT_TRUE(graded[0]["weight"].is_number()) << graded.dump();
    EXPECT_EQ(graded[2]["isCorrect"], false) << graded.dump();
    EXPECT_DOUBLE_EQ(got[kWeb].value("studentScore", -1.0), 10.0) << got[kWeb].dump();
    EXPECT_NE(got[kWeb].dump().find("\"itemId\":\"w1\""), std::string::npos) << got[kWeb].dump();
}

} // namespace
