// The office driver against the relay program on the test's own relay port, launched through the simulated suite's
// protocol under the test's own data root: opens of every mode, the session queries and actions
// through a shared SDK, and the ways a session closes.
#include "op/driver/wps_driver.h"
#include "op/driver/wps_files.h"
#include "op/session/vdisk.h"
#include "op/wpssdk/wps_sdk.h"
#include "tests/op/wpsdriver/wps_driver_test_support.h"
#include "tests/op/wpssdk/relay_port_support.h"
#include "tests/support/test_support.h"

#include <gtest/gtest.h>
#include <httplib.h>

#include <signal.h>

using cv_op::WpsDriver;
using cv_wpssdk_test::relayPort;
using nlohmann::json;

namespace {

json sim(const std::string& what, const json& body) {
    httplib::Client c("127.0.0.1", relayPort());
    auto r = c.Post(("/__sim/" + what).c_str(), body.dump(), "application/json");
    return r ? json::parse(r->body, nullptr, false) : json();
}

std::vector<json> relayActions(const std::string& name) {
    std::vector<json> out;
    const json j = sim("journal", json::object());
    if (!j.is_object() || !j.contains("actions")) return out;
    for (const json& a : j["actions"])
        if (a.value("action", std::string()) == name) out.push_back(a);
    return out;
}

std::string systemLog() {
    cv_common::CvLog::instance().flush();
    return cv_test::readFile(cv_common::CvLog::instance().logDir() + "/test_system.log");
}

long relayPid() {
    const std::string holder = cv_wpssdk_test::portHolder(relayPort());
    return holder.empty() ? 0 : std::atol(holder.c_str());
}

class WpsDriverRelay : public cv_wpssdk_test::RelayPortTest {
protected:
    WpsDriverRelay()
        : tmpEnv_("TMPDIR", tmp_.path()), runtimeEnv_("XDG_RUNTIME_DIR", runtime_.path()) {
        ::chmod(runtime_.path().c_str(), 0700);
        vdisk_ = work_.file("vdisk");
        cv_test::writeFile(work_.file("in/m.docx"), "material");
        cv_test::writeFile(work_.file("in/std.docx"), "stddoc");
        cv_test::writeFile(work_.file("in/res/index.html"), "<p>");
    }
    void TearDown() override {
        driver_.reset();
        std::string ignored;
        cv_op::vdisk::unmount("X", &ignored);
        RelayPortTest::TearDown();
    }
    std::shared_ptr<WpsDriver> makeDriver(bool author) {
        cv_op::WpsDriverSettings s;
        s.vdiskRoot = vdisk_;
        s.pluginName = author ? "ZozEdedazu" : "DorIvuvuro";
        s.pluginUrl = "http://127.0.0.1:29292/web_wps";
        s.authorRole = author;
        s.sdk = sdk_;
        return std::dynamic_pointer_cast<WpsDriver>(cv_op::makeWpsDriver(s));
    }
    cv_op::OpenRequest request(int32_t type, int32_t mode) const {
        cv_op::OpenRequest r;
        r.sid = "S01_abc";
        r.questionType = type;
        r.questionId = "Q9";
        r.questionName = "Name 1";
        r.content = "<p>task</p>";
        r.pro = "pro-1";
        r.materialPath = work_.file("in/m.docx");
        r.stddocPath = work_.file("in/std.docx");
        r.resourceDir = work_.file("in/res");
        r.sessionDir = work_.file("session");
        r.ruleString = json{{"k", "規則"}, {"n", 1}};
        r.mode = mode;
        return r;
    }
    cv_op::OpResult call(const std::function<void(cv_op::OpCompletion)>& slot) {
        cv_op::OpResult result;
        int calls = 0;
        slot([&](cv_op::OpResult r) {
            result = r;
            ++calls;
        });
        EXPECT_EQ(calls, 1);
        return result;
    }
    cv_op::OpResult open(WpsDriver& d, const cv_op::OpenRequest& r) {
        return call([&](cv_op::OpCompletion c) { d.open(r, std::move(c)); });
    }
    cv_op::OpResult close(WpsDriver& d, bool endExam, bool reset) {
        cv_op::CloseRequest r;
        r.sendEndExam = endExam;
        r.resetEnvironment = reset;
        return call([&](cv_op::OpCompletion c) { d.close(r, std::move(c)); });
    }
    // Control requests the relay applies each time it starts (opens restart it).
    void relayControl(const json& control) {
        const std::string file = work_.file("relay-control.json");
        ASSERT_TRUE(cv_test::writeFile(file, control.dump()));
        relayWith("--control \"" + file + "\"");
    }
    // The answer mode's first action reports the opened document, as the add-in does.
    void answerOpenReports() {
        relayControl({{"reactions", {{"QuestionAnswer", json::array({{{"msgName", "OpenFileFinished"}}})}}}});
    }
    static std::string mappedTarget() {
        std::string target;
        return cv_op::vdisk::queryTarget("X", &target) ? target : std::string();
    }

    cv_test::TempDir tmp_{"wpsdrvtmp"};
    cv_test::TempDir runtime_{"wpsdrvrun"};
    cv_test::ScopedEnv tmpEnv_, runtimeEnv_;
    cv_test::TempDir work_{"wpsdrvwork"};
    std::string vdisk_;
    std::shared_ptr<cv_wpssdk::WpsSdk> sdk_ = std::make_shared<cv_wpssdk::WpsSdk>();
    std::shared_ptr<WpsDriver> driver_;
};

} // namespace

TEST_F(WpsDriverRelay, EveryModeOpensItsDocumentThroughTheRunningRelay) {
    // A host of another data root is never reached by the recycling.
    cv_test::TempDir otherRoot("wpsdrvother");
    std::unique_ptr<cv_common::ChildProcess> foreign;
    {
        cv_test::ScopedEnv other("LOCALAPPDATA", otherRoot.path());
        foreign = wpsdriver_test::startPlaceholder(otherRoot.file("office6"), "wps.exe");
    }
    const struct {
        int32_t mode;
        const char* cmd;
    } modes[] = {{0, "EditMaterial"}, {1, "EditAnswer"}, {2, "QuestionTest"}, {3, "QuestionAnswer"}};
    long lastRelay = 0;
    for (int32_t type : {21, 22, 23}) {
        for (const auto& m : modes) {
            SCOPED_TRACE("type " + std::to_string(type) + " mode " + std::to_string(m.mode));
            const bool author = m.mode != 3;
            // The driver before goes first: its destruction releases the SDK's callback and clients.
            driver_.reset();
            driver_ = makeDriver(author);
            for (const char* dir : {"material", "stddoc", "resource", "wps/resource"})
                cv_test::writeFile(vdisk_ + "/" + dir + "/stale.txt", "old");
            auto own = wpsdriver_test::startPlaceholder(root_.file("bin"), "wps.exe");
            if (lastRelay > 0) ASSERT_TRUE(sim("journal", {{"clear", true}}).is_object());
            cv_op::OpenRequest r = request(type, m.mode);
            if (m.mode == 1) r.baseContent = "base";
            const cv_op::OpResult got = open(*driver_, r);
            ASSERT_TRUE(got.ok) << got.msgKey << " " << got.detail;
            EXPECT_EQ(got.data, json({{"clientId", 1}}));

            int code = -1;
            EXPECT_TRUE(own->wait(10000, &code));
            EXPECT_TRUE(wpsdriver_test::running(*foreign));
            for (const char* dir : {"material", "stddoc", "resource", "wps/resource"})
                EXPECT_FALSE(cv_test::fileExists(vdisk_ + "/" + dir + "/stale.txt")) << dir;
            // The copies keep the extension of the downloaded documents.
            const std::string doc = m.mode == 1 ? vdisk_ + "/stddoc/Q9_Name1_2.docx" : vdisk_ + "/material/Q9_Name1_1.docx";
            EXPECT_EQ(cv_test::readFile(doc), m.mode == 1 ? "stddoc" : "material");
            const std::string res = author ? vdisk_ + "/wps/resource/index.html" : vdisk_ + "/resource/index.html";
            EXPECT_EQ(cv_test::readFile(res), "<p>");
            EXPECT_EQ(mappedTarget(), author ? vdisk_ + "/wps" : vdisk_ + "/resource");
            const std::string publish = cv_test::readFile(root_.jsaddons() + "/publish.xml");
            EXPECT_NE(publish.find(author ? "name=\"ZozEdedazu\"" : "name=\"DorIvuvuro\""), std::string::npos);
            EXPECT_NE(publish.find("url=\"http://127.0.0.1:29292/web_wps\""), std::string::npos);
            EXPECT_TRUE(cv_test::fileExists(root_.jsaddons() + "/authwebsite.xml"));

            // The first open starts the relay; every later one keeps it running.
            const long relay = relayPid();
            EXPECT_GT(relay, 0);
            if (lastRelay > 0) EXPECT_EQ(relay, lastRelay);
            lastRelay = relay;

            ASSERT_TRUE(cv_wpssdk_test::waitUntil([&] { return relayActions(m.cmd).size() == 1; }, cv_test::kHangGuardMs));
            const json p = relayActions(m.cmd)[0]["params"];
            EXPECT_EQ(p["questionId"], "Q9");
            EXPECT_EQ(p["questionType"], type);
            EXPECT_EQ(p["filePath"], doc);
            EXPECT_EQ(p["fileName"], cv_op::fileNameOf(doc));
            EXPECT_EQ(p["content"], "<p>task</p>");
            switch (m.mode) {
            case 0: EXPECT_EQ(p["pro"], "pro-1"); EXPECT_FALSE(p.contains("baseContent")); break;
            case 1: EXPECT_EQ(p["pro"], "pro-1"); EXPECT_EQ(p["baseContent"], "base"); break;
            case 2: EXPECT_EQ(p["pro"], "pro-1"); EXPECT_FALSE(p.contains("baseContent")); break;
            default:
                EXPECT_FALSE(p.contains("pro"));
                EXPECT_EQ(p["baseContent"], "");
                EXPECT_EQ(p["questionRuleString"], R"({"k":"規則","n":1})");
            }
            const auto impl = driver_->impl();
            std::lock_guard<std::mutex> g(impl->mutex);
            EXPECT_EQ(impl->currentSid, "S01_abc");
            ASSERT_EQ(impl->clients.count(1), 1u);
            EXPECT_EQ(impl->clients[1].answerName, m.mode == 3 ? "S01_" + std::to_string(type) + "_Q9.docx" : "");
            EXPECT_EQ(impl->clients[1].application, type == 21 ? "wps" : type == 22 ? "et" : "wpp");
            EXPECT_EQ(impl->clients[1].baseParams.value("baseContent", std::string("-")), r.baseContent);
        }
    }
    // A rule given as text goes out unchanged.
    driver_.reset();
    driver_ = makeDriver(false);
    cv_op::OpenRequest r = request(21, 3);
    r.ruleString = "rule as text";
    ASSERT_TRUE(sim("journal", {{"clear", true}}).is_object());
    ASSERT_TRUE(open(*driver_, r).ok);
    ASSERT_TRUE(cv_wpssdk_test::waitUntil([&] { return relayActions("QuestionAnswer").size() == 1; }, cv_test::kHangGuardMs));
    EXPECT_EQ(relayActions("QuestionAnswer")[0]["params"]["questionRuleString"], "rule as text");
    foreign->terminateTree();
    foreign->wait(3000);
}

TEST_F(WpsDriverRelay, SessionQueriesAndActionsThroughASharedSdk) {
    driver_ = makeDriver(false);
    ASSERT_TRUE(open(*driver_, request(21, 3)).ok);
    std::string reason = "x";
    EXPECT_TRUE(driver_->isAlive("S01_abc", &reason));
    EXPECT_EQ(reason, "x");
    EXPECT_FALSE(driver_->isAlive("other", &reason));
    EXPECT_EQ(reason, "no_session");

    EXPECT_TRUE(driver_->emitAction("S01_abc", "ShowMsg", {{"msg", "保存成功"}}));
    EXPECT_FALSE(driver_->emitAction("other", "ShowMsg", {{"msg", "never"}}));
    ASSERT_TRUE(cv_wpssdk_test::waitUntil([&] { return relayActions("ShowMsg").size() == 1; }, cv_test::kHangGuardMs));
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    ASSERT_EQ(relayActions("ShowMsg").size(), 1u);
    EXPECT_EQ(relayActions("ShowMsg")[0]["params"]["msg"], "保存成功");

    // The client deleted behind the driver's back: gone; the hard close's delete finds nothing.
    ASSERT_EQ(cv_op::resultCode(sdk_->deleteClient(1)), "0");
    EXPECT_FALSE(driver_->isAlive("S01_abc", &reason));
    EXPECT_EQ(reason, "client_gone");
    bool documentOpen = true;
    EXPECT_TRUE(driver_->documentState("S01_abc", &documentOpen));
    EXPECT_FALSE(documentOpen);
    const cv_op::OpResult closed = close(*driver_, false, false);
    ASSERT_TRUE(closed.ok) << closed.detail;
    EXPECT_EQ(closed.data, json({{"released", true}}));
    EXPECT_EQ(mappedTarget(), "");

    // A stopped relay server cannot be asked: the session counts as alive.
    ASSERT_TRUE(open(*driver_, request(22, 3)).ok);
    sdk_->stop();
    reason.clear();
    EXPECT_TRUE(driver_->isAlive("S01_abc", &reason));
    EXPECT_EQ(reason, "probe_failed");
}

TEST_F(WpsDriverRelay, ClosingEndsTheExamOnceReleasesAndResets) {
    driver_ = makeDriver(false);
    // Nothing open: only the drive is released.
    ASSERT_TRUE(open(*driver_, request(21, 3)).ok);
    driver_->removeClient(1);
    EXPECT_EQ(close(*driver_, true, true).data, json({{"released", false}}));
    EXPECT_EQ(mappedTarget(), "");
    EXPECT_FALSE(driver_->impl()->mounted);

    // The end of the exam is asked once; the session stays until a hard close.
    ASSERT_TRUE(open(*driver_, request(21, 3)).ok);
    EXPECT_EQ(close(*driver_, true, false).data, json({{"released", false}, {"ending", true}}));
    EXPECT_EQ(close(*driver_, true, false).data, json({{"released", false}, {"ending", true}}));
    ASSERT_TRUE(cv_wpssdk_test::waitUntil([&] { return relayActions("EndExam").size() == 1; }, cv_test::kHangGuardMs));
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_EQ(relayActions("EndExam").size(), 1u);
    EXPECT_EQ(relayActions("EndExam")[0]["params"], json({{"questionId", "Q9"}, {"questionType", 21}}));
    EXPECT_TRUE(driver_->findClient("", nullptr, nullptr));
    EXPECT_NE(mappedTarget(), "");

    // An end of the exam the SDK refuses keeps the session.
    ASSERT_TRUE(open(*driver_, request(23, 3)).ok);
    sdk_->stop();
    const cv_op::OpResult refused = close(*driver_, true, false);
    EXPECT_FALSE(refused.ok);
    EXPECT_EQ(refused.msgKey, "apiOpPluginUnavailable");
    EXPECT_EQ(refused.detail, "Server not started");
    WpsDriver::ClientSession kept;
    ASSERT_TRUE(driver_->findClient("", nullptr, &kept));
    EXPECT_FALSE(kept.ending);
    // A hard close whose delete fails otherwise than "not found" still releases and resets.
    auto host = wpsdriver_test::startPlaceholder(root_.file("bin"), "et.exe");
    for (const char* dir : {"material", "stddoc", "resource", "wps/resource"})
        cv_test::writeFile(vdisk_ + "/" + dir + "/left.txt", "x");
    const cv_op::OpResult reset = close(*driver_, false, true);
    EXPECT_FALSE(reset.ok);
    EXPECT_EQ(reset.detail, "Server not started");
    int code = -1;
    EXPECT_TRUE(host->wait(10000, &code));
    EXPECT_EQ(code, 128 + SIGKILL);
    for (const char* dir : {"material", "stddoc", "resource", "wps/resource"}) {
        std::vector<std::string> left;
        cv_common::CvFile::listDir(vdisk_ + "/" + dir, left);
        EXPECT_TRUE(left.empty()) << dir;
    }
    EXPECT_EQ(mappedTarget(), "");
    EXPECT_FALSE(driver_->findClient("", nullptr, nullptr));
    EXPECT_NE(systemLog().find("wps driver: environment reclaimed drive= X "), std::string::npos);
}

TEST_F(WpsDriverRelay, DestroyingTheDriverUnmapsAndDeletesItsClient) {
    driver_ = makeDriver(false);
    ASSERT_TRUE(open(*driver_, request(21, 3)).ok);
    EXPECT_NE(mappedTarget(), "");
    ASSERT_EQ(sdk_->getClientsInfo().size(), 1u);
    driver_.reset();
    EXPECT_EQ(mappedTarget(), "");
    EXPECT_TRUE(sdk_->getClientsInfo().empty()) << sdk_->getClientsInfo().dump();
    EXPECT_EQ(systemLog().find("wps driver dtor:"), std::string::npos);
}

TEST_F(WpsDriverRelay, ARelayThatAnswersAnotherVersionFailsTheOpenAndReleasesTheDrive) {
    relayWith("--version-text 2.0.0");
    driver_ = makeDriver(true);
    const cv_op::OpResult got = open(*driver_, request(21, 0));
    EXPECT_FALSE(got.ok);
    EXPECT_EQ(got.msgKey, "apiOpPluginUnavailable");
    EXPECT_NE(got.detail.find("unexpected WPS cloud service version: 2.0.0"), std::string::npos) << got.detail;
    EXPECT_EQ(mappedTarget(), "");
    EXPECT_TRUE(driver_->impl()->clients.empty());
}

namespace {

// The events a driver handed to the engine.
class EventLog {
public:
    WpsDriver::EventHandler handler() {
        return [this](const std::string& sid, const std::string& event, const json& payload) {
            std::lock_guard<std::mutex> g(mu_);
            events_.push_back({sid, event, payload});
        };
    }
    struct Event {
        std::string sid, event;
        json payload;
    };
    std::vector<Event> all() {
        std::lock_guard<std::mutex> g(mu_);
        return events_;
    }
    std::vector<Event> named(const std::string& event) {
        std::vector<Event> out;
        for (const Event& e : all())
            if (e.event == event) out.push_back(e);
        return out;
    }
    bool waitFor(const std::string& event, size_t n = 1, int ms = 10000) {
        return cv_wpssdk_test::waitUntil([&] { return named(event).size() >= n; }, ms);
    }

private:
    std::mutex mu_;
    std::vector<Event> events_;
};

json emitAtRelay(const std::string& msgName, const json& msgData) {
    return sim("emit", {{"name", "DorIvuvuro"}, {"app", "wps"}, {"msgName", msgName}, {"msgData", msgData}});
}

bool documentOpen(WpsDriver& d) {
    bool open = false;
    EXPECT_TRUE(d.documentState("S01_abc", &open));
    return open;
}

cv_op::OpResult assessWith(WpsDriver& d, int32_t type, const json& rule) {
    cv_op::AssessRequest r;
    r.questionType = type;
    r.rule = rule;
    cv_op::OpResult result;
    int calls = 0;
    d.assess(r, [&](cv_op::OpResult got) {
        result = got;
        ++calls;
    });
    EXPECT_EQ(calls, 1);
    return result;
}

} // namespace

TEST_F(WpsDriverRelay, TheAddinsMessagesReachTheEngineAndMoveTheDocumentState) {
    answerOpenReports();
    EventLog events;
    driver_ = makeDriver(false);
    driver_->setEventHandler(events.handler());
    ASSERT_TRUE(open(*driver_, request(21, 3)).ok);
    // The relay's reaction to the open reports the opened document with the action's params.
    ASSERT_TRUE(events.waitFor("open-finished"));
    EXPECT_EQ(events.named("open-finished")[0].sid, "S01_abc");
    EXPECT_EQ(events.named("open-finished")[0].payload.value("filePath", std::string()),
              vdisk_ + "/material/Q9_Name1_1.docx");
    EXPECT_TRUE(documentOpen(*driver_));

    // Known but not wired, and unknown: logged, no event.
    ASSERT_TRUE(emitAtRelay("SaveAnswer", {{"a", 1}}).is_object());
    ASSERT_TRUE(emitAtRelay("NoSuchMessage", json()).is_object());
    // An answer whose data is JSON text: the saved document is copied back first.
    cv_test::writeFile(vdisk_ + "/material/Q9_Name1_1.docx", "answer text");
    ASSERT_TRUE(emitAtRelay("QuestionAnswer", R"({"result":{"score":2}})").is_object());
    ASSERT_TRUE(events.waitFor("answer-saved"));
    EXPECT_EQ(events.named("answer-saved")[0].payload, json({{"result", {{"score", 2}}}}));
    EXPECT_EQ(cv_test::readFile(work_.file("session/answer/S01_21_Q9.docx")), "answer text");
    WpsDriver::ClientSession s;
    ASSERT_TRUE(driver_->findClient("S01_abc", nullptr, &s));
    EXPECT_EQ(s.lastResult, json({{"score", 2}}));
    EXPECT_TRUE(s.answerReceived);
    const std::string log = systemLog();
    EXPECT_NE(log.find(R"(wps driver: addin msg index=1 name=SaveAnswer payload={"a":1} (known, not wired yet))"),
              std::string::npos);
    EXPECT_NE(log.find("wps driver: addin msg index=1 name=NoSuchMessage payload=null (unknown, ignored)"),
              std::string::npos);
    for (const auto& e : events.all()) {
        EXPECT_NE(e.event, "SaveAnswer");
        EXPECT_NE(e.event, "NoSuchMessage");
    }

    // Quitting the answer closes the document for good: a later open report does not reopen it.
    ASSERT_TRUE(emitAtRelay("QuitQuestionAnswer", {{"result", {{"score", 3}}}}).is_object());
    ASSERT_TRUE(events.waitFor("answer-quit"));
    EXPECT_FALSE(documentOpen(*driver_));
    ASSERT_TRUE(emitAtRelay("OpenFileFinished", json::object()).is_object());
    ASSERT_TRUE(events.waitFor("open-finished", 2));
    ASSERT_TRUE(driver_->findClient("S01_abc", nullptr, &s));
    EXPECT_TRUE(s.openFinished);
    EXPECT_TRUE(s.documentClosed);
    EXPECT_FALSE(documentOpen(*driver_));
    EXPECT_EQ(assessWith(*driver_, 0, "rule").detail, "document not open");

    // The user closing the office suite (an author session).
    driver_.reset();
    driver_ = makeDriver(true);
    EventLog authorEvents;
    driver_->setEventHandler(authorEvents.handler());
    ASSERT_TRUE(open(*driver_, request(22, 0)).ok);
    ASSERT_TRUE(authorEvents.waitFor("open-finished"));
    EXPECT_TRUE(documentOpen(*driver_));
    ASSERT_TRUE(sim("emit", {{"name", "ZozEdedazu"}, {"app", "et"}, {"msgName", "QuitWps"}}).is_object());
    ASSERT_TRUE(authorEvents.waitFor("user-closed"));
    ASSERT_TRUE(driver_->findClient("S01_abc", nullptr, &s));
    EXPECT_TRUE(s.userClosed);
    EXPECT_FALSE(documentOpen(*driver_));
}

TEST_F(WpsDriverRelay, AnAssessmentSendsTheRuleToTheOpenDocumentsClient) {
    answerOpenReports();
    EventLog events;
    driver_ = makeDriver(false);
    driver_->setEventHandler(events.handler());
    ASSERT_TRUE(open(*driver_, request(21, 3)).ok);
    ASSERT_TRUE(events.waitFor("open-finished"));
    sim("journal", {{"clear", true}});

    const cv_op::OpResult first = assessWith(*driver_, 0, json{{"k", "規則"}, {"n", 1}});
    ASSERT_TRUE(first.ok) << first.detail;
    EXPECT_EQ(first.data, json({{"clientId", 1}}));
    EXPECT_TRUE(assessWith(*driver_, 23, "rule as text").ok);
    {
        auto impl = driver_->impl();
        std::lock_guard<std::mutex> g(impl->mutex);
        impl->clients[1].baseParams["questionId"] = "KEPT";
    }
    EXPECT_TRUE(assessWith(*driver_, 0, "r3").ok);
    {
        auto impl = driver_->impl();
        std::lock_guard<std::mutex> g(impl->mutex);
        impl->clients[1].baseParams.erase("questionId");
    }
    EXPECT_TRUE(assessWith(*driver_, 0, "r4").ok);
    ASSERT_TRUE(cv_wpssdk_test::waitUntil([&] { return relayActions("QuestionAnswer").size() == 4; }, cv_test::kHangGuardMs));
    const auto sent = relayActions("QuestionAnswer");
    const json p0 = sent[0]["params"];
    EXPECT_EQ(p0["questionId"], "Q9");
    EXPECT_EQ(p0["questionType"], 21);
    EXPECT_EQ(p0["questionRuleString"], R"({"k":"規則","n":1})");
    EXPECT_EQ(p0["filePath"], vdisk_ + "/material/Q9_Name1_1.docx");
    EXPECT_EQ(p0["content"], "<p>task</p>");
    EXPECT_EQ(p0["baseContent"], "");
    EXPECT_EQ(sent[1]["params"]["questionType"], 23);
    EXPECT_EQ(sent[1]["params"]["questionRuleString"], "rule as text");
    EXPECT_EQ(sent[2]["params"]["questionId"], "KEPT");
    EXPECT_EQ(sent[3]["params"]["questionId"], "Q9");

    // The action the SDK refuses: its message is the detail.
    WpsDriver::setActionRefusalForTest([](int32_t, const json& action) {
        return action.value("cmdName", std::string()) == "QuestionAnswer" ? json{{"code", "1"}, {"msg", "queue closed"}}
                                                                           : json();
    });
    const cv_op::OpResult refused = assessWith(*driver_, 0, "r5");
    WpsDriver::setActionRefusalForTest(nullptr);
    EXPECT_FALSE(refused.ok);
    EXPECT_FALSE(refused.retryable);
    EXPECT_EQ(refused.msgKey, "apiOpPluginUnavailable");
    EXPECT_EQ(refused.detail, "queue closed");

    // The client gone behind the driver's back.
    ASSERT_EQ(cv_op::resultCode(sdk_->deleteClient(1)), "0");
    const cv_op::OpResult gone = assessWith(*driver_, 0, "r6");
    EXPECT_EQ(gone.msgKey, "apiOpNoAnswerYet");
    EXPECT_EQ(gone.detail, "document not open");
}

TEST_F(WpsDriverRelay, AnOpenReportArrivingBeforeOpenReturnsFindsItsSession) {
    answerOpenReports();
    EventLog events;
    driver_ = makeDriver(false);
    driver_->setEventHandler(events.handler());
    // The open's return held back until the relay's immediate report has been handled (a guard
    // only: a report dropped for want of a session never comes).
    bool handledInPause = false;
    WpsDriver::setOpenPauseForTest([&] { handledInPause = events.waitFor("open-finished", 1, cv_test::kHangGuardMs); });
    const cv_op::OpResult got = open(*driver_, request(21, 3));
    WpsDriver::setOpenPauseForTest(nullptr);
    ASSERT_TRUE(got.ok) << got.detail;
    EXPECT_TRUE(handledInPause);
    WpsDriver::ClientSession s;
    ASSERT_TRUE(driver_->findClient("S01_abc", nullptr, &s));
    EXPECT_TRUE(s.openFinished);
    EXPECT_TRUE(documentOpen(*driver_));
    EXPECT_EQ(systemLog().find("dropped (no client mapping)"), std::string::npos);
    EXPECT_TRUE(assessWith(*driver_, 0, "rule").ok);
}

TEST_F(WpsDriverRelay, AFirstActionTheRelayRefusesLeavesNoSessionAndNoClient) {
    EventLog events;
    driver_ = makeDriver(false);
    driver_->setEventHandler(events.handler());
    WpsDriver::setActionRefusalForTest([](int32_t, const json&) { return json{{"code", "1"}, {"msg", "queue closed"}}; });
    const cv_op::OpResult got = open(*driver_, request(21, 3));
    WpsDriver::setActionRefusalForTest(nullptr);
    EXPECT_FALSE(got.ok);
    EXPECT_EQ(got.msgKey, "apiOpPluginUnavailable");
    EXPECT_EQ(got.detail, "queue closed");
    {
        auto impl = driver_->impl();
        std::lock_guard<std::mutex> g(impl->mutex);
        EXPECT_TRUE(impl->clients.empty());
        EXPECT_TRUE(impl->slotBySid.empty());
        EXPECT_EQ(impl->currentSid, "");
    }
    EXPECT_TRUE(sdk_->getClientsInfo().empty()) << sdk_->getClientsInfo().dump();
    EXPECT_EQ(mappedTarget(), "");
    EXPECT_FALSE(driver_->findClient("", nullptr, nullptr));
}
