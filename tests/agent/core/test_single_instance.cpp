#include "agent/core/single_instance.h"

#include "tests/support/test_support.h"

#include <gtest/gtest.h>

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <thread>

using cv_agent::SingleInstance;

namespace {

using Clock = std::chrono::steady_clock;

// Every test gets its own socket folder.
struct GuardTest : ::testing::Test {
    cv_test::TempDir dir{"cvguard"};
    cv_test::ScopedEnv runtime{"XDG_RUNTIME_DIR", dir.path()};
    std::string path(const std::string& key) const { return dir.path() + "/corvelware." + key; }
};

sockaddr_un address(const std::string& path) {
    sockaddr_un a {};
    a.sun_family = AF_UNIX;
    std::strncpy(a.sun_path, path.c_str(), sizeof a.sun_path - 1);
    return a;
}

// A raw client: connects, sends `data` (when not empty) and closes unless `keepOpen`.
int rawClient(const std::string& path, const std::string& data, bool keepOpen = false) {
    const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    const sockaddr_un a = address(path);
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&a), sizeof a) != 0) {
        ::close(fd);
        return -1;
    }
    if (!data.empty()) (void)!::write(fd, data.data(), data.size());
    if (keepOpen) return fd;
    ::close(fd);
    return 0;
}

bool waitFor(const std::atomic<int>& counter, int value, int ms) {
    const auto end = Clock::now() + std::chrono::milliseconds(ms);
    while (Clock::now() < end) {
        if (counter.load() >= value) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return counter.load() >= value;
}

TEST_F(GuardTest, SecondInstanceHandsOverAndTheFirstIsActivatedOnce) {
    SingleInstance first("agent.active");
    std::atomic<int> activations{0};
    first.setActivationCallback([&] { ++activations; });
    ASSERT_EQ(first.acquire(), SingleInstance::Acquired);
    EXPECT_EQ(first.pipeName(), "corvelware.agent.active");
    EXPECT_EQ(first.socketPath(), path("agent.active"));
    struct stat st {};
    ASSERT_EQ(::lstat(first.socketPath().c_str(), &st), 0);
    EXPECT_TRUE(S_ISSOCK(st.st_mode));
    EXPECT_EQ(st.st_mode & 0777, 0600u);

    {
        SingleInstance second("agent.active");
        EXPECT_EQ(second.acquire(), SingleInstance::AlreadyRunning);
        second.stop();   // nothing to stop
        second.stop();
    }
    EXPECT_TRUE(waitFor(activations, 1, cv_test::kHangGuardMs));
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_EQ(activations.load(), 1);

    // Another key is another name.
    SingleInstance other("agent.other");
    EXPECT_EQ(other.acquire(), SingleInstance::Acquired);

    first.stop();
    first.stop();
    EXPECT_FALSE(cv_test::fileExists(path("agent.active"))) << "the socket goes with its owner";
    SingleInstance next("agent.active");
    EXPECT_EQ(next.acquire(), SingleInstance::Acquired);
}

TEST_F(GuardTest, OnlyDataHoldingActivateCounts) {
    SingleInstance guard("k");
    std::atomic<int> activations{0};
    ASSERT_EQ(guard.acquire(), SingleInstance::Acquired);
    // Before a callback is set, an activation is read and dropped.
    ASSERT_EQ(rawClient(path("k"), "ACTIVATE"), 0);
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    guard.setActivationCallback([&] { ++activations; });

    struct Case {
        std::string data;
        int counted;
    };
    const Case cases[] = {
        {"hello\nACTIVATE\n", 1},
        {"ACTIVAT", 0},
        {"", 0},
        {"activate", 0},
        {std::string(60, 'x') + "ACTIVATE", 0},   // beyond the 63 bytes read
        {"ACTIVATE", 1},
    };
    int expected = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.data);
        ASSERT_EQ(rawClient(path("k"), c.data), 0);
        expected += c.counted;
        if (c.counted) EXPECT_TRUE(waitFor(activations, expected, cv_test::kHangGuardMs));
        else std::this_thread::sleep_for(std::chrono::milliseconds(100));
        EXPECT_EQ(activations.load(), expected);
    }
}

TEST_F(GuardTest, SilentClientDoesNotBlockStopOrLaterActivations) {
    SingleInstance guard("k");
    std::atomic<int> activations{0};
    guard.setActivationCallback([&] { ++activations; });
    ASSERT_EQ(guard.acquire(), SingleInstance::Acquired);

    const int silent = rawClient(path("k"), "", true);
    ASSERT_GE(silent, 0);
    // The silent client is dropped after a second; the next one is then served.
    ASSERT_EQ(rawClient(path("k"), "ACTIVATE"), 0);
    EXPECT_TRUE(waitFor(activations, 1, cv_test::kHangGuardMs));

    const int silent2 = rawClient(path("k"), "", true);
    ASSERT_GE(silent2, 0);
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    const auto t0 = Clock::now();
    guard.stop();
    EXPECT_LT(Clock::now() - t0, std::chrono::milliseconds(500)) << "stop does not wait for the silent client";
    ::close(silent);
    ::close(silent2);
}

TEST_F(GuardTest, StaleSocketOfACrashedOwnerIsTakenOver) {
    // A socket file without a listener, as a killed owner leaves it.
    {
        const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
        const sockaddr_un a = address(path("k"));
        ASSERT_EQ(::bind(fd, reinterpret_cast<const sockaddr*>(&a), sizeof a), 0);
        ::close(fd);
    }
    SingleInstance guard("k");
    std::atomic<int> activations{0};
    guard.setActivationCallback([&] { ++activations; });
    EXPECT_EQ(guard.acquire(), SingleInstance::Acquired);
    ASSERT_EQ(rawClient(path("k"), "ACTIVATE"), 0);
    EXPECT_TRUE(waitFor(activations, 1, cv_test::kHangGuardMs));
}

TEST_F(GuardTest, SomethingElseAtTheNameIsNeverRemoved) {
    ASSERT_TRUE(cv_test::writeFile(path("k"), "not a socket"));
    SingleInstance guard("k");
    EXPECT_EQ(guard.acquire(), SingleInstance::Failed);
    EXPECT_EQ(cv_test::readFile(path("k")), "not a socket");
}

TEST_F(GuardTest, BusyOwnerGivesFailedAfterThreeWaits) {
    // An owner that accepts nothing: a backlog of 0 holds one pending connection, after which
    // every further connection attempt is told the owner is busy.
    const int owner = ::socket(AF_UNIX, SOCK_STREAM, 0);
    const sockaddr_un a = address(path("k"));
    ASSERT_EQ(::bind(owner, reinterpret_cast<const sockaddr*>(&a), sizeof a), 0);
    ASSERT_EQ(::listen(owner, 0), 0);
    const int filler = rawClient(path("k"), "", true);
    ASSERT_GE(filler, 0);

    SingleInstance guard("k");
    const auto t0 = Clock::now();
    EXPECT_EQ(guard.acquire(), SingleInstance::Failed);
    const auto waited = Clock::now() - t0;
    EXPECT_GE(waited, std::chrono::milliseconds(3 * SingleInstance::kBusyWaitMs - 50));
    EXPECT_LT(waited, std::chrono::milliseconds(3 * SingleInstance::kBusyWaitMs + 1000));
    EXPECT_TRUE(cv_test::fileExists(path("k"))) << "a busy owner's socket is left alone";
    ::close(filler);
    ::close(owner);
}

TEST_F(GuardTest, StopFromTheCallbackDoesNotDeadlock) {
    SingleInstance guard("k");
    std::atomic<int> activations{0};
    guard.setActivationCallback([&] {
        guard.stop();
        ++activations;
    });
    ASSERT_EQ(guard.acquire(), SingleInstance::Acquired);
    ASSERT_EQ(rawClient(path("k"), "ACTIVATE"), 0);
    EXPECT_TRUE(waitFor(activations, 1, cv_test::kHangGuardMs));
    guard.stop();   // finishes the work from this thread
    EXPECT_FALSE(cv_test::fileExists(path("k")));
}

} // namespace
