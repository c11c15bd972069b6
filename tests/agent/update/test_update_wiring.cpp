// The update wiring: the readers of the update section, the start-up outcome's lines and tray
// notices, the recording of a staged release, the periodic check and the apply route's replies.
#include "agent/update/update_wiring.h"
#include "tests/agent/agent_singletons_fixture.h"
#include "tests/agent/scripted_tray.h"
#include "tests/agent/update/update_test_support.h"
#include "tests/support/log_capture.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <sstream>
#include <thread>

using namespace cv_agent;
using nlohmann::json;

namespace {

struct Wiring : cv_agent_test::AgentSingletons {
    cv_test::TempDir dir{"cvupdwire"};
    std::string exe = dir.file("cv_agent_mivo");
    void SetUp() override {
        AgentSingletons::SetUp();
        cv_common::CvLog::instance().setLevel(cv_common::CvLog::Debug);
        AgentUpdateStatus::instance().set(UpdateIdle, "", "");
        ASSERT_TRUE(cv_test::writeFile(exe, "old agent"));
        setPendingRelaunchPath("");
    }
    void TearDown() override {
        AgentUpdateStatus::instance().set(UpdateIdle, "", "");
        takePendingRelaunchPath();
        agentRunning = true;
        AgentSingletons::TearDown();
    }
};

UpdateCheckResult downloaded(const std::string& policy, const std::string& path) {
    UpdateCheckResult r;
    r.kind = UpdateCheckKind::Downloaded;
    r.currentVersion = "3.0.0";
    r.currentBuild = "1";
    r.newVersion = "3.0.1";
    r.newBuild = "20261201000000";
    r.policy = policy;
    r.path = path;
    r.sha256 = std::string(64, 'c');
    return r;
}

TEST_F(Wiring, ReadersWithTheirDefaultsAndCaps) {
    struct Case {
        std::string ini;
        bool enabled;
        int check, report;
        std::string policy, manifest, download;
    };
    const std::string route = "/api/mivo/agent/release/manifest";
    const Case cases[] = {
        {"", true, 360, 30, "none", route, ""},
        {"[update]\nenabled=false\ncheck_interval=5\nreport_interval=7\npolicy_override=Silent\nmanifest_path=/m\n"
         "download_path=dl\n",
         false, 5, 7, "Silent", "/m", "dl"},
        {"[update]\ncheck_interval=10080\nreport_interval=10081\n", true, 10080, 10080, "none", route, ""},
        {"[update]\ncheck_interval=2147483647\nreport_interval=99999\n", true, 10080, 10080, "none", route, ""},
        {"[update]\nenabled=1\ncheck_interval=text\n", true, 360, 30, "none", route, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.ini);
        loadIni(c.ini);
        const ConfigLoader& cfg = ConfigLoader::instance();
        EXPECT_EQ(readUpdateEnabled(cfg), c.enabled);
        EXPECT_EQ(readUpdateCheckInterval(cfg), c.check);
        EXPECT_EQ(readUpdateReportInterval(cfg), c.report);
        EXPECT_EQ(readUpdatePolicyOverride(cfg), c.policy);
        EXPECT_EQ(readUpdateManifestPath(cfg, profile), c.manifest);
        EXPECT_EQ(readUpdateDownloadPath(cfg), c.download);
    }
    const std::pair<int, const char*> names[] = {{0, "idle"}, {1, "downloaded"}, {2, "applying"}, {3, "failed"},
                                                 {4, "idle"}, {-1, "idle"}};
    for (const auto& n : names) EXPECT_EQ(updateStateName(n.first), n.second);
    EXPECT_EQ(platformName(), "linux");
}

TEST_F(Wiring, StartupOutcomeNoticesByPolicy) {
    struct Case {
        const char* policy;
        size_t notices, dialogs;
    };
    struct Posted {
        const char* policy;
        size_t notices;
    };
    // Off the tray's thread a staged release is posted as a balloon, for "force" too.
    for (const Posted& p : {Posted{"silent", 0}, Posted{"force", 1}, Posted{"prompt", 1}}) {
        SCOPED_TRACE(std::string("posted ") + p.policy);
        cv_agent_test::ScriptedTray tray;
        reportUpdateCheckOutcome(downloaded(p.policy, exe + ".new"), &tray, false);
        EXPECT_EQ(tray.notices().size(), p.notices);
        EXPECT_TRUE(tray.dialogs().empty());
    }
    const Case cases[] = {{"silent", 0, 0}, {"force", 0, 1}, {"prompt", 1, 0}, {"Silent", 1, 0}};
    const std::string text = msgText("agent.tray.update.title") + "|" + msgText("agent.tray.update.prefix") + "3.0.1" +
                             msgText("agent.tray.update.stagedSuffix");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.policy);
        cv_agent_test::ScriptedTray tray;
        reportUpdateCheckOutcome(downloaded(c.policy, exe + ".new"), &tray);
        EXPECT_EQ(tray.notices().size(), c.notices);
        EXPECT_EQ(tray.dialogs().size(), c.dialogs);
        for (const std::string& n : tray.notices()) EXPECT_EQ(n, text);
        for (const std::string& n : tray.dialogs()) EXPECT_EQ(n, text);
    }
    reportUpdateCheckOutcome(downloaded("prompt", exe + ".new"), nullptr);
    UpdateCheckResult failed;
    failed.kind = UpdateCheckKind::Rejected;
    failed.message = "manifest signature rejected";
    reportUpdateCheckOutcome(failed, nullptr);
    const std::string l = log();
    EXPECT_NE(l.find("[update] new version 3.0.1 (build 20261201000000 ) downloaded; policy= prompt file= "
                     "cv_agent_mivo.new"),
              std::string::npos) << l;
    EXPECT_NE(l.find("[update] check failed: signature/manifest rejected: manifest signature rejected"),
              std::string::npos);
}

TEST_F(Wiring, RecordingAStagedRelease) {
    UpdateInstaller installer;
    installer.setExePath(exe);
    recordStagedUpdate(downloaded("prompt", exe + ".new"), installer);
    EXPECT_EQ(cv_test::readFile(exe + ".new.meta"), "3.0.1\n20261201000000\n" + std::string(64, 'c') + "\n");
    EXPECT_EQ(AgentUpdateStatus::instance().snapshot().state, UpdateDownloaded);
    EXPECT_EQ(AgentUpdateStatus::instance().snapshot().version, "3.0.1");

    // Metadata that cannot be written: a warning, the status still downloaded.
    AgentUpdateStatus::instance().set(UpdateIdle, "", "");
    UpdateInstaller nowhere;
    nowhere.setExePath("/nonexistent-dir/agent");
    recordStagedUpdate(downloaded("prompt", "/nonexistent-dir/agent.new"), nowhere);
    EXPECT_EQ(AgentUpdateStatus::instance().snapshot().state, UpdateDownloaded);
    EXPECT_NE(log().find("[update] cannot record staged metadata: cannot write /nonexistent-dir/agent.new.meta"),
              std::string::npos);

    // Anything but Downloaded records nothing.
    AgentUpdateStatus::instance().set(UpdateIdle, "", "");
    UpdateCheckResult other = downloaded("prompt", exe + ".new");
    other.kind = UpdateCheckKind::Failed;
    recordStagedUpdate(other, installer);
    EXPECT_EQ(AgentUpdateStatus::instance().snapshot().state, UpdateIdle);
}

TEST_F(Wiring, PeriodicCheckAnnouncesAndWarnsOnce) {
    UpdateChecker checker;
    UpdateConfig c;
    c.manifest_path = "/m";
    checker.setConfig(c);
    checker.setTeacherBaseProvider([] { return std::string("http://127.0.0.1:1"); });
    checker.setCurrentVersion("3.0.0", "1");
    const std::string payload = "x";
    json silent = updatetest::agentManifest("3.0.1", "2", payload);
    silent["policy"] = "silent";
    const std::string manifests[] = {updatetest::agentManifest("3.0.1", "2", payload).dump(), silent.dump()};
    int checks = 0;
    checker.fetch = [&](const std::string& url) {
        UpdateChecker::FetchReply r;
        const bool sig = url.find(".sig") != std::string::npos;
        if (!sig) ++checks;
        if (checks > 2) {   // the third and fourth checks: the console is away
            r.error = "http 0 refused";
            return r;
        }
        r.ok = true;
        r.status = 200;
        const std::string& m = manifests[checks - 1];
        r.body.assign(m.begin(), m.end());
        return r;
    };
    checker.verifySignature = [](const std::vector<uint8_t>&, const std::vector<uint8_t>&) {
        return cv_common::SigError::Ok;
    };
    cv_agent_test::ScriptedTray tray;
    int steps = 0;
    periodicUpdateCheck(checker, 1, &tray, [&] {
        if (++steps == 4 * 60 + 1) agentRunning = false;
    });
    EXPECT_EQ(checks, 4);
    EXPECT_EQ(steps, 241);
    ASSERT_EQ(tray.notices().size(), 1u);
    EXPECT_EQ(tray.notices()[0], msgText("agent.tray.update.title") + "|" + msgText("agent.tray.update.prefix") +
                                     "3.0.1 (2)" + msgText("agent.tray.update.foundSuffix"));
    const std::string l = log();
    EXPECT_EQ(cv_test::countOf(l, "[update] periodic check failed: manifest fetch failed: http 0 refused"), 2);
    int warnings = 0, debugs = 0;
    std::istringstream lines(l);
    for (std::string line; std::getline(lines, line);) {
        if (line.find("periodic check failed") == std::string::npos) continue;
        if (line.find("[warning]") != std::string::npos) ++warnings;
        if (line.find("[debug]") != std::string::npos) ++debugs;
    }
    EXPECT_EQ(warnings, 1);
    EXPECT_EQ(debugs, 1);
    EXPECT_NE(l.find("[update] periodic: available 3.0.1 build 2 policy= silent"), std::string::npos);

    // A stopped agent or an interval below 1 does not check at all.
    agentRunning = true;
    int fetches = 0;
    checker.fetch = [&](const std::string&) {
        ++fetches;
        return UpdateChecker::FetchReply();
    };
    periodicUpdateCheck(checker, 0, &tray, [] {});
    agentRunning = false;
    periodicUpdateCheck(checker, 1, &tray, [] {});
    EXPECT_EQ(fetches, 0);
}

TEST_F(Wiring, ApplyRouteReplies) {
    const std::string payload = "the new agent";
    const std::string digest = updatetest::sha256Hex(payload);
    struct Case {
        const char* label;
        bool active;
        httplib::Params query;
        std::string body;
        int status;
        std::string msgKey;
        bool applied;
    };
    const Case cases[] = {
        {"not active", false, {{"force", "true"}}, "", 409, "agent.api.update.notActive", false},
        {"without force", true, {}, "", 409, "agent.api.update.applyFailed", false},
        {"query TRUE is not force", true, {{"force", "TRUE"}}, "", 409, "agent.api.update.applyFailed", false},
        {"body yes is not force over a query yes", true, {{"force", "yes"}}, R"({"force":"yes"})", 409,
         "agent.api.update.applyFailed", false},
        {"query yes", true, {{"force", "yes"}}, "", 200, "agent.api.update.restarting", true},
        {"body 1", true, {}, R"({"force":1})", 200, "agent.api.update.restarting", true},
        {"body true", true, {{"force", "0"}}, R"({"force":true})", 200, "agent.api.update.restarting", true},
        {"body not json, query 1", true, {{"force", "1"}}, "{", 200, "agent.api.update.restarting", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        ASSERT_TRUE(cv_test::writeFile(exe, "old agent"));
        std::filesystem::remove(exe + ".old");
        ASSERT_TRUE(cv_test::writeFile(exe + ".new", payload));
        ASSERT_TRUE(cv_test::writeFile(exe + ".new.meta", "3.0.1\n2\n" + digest + "\n"));
        agentRunning = true;
        cv_agent_test::ScriptedTray tray;
        activeTray = &tray;
        UpdateInstaller installer;
        installer.setExePath(exe);
        installer.setLocalExamGuard([] { return false; });
        httplib::Request req;
        req.params = c.query;
        req.body = c.body;
        httplib::Response res;
        handleUpdateApply(installer, c.active)(req, res);
        activeTray = nullptr;
        EXPECT_EQ(res.status, c.status);
        EXPECT_EQ(res.get_header_value("Content-Type"), "application/json");
        const json body = json::parse(res.body);
        EXPECT_EQ(body["msgKey"], c.msgKey);
        EXPECT_EQ(body["msg"], msgText(c.msgKey));
        EXPECT_EQ(body["code"], c.applied ? "0" : "1");
        if (!c.active) {
            EXPECT_FALSE(body.contains("data"));
        } else {
            EXPECT_EQ(body["data"], (json{{"restart", c.applied}, {"updateState", c.applied ? "idle" : "failed"}}));
        }
        EXPECT_EQ(cv_test::readFile(exe), c.applied ? payload : "old agent");
        EXPECT_EQ(agentRunning.load(), !c.applied);
        EXPECT_EQ(takePendingRelaunchPath(), c.applied ? exe : "");
    }
}

TEST_F(Wiring, TheStartUpCheckRunsOnAThreadOfItsOwn) {
    // A console that does not answer the manifest yet: the caller goes on meanwhile.
    UpdateChecker checker;
    UpdateConfig c;
    c.appId = "cv_agent_mivo";
    c.manifest_path = "/api/mivo/agent/release/manifest";
    checker.setConfig(c);
    checker.setTeacherBaseProvider([] { return std::string("http://127.0.0.1:9"); });
    checker.setCurrentVersion("3.0.0", "20261123144859");
    std::promise<void> asked;
    std::promise<void> answer;
    std::shared_future<void> answered = answer.get_future().share();
    std::atomic<int> fetches{0};
    checker.fetch = [&](const std::string&) {
        if (fetches++ == 0) {
            asked.set_value();
            answered.wait();
        }
        UpdateChecker::FetchReply r;
        r.status = 503;
        r.error = "http 503";
        return r;
    };
    checker.sleep = [](int) {};
    UpdateInstaller installer;
    installer.setExePath(exe);
    cv_agent_test::ScriptedTray tray;
    std::thread t = startUpdateChecks(checker, installer, &tray, true, 0);
    asked.get_future().wait();   // the check is under way, and startUpdateChecks has returned
    EXPECT_TRUE(t.joinable());
    answer.set_value();
    t.join();
    EXPECT_NE(log().find("[update] check failed:"), std::string::npos) << log();
    EXPECT_TRUE(tray.notices().empty());
}

} // namespace
