// Commands, detached starts and port probes.
#include "op/wpssdk/sys_utils.h"

#include "op/wpssdk/sdk_log.h"
#include "tests/op/wpssdk/sdk_test_support.h"
#include "tests/support/test_support.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <sys/stat.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

using cv_wpssdk_test::OwnDataRoot;
using cv_wpssdk_test::SdkLog;
using cv_wpssdk_test::pieces;

namespace {

// A loopback listener; with fill(), its accept queue is full, so further connects hang.
class Listener {
public:
    explicit Listener(int backlog) {
        fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a {};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
        ::listen(fd_, backlog);
        socklen_t len = sizeof a;
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
        port_ = ntohs(a.sin_port);
    }
    ~Listener() {
        for (int c : clients_) ::close(c);
        ::close(fd_);
    }
    int port() const { return port_; }
    // Connects until the kernel stops completing handshakes for this listener.
    void fill() {
        for (int i = 0; i < 8; ++i) {
            int c = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
            sockaddr_in a {};
            a.sin_family = AF_INET;
            a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            a.sin_port = htons(static_cast<uint16_t>(port_));
            ::connect(c, reinterpret_cast<sockaddr*>(&a), sizeof a);
            clients_.push_back(c);
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }

private:
    int fd_ = -1;
    int port_ = 0;
    std::vector<int> clients_;
};

using cv_test::msSince;

} // namespace

TEST(SysExec, ExecCommandReturnsTheOutputAndLogsANonZeroExit) {
    SdkLog log;
    EXPECT_EQ(cv_wpssdk::execCommand("printf 'one\\ntwo'"), "one\ntwo");
    EXPECT_FALSE(log.has("exited with code"));
    const std::string big(10000, 'x');
    EXPECT_EQ(cv_wpssdk::execCommand("printf '%s' " + big + "; echo; echo tail; exit 3"), big + "\ntail\n");
    EXPECT_TRUE(log.has(pieces({"[execCommand] command '", "printf '%s' " + big + "; echo; echo tail; exit 3",
                                "' exited with code ", "3"})));
    EXPECT_EQ(cv_wpssdk::execCommand("exit 1"), "");
}

TEST(SysExec, ExecDetachedStartsProgramsWithoutAShell) {
    SdkLog log;
    OwnDataRoot root;
    const std::string marker = root.file("started");
    // A bare name is looked up on PATH; quotes group one argument; no shell sees ";" or "$".
    ASSERT_TRUE(cv_wpssdk::execDetached("touch \"" + marker + "\" \"" + root.file("a;b $HOME") + "\""));
    for (int i = 0; i < 200 && !cv_test::fileExists(root.file("a;b $HOME")); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_TRUE(cv_test::fileExists(marker));
    EXPECT_TRUE(cv_test::fileExists(root.file("a;b $HOME")));
    EXPECT_TRUE(log.has("[execDetached] launched detached: "));

    log.mark();
    EXPECT_FALSE(cv_wpssdk::execDetached("/no/such/program --x"));
    EXPECT_FALSE(cv_wpssdk::execDetached(""));
    EXPECT_TRUE(log.has(pieces({"[execDetached] CreateProcess failed for: ", "/no/such/program --x"})));
}

TEST(SysExec, StartThroughTheCommandProcessorOpensOnlyRegisteredSchemes) {
    SdkLog log;
    OwnDataRoot root;
    const std::string out = root.file("opened");
    // The registered program lies in a folder whose name has spaces and ";"; "%1" is one argument
    // whatever the URL holds.
    const std::string script = root.file("Program Files; x86/open url.sh");
    ASSERT_TRUE(cv_test::writeFile(script, "#!/bin/sh\nprintf '%s|%s' \"$1\" \"$#\" > '" + out + "'\n"));
    ASSERT_EQ(::chmod(script.c_str(), 0755), 0);
    ASSERT_TRUE(cv_test::writeFile(root.local() + "/cv_registry/HKEY_CLASSES_ROOT.ini",
                                   "[corvelTest\\shell\\open\\command]\n@=\"\\\"" + script + "\\\" \\\"%1\\\"\"\n"));
    ASSERT_TRUE(cv_wpssdk::execDetached("cmd.exe /c start corveltest://go\"x y\";z"));
    for (int i = 0; i < 200 && cv_test::readFile(out).empty(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_EQ(cv_test::readFile(out), "corveltest://gox y;z|1");

    struct Case {
        const char* command;
        const char* logged;
    };
    const Case refused[] = {
        {"cmd.exe /c start nosuch://x", "[execDetached] no program registered for the URL scheme:"},
        {"cmd.exe /c start noscheme", "[execDetached] no program registered for the URL scheme:"},
        {"CMD /C START", "[execDetached] unsupported command processor form"},
        {"cmd.exe /k start corveltest://x", "[execDetached] unsupported command processor form"},
        {"cmd.exe /c del x", "[execDetached] unsupported command processor form"},
    };
    for (const Case& c : refused) {
        log.mark();
        EXPECT_FALSE(cv_wpssdk::execDetached(c.command)) << c.command;
        EXPECT_TRUE(log.has(c.logged)) << c.command << log.text();
        EXPECT_TRUE(log.has(pieces({"[execDetached] CreateProcess failed for: ", c.command})));
    }
}

TEST(SysPorts, OpenClosedAndTimedOutPortsFromTwoThreads) {
    SdkLog log;
    Listener open(512);  // never accepts: every probe stays queued
    Listener full(0);
    full.fill();
    int refusedPort = 0;  // a port that was free a moment ago is refused
    {
        Listener tmp(1);
        refusedPort = tmp.port();
    }

    EXPECT_TRUE(cv_wpssdk::isPortOpen("127.0.0.1", open.port(), 200));
    auto start = std::chrono::steady_clock::now();
    EXPECT_FALSE(cv_wpssdk::isPortOpen("127.0.0.1", refusedPort, 500));
    EXPECT_LT(msSince(start), 400);
    start = std::chrono::steady_clock::now();
    EXPECT_FALSE(cv_wpssdk::isPortOpen("127.0.0.1", full.port(), 300));
    const long long waited = msSince(start);
    EXPECT_GE(waited, 250);
    EXPECT_LT(waited, 2000);
    EXPECT_FALSE(cv_wpssdk::isPortOpen("not-an-address", open.port(), 100));
    EXPECT_FALSE(cv_wpssdk::isPortOpen("127.0.0.1", 70000, 100));

    std::atomic<int> wrong{0};
    auto probe = [&](int port, bool expect) {
        for (int i = 0; i < 20; ++i)
            if (cv_wpssdk::isPortOpen("127.0.0.1", port, 150) != expect) ++wrong;
    };
    std::thread a(probe, open.port(), true), b(probe, refusedPort, false);
    a.join();
    b.join();
    EXPECT_EQ(wrong.load(), 0);
}
