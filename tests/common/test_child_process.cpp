#include "common/child_process.h"

#include "tests/support/test_support.h"

#include <gtest/gtest.h>

#include <signal.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <functional>
#include <memory>
#include <thread>

using cv_common::ChildProcess;
using cv_common::UniqueHandle;

namespace {

const std::vector<std::string> kNoArgs;

bool waitUntil(const std::function<bool()>& pred, int ms = cv_test::kHangGuardMs) {
    auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    while (std::chrono::steady_clock::now() < end) {
        if (pred()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return pred();
}

// Alive and not a zombie.
bool running(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    if (!in || !std::getline(in, line)) return false;
    size_t paren = line.rfind(')');
    return paren != std::string::npos && paren + 2 < line.size() && line[paren + 2] != 'Z';
}

bool gone(pid_t pid) { return waitUntil([pid] { return !running(pid); }); }

// Reads the pid a child script wrote, once the line is complete.
pid_t readPid(const std::string& file) {
    pid_t pid = 0;
    waitUntil([&] {
        std::string s = cv_test::readFile(file);
        if (s.empty() || s.back() != '\n') return false;
        pid = static_cast<pid_t>(std::stol(s));
        return true;
    });
    return pid;
}

} // namespace

TEST(ChildProcessTest, RefusesBadRequests) {
    cv_test::TempDir tmp;
    const std::string plain = tmp.file("plain.txt");
    ASSERT_TRUE(cv_test::writeFile(plain, "not a program"));
    chmod(plain.c_str(), 0644);
    const std::string missingDirOut = tmp.file("nodir/out.txt");
    const std::string badUtf8 = tmp.path() + "/\xff\xfe";

    struct Case {
        std::string exe, out, err, expected;
    } cases[] = {
        {"", "", "", "exePath is empty"},
        {badUtf8, "", "", "exePath is not valid UTF-8: " + badUtf8},
        {tmp.path(), "", "", "executable not found: " + tmp.path()},
        {tmp.file("missing"), "", "", "executable not found: " + tmp.file("missing")},
        {"/bin/echo", missingDirOut, "", "cannot open stdout file: " + missingDirOut},
        {"/bin/echo", tmp.file("o.txt"), missingDirOut, "cannot open stderr file: " + missingDirOut},
        {plain, "", "", "CreateProcessW failed err=13 exe=" + plain},
    };
    for (const Case& c : cases) {
        ChildProcess p;
        std::string err;
        EXPECT_FALSE(p.spawn(c.exe, kNoArgs, c.out, c.err, &err)) << c.exe;
        EXPECT_EQ(err, c.expected);
        EXPECT_EQ(p.pid(), -1);
        int code = 5;
        EXPECT_FALSE(p.wait(0, &code));
        EXPECT_EQ(code, -1);
    }
}

TEST(ChildProcessTest, SecondSpawnWhileRunningIsRefused) {
    ChildProcess p;
    ASSERT_TRUE(p.spawn("/bin/sleep", {"30"}, "", ""));
    std::string err;
    EXPECT_FALSE(p.spawn("/bin/echo", kNoArgs, "", "", &err));
    EXPECT_EQ(err, "already spawned");
    p.terminateTree();
    int code = 0;
    ASSERT_TRUE(p.wait(-1, &code));
    EXPECT_EQ(code, 128 + SIGKILL);
    // Once the exit is collected the object can start again.
    EXPECT_TRUE(p.spawn("/bin/echo", kNoArgs, "", ""));
    EXPECT_TRUE(p.wait(-1));
}

TEST(ChildProcessTest, CapturesOutputAndExitCode) {
    cv_test::TempDir tmp;
    const std::string out = tmp.file("out.txt"), err = tmp.file("err.txt"), both = tmp.file("both.txt");
    const std::string script = "echo to-out; echo to-err >&2; exit 7";

    ChildProcess split;
    ASSERT_TRUE(split.spawn("/bin/sh", {"-c", script}, out, err));
    int code = 0;
    ASSERT_TRUE(split.wait(-1, &code));
    EXPECT_EQ(code, 7);
    EXPECT_EQ(cv_test::readFile(out), "to-out\n");
    EXPECT_EQ(cv_test::readFile(err), "to-err\n");

    // The same path for both streams gives one file with both; an old file is replaced.
    ASSERT_TRUE(cv_test::writeFile(both, "old content that must go away\n"));
    ChildProcess joined;
    ASSERT_TRUE(joined.spawn("/bin/sh", {"-c", script}, both, both));
    ASSERT_TRUE(joined.wait(-1, &code));
    EXPECT_EQ(cv_test::readFile(both), "to-out\nto-err\n");

    // After the exit, wait answers at once with the kept code.
    code = 0;
    EXPECT_TRUE(joined.wait(0, &code));
    EXPECT_EQ(code, 7);
    EXPECT_TRUE(joined.exited());
}

TEST(ChildProcessTest, ArgumentsArriveExactlyWithoutAShell) {
    cv_test::TempDir tmp;
    const std::string out = tmp.file("argv.txt");
    const std::vector<std::string> args = {
        "plain", "with space", "say \"hi\"", "C:\\Program Files\\dir\\", "back\\slash\\no\\space", "",
        "$HOME;`id`|*", "tab\there"};
    std::vector<std::string> argv = {"<%s>\n"};
    argv.insert(argv.end(), args.begin(), args.end());
    ChildProcess p;
    ASSERT_TRUE(p.spawn("/usr/bin/printf", argv, out, ""));
    ASSERT_TRUE(p.wait(-1));
    std::string expected;
    for (const std::string& a : args) expected += "<" + a + ">\n";
    EXPECT_EQ(cv_test::readFile(out), expected);
}

TEST(ChildProcessTest, WaitTimesOut) {
    ChildProcess p;
    ASSERT_TRUE(p.spawn("/bin/sleep", {"30"}, "", ""));
    int code = 9;
    EXPECT_FALSE(p.wait(0, &code));
    EXPECT_EQ(code, -1);
    auto t0 = std::chrono::steady_clock::now();
    EXPECT_FALSE(p.wait(50, &code));
    EXPECT_GE(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(45));
    EXPECT_TRUE(running(static_cast<pid_t>(p.pid())));
}

TEST(ChildProcessTest, DestroyingAnOwnedChildKillsTheWholeTree) {
    cv_test::TempDir tmp;
    const std::string pidFile = tmp.file("grandchild.pid");
    pid_t child = 0, grandchild = 0;
    {
        ChildProcess p;
        ASSERT_TRUE(p.spawn("/bin/sh", {"-c", "sleep 30 & echo $! > \"$0\"; wait", pidFile}, "", ""));
        child = static_cast<pid_t>(p.pid());
        grandchild = readPid(pidFile);
        ASSERT_GT(grandchild, 0);
        ASSERT_TRUE(running(grandchild));
    }
    EXPECT_TRUE(gone(child));
    EXPECT_TRUE(gone(grandchild));
}

TEST(ChildProcessTest, TerminateTreeKillsDescendants) {
    cv_test::TempDir tmp;
    const std::string pidFile = tmp.file("grandchild.pid");
    ChildProcess p;
    ASSERT_TRUE(p.spawn("/bin/sh", {"-c", "sleep 30 & echo $! > \"$0\"; wait", pidFile}, "", ""));
    pid_t grandchild = readPid(pidFile);
    ASSERT_GT(grandchild, 0);
    p.terminateTree();
    int code = 0;
    ASSERT_TRUE(p.wait(2000, &code));
    EXPECT_EQ(code, 128 + SIGKILL);
    EXPECT_TRUE(gone(grandchild));
}

TEST(ChildProcessTest, CollectingTheExitEndsWhatTheChildLeftRunning) {
    cv_test::TempDir tmp;
    const std::string pidFile = tmp.file("grandchild.pid");
    ChildProcess p;
    ASSERT_TRUE(p.spawn("/bin/sh", {"-c", "sleep 30 > /dev/null 2>&1 & echo $! > \"$0\"", pidFile}, "", ""));
    int code = -1;
    ASSERT_TRUE(p.wait(-1, &code));
    EXPECT_EQ(code, 0);
    pid_t grandchild = readPid(pidFile);
    ASSERT_GT(grandchild, 0);
    EXPECT_TRUE(gone(grandchild));
}

TEST(ChildProcessTest, DetachedChildrenSurviveTheirOwner) {
    cv_test::TempDir tmp;
    const std::string script = "echo $$ > \"$0\"; exec sleep 30";
    struct Case {
        const char* label;
        bool viaSpawnDetached;
    } cases[] = {{"spawnDetached", true}, {"spawn then detach", false}};
    for (const Case& c : cases) {
        const std::string pidFile = tmp.file(std::string(c.viaSpawnDetached ? "a" : "b") + ".pid");
        int64_t reported = 0;
        {
            ChildProcess p;
            if (c.viaSpawnDetached) {
                ASSERT_TRUE(p.spawnDetached("/bin/sh", {"-c", script, pidFile}, "", "", nullptr, &reported)) << c.label;
            } else {
                ASSERT_TRUE(p.spawn("/bin/sh", {"-c", script, pidFile}, "", "")) << c.label;
                p.detach();
            }
            EXPECT_TRUE(p.detached());
            EXPECT_EQ(p.pid(), -1);
            int code = 42;
            EXPECT_FALSE(p.wait(-1, &code)) << c.label;
            EXPECT_EQ(code, 42) << c.label;
        }
        pid_t pid = readPid(pidFile);
        ASSERT_GT(pid, 0) << c.label;
        if (c.viaSpawnDetached) EXPECT_EQ(reported, pid) << "spawnDetached hands back the child's id";
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        EXPECT_TRUE(running(pid)) << c.label;
        kill(pid, SIGKILL);
        EXPECT_TRUE(gone(pid)) << c.label;
    }
}

// The owner dies without running any destructor: owned children go with it, detached ones stay.
TEST(ChildProcessTest, OwnerCrashKillsOwnedChildrenOnly) {
    cv_test::TempDir tmp;
    const std::string ownedPid = tmp.file("owned.pid"), detachedPid = tmp.file("detached.pid");
    const std::string script = "echo $$ > \"$0\"; exec sleep 30";
    pid_t owner = fork();
    ASSERT_GE(owner, 0);
    if (owner == 0) {
        auto* owned = new ChildProcess;  // never destroyed
        ChildProcess detached;
        bool ok = owned->spawn("/bin/sh", {"-c", script, ownedPid}, "", "") &&
                  detached.spawnDetached("/bin/sh", {"-c", script, detachedPid}, "", "");
        if (!ok || readPid(ownedPid) <= 0 || readPid(detachedPid) <= 0) _exit(1);
        raise(SIGKILL);
        _exit(2);
    }
    int status = 0;
    ASSERT_EQ(waitpid(owner, &status, 0), owner);
    ASSERT_TRUE(WIFSIGNALED(status)) << "owner failed to start its children";
    pid_t o = readPid(ownedPid), d = readPid(detachedPid);
    ASSERT_GT(o, 0);
    ASSERT_GT(d, 0);
    EXPECT_TRUE(gone(o));
    EXPECT_TRUE(running(d));
    kill(d, SIGKILL);
    EXPECT_TRUE(gone(d));
}

TEST(UniqueHandleTest, OwnsOneDescriptor) {
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    close(fds[1]);
    UniqueHandle a(fds[0]);
    EXPECT_TRUE(a.valid());
    UniqueHandle b(std::move(a));
    EXPECT_FALSE(a.valid());
    EXPECT_EQ(b.get(), fds[0]);
    b.close();
    EXPECT_FALSE(b.valid());
    EXPECT_EQ(fcntl(fds[0], F_GETFD), -1);  // really closed
    b.close();                              // closing an empty handle is harmless
}
