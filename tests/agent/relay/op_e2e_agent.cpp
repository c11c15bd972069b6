// Operation questions on a student machine, end to end: the agent under test (the agent program
// with its real office and web drivers) beside a real console with the simulator and the demo
// exam's service, and the simulated office suite installed for the agent. The web question opens
// on drive X; the student edits its page as the task says, and its save hands the folder to the
// console, which grades it by the question's checks. The Word question opens through the agent and
// becomes ready with its material; a reset reaches the console, clears the work folder and the
// question opens again; the office relay program reports a result for the open (an empty one,
// refused) and the add-in's save its graded items: the console stores the normalised answer and the
// engine's encrypted document. The relayed hand-in finalizes the live Word session first, and the
// final paper grades both in full; a second student who leaves the web page untouched gets 0.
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

// No marking in a reply the student's page (or a script of his) gets before the hand-in: no
// reference answer of a question, sub-question or item, no rule, no check. The fields are looked
// at, not the words (a question's own text may quote an expected value); the demo's rule texts
// must not appear anywhere.
void expectNoMarking(const Json& reply, const std::string& what) {
    static const char* const kMarking[] = {"rightAnswer", "answerList", "answerDetails", "wpsRuleString",
                                           "ruleString", "rule", "rules", "checks", "questionAnswer"};
    auto empty = [](const Json& v) {
        return v.is_null() || (v.is_string() && v.get<std::string>().empty()) || (v.is_structured() && v.empty());
    };
    std::function<void(const Json&, const std::string&)> walk = [&](const Json& v, const std::string& at) {
        if (v.is_object()) {
            if (v.contains("answer")) EXPECT_TRUE(empty(v["answer"])) << what << " " << at << ": " << v["answer"].dump();
            for (const char* key : kMarking)
                if (v.contains(key)) EXPECT_TRUE(empty(v[key])) << what << " " << at << "." << key << ": " << v[key].dump();
            for (auto it = v.begin(); it != v.end(); ++it) walk(*it, at + "." + it.key());
        } else if (v.is_array()) {
            for (size_t i = 0; i < v.size(); ++i) walk(v[i], at + "[" + std::to_string(i) + "]");
        }
    };
    EXPECT_FALSE(reply.is_null()) << what;
    walk(reply, "");
    const std::string text = reply.dump();
    for (const char* rule : {"paragraph(1).font.name", "firstLineIndent", "text(h1)", "follows(img"})
        EXPECT_EQ(text.find(rule), std::string::npos) << what << " carries " << rule;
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
    expectNoMarking(r, "login");
    token = r["data"].value("token", "");
    serviceId = r["data"]["serviceConfig"].value("id", "");
    r = relay("start", auth({{"paperId", r["data"]["serviceConfig"]["paperId"]},
                             {"envQuesTypes", r["data"]["serviceConfig"]["envQuesTypes"]}}));
    ASSERT_EQ(r.value("code", ""), "0") << r.dump();
    expectNoMarking(r, "start");
    for (const char* tail : {"info/paper", "info/manual", "heartbeat"}) expectNoMarking(relay(tail, auth()), tail);
    // The console's question information to a plain client: refused, with nothing of the rule.
    for (const std::string& id : {kWord, kWeb}) {
        httplib::Client plain("127.0.0.1", rig.port());
        auto res = plain.Post("/api/mivo/student/op/ques/info", auth({{"questionId", id}}).dump(), "application/json");
        ASSERT_TRUE(res);
        const Json refused = Json::parse(res->body, nullptr, false);
        EXPECT_EQ(refused.value("msgKey", ""), "mivo.student.op.agentOnly") << res->body;
        expectNoMarking(refused, "plain op/ques/info " + id);
        // The agent's own question information, for the page.
        expectNoMarking(agentCall("POST", "/local/op/ques/info", auth({{"questionId", id}})), "local info " + id);
    }

    // The web question opens on drive X and its item list is stored.
    r = openQuestion(kWeb, 51, "网页操作题");
    ASSERT_EQ(r.value("code", ""), "0") << r.dump();
    expectNoMarking(r, "web open");
    const std::string webSid = r["data"].value("sid", "");
    // Ready with the drive (the open worker marks the drive mounted once it sees the engine ready).
    r = statusUntil(webSid, [](const Json& d) { return settled(d) && !d.value("vdisk", std::string()).empty(); },
                    45000);
    ASSERT_EQ(r["data"].value("state", ""), "ready") << r.dump();
    expectNoMarking(r, "web status");
    expectNoMarking(agentCall("GET", "/local/op/ques/info?sid=" + webSid), "web session info");
    std::error_code ec;
    const fs::path drive = fs::read_symlink(agent.runtimeDir() + "/cv_drives/X", ec);
    ASSERT_FALSE(ec) << ec.message();
    EXPECT_TRUE(fs::is_directory(drive)) << drive;
    // No drive letters here: the student is told the folder that drive X maps.
    EXPECT_EQ(r["data"].value("vdisk", ""), drive.string());
    // The student edits the page on the drive as the task says: the heading reads 我的班级主页 and a
    // picture follows it. The page's save (its posted flags count for nothing) hands the folder to
    // the console, which grades the work by the question's checks.
    const std::string page = (drive / "index.html").string();
    const std::string task = readAll(page);
    ASSERT_NE(task.find("<h1>我的班级</h1>"), std::string::npos) << task;
    std::string asked = task;
    asked.replace(asked.find("<h1>我的班级</h1>"), std::string("<h1>我的班级</h1>").size(),
                  "<h1>我的班级主页</h1><img src=\"banner.png\" alt=\"班级合影\">");
    ASSERT_TRUE(cv_test::writeFile(page, asked));
    ASSERT_TRUE(cv_test::writeFile((drive / "banner.png").string(), "png"));
    const Json items = {{"items", {{{"itemId", "w1"}, {"weight", 1}, {"isCorrect", false}},
                                   {{"itemId", "w2"}, {"weight", 1}, {"isCorrect", false}}}}};
    r = agentCall("POST", "/local/op/ques/answer", {{"sid", webSid}, {"answer", items}});
    ASSERT_EQ(r.value("code", ""), "0") << r.dump();
    EXPECT_EQ(r["data"].value("status", ""), "saved");
    EXPECT_TRUE(rig.waitForDataLog("upload", "handleOpQuesUpload: ok role=answer", 20000));
    EXPECT_TRUE(rig.waitForDataLog("student", "webWorkOf: studentCode=" + code + " questionId=" + kWeb, 20000));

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
    expectNoMarking(r, "Word status");
    expectNoMarking(agentCall("GET", "/local/op/ques/info?sid=" + sid), "Word session info");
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
                                         {{"itemId", "p3"}, {"isCorrect", "true"}, {"weight", 1}}}},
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

    // The paper as the page has it, with the saved answers, just before the hand-in.
    expectNoMarking(relay("info/paper", auth()), "info/paper before the hand-in");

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
    // Word: the add-in found every item done, 25 points; web: the page edited as the task says, 20.
    EXPECT_DOUBLE_EQ(got[kWord].value("studentScore", -1.0), 25.0) << got[kWord].dump();
    const Json graded = got[kWord]["answerDetails"].value("answerList", Json());
    ASSERT_TRUE(graded.is_array() && graded.size() == 3) << got[kWord].dump();
    EXPECT_EQ(graded[2]["isCorrect"], true) << graded.dump();
    EXPECT_TRUE(graded[0]["weight"].is_number()) << graded.dump();
    EXPECT_DOUBLE_EQ(got[kWeb].value("studentScore", -1.0), 20.0) << got[kWeb].dump();
    const Json webItems = got[kWeb]["answerDetails"].value("answerList", Json());
    ASSERT_TRUE(webItems.is_array() && webItems.size() == 2) << got[kWeb].dump();
    EXPECT_EQ(webItems[0]["isCorrect"], true) << webItems.dump();
    EXPECT_EQ(webItems[1]["isCorrect"], true) << webItems.dump();

    // The next student of the machine leaves the page as it came: the hand-in's finalize hands
    // the untouched folder in, and the web question scores 0.
    const std::string other = cv_script::kDemoRoster[1].code;
    r = relay("login", {{"studentCode", other}, {"password", cv_script::kDemoRoster[1].password}, {"pcName", "PC-1"}});
    ASSERT_EQ(r.value("code", ""), "0") << r.dump();
    token = r["data"].value("token", "");
    Json second = {{"serviceId", serviceId}, {"studentCode", other}, {"token", token}};
    Json startBody = second;
    startBody["paperId"] = r["data"]["serviceConfig"]["paperId"];
    startBody["envQuesTypes"] = r["data"]["serviceConfig"]["envQuesTypes"];
    ASSERT_EQ(relay("start", startBody).value("code", ""), "0");
    Json openBody = second;
    openBody.update({{"questionId", kWeb}, {"questionType", 51}, {"questionName", "网页操作题"},
                     {"content", "<p>网页操作题</p>"}, {"remainingSecs", 3000}});
    r = agentCall("POST", "/local/op/ques/open", openBody);
    ASSERT_EQ(r.value("code", ""), "0") << r.dump();
    const std::string otherSid = r["data"].value("sid", "");
    r = statusUntil(otherSid, [](const Json& d) { return settled(d) && !d.value("vdisk", std::string()).empty(); },
                    45000);
    ASSERT_EQ(r["data"].value("state", ""), "ready") << r.dump();
    EXPECT_EQ(readAll(page), task) << "the next student starts from the task's page";
    r = relay("submit/paper", second);
    ASSERT_EQ(r.value("code", ""), "0") << r.dump();
    const std::string otherPath = rig.appRoot() + "/cv_data/users/" + cv_script::kDemoTeacher + "/services/" + kService +
                                  "/student_paper/paper_" + other + ".json.enz";
    ASSERT_TRUE(waitUntil([&] { return fs::exists(otherPath); }, 10000)) << otherPath;
    const std::string otherBlob = readAll(otherPath);
    ASSERT_TRUE(cv_common::CvEncrypt::decryptGcm(std::vector<uint8_t>(otherBlob.begin(), otherBlob.end()),
                                                 cv_common::KeyStore::instance().documentKey(), bytes));
    std::map<std::string, Json> untouched;
    eachQuestion(Json::parse(std::string(bytes.begin(), bytes.end()), nullptr, false),
                 [&](const Json& q) { untouched[idOf(q)] = q; });
    ASSERT_EQ(untouched.count(kWeb), 1u);
    EXPECT_DOUBLE_EQ(untouched[kWeb].value("studentScore", -1.0), 0.0) << untouched[kWeb].dump();
    EXPECT_TRUE(rig.waitForDataLog("student", "webWorkOf: studentCode=" + other + " questionId=" + kWeb, 20000))
        << "graded from the work the finalize handed in";
}

} // namespace
