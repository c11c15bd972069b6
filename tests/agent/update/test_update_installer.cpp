// The installer on temporary folders: the staged metadata, the re-verification, the exam rule,
// the swap with its roll-back, the removal of the previous binary, and the exam-state reply.
#include "agent/update/update_installer.h"
#include "agent/update/update_status.h"
#include "agent/monitor/monitor.h"
#include "tests/agent/update/update_test_support.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cctype>

using namespace cv_agent;

namespace {

struct Installer : updatetest::UpdateFixture {
    cv_test::TempDir dir{"cvupdinst"};
    std::string exe = dir.file("cv_agent_mivo");
    std::string payload = "the new agent";
    UpdateInstaller installer;

    void SetUp() override {
        UpdateFixture::SetUp();
        AgentUpdateStatus::instance().set(UpdateIdle, "", "");
        installer.setExePath(exe);
        installer.setLocalExamGuard([] { return false; });
        ASSERT_TRUE(cv_test::writeFile(exe, "old agent"));
    }
    void TearDown() override {
        AgentUpdateStatus::instance().set(UpdateIdle, "", "");
        UpdateFixture::TearDown();
    }
    void stage(const std::string& digest) {
        ASSERT_TRUE(cv_test::writeFile(exe + ".new", payload));
        std::string error;
        ASSERT_TRUE(installer.recordStaged("3.0.1", "20261201000000", digest, error)) << error;
    }
    void expectUntouched() {
        EXPECT_EQ(cv_test::readFile(exe), "old agent");
        EXPECT_EQ(cv_test::readFile(exe + ".new"), payload);
        EXPECT_FALSE(cv_test::fileExists(exe + ".old"));
    }
};

TEST(StagedMeta, ReadsTheThreeLines) {
    const std::string d(64, 'a');
    struct Case {
        const char* label;
        std::string bytes;
        StagedUpdateMeta want;
    };
    const Case cases[] = {
        {"written form", "3.0.1\n20261201000000\n" + d + "\n", {"3.0.1", "20261201000000", d}},
        {"CR LF, blanks, prefix", " 3.0.1\r\n\t20261201000000 \r\nSHA256:" + std::string(64, 'A') + "\r\n",
         {"3.0.1", "20261201000000", "SHA256:" + std::string(64, 'A')}},
        {"no final line feed", "1\n2\n" + d, {"1", "2", d}},
        {"two lines", "1\n2\n", {"1", "2", ""}},
        {"one line", "1", {"1", "", ""}},
        {"empty", "", {"", "", ""}},
        {"more lines", "1\n2\n3\n4\n", {"1", "2", "3"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        const StagedUpdateMeta m = parseStagedUpdateMeta(c.bytes);
        EXPECT_EQ(m.version, c.want.version);
        EXPECT_EQ(m.build, c.want.build);
        EXPECT_EQ(m.digest, c.want.digest);
    }
    EXPECT_EQ(normalizeDigest("  SHA256:AbC "), "AbC");
    EXPECT_EQ(normalizeDigest("sha256"), "sha256");
    EXPECT_EQ(stagingPathFor(""), "");
    EXPECT_EQ(oldPathFor("/a/b"), "/a/b.old");
    EXPECT_EQ(metaPathFor("/a/b"), "/a/b.new.meta");

    std::string error;
    EXPECT_FALSE(writeStagedUpdateMeta("", "1", "2", d, error));
    EXPECT_EQ(error, "empty exe path");
    EXPECT_FALSE(writeStagedUpdateMeta("/nonexistent-dir/x/agent", "1", "2", d, error));
    EXPECT_EQ(error, "cannot write /nonexistent-dir/x/agent.new.meta");
}

TEST_F(Installer, SwapsAVerifiedStagedFile) {
    std::string upper = updatetest::sha256Hex(payload);
    for (char& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
    stage(" SHA256:" + upper);
    EXPECT_TRUE(installer.hasPendingUpdate());
    const UpdateApplyResult r = installer.apply(true);
    EXPECT_TRUE(r.ok) << r.error;
    EXPECT_TRUE(r.restart);
    EXPECT_EQ(r.state, UpdateIdle);
    EXPECT_EQ(cv_test::readFile(exe), payload);
    EXPECT_EQ(cv_test::readFile(exe + ".old"), "old agent");
    EXPECT_FALSE(cv_test::fileExists(exe + ".new"));
    EXPECT_FALSE(cv_test::fileExists(exe + ".new.meta"));
    EXPECT_EQ(AgentUpdateStatus::instance().snapshot().state, UpdateIdle);
    EXPECT_EQ(AgentUpdateStatus::instance().snapshot().version, "3.0.1");
    EXPECT_NE(log().find("[update] forcing apply while exam state is unknown"), std::string::npos);

    // A second apply finds nothing staged.
    const UpdateApplyResult again = installer.apply(true);
    EXPECT_FALSE(again.ok);
    EXPECT_EQ(again.error, "no staged update at " + exe + ".new");

    // The next start removes the previous binary.
    installer.cleanupPreviousBinary();
    EXPECT_FALSE(cv_test::fileExists(exe + ".old"));
    EXPECT_NE(log().find("[update] removed previous binary " + exe + ".old"), std::string::npos);
}

TEST_F(Installer, RefusesStagedFilesThatDoNotVerify) {
    struct Case {
        const char* label;
        std::function<void()> setup;
        std::string error;
        bool stagedDeleted;
    };
    const std::string good = updatetest::sha256Hex(payload);
    const Case cases[] = {
        {"altered after staging",
         [&] {
             stage(good);
             cv_test::writeFile(exe + ".new", payload + "!");
         },
         "staged file failed re-verification: digest mismatch: expected " + good + ", got " +
             updatetest::sha256Hex(payload + "!"),
         true},
        {"two-line meta",
         [&] {
             stage(good);
             cv_test::writeFile(exe + ".new.meta", "3.0.1\n20261201000000\n");
         },
         "staged file failed re-verification: empty expected digest", true},
        {"no meta",
         [&] {
             stage(good);
             std::filesystem::remove(exe + ".new.meta");
         },
         "staged file failed re-verification: empty expected digest", true},
        {"empty staged file",
         [&] {
             stage(good);
             cv_test::writeFile(exe + ".new", "");
         },
         "no staged update at " + exe + ".new", false},
        {"exe missing",
         [&] {
             stage(good);
             std::filesystem::remove(exe);
         },
         "current executable missing: " + exe, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        ASSERT_TRUE(cv_test::writeFile(exe, "old agent"));
        c.setup();
        const UpdateApplyResult r = installer.apply(true);
        EXPECT_FALSE(r.ok);
        EXPECT_FALSE(r.restart);
        EXPECT_EQ(r.state, UpdateFailed);
        EXPECT_EQ(r.error, c.error);
        EXPECT_EQ(AgentUpdateStatus::instance().snapshot().state, UpdateFailed);
        EXPECT_EQ(AgentUpdateStatus::instance().snapshot().error, c.error);
        if (c.stagedDeleted) {
            EXPECT_FALSE(cv_test::fileExists(exe + ".new"));
            EXPECT_FALSE(cv_test::fileExists(exe + ".new.meta"));
        }
        EXPECT_FALSE(cv_test::fileExists(exe + ".old"));
    }
    EXPECT_NE(log().find("[update] apply failed: staged file failed re-verification:"), std::string::npos);
}

TEST_F(Installer, ExamRule) {
    struct Case {
        const char* label;
        bool probe;
        ExamActivity answer;
        bool localExam;
        bool force;
        std::string error;   // empty: applied
    };
    const std::string unknown =
        "exam state unknown (no read-only exam-state endpoint available to the agent); refusing without force=true";
    const std::string local = "exam in progress on this machine; update refused (force ignored)";
    const Case cases[] = {
        {"in progress", true, ExamActivity::InProgress, false, true,
         "exam in progress on teacher app; update refused (force ignored)"},
        {"unknown answer, no force", true, ExamActivity::Unknown, false, false, unknown},
        {"no probe, no force", false, ExamActivity::None, false, false, unknown},
        {"this machine in an exam, force", false, ExamActivity::None, true, true, local},
        {"this machine in an exam, none on the console", true, ExamActivity::None, true, false, local},
        {"none", true, ExamActivity::None, false, false, ""},
        {"unknown with force", true, ExamActivity::Unknown, false, true, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        ASSERT_TRUE(cv_test::writeFile(exe, "old agent"));
        std::filesystem::remove(exe + ".old");
        stage(updatetest::sha256Hex(payload));
        int probes = 0;
        if (c.probe)
            installer.setExamActivityProbe([&] {
                ++probes;
                return c.answer;
            });
        else
            installer.setExamActivityProbe(nullptr);
        installer.setLocalExamGuard([&] { return c.localExam; });
        const UpdateApplyResult r = installer.apply(c.force);
        EXPECT_EQ(r.error, c.error);
        EXPECT_EQ(r.ok, c.error.empty());
        if (!c.error.empty()) expectUntouched();
        else EXPECT_EQ(cv_test::readFile(exe), payload);
        EXPECT_LE(probes, 1);
    }
}

TEST_F(Installer, TheLocalExamGuardFollowsTheMonitor) {
    UpdateInstaller fresh;
    fresh.setExePath(exe);
    stage(updatetest::sha256Hex(payload));
    Monitor::instance().arm(true, "test", "exam");
    const UpdateApplyResult r = fresh.apply(true);
    Monitor::instance().arm(false, "test", "exam");
    EXPECT_EQ(r.error, "exam in progress on this machine; update refused (force ignored)");
    expectUntouched();
}

TEST_F(Installer, FailingMovesAndRollBack) {
    const std::string good = updatetest::sha256Hex(payload);
    // The second move fails, the roll-back succeeds: the old binary is back, a later apply works.
    stage(good);
    int calls = 0;
    installer.setMoveOperation([&](const std::string& from, const std::string& to, std::string& e) {
        if (++calls == 2) {
            e = "injected";
            return false;
        }
        return moveFileReplace(from, to, e);
    });
    UpdateApplyResult r = installer.apply(true);
    EXPECT_EQ(r.error, "rename .new -> exe failed: injected (rolled back to the previous binary)");
    expectUntouched();
    installer.setMoveOperation(&moveFileReplace);
    r = installer.apply(true);
    EXPECT_TRUE(r.ok) << r.error;
    EXPECT_EQ(cv_test::readFile(exe), payload);

    // The second move and the roll-back fail.
    ASSERT_TRUE(cv_test::writeFile(exe, "old agent"));
    std::filesystem::remove(exe + ".old");
    stage(good);
    calls = 0;
    installer.setMoveOperation([&](const std::string& from, const std::string& to, std::string& e) {
        if (++calls >= 2) {
            e = "injected" + std::to_string(calls);
            return false;
        }
        return moveFileReplace(from, to, e);
    });
    r = installer.apply(true);
    EXPECT_EQ(r.error, "rename .new -> exe failed: injected2 AND rollback failed: injected3; previous binary left at " +
                           exe + ".old");
    EXPECT_FALSE(cv_test::fileExists(exe));
    EXPECT_EQ(cv_test::readFile(exe + ".old"), "old agent");
    EXPECT_EQ(cv_test::readFile(exe + ".new"), payload);
    EXPECT_NE(log().find("[update] rollback FAILED, manual recovery required:"), std::string::npos);

    // The first move fails: nothing changes.
    ASSERT_TRUE(cv_test::writeFile(exe, "old agent"));
    std::filesystem::remove(exe + ".old");
    stage(good);
    installer.setMoveOperation([](const std::string&, const std::string&, std::string& e) {
        e = "first";
        return false;
    });
    r = installer.apply(true);
    EXPECT_EQ(r.error, "rename current exe -> .old failed: first (staged file kept: " + exe + ".new)");
    expectUntouched();
}

TEST_F(Installer, PreviousBinaryRemovedAtEachStartUntilItGoes) {
    // A left-over .old that can be removed is removed before the first move.
    installer.setMoveOperation(&moveFileReplace);
    stage(updatetest::sha256Hex(payload));
    ASSERT_TRUE(cv_test::writeFile(exe + ".old", "older"));
    EXPECT_TRUE(installer.apply(true).ok);
    EXPECT_EQ(cv_test::readFile(exe + ".old"), "old agent");

    // One that cannot be removed (a folder with content here) stays, and the next start tries again.
    std::filesystem::remove(exe + ".old");
    std::filesystem::create_directories(exe + ".old/inside");
    installer.cleanupPreviousBinary();
    EXPECT_NE(log().find("[update] cannot remove previous binary " + exe + ".old (will retry on next start)"),
              std::string::npos);
    std::filesystem::remove_all(exe + ".old/inside");
    installer.cleanupPreviousBinary();
    EXPECT_FALSE(std::filesystem::exists(exe + ".old"));

    // Stale backup that cannot go: the apply stops before anything moves.
    ASSERT_TRUE(cv_test::writeFile(exe, "old agent"));
    stage(updatetest::sha256Hex(payload));
    std::filesystem::create_directories(exe + ".old/inside");
    const UpdateApplyResult r = installer.apply(true);
    EXPECT_EQ(r.error, "stale backup cannot be removed: " + exe + ".old");
    EXPECT_EQ(cv_test::readFile(exe), "old agent");
    EXPECT_EQ(cv_test::readFile(exe + ".new"), payload);
}

TEST(ExamActivityReply, Table) {
    struct Case {
        int status;
        const char* body;
        ExamActivity want;
    };
    const Case cases[] = {
        {200, R"({"code":"0","data":{"exam":{"state":1}}})", ExamActivity::InProgress},
        {200, R"({"code":"0","data":{"exam":{"state":0}}})", ExamActivity::None},
        {200, R"({"code":"0","data":{"exam":{"state":2}}})", ExamActivity::Unknown},
        {200, R"({"code":"0","data":{"exam":{"state":-1}}})", ExamActivity::Unknown},
        {200, R"({"code":0,"data":{"exam":{"state":1}}})", ExamActivity::Unknown},
        {200, R"({"code":"0","data":{"exam":{"state":1.0}}})", ExamActivity::Unknown},
        {200, R"({"code":"0","data":{"exam":{"state":"1"}}})", ExamActivity::Unknown},
        {200, R"({"code":"0","data":{}})", ExamActivity::Unknown},
        {200, R"({"code":"0"})", ExamActivity::Unknown},
        {200, R"({"code":"0","data":[]})", ExamActivity::Unknown},
        {200, R"([1])", ExamActivity::Unknown},
        {200, "not json", ExamActivity::Unknown},
        {404, R"({"code":"0","data":{"exam":{"state":1}}})", ExamActivity::Unknown},
    };
    for (const Case& c : cases) EXPECT_EQ(examActivityFromReply(c.status, c.body), c.want) << c.status << c.body;

    // Over the network: a refused connection is Unknown.
    cv_common::HttpConfig http;
    ASSERT_TRUE(cv_common::Http::initialize(http));
    const int port = cv_test::freeLoopbackPort();
    EXPECT_EQ(probeExamActivity("http://127.0.0.1:" + std::to_string(port))(), ExamActivity::Unknown);
}

TEST(RunningModule, PathTakenOnce) {
    const std::string exe = currentExePath();
    EXPECT_FALSE(exe.empty());
    EXPECT_TRUE(std::filesystem::exists(exe));
    EXPECT_EQ(currentExePath(), exe);
    UpdateInstaller installer;
    EXPECT_EQ(installer.exePath(), exe);
    installer.setExePath("/x/y");
    EXPECT_EQ(installer.stagedPath(), "/x/y.new");
}

} // namespace

TEST(Relaunch, TheNewExecutableGetsTheCommandLineOfThisRun) {
    struct Case {
        std::vector<std::string> argv;
        std::vector<std::string> args;
    };
    const Case cases[] = {
        {{"cv_agent_mivo"}, {"--after-update"}},
        {{"cv_agent_mivo", "--teacher-host", "10.0.0.9", "--port", "29300", "--bind-address", "0.0.0.0",
          "--allowed-origins", "http://a,http://b", "--no-tray"},
         {"--teacher-host", "10.0.0.9", "--port", "29300", "--bind-address", "0.0.0.0", "--allowed-origins",
          "http://a,http://b", "--no-tray", "--after-update"}},
        // A relaunched run relaunches with one "--after-update", not two.
        {{"cv_agent_mivo", "--after-update", "--no-tray"}, {"--no-tray", "--after-update"}},
    };
    for (const Case& c : cases) {
        std::vector<std::string> copy = c.argv;
        std::vector<char*> argv;
        for (std::string& a : copy) argv.push_back(&a[0]);
        argv.push_back(nullptr);
        EXPECT_EQ(cv_agent::relaunchArguments(static_cast<int>(c.argv.size()), argv.data()), c.args);
    }
}

