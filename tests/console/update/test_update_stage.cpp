#include "console/update/update_stage.h"

#include "common/update/update_paths.h"
#include "tests/support/test_support.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <unistd.h>

#include <map>
#include <optional>
#include <string>
#include <vector>

using cv_update::Decision;
using cv_update::LockResult;
using cv_update::StatusReadStatus;
using cv_update::UpdateStatus;
using cv_update_qt::DecisionPolicy;
using cv_update_qt::Options;
using cv_update_qt::UpdateStageHooks;
using cv_update_qt::UpdateStageOutcome;

namespace {

constexpr int64_t kStartMs = 1800000000000;   // the fake clock at the start of each run

UpdateStatus sample(const std::string& phase, int64_t updatedAtOffset, const std::string& txid = "tx-a") {
    UpdateStatus st;
    st.app = "cv_mivo";
    st.txid = txid;
    st.phase = phase;
    st.updatedAt = kStartMs / 1000 + updatedAtOffset;
    st.target = {"3.0.1", "20261201000000"};
    return st;
}

// One fake of every operation: a clock that sleeping advances, scripted locks and samples, and a
// record of what the stage did.
struct Fake {
    int64_t now = kStartMs;
    std::vector<std::string> calls;
    // Lock answers per path, in order; the last one repeats; none: free.
    std::map<std::string, std::vector<LockResult>> locks;
    std::map<std::string, size_t> lockProbes;
    std::vector<int> sleeps;
    bool bootstrapOk = true;
    std::string bootstrapError;
    bool executable = true;
    bool spawnOk = true;
    std::string spawnError;
    std::string spawnedExe;
    std::vector<std::string> spawnedArgs;
    // Samples by time since the start: the last one whose time has come is read.
    std::vector<std::pair<int64_t, std::optional<UpdateStatus>>> samples;
    std::vector<std::pair<int64_t, Decision>> decisions;   // (time written, decision)
    bool decisionOk = true;
    bool drainServicesOk = true;
    std::vector<std::string> drainDone;
    std::vector<cv_update::UpdateStatus> progress;
    int cancelAtProgress = -1;   // the nth progress call asks to cancel
    std::string reinstall;

    UpdateStageHooks hooks() {
        UpdateStageHooks h;
        h.probeLock = [this](const std::string& p) {
            calls.push_back("probeLock");
            const size_t n = lockProbes[p]++;
            auto it = locks.find(p);
            if (it == locks.end() || it->second.empty()) return LockResult::Acquired;
            return it->second[std::min(n, it->second.size() - 1)];
        };
        h.isExecutable = [this](const std::string&) {
            calls.push_back("isExecutable");
            return executable;
        };
        h.bootstrapUpdater = [this](const Options&, std::string* e) {
            calls.push_back("bootstrap");
            if (!bootstrapOk && e) *e = bootstrapError;
            return bootstrapOk;
        };
        h.spawnUpdater = [this](const std::string& exe, const std::vector<std::string>& args, std::string* e) {
            calls.push_back("spawn");
            spawnedExe = exe;
            spawnedArgs = args;
            if (!spawnOk && e) *e = spawnError;
            return spawnOk;
        };
        h.readStatus = [this](const std::string&, UpdateStatus* out, std::string* e) {
            std::optional<UpdateStatus> current;
            bool any = false;
            for (const auto& s : samples)
                if (s.first <= now - kStartMs) {
                    current = s.second;
                    any = true;
                }
            if (!any) return StatusReadStatus::NotFound;
            if (!current) {
                if (e) *e = "broken";
                return StatusReadStatus::Invalid;
            }
            *out = *current;
            return StatusReadStatus::Ok;
        };
        h.writeDecision = [this](const std::string&, const Decision& d, std::string* e) {
            calls.push_back("decision:" + d.action);
            if (!decisionOk) {
                if (e) *e = "disk full";
                return false;
            }
            decisions.emplace_back(now - kStartMs, d);
            return true;
        };
        h.nowMs = [this] { return now; };
        h.sleepMs = [this](int ms) {
            sleeps.push_back(ms);
            now += ms;
        };
        h.pumpEvents = [] {};
        h.showProgress = [this](const UpdateStatus& st) {
            progress.push_back(st);
            return static_cast<int>(progress.size()) == cancelAtProgress;
        };
        h.notifyCancelled = [this] { calls.push_back("notifyCancelled"); };
        h.showReinstall = [this](const std::string& v, const std::string& b, const std::string& url) {
            calls.push_back("reinstall");
            reinstall = v + "|" + b + "|" + url;
        };
        h.beginDrain = [this] { calls.push_back("beginDrain"); };
        h.drainServices = [this] {
            calls.push_back("drainServices");
            return drainServicesOk;
        };
        h.drainUploads = [this] {
            calls.push_back("drainUploads");
            return true;
        };
        h.writeDrainDone = [this](const std::string& txid) {
            calls.push_back("drainDone");
            drainDone.push_back(txid);
            return true;
        };
        h.checkUpdateBases = [this](const std::vector<std::string>&) { calls.push_back("checkBases"); };
        return h;
    }
};

class UpdateStageTest : public ::testing::Test {
protected:
    UpdateStageTest() {
        options.installRoot = tmp.file("install");
        options.dataRoot = tmp.file("data");
        options.app = "cv_mivo";
        options.channel = "stable";
        options.updateBases = {"http://127.0.0.1:1/bucket"};
        options.updaterExe = tmp.file("data/bin/cv_mivo/cv_updater");
        options.waitPid = 4242;
        cv_test::writeFile(tmp.file("install/cv_mivo"), "x");
    }

    cv_update::UpdatePaths paths() const { return {options.installRoot, options.dataRoot, options.app}; }

    // The reason of last_failure.json, "" when there is none.
    std::string lastFailureReason() const {
        const std::string text = cv_test::readFile(paths().lastFailureJson());
        if (text.empty()) return std::string();
        const auto j = nlohmann::json::parse(text);
        return j.value("reason", std::string("?")) + "|" + j.value("message", std::string("?"));
    }

    std::string arg(const std::string& name) const {
        for (size_t i = 0; i + 1 < fake.spawnedArgs.size(); ++i)
            if (fake.spawnedArgs[i] == name) return fake.spawnedArgs[i + 1];
        return "<none>";
    }

    UpdateStageOutcome run() { return cv_update_qt::runUpdateStage(options, fake.hooks()); }

    cv_test::TempDir tmp{"stage"};
    Options options;
    Fake fake;
};

TEST_F(UpdateStageTest, NoUpdateCallsNothingAndTouchesNoFile) {
    options.noUpdate = true;
    EXPECT_EQ(run().kind, UpdateStageOutcome::Continue);
    EXPECT_TRUE(fake.calls.empty());
    EXPECT_FALSE(cv_test::fileExists(paths().updateDir()));
}

TEST_F(UpdateStageTest, DevelopmentTreeSkipsWithoutUpdateFiles) {
    cv_test::writeFile(tmp.file("install/CMakeCache.txt"), "x");
    ASSERT_EQ(::mkdir(tmp.file("install/CMakeFiles").c_str(), 0755), 0);
    EXPECT_EQ(run().kind, UpdateStageOutcome::Continue);
    EXPECT_EQ(fake.calls, std::vector<std::string>{"checkBases"});
    EXPECT_FALSE(cv_test::fileExists(paths().updateDir()));
}

TEST_F(UpdateStageTest, MissingPathsSkip) {
    options.dataRoot.clear();
    EXPECT_EQ(run().kind, UpdateStageOutcome::Continue);
    EXPECT_EQ(fake.calls, std::vector<std::string>{"checkBases"});
}

TEST_F(UpdateStageTest, EffectiveBaseList) {
    struct Case {
        std::vector<std::string> bases;
        std::string base;
        std::string expected;   // "" : missing_update_base
    } cases[] = {
        {{}, " \thttp://a.test/ \r\n", "http://a.test/"},
        {{"http://a.test", " http://a.test", "", "http://b.test"}, "ignored", "http://a.test,http://b.test"},
        {{"  ", "\t"}, "http://c.test", ""},
        {{}, "", ""},
    };
    for (const Case& c : cases) {
        Fake fresh;
        fake = fresh;
        ::unlink(paths().lastFailureJson().c_str());
        options.updateBases = c.bases;
        options.updateBase = c.base;
        fake.samples = {{0, sample("no_update", 0)}};
        EXPECT_EQ(run().kind, UpdateStageOutcome::Continue);
        if (c.expected.empty()) {
            EXPECT_EQ(lastFailureReason(), "missing_update_base|update_base is missing or empty");
            EXPECT_TRUE(fake.spawnedArgs.empty());
        } else {
            EXPECT_EQ(arg("--update-base"), c.expected);
        }
    }
}

TEST_F(UpdateStageTest, CommandLineAndWaitPid) {
    struct Case {
        int64_t waitPid;
        int64_t expected;
    } cases[] = {{0, ::getpid()}, {-5, ::getpid()}, {1234, 1234}};
    for (const Case& c : cases) {
        fake = Fake();
        fake.samples = {{0, sample("no_update", 0)}};
        options.waitPid = c.waitPid;
        options.updateBases = {"http://a.test", "http://b.test"};
        EXPECT_EQ(run().kind, UpdateStageOutcome::Continue);
        const std::vector<std::string> expected = {"--auto",        "--app",         "cv_mivo",
                                                   "--channel",     "stable",        "--install-root",
                                                   options.installRoot, "--wait-pid", std::to_string(c.expected),
                                                   "--relaunch",    "--update-base", "http://a.test,http://b.test",
                                                   "--kill-timeout", "30"};
        EXPECT_EQ(fake.spawnedArgs, expected);
        EXPECT_EQ(fake.spawnedExe, options.updaterExe);
    }
}

TEST_F(UpdateStageTest, InstallRootLocks) {
    const std::string upd = paths().updateLock(), maint = paths().maintLock();
    struct Case {
        const char* name;
        std::vector<LockResult> update, maint;
        int kind;
        size_t updateProbes, maintProbes;
        std::vector<int> sleeps;
    } cases[] = {
        {"free", {}, {}, UpdateStageOutcome::Continue, 1, 1, {}},
        {"busy twice then free", {LockResult::Busy, LockResult::Busy, LockResult::Acquired}, {},
         UpdateStageOutcome::Continue, 3, 1, {1000, 1000}},
        {"maint busy for good", {}, {LockResult::Busy}, UpdateStageOutcome::LockBusy, 1, 3, {1000, 1000}},
        {"update denied", {LockResult::Denied}, {}, UpdateStageOutcome::NotWritable, 1, 0, {}},
        {"maint error", {}, {LockResult::Error}, UpdateStageOutcome::Failed, 1, 1, {}},
    };
    for (const Case& c : cases) {
        fake = Fake();
        fake.locks[upd] = c.update;
        fake.locks[maint] = c.maint;
        fake.samples = {{0, sample("no_update", 0)}};
        EXPECT_EQ(run().kind, c.kind) << c.name;
        EXPECT_EQ(fake.lockProbes[upd], c.updateProbes) << c.name;
        EXPECT_EQ(fake.lockProbes[maint], c.maintProbes) << c.name;
        std::vector<int> lockSleeps(fake.sleeps.begin(),
                                    fake.sleeps.begin() + std::min(fake.sleeps.size(), c.sleeps.size()));
        EXPECT_EQ(lockSleeps, c.sleeps) << c.name;
        EXPECT_EQ(!fake.spawnedArgs.empty(), c.kind == UpdateStageOutcome::Continue) << c.name;
    }
    // One attempt at least, whatever the option says.
    fake = Fake();
    options.lockAttempts = 0;
    fake.locks[upd] = {LockResult::Busy};
    EXPECT_EQ(run().kind, UpdateStageOutcome::LockBusy);
    EXPECT_EQ(fake.lockProbes[upd], 1u);
}

TEST_F(UpdateStageTest, UpdaterProgramAvailability) {
    struct Case {
        bool bootstrapOk, executable;
        std::string bootstrapError;
        bool spawned;
        std::string failure;
    } cases[] = {
        {false, false, "descriptor unreachable", false, "updater_unavailable|descriptor unreachable"},
        {false, false, "", false, "updater_unavailable|cv_updater is missing or not executable"},
        {false, true, "descriptor unreachable", true, ""},
        {true, true, "", true, ""},
    };
    for (const Case& c : cases) {
        fake = Fake();
        ::unlink(paths().lastFailureJson().c_str());
        fake.bootstrapOk = c.bootstrapOk;
        fake.bootstrapError = c.bootstrapError;
        fake.executable = c.executable;
        fake.samples = {{0, sample("done", 0)}};
        EXPECT_EQ(run().kind, UpdateStageOutcome::Continue);
        EXPECT_EQ(!fake.spawnedArgs.empty(), c.spawned);
        EXPECT_EQ(lastFailureReason(), c.failure);
    }
}

TEST_F(UpdateStageTest, SpawnFailureRecordedAfterStaleFilesWentAway) {
    cv_test::writeFile(paths().statusJson(), "{}");
    cv_test::writeFile(paths().drainDone(), "{}");
    fake.spawnOk = false;
    fake.spawnError = "exec format error";
    EXPECT_EQ(run().kind, UpdateStageOutcome::Continue);
    EXPECT_EQ(lastFailureReason(), "updater_spawn_failed|exec format error");
    EXPECT_FALSE(cv_test::fileExists(paths().statusJson()));
    EXPECT_FALSE(cv_test::fileExists(paths().drainDone()));
    const auto j = nlohmann::json::parse(cv_test::readFile(paths().lastFailureJson()));
    EXPECT_EQ(j["schema"], 1);
    EXPECT_EQ(j["app"], "cv_mivo");
    EXPECT_TRUE(j["at"].is_number_integer());
    EXPECT_EQ(cv_test::readFile(paths().lastFailureJson()).find("\": "), std::string::npos) << "compact";
    EXPECT_EQ(cv_test::readFile(paths().lastFailureJson()).find('\n'), std::string::npos) << "compact";
}

TEST(UpdateStageExitCode, Table) {
    const std::pair<int, int> cases[] = {{0, 0}, {1, 0}, {2, 75}, {3, 23}, {4, 14}, {5, 24}, {6, 25}, {7, 1}, {-1, 1}};
    for (const auto& c : cases) EXPECT_EQ(cv_update_qt::updateStageExitCode(c.first), c.second) << c.first;
}

TEST(UpdateStageWords, FailedErrorWordsAndTerminalPhases) {
    const std::pair<const char*, int> words[] = {
        {"not_writable", 14},   {"access_denied", 14}, {"permission_denied", 14}, {"lock_busy", 23},
        {"business_busy", 23},  {"commit_blocked", 24}, {"repair_required", 24},  {"relaunch_failed", 25},
        {"Lock_busy", 0},       {"download_failed", 0}, {"", 0}};
    for (const auto& w : words) EXPECT_EQ(cv_update_qt::failedErrorExitCode(w.first), w.second) << w.first;
    for (const char* p : {"no_update", "done", "committed", "rolled_back", "failed", "cancelled"})
        EXPECT_TRUE(cv_update_qt::isTerminalPhase(p)) << p;
    for (const char* p : {"Done", "healthy", "recovering", ""}) EXPECT_FALSE(cv_update_qt::isTerminalPhase(p)) << p;
}

// The follower's verdict for one scripted run of samples.
struct FollowCase {
    const char* name;
    std::vector<std::pair<int64_t, std::optional<UpdateStatus>>> samples;
    int kind;
    std::string failure;         // last_failure.json reason|message
    std::vector<std::string> decisions;   // actions written
};

TEST_F(UpdateStageTest, FollowPhasesAndWatchdog) {
    UpdateStatus failedLock = sample("failed", 0);
    failedLock.error = "lock_busy";
    UpdateStatus failedOther = sample("failed", 0);
    failedOther.error = "download_failed";
    failedOther.updateTierUsed = 2;
    UpdateStatus failedNotWritable = sample("failed", 0);
    failedNotWritable.error = "not_writable";
    UpdateStatus failedRepair = sample("failed", 0);
    failedRepair.error = "repair_required";
    UpdateStatus failedRelaunch = sample("failed", 0);
    failedRelaunch.error = "relaunch_failed";
    const std::string vanished = "updater_vanished|cv_updater exited before writing status.json";
    const std::string idle = "status_idle_timeout|status.updated_at not refreshed within 120s";

    const FollowCase cases[] = {
        {"no_update", {{0, sample("no_update", 0)}}, UpdateStageOutcome::Continue, "", {}},
        {"done", {{0, sample("done", 0)}}, UpdateStageOutcome::Continue, "", {}},
        {"rolled_back", {{0, sample("rolled_back", 0)}}, UpdateStageOutcome::Continue, "", {}},
        {"cancelled", {{0, sample("cancelled", 0)}}, UpdateStageOutcome::Continue, "", {}},
        {"committed", {{0, sample("committed", 0)}}, UpdateStageOutcome::Continue, "", {}},
        {"recovering", {{0, sample("recovering", 0)}}, UpdateStageOutcome::ExitQuietly, "", {}},
        {"commit_blocked", {{0, sample("commit_blocked", 0)}}, UpdateStageOutcome::Failed, "", {}},
        {"relaunch_failed", {{0, sample("relaunch_failed", 0)}}, UpdateStageOutcome::RepairRequired, "", {}},
        {"failed lock_busy", {{0, failedLock}}, UpdateStageOutcome::LockBusy, "", {}},
        {"failed not_writable", {{0, failedNotWritable}}, UpdateStageOutcome::NotWritable, "", {}},
        {"failed repair_required", {{0, failedRepair}}, UpdateStageOutcome::Failed, "", {}},
        {"failed relaunch_failed", {{0, failedRelaunch}}, UpdateStageOutcome::RepairRequired, "", {}},
        {"failed other word", {{0, failedOther}}, UpdateStageOutcome::Continue, "", {}},
        {"invalid, then done", {{0, std::nullopt}, {1000, sample("done", 1)}}, UpdateStageOutcome::Continue, "", {}},
        {"updated_at spawnAt-2 is accepted", {{0, sample("done", -2)}}, UpdateStageOutcome::Continue, "", {}},
        {"updated_at spawnAt-3 is stale: vanished", {{0, sample("done", -3)}}, UpdateStageOutcome::Continue, vanished,
         {}},
        {"stale sample 10 s old: vanished after 5 s", {{0, sample("downloading", -10)}}, UpdateStageOutcome::Continue,
         vanished, {}},
        {"empty txid ignored: vanished", {{0, sample("done", 0, "")}}, UpdateStageOutcome::Continue, vanished, {}},
        {"foreign txid does not refresh the watchdog",
         {{0, sample("downloading", 0, "tx-a")}, {1000, sample("downloading", 5, "tx-b")}},
         UpdateStageOutcome::Continue, idle, {}},
        {"progress keeps the watchdog quiet, then done",
         {{0, sample("downloading", 0)}, {100000, sample("verifying", 100)}, {200000, sample("done", 200)}},
         UpdateStageOutcome::Continue, "", {}},
        {"LeaveToUpdater is not the policy: apply after the timeout",
         {{0, sample("awaiting_decision", 0)}}, UpdateStageOutcome::HandOff, "", {"apply"}},
    };
    for (const FollowCase& c : cases) {
        fake = Fake();
        ::unlink(paths().lastFailureJson().c_str());
        fake.samples = c.samples;
        UpdateStageHooks h = fake.hooks();
        h.showDecision = nullptr;
        const UpdateStageOutcome out = cv_update_qt::runUpdateStage(options, h);
        EXPECT_EQ(out.kind, c.kind) << c.name;
        EXPECT_EQ(lastFailureReason(), c.failure) << c.name;
        std::vector<std::string> actions;
        for (const auto& d : fake.decisions) actions.push_back(d.second.action);
        EXPECT_EQ(actions, c.decisions) << c.name;
    }
}

TEST_F(UpdateStageTest, VanishAndIdleTimes) {
    // No status at all, lock free: vanished at 5 s; the lock held: idle after 120 s.
    fake.samples.clear();
    EXPECT_EQ(run().kind, UpdateStageOutcome::Continue);
    EXPECT_EQ(lastFailureReason(), "updater_vanished|cv_updater exited before writing status.json");
    EXPECT_GE(fake.now - kStartMs, 5000);
    EXPECT_LT(fake.now - kStartMs, 5000 + options.pollIntervalMs + 1);

    fake = Fake();
    fake.locks[paths().updateLock()] = {LockResult::Acquired, LockResult::Busy};
    EXPECT_EQ(run().kind, UpdateStageOutcome::Continue);
    EXPECT_EQ(lastFailureReason(), "status_idle_timeout|status.updated_at not refreshed within 120s");
    EXPECT_GE(fake.now - kStartMs, 120000);
    EXPECT_LT(fake.now - kStartMs, 120000 + options.pollIntervalMs + 1);

    // vanishGraceMs 0 disables the vanish test.
    fake = Fake();
    options.vanishGraceMs = 0;
    EXPECT_EQ(run().kind, UpdateStageOutcome::Continue);
    EXPECT_EQ(lastFailureReason(), "status_idle_timeout|status.updated_at not refreshed within 120s");
}

TEST_F(UpdateStageTest, DecisionWithDialogDrainsInOrderAndHandsOff) {
    fake.samples = {{0, sample("downloading", 0)}, {1000, sample("awaiting_decision", 1)}};
    std::vector<std::string> shown;
    UpdateStageHooks h = fake.hooks();
    h.showDecision = [&](const std::string& txid, const std::string& v, const std::string& b, int seconds) {
        fake.calls.push_back("showDecision");
        shown = {txid, v, b, std::to_string(seconds)};
    };
    EXPECT_EQ(cv_update_qt::runUpdateStage(options, h).kind, UpdateStageOutcome::HandOff);
    EXPECT_EQ(shown, (std::vector<std::string>{"tx-a", "3.0.1", "20261201000000", "30"}));
    const std::vector<std::string> tail(fake.calls.end() - 6, fake.calls.end());
    EXPECT_EQ(tail, (std::vector<std::string>{"showDecision", "decision:apply", "beginDrain", "drainServices",
                                              "drainUploads", "drainDone"}));
    ASSERT_EQ(fake.decisions.size(), 1u);
    EXPECT_EQ(fake.decisions[0].second.txid, "tx-a");
    EXPECT_EQ(fake.decisions[0].second.app, "cv_mivo");
    EXPECT_EQ(fake.drainDone, std::vector<std::string>{"tx-a"});
}

TEST_F(UpdateStageTest, DecisionWithoutDialog) {
    struct Case {
        const char* name;
        DecisionPolicy policy;
        bool decisionOk, drainOk;
        int kind;
        std::string action;
        int64_t minAt, maxAt;   // when the decision was written, ms after the start
    } cases[] = {
        {"apply on timeout", DecisionPolicy::ApplyOnTimeout, true, true, UpdateStageOutcome::HandOff, "apply", 32000,
         32500},
        {"drain not in time: still 75", DecisionPolicy::ApplyOnTimeout, true, false, UpdateStageOutcome::HandOff,
         "apply", 32000, 32500},
        {"apply cannot be written", DecisionPolicy::ApplyOnTimeout, false, true, UpdateStageOutcome::Continue, "", 0,
         0},
        {"leave to the updater", DecisionPolicy::LeaveToUpdater, true, true, UpdateStageOutcome::Continue, "cancel",
         2000, 2000},
        {"leave, cancel cannot be written", DecisionPolicy::LeaveToUpdater, false, true, UpdateStageOutcome::Continue,
         "", 0, 0},
    };
    for (const Case& c : cases) {
        fake = Fake();
        fake.samples = {{0, sample("validating", 0)}, {2000, sample("awaiting_decision", 2)}};
        fake.decisionOk = c.decisionOk;
        fake.drainServicesOk = c.drainOk;
        options.decisionPolicy = c.policy;
        EXPECT_EQ(run().kind, c.kind) << c.name;
        if (c.action.empty()) {
            EXPECT_TRUE(fake.decisions.empty()) << c.name;
            EXPECT_TRUE(fake.drainDone.empty()) << c.name;
            continue;
        }
        ASSERT_EQ(fake.decisions.size(), 1u) << c.name;
        EXPECT_EQ(fake.decisions[0].second.action, c.action) << c.name;
        EXPECT_GE(fake.decisions[0].first, c.minAt) << c.name;
        EXPECT_LE(fake.decisions[0].first, c.maxAt) << c.name;
    }
}

TEST_F(UpdateStageTest, CancelDuringProgress) {
    fake.samples = {{0, sample("downloading", 0)}, {1000, sample("extracting", 1)}};
    fake.cancelAtProgress = 3;
    EXPECT_EQ(run().kind, UpdateStageOutcome::Continue);
    ASSERT_EQ(fake.decisions.size(), 1u);
    EXPECT_EQ(fake.decisions[0].second.action, "cancel");
    EXPECT_EQ(fake.decisions[0].second.txid, "tx-a");
    EXPECT_EQ(fake.progress.back().phase, "extracting");
    EXPECT_EQ(fake.calls.back(), "notifyCancelled");
}

TEST_F(UpdateStageTest, ReinstallRequiredShowsPromptAndExitsQuietly) {
    UpdateStatus st = sample("reinstall_required", 0);
    st.installerUrl = "https://dl.test/setup.exe";
    fake.samples = {{0, st}};
    EXPECT_EQ(run().kind, UpdateStageOutcome::ExitQuietly);
    EXPECT_EQ(fake.reinstall, "3.0.1|20261201000000|https://dl.test/setup.exe");
}

TEST_F(UpdateStageTest, DrainDoneAndLastFailureFiles) {
    ASSERT_TRUE(cv_update_qt::writeDrainDone(paths(), "tx-9"));
    const std::string text = cv_test::readFile(paths().drainDone());
    const auto j = nlohmann::json::parse(text);
    EXPECT_EQ(j["txid"], "tx-9");
    EXPECT_TRUE(j["at"].is_number_integer());
    EXPECT_EQ(text.find(' '), std::string::npos);
    cv_update_qt::writeLastFailure(cv_update::UpdatePaths(), "x", "y");   // not valid: nothing, no crash
    EXPECT_FALSE(cv_update_qt::writeDrainDone(cv_update::UpdatePaths(), "tx"));
}

TEST(UpdateProgressView, Labels) {
    struct Case {
        std::string phase;
        int64_t total, percent;
        bool indeterminate;
        int value;
        std::string label;
    } cases[] = {
        {"downloading", 0, 50, true, 0, "正在下载更新包…"},
        {"downloading", 100, 150, false, 100, "正在下载更新包 100%"},
        {"downloading", 100, 42, false, 42, "正在下载更新包 42%"},
        {"verifying", 0, 0, true, 0, "正在校验更新包…"},
        {"extracting", 0, 0, true, 0, "正在解压更新包…"},
        {"validating", 0, 0, true, 0, "正在校验更新文件…"},
        {"checking", 0, 0, true, 0, "正在检查更新…"},
        {"whatever", 10, 10, true, 0, "正在检查更新…"},
    };
    for (const Case& c : cases) {
        UpdateStatus st;
        st.phase = c.phase;
        st.hasProgress = c.total > 0;
        st.progressTotal = c.total;
        st.progressPercent = c.percent;
        const cv_update_qt::ProgressView v = cv_update_qt::updateProgressView(st);
        EXPECT_EQ(v.indeterminate, c.indeterminate) << c.phase;
        EXPECT_EQ(v.percent, c.value) << c.phase;
        EXPECT_EQ(v.label, c.label) << c.phase;
    }
}

} // namespace
