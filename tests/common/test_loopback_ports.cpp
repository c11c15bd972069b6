// The tests' free ports: handed out once on the machine while the program that took them runs.
#include "tests/support/loopback_ports.h"
#include "tests/support/test_support.h"

#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <set>

namespace {

// Runs `body` in a forked child; its exit code (0..255), or -1 when it did not end normally.
template <class F>
int inChild(F body) {
    const pid_t pid = ::fork();
    if (pid == 0) ::_exit(body());
    int status = 0;
    if (pid < 0 || ::waitpid(pid, &status, 0) != pid || !WIFEXITED(status)) return -1;
    return WEXITSTATUS(status);
}

} // namespace

TEST(TestPorts, APortHandedOutIsNotHandedOutAgainWhileItsProgramRuns) {
    std::set<int> ports;
    for (int i = 0; i < 20; ++i) {
        const int port = cv_test::freeLoopbackPort();
        ASSERT_GT(port, 0);
        EXPECT_TRUE(ports.insert(port).second) << "port " << port << " handed out twice";
    }
    const int held = *ports.begin();
    EXPECT_FALSE(cv_test::claimTestPort(held)) << "a claimed port was claimed again in its own program";

    // Another program (a child with its own claims) neither claims nor receives the held ports.
    EXPECT_EQ(inChild([&] { return cv_test::claimTestPort(held) ? 1 : 0; }), 0);
    EXPECT_EQ(inChild([&] {
                  for (int i = 0; i < 50; ++i)
                      if (ports.count(cv_test::freeLoopbackPort())) return 1;
                  return 0;
              }),
              0);

    // The child's claims ended with it: a port it took can be claimed here afterwards.
    int childPort = 0;
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    EXPECT_EQ(inChild([&] {
                  const int p = cv_test::freeLoopbackPort();
                  return ::write(fds[1], &p, sizeof p) == static_cast<ssize_t>(sizeof p) ? 0 : 1;
              }),
              0);
    ASSERT_EQ(::read(fds[0], &childPort, sizeof childPort), static_cast<ssize_t>(sizeof childPort));
    ::close(fds[0]);
    ::close(fds[1]);
    ASSERT_GT(childPort, 0);
    EXPECT_TRUE(cv_test::claimTestPort(childPort));
}

TEST(TestPorts, PortsFreeOnSeveralAddressesAreClaimedToo) {
    const int port = cv_test::portFreeOnAll({"127.0.0.1", "127.0.0.2"});
    ASSERT_GT(port, 0);
    EXPECT_FALSE(cv_test::claimTestPort(port));
    EXPECT_NE(cv_test::freeLoopbackPort(), port);
}
