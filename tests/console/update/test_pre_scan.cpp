#include "console/update/pre_scan.h"

#include "common/update/update_paths.h"
#include "tests/support/test_support.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <string>
#include <vector>

using cv_update::LockResult;
using cv_update::PreScanOptions;

namespace {

constexpr int64_t kStart = 1800000000000;

class PreScanTest : public ::testing::Test {
protected:
    PreScanTest() {
        o.installRoot = tmp.file("install");
        o.dataRoot = tmp.file("data");
        o.app = "cv_mivo";
        o.waitTimeoutMs = 10000;
        ::mkdir(o.installRoot.c_str(), 0755);
        o.probeLock = [this](const std::string&) {
            ++probes;
            return now - kStart >= lockTakenAt ? LockResult::Busy : firstLock;
        };
        o.spawnUpdater = [this](const std::string& exe, const std::vector<std::string>& args, std::string* e) {
            spawnedExe = exe;
            spawned = args;
            if (!spawnOk && e) *e = "no such file";
            return spawnOk;
        };
        o.fileExists = [this](const std::string& p) { return p == paths().statusJson() && statusMtime > 0; };
        o.fileMtimeMs = [this](const std::string&) { return statusMtime; };
        o.nowMs = [this] { return now; };
        o.sleepMs = [this](int ms) {
            sleeps.push_back(ms);
            now += ms;
        };
    }

    cv_update::UpdatePaths paths() const { return {o.installRoot, o.dataRoot, o.app}; }

    cv_test::TempDir tmp{"prescan"};
    PreScanOptions o;
    int64_t now = kStart;
    LockResult firstLock = LockResult::Acquired;
    int64_t lockTakenAt = INT64_MAX;   // ms after the start at which the updater holds the lock
    int64_t statusMtime = 0;
    bool spawnOk = true;
    int probes = 0;
    std::string spawnedExe;
    std::vector<std::string> spawned;
    std::vector<int> sleeps;
};

TEST_F(PreScanTest, PendingTransactionMarks) {
    struct Case {
        const char* name;
        std::vector<std::string> files;   // relative to the temp folder
        std::vector<std::string> dirs;
        bool pending;
    } cases[] = {
        {"nothing", {}, {}, false},
        {"journal", {"data/.update/cv_mivo/journal.json"}, {}, true},
        {"only the backup", {"data/.update/cv_mivo/journal.json.bak"}, {}, true},
        {"empty .cv_tx", {}, {"install/.cv_tx"}, false},
        {".cv_tx with files only", {"install/.cv_tx/note"}, {"install/.cv_tx"}, false},
        {".cv_tx with a hidden folder", {}, {"install/.cv_tx", "install/.cv_tx/.hidden"}, false},
        {".cv_tx with a transaction folder", {}, {"install/.cv_tx", "install/.cv_tx/abcd"}, true},
    };
    for (const Case& c : cases) {
        cv_test::TempDir t("pending");
        ::mkdir(t.file("install").c_str(), 0755);
        for (const std::string& d : c.dirs) ::mkdir(t.file(d).c_str(), 0755);
        for (const std::string& f : c.files) cv_test::writeFile(t.file(f), "{}");
        EXPECT_EQ(cv_update::hasPendingTransaction(t.file("install"), t.file("data"), "cv_mivo"), c.pending) << c.name;
    }
    cv_test::writeFile(tmp.file("data/.update/cv_mivo/journal.json"), "{}");
    EXPECT_FALSE(cv_update::hasPendingTransaction("", o.dataRoot, "cv_mivo"));
    EXPECT_FALSE(cv_update::hasPendingTransaction(o.installRoot, "", "cv_mivo"));
    EXPECT_FALSE(cv_update::hasPendingTransaction(o.installRoot, o.dataRoot, ""));
}

TEST_F(PreScanTest, Outcomes) {
    struct Case {
        const char* name;
        bool journal;
        bool noUpdate;
        LockResult firstLock;
        bool spawnOk;
        int64_t waitTimeout;
        int64_t statusMtimeOffset;   // 0: no status.json
        int64_t lockTakenAt;
        bool spawnExpected;
        bool exitNow;
        int64_t minWaited, maxWaited;
    } cases[] = {
        {"no marker", false, false, LockResult::Acquired, true, 10000, 0, INT64_MAX, false, false, 0, 0},
        {"--no-update with a journal", true, true, LockResult::Acquired, true, 10000, 0, INT64_MAX, false, false, 0, 0},
        {"lock busy", true, false, LockResult::Busy, true, 10000, 0, INT64_MAX, false, false, 0, 0},
        {"spawn fails", true, false, LockResult::Acquired, false, 10000, 0, INT64_MAX, true, false, 0, 0},
        {"no progress: full wait", true, false, LockResult::Acquired, true, 10000, 0, INT64_MAX, true, false, 10000,
         10000},
        {"old status.json: full wait", true, false, LockResult::Acquired, true, 10000, -2500, INT64_MAX, true, false,
         10000, 10000},
        {"status 1.5 s before the spawn counts", true, false, LockResult::Acquired, true, 10000, -1500, INT64_MAX, true,
         true, 0, 0},
        {"lock taken after 300 ms", true, false, LockResult::Acquired, true, 10000, 0, 300, true, true, 300, 400},
        {"no wait asked", true, false, LockResult::Acquired, true, 0, 0, INT64_MAX, true, true, 0, 0},
    };
    for (const Case& c : cases) {
        cv_test::TempDir t("outcome");
        o.installRoot = t.file("install");
        o.dataRoot = t.file("data");
        ::mkdir(o.installRoot.c_str(), 0755);
        if (c.journal) cv_test::writeFile(t.file("data/.update/cv_mivo/journal.json"), "{}");
        o.skipFlags = {{c.noUpdate, false, false}};
        o.waitTimeoutMs = c.waitTimeout;
        now = kStart;
        firstLock = c.firstLock;
        lockTakenAt = c.lockTakenAt;
        statusMtime = c.statusMtimeOffset ? kStart + c.statusMtimeOffset : 0;
        spawnOk = c.spawnOk;
        spawned.clear();
        sleeps.clear();
        const cv_update::PreScanResult r = cv_update::runPreScan(o);
        EXPECT_EQ(r.exitNow, c.exitNow) << c.name;
        EXPECT_EQ(r.exitCode, 0) << c.name;
        EXPECT_EQ(!spawned.empty(), c.spawnExpected) << c.name;
        EXPECT_GE(now - kStart, c.minWaited) << c.name;
        EXPECT_LE(now - kStart, c.maxWaited) << c.name;
        for (int s : sleeps) EXPECT_EQ(s, 100) << c.name;
        if (c.spawnExpected) {
            EXPECT_EQ(spawnedExe, paths().updaterExe()) << c.name;
            EXPECT_EQ(spawned, (std::vector<std::string>{"--recover", "--app", "cv_mivo", "--install-root",
                                                         o.installRoot, "--wait-pid", "0", "--relaunch"}))
                << c.name;
        }
    }
}

TEST_F(PreScanTest, DefaultSpawnRefusesAnUpdaterWithoutMatchingSidecar) {
    cv_test::writeFile(tmp.file("data/.update/cv_mivo/journal.json"), "{}");
    cv_test::writeFile(paths().updaterExe(), "#!/bin/sh\nexit 0\n");
    ::chmod(paths().updaterExe().c_str(), 0755);
    o.spawnUpdater = nullptr;   // the default: checks the sidecar first
    o.waitTimeoutMs = 0;
    EXPECT_FALSE(cv_update::runPreScan(o).exitNow);
}

} // namespace
