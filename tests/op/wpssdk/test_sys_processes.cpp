// Ending processes by name, against real placeholder programs. Every test runs under a data root
// of its own, which is all that the by-name functions ever reach.
#include "op/wpssdk/sys_utils.h"

#include "common/child_process.h"
#include "common/cv_file.h"
#include "tests/op/wpssdk/sdk_test_support.h"

#include <gtest/gtest.h>

#include <grp.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <string>
#include <thread>

extern char** environ;

using cv_common::ChildProcess;
using cv_wpssdk_test::OwnDataRoot;
using cv_wpssdk_test::SdkLog;
using cv_wpssdk_test::pieces;

namespace {

std::string commOf(long pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/comm");
    std::string s;
    std::getline(in, s);
    return s;
}

class ProcessKills : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(cv_test::fileExists(cv_wpssdk_test::binProgram("cv_office_host")));
    }
    // A copy of the placeholder under that name, started in the current environment.
    std::unique_ptr<ChildProcess> start(const std::string& name) {
        const std::string path = root_.file("office6/" + name);
        if (!cv_test::fileExists(path)) {
            cv_common::CvFile::mkdirs(root_.file("office6"));
            EXPECT_TRUE(cv_common::CvFile::copyFile(cv_wpssdk_test::binProgram("cv_office_host"), path));
            ::chmod(path.c_str(), 0755);
        }
        auto child = std::make_unique<ChildProcess>();
        std::string err;
        EXPECT_TRUE(child->spawn(path, {}, "/dev/null", "/dev/null", &err)) << err;
        EXPECT_EQ(commOf(static_cast<long>(child->pid())), name.substr(0, 15));
        return child;
    }
    static bool running(ChildProcess& c) { return !c.wait(0); }
    static int endedWith(ChildProcess& c) {
        int code = -1;
        return c.wait(3000, &code) ? code : -1;
    }
    SdkLog log_;
    OwnDataRoot root_;
};

} // namespace

TEST_F(ProcessKills, ExactNamesEndTheHostsInAnyLetterCaseButNotTheRelay) {
    auto wps = start("wps.exe");
    auto et = start("ET.EXE");
    auto wpp = start("Wpp.exe");
    auto relay = start("wpscloudsvr.exe");

    const std::pair<const char*, ChildProcess*> kills[] = {{"WPS", wps.get()}, {"et", et.get()}, {"wpp.EXE", wpp.get()}};
    for (const auto& k : kills) {
        log_.mark();
        EXPECT_TRUE(cv_wpssdk::killProcessExact(k.first)) << k.first;
        EXPECT_EQ(endedWith(*k.second), 128 + SIGKILL) << k.first;
        EXPECT_TRUE(log_.has("[killProcessExact] terminated PID ")) << log_.text();
        EXPECT_TRUE(log_.has(pieces({"(", k.first, ")"})));
    }
    EXPECT_TRUE(running(*relay));

    log_.mark();
    EXPECT_FALSE(cv_wpssdk::killProcessExact("wps"));
    EXPECT_TRUE(log_.has(pieces({"[killProcessExact] no process matched: ", "wps"})));
    EXPECT_FALSE(cv_wpssdk::killProcessExact("wpscloudsvr.exe.exe"));
    EXPECT_FALSE(cv_wpssdk::killProcessExact(""));
    EXPECT_TRUE(running(*relay));
    EXPECT_TRUE(cv_wpssdk::killProcessExact("WPSCLOUDSVR"));
    EXPECT_EQ(endedWith(*relay), 128 + SIGKILL);
}

TEST_F(ProcessKills, PartsEndEveryMatchAndAnswerFalseWhenNothingMatches) {
    auto relay = start("wpscloudsvr.exe");
    auto wps = start("wps.exe");
    auto et = start("et.exe");

    log_.mark();
    EXPECT_TRUE(cv_wpssdk::killProcess("wps"));  // both names hold it; the test program's own does too
    EXPECT_EQ(endedWith(*relay), 128 + SIGKILL);
    EXPECT_EQ(endedWith(*wps), 128 + SIGKILL);
    EXPECT_TRUE(running(*et));
    EXPECT_EQ(log_.count("[killProcess] terminated PID "), 2);
    EXPECT_TRUE(log_.has(pieces({"[killProcess] killed: ", "wps"})));

    log_.mark();
    EXPECT_FALSE(cv_wpssdk::killProcess("wpscloudsvr"));
    EXPECT_TRUE(log_.has(pieces({"[killProcess] no process matched: ", "wpscloudsvr"})));
    EXPECT_FALSE(cv_wpssdk::killProcess("ET"));  // case-sensitive
    EXPECT_FALSE(cv_wpssdk::killProcess(""));    // matches nothing, never everything
    EXPECT_TRUE(running(*et));
    EXPECT_TRUE(cv_wpssdk::killProcess("t.ex"));
    EXPECT_EQ(endedWith(*et), 128 + SIGKILL);
}

TEST_F(ProcessKills, ProcessesOfAnotherDataRootSurvive) {
    cv_test::TempDir otherRoot("cvsdkother");
    std::unique_ptr<ChildProcess> other;
    {
        cv_test::ScopedEnv local("LOCALAPPDATA", otherRoot.path());
        other = start("wps.exe");
    }
    // A process that keeps only HOME as its data root is another root as well.
    std::unique_ptr<ChildProcess> homeOnly;
    {
        cv_test::ScopedEnv local("LOCALAPPDATA", std::nullopt);
        homeOnly = start("wps.exe");
    }
    auto mine = start("wps.exe");
    EXPECT_TRUE(cv_wpssdk::killProcessExact("wps"));
    EXPECT_EQ(endedWith(*mine), 128 + SIGKILL);
    EXPECT_FALSE(cv_wpssdk::killProcessExact("wps"));
    EXPECT_FALSE(cv_wpssdk::killProcess("wps"));
    EXPECT_TRUE(running(*other));
    EXPECT_TRUE(running(*homeOnly));
}

TEST_F(ProcessKills, AsRootProcessesOfAnotherUserSurvive) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to start a process under another user";
    // The copy lies where the other user can run it.
    char dirTemplate[] = "/tmp/cvsdkuid.XXXXXX";
    ASSERT_NE(::mkdtemp(dirTemplate), nullptr);
    const std::string dir = dirTemplate;
    ::chmod(dir.c_str(), 0755);
    const std::string exe = dir + "/wps.exe";
    ASSERT_TRUE(cv_common::CvFile::copyFile(cv_wpssdk_test::binProgram("cv_office_host"), exe));
    ::chmod(exe.c_str(), 0755);

    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        // Same data root in the environment, another user.
        if (::setgroups(0, nullptr) != 0 || ::setgid(65534) != 0 || ::setuid(65534) != 0) _exit(126);
        char* argv[] = {const_cast<char*>(exe.c_str()), nullptr};
        ::execve(exe.c_str(), argv, environ);
        _exit(127);
    }
    for (int i = 0; i < 300 && commOf(pid) != "wps.exe"; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    ASSERT_EQ(commOf(pid), "wps.exe");

    EXPECT_FALSE(cv_wpssdk::killProcessExact("wps"));
    EXPECT_FALSE(cv_wpssdk::killProcess("wps.exe"));
    int status = 0;
    EXPECT_EQ(::waitpid(pid, &status, WNOHANG), 0);  // still running
    ::kill(pid, SIGKILL);
    ::waitpid(pid, &status, 0);
    ::unlink(exe.c_str());
    ::rmdir(dir.c_str());
}
