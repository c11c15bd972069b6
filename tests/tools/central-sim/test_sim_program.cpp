// The cv_central_sim program: command line, serving, stopping on SIGTERM.

#include "tests/console/httpsvr/wire_client.h"
#include "tests/support/test_support.h"

#include <gtest/gtest.h>
#include <httplib.h>
#include <nlohmann/json.hpp>

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace {

std::string simProgram() { return cv_test::binaryDir() + "/bin/cv_central_sim"; }

// Starts the program with its output in files of the given folder; returns the pid (or -1).
pid_t spawnSim(const std::vector<std::string>& args, const cv_test::TempDir& dir) {
    std::vector<std::string> all = {simProgram()};
    all.insert(all.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (auto& a : all) argv.push_back(&a[0]);
    argv.push_back(nullptr);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 1, dir.file("stdout").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_addopen(&fa, 2, dir.file("stderr").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    pid_t pid = -1;
    if (posix_spawn(&pid, argv[0], &fa, nullptr, argv.data(), environ) != 0) pid = -1;
    posix_spawn_file_actions_destroy(&fa);
    return pid;
}

// Waits up to timeoutMs for the process to end; its exit code, or -1 when it is still running.
int waitExit(pid_t pid, int timeoutMs) {
    for (int waited = 0; waited <= timeoutMs; waited += 10) {
        int status = 0;
        if (waitpid(pid, &status, WNOHANG) == pid) return WIFEXITED(status) ? WEXITSTATUS(status) : 128;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return -1;
}

} // namespace

TEST(SimProgram, ServesOnTheGivenPortAndStopsOnSigterm) {
    ASSERT_TRUE(cv_test::fileExists(simProgram())) << simProgram();
    cv_test::TempDir dir("cvsimprog");
    const int port = cv_test::freeLoopbackPort();
    pid_t pid = spawnSim({"--port", std::to_string(port), "--storage", dir.file("store"), "--min-version", "3.1.0"}, dir);
    ASSERT_GT(pid, 0);

    httplib::Client client("127.0.0.1", port);
    client.set_connection_timeout(0, 200000);
    httplib::Result r(nullptr, httplib::Error::Unknown);
    for (int i = 0; i < 250 && !r; ++i) {
        r = client.Post("/sysCommonConfig/getVersion", "", "application/x-www-form-urlencoded");
        if (!r) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    ASSERT_TRUE(r) << cv_test::readFile(dir.file("stderr"));
    const nlohmann::json env = nlohmann::json::parse(r->body, nullptr, false);
    EXPECT_EQ(env["code"], "0");
    EXPECT_EQ(env["data"]["val"], "3.1.0");
    EXPECT_TRUE(cv_test::fileExists(dir.file("store")));

    // A client's open keep-alive connection does not hold the stop.
    wire::Connection open(port);
    ASSERT_TRUE(open.send(wire::request("POST", "/sysCommonConfig/getVersion",
                                        {{"Content-Type", "application/x-www-form-urlencoded"}, {"Content-Length", "0"}})));
    ASSERT_EQ(open.read().status, 200);
    ASSERT_EQ(kill(pid, SIGTERM), 0);
    EXPECT_EQ(waitExit(pid, 1000), 0);
    const std::string out = cv_test::readFile(dir.file("stdout"));
    EXPECT_NE(out.find("[central-sim] listening on http://127.0.0.1:" + std::to_string(port)), std::string::npos) << out;
    EXPECT_NE(cv_test::readFile(dir.file("stderr")).find("[central-sim] POST /sysCommonConfig/getVersion -> 200"),
              std::string::npos);
}

TEST(SimProgram, RefusesBadArguments) {
    cv_test::TempDir dir("cvsimprog");
    struct Case {
        std::vector<std::string> args;
        int exitCode;
    };
    const std::vector<Case> cases = {
        {{}, 2},
        {{"--port"}, 2},
        {{"--port", "70000"}, 2},
        {{"--port", "0", "--bogus", "1"}, 2},
        {{"--port", "0", "--fixture", dir.file("missing.json")}, 1},
        {{"--help"}, 0},
    };
    for (const Case& c : cases) {
        std::string joined;
        for (const auto& a : c.args) joined += a + " ";
        SCOPED_TRACE(joined);
        pid_t pid = spawnSim(c.args, dir);
        ASSERT_GT(pid, 0);
        const int code = waitExit(pid, 5000);
        if (code < 0) kill(pid, SIGKILL);
        EXPECT_EQ(code, c.exitCode) << cv_test::readFile(dir.file("stderr"));
    }
}
