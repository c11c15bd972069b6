#include "agent/core/command_line.h"

#include "agent/core/agent_msg_catalog.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <vector>

using cv_agent::CliOptions;

namespace {

struct Argv {
    explicit Argv(std::vector<std::string> a) : args(std::move(a)) {
        args.insert(args.begin(), "cv_agent_mivo");
        for (std::string& s : args) ptrs.push_back(&s[0]);
        ptrs.push_back(nullptr);
    }
    int argc() const { return static_cast<int>(args.size()); }
    char** argv() { return ptrs.data(); }
    std::vector<std::string> args;
    std::vector<char*> ptrs;
};

struct Parsed {
    bool ok;
    CliOptions options;
};

Parsed parse(const std::vector<std::string>& args) {
    Argv a(args);
    CliOptions o;
    o.port = 29295;
    const bool ok = cv_agent::parseCommandLine(a.argc(), a.argv(), o);
    return {ok, o};
}

} // namespace

TEST(CommandLine, FlagsAnywhere) {
    Argv a({"--no-tray", "--json", "--version"});
    EXPECT_TRUE(cv_agent::hasCliFlag(a.argc(), a.argv(), "--version"));
    EXPECT_TRUE(cv_agent::hasCliFlag(a.argc(), a.argv(), "--json"));
    EXPECT_FALSE(cv_agent::hasCliFlag(a.argc(), a.argv(), "--vers"));
    EXPECT_FALSE(cv_agent::hasCliFlag(a.argc(), a.argv(), "cv_agent_mivo")) << "the program name is not an argument";
}

TEST(CommandLine, ParseTable) {
    struct Case {
        std::vector<std::string> args;
        bool ok;
        int port;
        std::string teacherHost;
        std::string bind;
        std::vector<std::string> origins;
        bool help, noTray, afterUpdate;
    };
    const Case cases[] = {
        {{}, true, 29295, "", "", {}, false, false, false},
        {{"--help"}, true, 29295, "", "", {}, true, false, false},
        {{"--no-tray", "--after-update"}, true, 29295, "", "", {}, false, true, true},
        {{"--teacher-host", "--no-tray"}, true, 29295, "--no-tray", "", {}, false, false, false},
        {{"--teacher-host", "a", "--teacher-host", "b"}, true, 29295, "b", "", {}, false, false, false},
        {{"--port", "30000", "--port", "30001"}, true, 30001, "", "", {}, false, false, false},
        {{"--port", "123abc"}, true, 123, "", "", {}, false, false, false},
        {{"--port", "  +77"}, true, 77, "", "", {}, false, false, false},
        {{"--port", "0"}, true, 0, "", "", {}, false, false, false},
        {{"--port", "65535"}, true, 65535, "", "", {}, false, false, false},
        {{"--bind-address", "0.0.0.0"}, true, 29295, "", "0.0.0.0", {}, false, false, false},
        {{"--allowed-origins", "a,,b,"}, true, 29295, "", "", {"a", "", "b"}, false, false, false},
        {{"--allowed-origins", ",a"}, true, 29295, "", "", {"", "a"}, false, false, false},
        {{"--allowed-origins", "x", "--allowed-origins", "y, z"}, true, 29295, "", "", {"x", "y", " z"}, false, false, false},
        // Errors.
        {{"--json"}, false, 29295, "", "", {}, false, false, false},
        {{"--version"}, false, 29295, "", "", {}, false, false, false},
        {{"positional"}, false, 29295, "", "", {}, false, false, false},
        {{"--teacher-host"}, false, 29295, "", "", {}, false, false, false},
        {{"--bind-address"}, false, 29295, "", "", {}, false, false, false},
        {{"--allowed-origins"}, false, 29295, "", "", {}, false, false, false},
        {{"--port"}, false, 29295, "", "", {}, false, false, false},
        {{"--port", "-1"}, false, 29295, "", "", {}, false, false, false},
        {{"--port", "65536"}, false, 29295, "", "", {}, false, false, false},
        {{"--port", "99999999999999999999"}, false, 29295, "", "", {}, false, false, false},
        {{"--port", "x"}, false, 29295, "", "", {}, false, false, false},
        {{"--port", ""}, false, 29295, "", "", {}, false, false, false},
        {{"--PORT", "1"}, false, 29295, "", "", {}, false, false, false},
        {{"--port=1"}, false, 29295, "", "", {}, false, false, false},
        {{"--help", "--bogus"}, false, 29295, "", "", {}, true, false, false},
    };
    for (const Case& c : cases) {
        std::string label;
        for (const std::string& a : c.args) label += "[" + a + "]";
        SCOPED_TRACE(label);
        const Parsed p = parse(c.args);
        EXPECT_EQ(p.ok, c.ok);
        EXPECT_EQ(p.options.port, c.port);
        EXPECT_EQ(p.options.teacherHost, c.teacherHost);
        EXPECT_EQ(p.options.bindAddress, c.bind);
        EXPECT_EQ(p.options.allowedOrigins, c.origins);
        EXPECT_EQ(p.options.help, c.help);
        EXPECT_EQ(p.options.noTray, c.noTray);
        EXPECT_EQ(p.options.afterUpdate, c.afterUpdate);
    }
}

TEST(CommandLine, FreshOptionsHavePortZero) {
    const CliOptions o;
    EXPECT_EQ(o.port, 0);
    EXPECT_TRUE(o.allowedOrigins.empty());
    EXPECT_FALSE(o.help || o.noTray || o.afterUpdate);
}

TEST(CommandLine, VersionLines) {
    cv_agent::AgentProfile p = cv_agent::defaultAgentProfile();
    p.version = "3.0.0";
    p.build = "20261123144859";
    for (bool json : {false, true}) {
        testing::internal::CaptureStdout();
        EXPECT_EQ(cv_agent::printVersion(p, json), 0);
        const std::string out = testing::internal::GetCapturedStdout();
        EXPECT_EQ(out, json ? "{\"schema\":1,\"app\":\"cv_agent_mivo\",\"version\":\"3.0.0\",\"build\":\"20261123144859\","
                              "\"os-arch\":\"uos-amd64\"}\n"
                            : "cv_agent_mivo 3.0.0 (build 20261123144859) os-arch=uos-amd64\n");
    }
}

// The usage goes to standard output for a person at a terminal and a program reading a pipe,
// not into a file or nowhere.
TEST(CommandLine, UsageReadersOfStandardOutput) {
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    EXPECT_TRUE(cv_agent::isTerminalOrPipe(fds[1]));
    EXPECT_TRUE(cv_agent::isTerminalOrPipe(fds[0]));
    ::close(fds[0]);
    ::close(fds[1]);

    const int terminal = ::posix_openpt(O_RDWR | O_NOCTTY);
    ASSERT_GE(terminal, 0);
    ASSERT_EQ(::grantpt(terminal), 0);
    ASSERT_EQ(::unlockpt(terminal), 0);
    const int side = ::open(::ptsname(terminal), O_RDWR | O_NOCTTY);
    ASSERT_GE(side, 0);
    EXPECT_TRUE(cv_agent::isTerminalOrPipe(side));
    ::close(side);
    ::close(terminal);

    std::FILE* file = std::tmpfile();
    ASSERT_NE(file, nullptr);
    EXPECT_FALSE(cv_agent::isTerminalOrPipe(::fileno(file)));
    std::fclose(file);
    const int nowhere = ::open("/dev/null", O_WRONLY);
    ASSERT_GE(nowhere, 0);
    EXPECT_FALSE(cv_agent::isTerminalOrPipe(nowhere));
    ::close(nowhere);
    EXPECT_FALSE(cv_agent::isTerminalOrPipe(-1));
}
