// The process blacklist: the name rule, the choice of processes over a process table, and passes
// over the real process table that end only this test's own children.
#include "agent/monitor/process_blacklist.h"

#include "common/child_process.h"
#include "tests/agent/monitor/monitor_fixture.h"

#include <gtest/gtest.h>

#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <thread>

using namespace cv_agent;
using nlohmann::json;

namespace {

TEST(ProcessBlacklistRules, NameRule) {
    struct Case {
        const char* listed;
        const char* comm;
        const char* exe;
        bool match;
    };
    const Case cases[] = {
        {"qq.exe", "qq", "", true},
        {"qq", "qq", "", true},
        {"QQ.EXE", "Qq", "", true},
        {"qq", "qq.exe", "", true},
        {"qq.exe", "qq.exe", "", true},
        {"wechat.exe", "WeChat", "", true},
        {"qq.exe", "qqmusic", "", false},
        {"qq.exe", "", "qq", true},
        {"qq.exe", "other", "QQ.exe", true},
        {"qq.exe", "q", "qqx", false},
        // comm holds 15 bytes: a longer name is compared by its first 15.
        {"averylongprogramname", "averylongprogra", "", true},
        {"averylongprogramname.exe", "averylongprogra", "", true},
        {"averylongprogramname", "averylongprogrb", "", false},
        {"averylongprogra", "averylongprogra", "", true},
        {"averylongprogr", "averylongprogra", "", false},
        {"averylongprog", "averylongprog.e", "", true},
        {"averylongprog.exe", "averylongprog.e", "", true},
        {"", "x", "x", false},
    };
    for (const Case& c : cases)
        EXPECT_EQ(processNameMatches(c.listed, c.comm, c.exe), c.match) << c.listed << " / " << c.comm << " / " << c.exe;
    for (const char* bad : {"", "q q", "a&b", "a;b", "x/y", "名字", "a\tb"}) EXPECT_FALSE(validBlacklistName(bad)) << bad;
    for (const char* good : {"qq.exe", "wechat.exe", "a-b_c.1"}) EXPECT_TRUE(validBlacklistName(good)) << good;
}

TEST(ProcessBlacklistRules, ChoiceOverAProcessTable) {
    auto row = [](int64_t pid, int64_t ppid, int64_t uid, const char* name, const char* exe = "") {
        BlacklistCandidate c;
        c.entry.pid = pid;
        c.entry.ppid = ppid;
        c.entry.uid = uid;
        c.entry.name = name;
        c.exeBase = exe;
        return c;
    };
    const int64_t me = 1000;
    const std::vector<BlacklistCandidate> table = {
        row(1, 0, 0, "systemd"),
        row(10, 1, me, "qq"),          // listed
        row(11, 10, me, "qqhelper"),   // its child
        row(12, 11, me, "sh"),         // its grandchild
        row(20, 1, 0, "qq"),           // another user's
        row(30, 1, me, "bash"),
        row(31, 30, me, "wechat"),     // the agent's parent, listed by name
        row(32, 31, me, "agent"),      // the agent
        row(33, 32, me, "browser"),    // the agent's child
        row(40, 1, me, "runner", "wechat.exe"),   // listed by its executable
        row(41, 40, 0, "setuid"),      // a child of another user
    };
    const auto picks = selectBlacklisted(table, {"qq.exe", "wechat.exe", "agent", "nothing"}, me, 32, 31);
    ASSERT_EQ(picks.size(), 4u);
    EXPECT_EQ(picks[0], (std::vector<int64_t>{10, 11, 12}));
    EXPECT_EQ(picks[1], (std::vector<int64_t>{40})) << "never the agent's parent, nor what lies below it";
    EXPECT_TRUE(picks[2].empty()) << "never the agent itself";
    EXPECT_TRUE(picks[3].empty());
}

struct ProcessBlacklistPass : cv_monitor_test::MonitorDirs {
    ProcessBlacklist& bl = ProcessBlacklist::instance();
    // A name of this run alone: links to /bin/sh and /bin/sleep under it.
    std::string unique = "cvbl" + std::to_string(::getpid());

    void TearDown() override {
        bl.stop();
        bl.init(json::object());
        MonitorDirs::TearDown();
    }
    std::string link(const std::string& target, const std::string& name) {
        const std::string path = root.file(name);
        std::filesystem::create_symlink(target, path);
        return path;
    }
    static bool gone(cv_common::ChildProcess& child, int ms) {
        int code = -1;
        return child.wait(ms, &code) && code == 128 + SIGKILL;
    }
};

TEST_F(ProcessBlacklistPass, EndsListedProcessesWithTheirChildren) {
    const std::string shell = link("/bin/sh", unique + "a");
    const std::string sleeper = link("/bin/sleep", unique + "b.exe");
    const std::string spared = link("/bin/sleep", unique + "c");
    cv_common::ChildProcess a, b, c;
    // The shell's child sleeps under another name: it goes as a descendant.
    const std::string childPidFile = root.file("child.pid");
    ASSERT_TRUE(a.spawn(shell, {"-c", "sleep 30 & echo $! > " + childPidFile + "; wait"}, "", ""));
    ASSERT_TRUE(b.spawn(sleeper, {"30"}, "", ""));
    ASSERT_TRUE(c.spawn(spared, {"30"}, "", ""));
    std::string childPid;
    for (int i = 0; i < 200 && childPid.empty(); ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
        childPid = cv_test::readFile(childPidFile);
        while (!childPid.empty() && (childPid.back() == '\n')) childPid.pop_back();
    }
    ASSERT_FALSE(childPid.empty());

    bl.init(json{{"enabled", true},
                 {"blacklist", {unique + "A.EXE", unique + "b", "q q", "a&b", 7, unique + "zz"}}});
    EXPECT_NE(log().find("[ProcessBlacklist] init enabled= true  count= 5"), std::string::npos);
    bl.killListed();
    EXPECT_TRUE(gone(a, 2000));
    EXPECT_TRUE(gone(b, 2000));
    for (int i = 0; i < 200 && ::kill(static_cast<pid_t>(std::stoll(childPid)), 0) == 0; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_NE(::kill(static_cast<pid_t>(std::stoll(childPid)), 0), 0) << "the descendant ended too";
    EXPECT_EQ(::kill(static_cast<pid_t>(c.pid()), 0), 0) << "an unlisted name lives";
    const std::string l = log();
    EXPECT_NE(l.find("[ProcessBlacklist] killed process:  " + unique + "A.EXE"), std::string::npos);
    EXPECT_NE(l.find("[ProcessBlacklist] killed process:  " + unique + "b"), std::string::npos);
    EXPECT_EQ(l.find("killed process:  " + unique + "zz"), std::string::npos) << "nothing of that name ran";
    EXPECT_NE(l.find("[ProcessBlacklist] skipping invalid name:  q q"), std::string::npos);
    EXPECT_NE(l.find("[ProcessBlacklist] skipping invalid name:  a&b"), std::string::npos);
    c.terminateTree();
}

TEST_F(ProcessBlacklistPass, WorkerPassesAndStop) {
    // Disabled: no thread, and stop writes nothing.
    bl.init(json::parse(R"({"enabled":false,"blacklist":["x"]})"));
    bl.start();
    EXPECT_FALSE(bl.running());
    EXPECT_NE(log().find("[ProcessBlacklist] disabled, not starting"), std::string::npos);
    bl.stop();
    EXPECT_EQ(log().find("[ProcessBlacklist] stopped"), std::string::npos);

    // Enabled: the first pass at once, stop within about 200 ms.
    const std::string sleeper = link("/bin/sleep", unique + "w");
    cv_common::ChildProcess a;
    ASSERT_TRUE(a.spawn(sleeper, {"30"}, "", ""));
    bl.init(json{{"enabled", true}, {"blacklist", {unique + "w"}}});
    bl.start();
    EXPECT_TRUE(bl.running());
    EXPECT_TRUE(gone(a, 3000));
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    const auto t0 = std::chrono::steady_clock::now();
    bl.stop();
    EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(200));
    EXPECT_FALSE(bl.running());
    EXPECT_NE(log().find("[ProcessBlacklist] started"), std::string::npos);
    EXPECT_NE(log().find("[ProcessBlacklist] stopped"), std::string::npos);
}

} // namespace
