// Operation sessions carried out over the add-in SDK: engines with the office driver over WpsSdk,
// the relay program launched through its protocol on the test's own relay port and a loopback
// server for the documents and uploads.
#include "common/cv_encrypt.h"
#include "common/cv_file.h"
#include "common/key_store.h"
#include "op/driver/addin_messages.h"
#include "op/driver/op_driver.h"
#include "op/driver/wps_driver.h"
#include "op/session/capability.h"
#include "op/session/op_fs.h"
#include "op/session/vdisk.h"
#include "op/wpssdk/wps_sdk.h"
#include "tests/op/op_test_support.h"
#include "tests/op/wpssdk/relay_port_support.h"
#include "common/httplib_serve.h"

#include <gtest/gtest.h>
#include <httplib.h>

#include <atomic>
#include <csignal>
#include <cstdlib>
#include <future>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

using cv_wpssdk_test::relayPort;
using nlohmann::json;

namespace {

// The documents to download and the uploads received.
class DocServer {
public:
    DocServer() {
        server_.Get("/m.docx", [](const httplib::Request&, httplib::Response& res) {
            res.set_content("material-bytes", "application/octet-stream");
        });
        server_.Post("/api/mivo/student/op/ques/upload", [this](const httplib::Request& req, httplib::Response& res) {
            json fields = json::object();
            std::string file;
            for (const auto& item : req.files) {
                if (item.first == "fileToUpload") file = item.second.content;
                else fields[item.first] = item.second.content;
            }
            {
                std::lock_guard<std::mutex> g(mu_);
                uploads_.push_back({fields, file});
            }
            res.set_content(R"({"code":"0","data":{"url":"http://store/answer"}})", "application/json");
        });
        port_ = server_.bind_to_any_port("127.0.0.1");
        thread_ = cv_common::serveInBackground(server_);
    }
    ~DocServer() {
        server_.stop();
        thread_.join();
    }
    int port() const { return port_; }
    std::string url(const std::string& path) const { return "http://127.0.0.1:" + std::to_string(port_) + path; }
    struct Upload {
        json fields;
        std::string file;
    };
    std::vector<Upload> uploads() {
        std::lock_guard<std::mutex> g(mu_);
        return uploads_;
    }

private:
    httplib::Server server_;
    std::thread thread_;
    int port_ = 0;
    std::mutex mu_;
    std::vector<Upload> uploads_;
};

json sim(const std::string& what, const json& body) {
    httplib::Client c("127.0.0.1", relayPort());
    auto r = c.Post(("/__sim/" + what).c_str(), body.dump(), "application/json");
    return r ? json::parse(r->body, nullptr, false) : json();
}

// The actions the relay accepted, by name, with their params.
std::vector<json> relayActions(const std::string& name) {
    std::vector<json> out;
    const json j = sim("journal", json::object());
    if (!j.is_object()) return out;
    for (const json& a : j["actions"])
        if (a.value("action", std::string()) == name) out.push_back(a);
    return out;
}

// The plain text of an uploaded (encrypted) document.
std::string plainOf(const std::string& encrypted, const cv_test::TempDir& dir) {
    cv_common::KeyStore::instance().init();
    const std::string in = dir.file("upload.enc"), out = dir.file("upload.plain");
    if (!cv_test::writeFile(in, encrypted)) return "<unwritable>";
    if (!cv_common::CvEncrypt::decryptFile(in, out, cv_common::KeyStore::instance().documentKey())) return "<undecryptable>";
    return cv_test::readFile(out);
}

class WpsSessions : public cv_wpssdk_test::RelayPortTest {
protected:
    WpsSessions() : tmpEnv_("TMPDIR", tmp_.path()), runtimeEnv_("XDG_RUNTIME_DIR", runtime_.path()) {}

    json call(const std::string& method, const std::string& path, const json& body,
              std::map<std::string, std::string> query = {}) {
        return call(*engine_, method, path, body, std::move(query));
    }
    // The status after the revision `since`, waiting for it up to two seconds.
    json statusAfter(const std::string& sid, int64_t since) {
        return call("GET", "session", json(), {{"sid", sid}, {"since", std::to_string(since)}, {"waitMs", "2000"}});
    }
    // Status long-polls until pred holds; each answer must come with a newer revision.
    json waitStatus(const std::string& sid, const std::function<bool(const json&)>& pred, int ms = 15000) {
        const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
        json st = call("GET", "session", json(), {{"sid", sid}});
        while (!pred(st) && std::chrono::steady_clock::now() < until) {
            const int64_t rev = st["data"].value("rev", int64_t(-1));
            json next = statusAfter(sid, rev);
            if (next["data"].value("unchanged", false)) continue;
            st = next;
        }
        return st;
    }

    // An engine of the role with the office driver over an SDK of its own, its events wired back.
    struct Engine {
        cv_op::CapabilityConfig cfg;
        std::shared_ptr<cv_op::Capability> engine;
        std::shared_ptr<cv_wpssdk::WpsSdk> sdk;
        std::shared_ptr<cv_op::WpsDriver> driver;
    };
    Engine makeEngine(const std::string& name, const std::string& plugin, const std::string& drive) {
        Engine e;
        e.cfg.role = cv_op::kRoleAnswer;
        e.cfg.workRoot = work_.path() + "/" + name + "/op";
        e.cfg.vdiskRoot = e.cfg.workRoot + "/vdisk";
        e.cfg.downloadHosts = {"127.0.0.1"};
        e.cfg.transport = std::make_shared<optest::HttpDocTransport>();
        e.cfg.pluginUrl = docs_.url("/web_wps");
        e.cfg.pluginName = plugin;
        e.cfg.answerUploadUrl = "/api/mivo/student/op/ques/upload";
        e.cfg.closeWaitSec = 10;
        e.engine = std::make_shared<cv_op::Capability>(e.cfg);
        e.sdk = std::make_shared<cv_wpssdk::WpsSdk>();
        cv_op::WpsDriverSettings ds;
        ds.vdiskRoot = e.cfg.vdiskRoot;
        ds.drive = drive;
        ds.pluginName = plugin;
        ds.pluginUrl = e.cfg.pluginUrl;
        ds.sdk = e.sdk;
        e.driver = std::make_shared<cv_op::WpsDriver>(ds);
        std::weak_ptr<cv_op::Capability> weak = e.engine;
        e.driver->setEventHandler([weak](const std::string& sid, const std::string& event, const json& payload) {
            if (auto engine = weak.lock()) engine->notify(sid, event, payload);
        });
        e.engine->registerDriver(e.driver);
        return e;
    }
    static json call(cv_op::Capability& engine, const std::string& method, const std::string& path, const json& body,
                     std::map<std::string, std::string> query = {}) {
        return optest::dispatchJson(engine, method, path, body, std::move(query));
    }
    json openAnswer(cv_op::Capability& engine, const std::string& sid) {
        return call(engine, "POST", "session",
                    {{"sid", sid},
                     {"mode", "answer"},
                     {"questionType", 21},
                     {"questionId", "q1"},
                     {"material", {{"url", docs_.url("/m.docx")}}},
                     {"answer", {{"ruleString", "rule-1"}}}});
    }
    static std::string stateOf(cv_op::Capability& engine, const std::string& sid) {
        return call(engine, "GET", "session", json(), {{"sid", sid}})["data"].value("state", std::string());
    }

    cv_test::TempDir tmp_{"e2etmp"};
    cv_test::TempDir runtime_{"e2erun"};
    cv_test::ScopedEnv tmpEnv_, runtimeEnv_;
    optest::OwnRelayFiles relayFiles_;
    cv_test::TempDir work_{"e2ework"};
    DocServer docs_;
    std::shared_ptr<cv_op::Capability> engine_;
};

} // namespace

TEST_F(WpsSessions, AnAnswerSessionRunsFromOpenToCloseThroughTheRelay) {
    // The answer mode's first action reports the opened document (given as the relay's start-up
    // control, which holds from the relay's first start).
    const std::string control = work_.file("relay-control.json");
    ASSERT_TRUE(cv_test::writeFile(
        control, json{{"reactions", {{"QuestionAnswer", json::array({{{"msgName", "OpenFileFinished"}}})}}}}.dump()));
    relayWith("--control \"" + control + "\"");

    Engine e = makeEngine("work", "DorIvuvuro", "X");
    const cv_op::CapabilityConfig cfg = e.cfg;
    engine_ = std::move(e.engine);
    auto sdk = std::move(e.sdk);
    auto driver = std::move(e.driver);

    const json opened = call("POST", "session",
                             {{"sid", "s1"},
                              {"mode", "answer"},
                              {"questionType", 21},
                              {"questionId", "q1"},
                              {"material", {{"url", docs_.url("/m.docx")}}},
                              {"answer", {{"ruleString", "rule-1"}}}});
    ASSERT_EQ(opened["code"], "0") << opened.dump();
    const json ready = waitStatus("s1", [](const json& st) { return st["data"].value("state", "") == "ready"; });
    ASSERT_EQ(ready["data"]["state"], "ready") << ready.dump();
    const auto first = relayActions("QuestionAnswer");
    ASSERT_EQ(first.size(), 1u);
    const std::string document = first[0]["params"].value("filePath", std::string());
    const std::string addin = first[0].value("name", std::string());
    EXPECT_EQ(document.rfind(cfg.vdiskRoot + "/material/q1_", 0), 0u) << first[0].dump();
    EXPECT_EQ(cv_test::readFile(document), "material-bytes");
    EXPECT_EQ(first[0]["params"]["questionRuleString"], "rule-1");
    EXPECT_EQ(call("GET", "relay", json())["data"]["state"], "owner");
    ASSERT_EQ(sdk->getClientsInfo().size(), 1u);
    std::string target;
    EXPECT_TRUE(cv_op::vdisk::queryTarget("X", &target));
    EXPECT_EQ(target, cfg.vdiskRoot + "/resource");

    // From here the add-in saves the document in the work area, then reports the result.
    ASSERT_TRUE(sim("reactions", {{"QuestionAnswer", json::array({{{"msgName", "QuestionAnswer"}, {"msgData", {{"result", {{"score", 4}}}}},
                                                                  {"writeFile", {{"pathParam", "filePath"}, {"content", "answer v1"}}}}})},
                                  {"EndExam", json::array({{{"msgName", "QuestionAnswer"}, {"msgData", {{"result", {{"score", 5}}}}},
                                                           {"writeFile", {{"path", document}, {"content", "answer v2"}}}}})}})
                    .is_object());
    // The assessment answers the result that the relay's reaction reports.
    const json assessed = call("POST", "session/assess", {{"sid", "s1"}});
    ASSERT_EQ(assessed["code"], "0") << assessed.dump();
    EXPECT_EQ(assessed["data"]["result"], json({{"score", 4}}));
    const auto qa = relayActions("QuestionAnswer");
    ASSERT_EQ(qa.size(), 2u);
    EXPECT_EQ(qa[1]["params"]["questionRuleString"], "rule-1");
    EXPECT_EQ(qa[1]["params"]["questionId"], "q1");
    EXPECT_EQ(qa[1]["params"]["questionType"], 21);
    // The saved document was copied back as the answer and went up encrypted with its fields.
    ASSERT_TRUE(optest::waitFor([&] { return docs_.uploads().size() == 1; }, 10000));
    std::string landed;
    const std::string answerFile = "/answer/s1_21_q1.docx";
    for (const std::string& f : cv_common::CvFile::listFilesRecursive(cfg.workRoot, true))
        if (cv_op::fs::endsWith(f, answerFile)) landed = cfg.workRoot + "/" + f;
    EXPECT_EQ(cv_test::readFile(landed), "answer v1") << landed;
    EXPECT_EQ(docs_.uploads()[0].fields.value("studentCode", ""), "s1");
    EXPECT_EQ(docs_.uploads()[0].fields.value("questionType", ""), "21");
    EXPECT_NE(docs_.uploads()[0].file, "answer v1");
    EXPECT_EQ(plainOf(docs_.uploads()[0].file, work_), "answer v1");
    ASSERT_TRUE(optest::waitFor([&] { return relayActions("ShowMsg").size() == 1; }, 10000));
    EXPECT_EQ(relayActions("ShowMsg")[0]["params"].value("msg", std::string()),
              cv_op::addinMessageText("addinMsgAnswerSaved"));

    // A later answer message emitted at the relay uploads again (and, after the engine's pause
    // between two texts, shows the text again). A status long poll waiting meanwhile is woken by
    // it with a newer revision.
    const int64_t rev = call("GET", "session", json(), {{"sid", "s1"}})["data"].value("rev", int64_t(-1));
    std::future<json> woken = std::async(std::launch::async, [&] {
        return call("GET", "session", json(), {{"sid", "s1"}, {"since", std::to_string(rev)}, {"waitMs", "30000"}});
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(600));
    ASSERT_TRUE(sim("emit", {{"name", addin}, {"app", "wps"}, {"msgName", "QuestionAnswer"},
                             {"msgData", {{"result", {{"score", 4}}}}}}).is_object());
    const json wake = woken.get();
    EXPECT_FALSE(wake["data"].value("unchanged", false)) << wake.dump();
    EXPECT_GT(wake["data"].value("rev", int64_t(-1)), rev) << wake.dump();
    ASSERT_TRUE(optest::waitFor([&] { return docs_.uploads().size() == 2; }, 10000));
    ASSERT_TRUE(optest::waitFor([&] { return relayActions("ShowMsg").size() == 2; }, 10000));

    // The close sends the end of the exam and waits for its newer result.
    const json closed = call("POST", "session/close", {{"sid", "s1"}});
    ASSERT_EQ(closed["code"], "0") << closed.dump();
    ASSERT_EQ(relayActions("EndExam").size(), 1u);
    EXPECT_EQ(relayActions("EndExam")[0]["params"], json({{"questionId", "q1"}, {"questionType", 21}}));
    const json done = waitStatus("s1", [](const json& st) { return st["data"].value("state", "") == "closed"; });
    ASSERT_EQ(done["data"]["state"], "closed") << done.dump();
    EXPECT_EQ(done["data"]["result"], json({{"score", 5}}));
    ASSERT_TRUE(optest::waitFor([&] { return docs_.uploads().size() == 3; }, 10000));
    EXPECT_EQ(plainOf(docs_.uploads()[2].file, work_), "answer v2");
    // The client is released and the drive link is gone.
    ASSERT_TRUE(optest::waitFor([&] { return sdk->getClientsInfo().empty(); }, 10000));
    EXPECT_TRUE(optest::waitFor([&] { return !cv_op::vdisk::queryTarget("X", &target); }, 10000)) << target;
    engine_.reset();
    driver.reset();
    EXPECT_EQ(sdk->stop()["msg"], "WPS server stopped");
}

// Two engines on one relay, as the console and the agent of one machine: the first to open owns
// it, the second is attached. The attached engine's open uses the running relay as it is, so the
// owner's session stays open and its add-in still reaches it.
TEST_F(WpsSessions, AnOpenInTheAttachedEngineLeavesTheOwnersSessionOpen) {
    const std::string control = work_.file("relay-control.json");
    ASSERT_TRUE(cv_test::writeFile(
        control, json{{"reactions", {{"QuestionAnswer", json::array({{{"msgName", "OpenFileFinished"}}})}}}}.dump()));
    relayWith("--control \"" + control + "\"");
    Engine owner = makeEngine("owner", "DorIvuvuro", "X");
    Engine attached = makeEngine("attached", "ZozEdedazu", "Y");

    const json first = openAnswer(*owner.engine, "s1");
    ASSERT_EQ(first["code"], "0") << first.dump();
    ASSERT_TRUE(optest::waitFor([&] { return stateOf(*owner.engine, "s1") == "ready"; }, 20000))
        << stateOf(*owner.engine, "s1");
    EXPECT_EQ(call(*owner.engine, "GET", "relay", json())["data"]["state"], "owner");
    const std::string relayBefore = cv_wpssdk_test::portHolder(relayPort());
    ASSERT_FALSE(relayBefore.empty());

    const json second = openAnswer(*attached.engine, "s2");
    ASSERT_EQ(second["code"], "0") << second.dump();
    ASSERT_TRUE(optest::waitFor([&] { return stateOf(*attached.engine, "s2") == "ready"; }, 20000))
        << stateOf(*attached.engine, "s2");
    EXPECT_EQ(call(*attached.engine, "GET", "relay", json())["data"]["state"], "attached");

    // The same relay process serves both: its journal still holds the owner's open.
    EXPECT_EQ(cv_wpssdk_test::portHolder(relayPort()), relayBefore);
    const auto opens = relayActions("QuestionAnswer");
    ASSERT_EQ(opens.size(), 2u);
    EXPECT_EQ(opens[0].value("name", std::string()), "DorIvuvuro");
    EXPECT_EQ(opens[1].value("name", std::string()), "ZozEdedazu");
    EXPECT_EQ(stateOf(*owner.engine, "s1"), "ready");
    EXPECT_EQ(owner.sdk->getClientsInfo().size(), 1u);

    // The owner's add-in still reaches its session: its user quits, the owner's session closes
    // and the attached engine's stays.
    ASSERT_TRUE(sim("emit", {{"name", "DorIvuvuro"}, {"app", "wps"}, {"msgName", "QuitWps"}}).is_object());
    EXPECT_TRUE(optest::waitFor([&] { return stateOf(*owner.engine, "s1") == "closed"; }, 20000))
        << stateOf(*owner.engine, "s1");
    EXPECT_EQ(stateOf(*attached.engine, "s2"), "ready");

    // The attached engine ends without ending the relay; the owner's SDK ends it.
    attached.engine.reset();
    attached.driver.reset();
    EXPECT_EQ(attached.sdk->stop()["msg"], "WPS server stopped");
    EXPECT_EQ(cv_wpssdk_test::portHolder(relayPort()), relayBefore);
    owner.engine.reset();
    owner.driver.reset();
    EXPECT_EQ(owner.sdk->stop()["msg"], "WPS server stopped");
    EXPECT_TRUE(optest::waitFor([] { return !cv_wpssdk::isPortOpen("127.0.0.1", relayPort(), 100); }, 10000));
}

// Two engines on one relay keep working through it, also after the relay died: both engines'
// add-ins stay published, the owner's heartbeat starts a dead relay again (it has sessions or
// not), and an attached engine that opens while the relay is down waits for it to come back.
TEST_F(WpsSessions, TwoEnginesWorkThroughOneRelayAlsoAfterItWasKilled) {
    // Every start of the relay (the restarts too) reports an open document and answers the end of
    // an exam with a result.
    const std::string control = work_.file("relay-control.json");
    ASSERT_TRUE(cv_test::writeFile(
        control, json{{"reactions",
                       {{"QuestionAnswer", json::array({{{"msgName", "OpenFileFinished"}}})},
                        {"EndExam", json::array({{{"msgName", "QuestionAnswer"}, {"msgData", {{"result", {{"score", 5}}}}}}})}}}}
                     .dump()));
    relayWith("--control \"" + control + "\"");
    Engine owner = makeEngine("owner", "ZozEdedazu", "X");
    Engine attached = makeEngine("attached", "DorIvuvuro", "Y");
    const auto reaches = [](Engine& e, const std::string& sid, const std::string& state) {
        return optest::waitFor([&] { return stateOf(*e.engine, sid) == state; }, cv_test::kHangGuardMs);
    };
    // The add-ins that sent an action by that name to the relay now running.
    const auto senders = [](const std::string& action) {
        std::set<std::string> out;
        for (const json& a : relayActions(action)) out.insert(a.value("name", std::string()));
        return out;
    };
    const std::set<std::string> both = {"DorIvuvuro", "ZozEdedazu"};
    // The programs' tickers: the engines' watchdog every 100 ms.
    std::atomic<bool> ticking{true};
    std::thread ticker([&] {
        while (ticking) {
            owner.engine->tick();
            attached.engine->tick();
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
    });
    struct StopTicker {
        std::atomic<bool>& on;
        std::thread& t;
        ~StopTicker() {
            on = false;
            t.join();
        }
    } stopTicker{ticking, ticker};

    // Open in the owner, then in the attached engine, then act in both.
    ASSERT_EQ(openAnswer(*owner.engine, "s1")["code"], "0");
    ASSERT_TRUE(reaches(owner, "s1", "ready")) << stateOf(*owner.engine, "s1");
    ASSERT_EQ(openAnswer(*attached.engine, "s2")["code"], "0");
    ASSERT_TRUE(reaches(attached, "s2", "ready")) << stateOf(*attached.engine, "s2");
    EXPECT_EQ(call(*attached.engine, "GET", "relay", json())["data"]["state"], "attached");
    ASSERT_TRUE(sim("reactions", {{"QuestionAnswer", json::array({{{"msgName", "QuestionAnswer"},
                                                                   {"msgData", {{"result", {{"score", 3}}}}}}})}})
                    .is_object());
    EXPECT_EQ(call(*owner.engine, "POST", "session/assess", {{"sid", "s1"}})["data"]["result"], json({{"score", 3}}));
    EXPECT_EQ(call(*attached.engine, "POST", "session/assess", {{"sid", "s2"}})["data"]["result"],
              json({{"score", 3}}));
    EXPECT_EQ(senders("QuestionAnswer"), both);

    // The relay is killed: the owner's heartbeat brings it back without any open, and both
    // sessions end through the new one.
    const auto relayPid = [] {
        const std::string holder = cv_wpssdk_test::portHolder(relayPort());
        return holder.empty() ? 0L : std::atol(holder.c_str());
    };
    const long first = relayPid();
    ASSERT_GT(first, 0);
    ASSERT_EQ(::kill(static_cast<pid_t>(first), SIGKILL), 0);
    ASSERT_TRUE(optest::waitFor(
        [&] { return relayPid() > 0 && relayPid() != first && sim("journal", json::object()).is_object(); }, cv_test::kHangGuardMs))
        << log_.text();
    EXPECT_TRUE(log_.has("[WpsSdk] the relay no longer answers; starting it again"));
    for (Engine* e : {&owner, &attached}) {
        const std::string sid = e == &owner ? "s1" : "s2";
        EXPECT_EQ(call(*e->engine, "POST", "session/close", {{"sid", sid}})["code"], "0");
        EXPECT_TRUE(reaches(*e, sid, "closed")) << sid << " " << stateOf(*e->engine, sid);
        // The end's result came back from the new relay (not the close's wait running out).
        EXPECT_EQ(call(*e->engine, "GET", "session", json(), {{"sid", sid}})["data"]["result"], json({{"score", 5}}))
            << sid;
    }
    EXPECT_EQ(senders("EndExam"), both);

    // Killed again, and the attached engine opens at once: its open waits for the relay. (On a
    // loaded machine the owner's heartbeat may have brought it back before the open's start looks;
    // the open then finds it running and keeps it.)
    const long second = relayPid();
    ASSERT_EQ(::kill(static_cast<pid_t>(second), SIGKILL), 0);
    ASSERT_TRUE(optest::waitFor([&] { return relayPid() != second; }, cv_test::kHangGuardMs));
    log_.mark();
    ASSERT_EQ(openAnswer(*attached.engine, "s3")["code"], "0");
    ASSERT_TRUE(reaches(attached, "s3", "ready")) << stateOf(*attached.engine, "s3") << log_.text();
    const std::string opened = log_.text();
    const bool waited = opened.find("[WpsServer] attached: the relay is back") != std::string::npos;
    const bool kept = opened.find("[WpsServer] cloud service running, kept: ") != std::string::npos &&
                      opened.find("(attached)") != std::string::npos;
    EXPECT_TRUE(waited || kept) << opened;
    EXPECT_NE(relayPid(), second);
    EXPECT_EQ(call(*attached.engine, "POST", "session/close", {{"sid", "s3"}})["code"], "0");
    EXPECT_TRUE(reaches(attached, "s3", "closed")) << stateOf(*attached.engine, "s3");
    EXPECT_EQ(senders("EndExam"), std::set<std::string>{"DorIvuvuro"});
}
