#include "agent/tray/connection_sweep.h"

#include "common/platform/net_util.h"
#include "tests/agent/tray/fake_consoles.h"
#include "tests/support/log_capture.h"
#include "tests/support/loopback_ports.h"
#include "tests/support/test_support.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>

using namespace cv_agent;
using cv_discovery_test::FakeConsole;
using cv_discovery_test::healthReply;
using cv_discovery_test::RawPeer;
using cv_discovery_test::suiteData;

namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

struct Attempts {
    std::mutex mu;
    std::vector<std::pair<std::string, Clock::time_point>> list;
    SweepAttemptObserver observer() {
        return [this](const std::string& host, Clock::time_point at) {
            std::lock_guard<std::mutex> lock(mu);
            list.emplace_back(host, at);
        };
    }
    // The most attempts started within any window of `span` (both ends inside).
    size_t busiestWindow(Clock::duration span) {
        size_t most = 0;
        for (size_t i = 0; i < list.size(); ++i) {
            size_t n = 0;
            for (size_t j = i; j < list.size() && list[j].second - list[i].second < span; ++j) ++n;
            most = std::max(most, n);
        }
        return most;
    }
};

// The peers of one port on five loopback addresses; silent's backlog is filled by the test.
struct SharedPortPeers {
    static std::vector<std::string> addresses() {
        return {"127.0.0.2", "127.0.0.3", "127.0.0.4", "127.0.0.1", "127.0.0.6"};
    }
    explicit SharedPortPeers(int p)
        : port(p), first("127.0.0.2", p), second("127.0.0.3", p), third("127.0.0.4", p), loopback("127.0.0.1", p),
          silent("127.0.0.6", false, p, 0) {}
    bool allBound() const {
        return port > 0 && first.port() == port && second.port() == port && third.port() == port &&
               loopback.port() == port && silent.port() == port;
    }
    int port;
    FakeConsole first;
    FakeConsole second;
    FakeConsole third;
    FakeConsole loopback;
    RawPeer silent;
};

class SweepTest : public ::testing::Test {
protected:
    cv_test::ScopedEnv loopbackList{cv_common::net_util::kTestNetworksVariable, std::string("127.0.0.0/28")};
    std::atomic<bool> stop{false};
};

} // namespace

TEST_F(SweepTest, RateWindowAndItsDefault) {
    // Listeners that accept on 127.0.0.1 .. 127.0.0.60 of one port; no health check runs (the
    // health deadline has passed), so only the start times matter.
    const int port = cv_test::freeLoopbackPort();
    std::vector<std::unique_ptr<RawPeer>> peers;
    std::vector<std::string> candidates;
    for (int i = 1; i <= 60; ++i) {
        const std::string host = "127.0.0." + std::to_string(i);
        peers.push_back(std::make_unique<RawPeer>(host, false, port, 64));
        candidates.push_back(host);
    }
    struct Case {
        int rate;
        size_t perSecond;
    };
    for (const Case c : {Case{20, 20}, Case{0, 50}, Case{-3, 50}}) {
        SCOPED_TRACE(c.rate);
        std::vector<std::string> list(candidates.begin(), candidates.begin() + (c.rate == 20 ? 30 : 60));
        Attempts attempts;
        SweepStats stats;
        const auto start = Clock::now();
        sweep(list, port, stop, start + std::chrono::seconds(10), start, c.rate, ScanOptions{}, stats, attempts.observer());
        EXPECT_EQ(attempts.list.size(), list.size());
        EXPECT_EQ(attempts.busiestWindow(std::chrono::seconds(1)), c.perSecond);
        EXPECT_GE(Clock::now() - start, std::chrono::seconds(1)) << "the rest waits for the window";
        EXPECT_EQ(stats.tcpReachable, static_cast<int>(list.size()));
        EXPECT_TRUE(stats.results.empty()) << "no health check after its deadline";
    }
}

TEST_F(SweepTest, SilentHostsHoldAtMost48PlacesFor300Ms) {
    // A listener whose accept queue is full: further connections neither complete nor fail.
    RawPeer silent("127.0.0.5", false, 0, 0);
    std::vector<int> fillers;
    for (int i = 0; i < 4; ++i) {
        const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
        sockaddr_in sa{};
        sa.sin_family = AF_INET;
        sa.sin_port = htons(static_cast<uint16_t>(silent.port()));
        ::inet_pton(AF_INET, "127.0.0.5", &sa.sin_addr);
        ::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
        fillers.push_back(fd);
    }
    std::this_thread::sleep_for(milliseconds(100));
    const std::vector<std::string> candidates(100, "127.0.0.5");
    Attempts attempts;
    SweepStats stats;
    const auto start = Clock::now();
    sweep(candidates, silent.port(), stop, start + std::chrono::seconds(10), start + std::chrono::seconds(10), 1000,
          ScanOptions{}, stats, attempts.observer());
    const auto took = Clock::now() - start;
    for (int fd : fillers) ::close(fd);
    ASSERT_EQ(attempts.list.size(), candidates.size());
    EXPECT_EQ(attempts.busiestWindow(milliseconds(300)), 48u);
    // 48, 48 and 4 attempts, each batch dropped after 300 ms.
    EXPECT_GE(took, milliseconds(900));
    EXPECT_LT(took, milliseconds(2000));
    EXPECT_EQ(stats.tcpReachable, 0);
}

TEST_F(SweepTest, HitsLimitsAndDeadlines) {
    // Three consoles, one on the loopback host and a silent listener, all on one port: a port free
    // on all five addresses is looked for until every peer could take it (another program may take
    // it in between).
    std::unique_ptr<SharedPortPeers> peers;
    for (int attempt = 0; attempt < 20 && !peers; ++attempt) {
        peers = std::make_unique<SharedPortPeers>(cv_test::portFreeOnAll(SharedPortPeers::addresses()));
        if (!peers->allBound()) peers.reset();
    }
    ASSERT_TRUE(peers) << "no port free on " << ::testing::PrintToString(SharedPortPeers::addresses());
    FakeConsole& first = peers->first;
    FakeConsole& second = peers->second;
    FakeConsole& third = peers->third;
    FakeConsole& loopback = peers->loopback;
    const int port = peers->port;
    for (FakeConsole* c : {&first, &second, &third, &loopback}) c->answer(200, healthReply(suiteData("3.0.0", R"(,"teacherName":"Li")")));
    std::vector<int> fillers;
    for (int i = 0; i < 4; ++i) {
        const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
        sockaddr_in sa{};
        sa.sin_family = AF_INET;
        sa.sin_port = htons(static_cast<uint16_t>(port));
        ::inet_pton(AF_INET, "127.0.0.6", &sa.sin_addr);
        ::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
        fillers.push_back(fd);
    }
    const std::vector<std::string> three{"127.0.0.2", "127.0.0.3", "127.0.0.4"};
    const auto hits = [&] { return first.hits() + second.hits() + third.hits(); };

    {   // The loopback host connects but is never checked.
        SweepStats stats;
        const auto now = Clock::now();
        sweep({"127.0.0.1"}, port, stop, now + std::chrono::seconds(5), now + std::chrono::seconds(5), 50, {}, stats);
        EXPECT_EQ(stats.tcpReachable, 1);
        EXPECT_TRUE(stats.results.empty());
        EXPECT_EQ(loopback.hits(), 0);
    }
    // The hosts in the order their health requests arrived.
    std::mutex checkedMu;
    std::vector<std::string> checked;
    const auto noteChecks = [&](bool on) {
        for (FakeConsole* c : {&first, &second, &third}) {
            FakeConsole* self = c;
            c->setOnHit(on ? std::function<void()>([&, self] {
                std::lock_guard<std::mutex> lock(checkedMu);
                checked.push_back(self == &first ? "127.0.0.2" : self == &second ? "127.0.0.3" : "127.0.0.4");
            })
                           : std::function<void()>());
        }
        checked.clear();
    };
    // Hosts that connect in the same poll are checked in candidate order, however the list runs.
    const std::vector<std::string> unsorted{"127.0.0.4", "127.0.0.2", "127.0.0.3"};
    {   // No limit: every healthy host, with its name and the DEBUG line.
        noteChecks(true);
        SweepStats stats;
        const auto now = Clock::now();
        sweep(unsorted, port, stop, now + std::chrono::seconds(5), now + std::chrono::seconds(5), 50, {}, stats);
        EXPECT_EQ(checked, unsorted);
        EXPECT_EQ(stats.results.size(), 3u);
        EXPECT_EQ(stats.tcpReachable, 3);
        EXPECT_TRUE(stats.firstHit);
        EXPECT_FALSE(stats.hitLimitReached);
        for (const DiscoverResult& r : stats.results) {
            EXPECT_EQ(r.port, port);
            EXPECT_EQ(r.teacherName, "Li");
        }
    }
    {   // The hit limit.
        SweepStats stats;
        ScanOptions options;
        options.maxHits = 2;
        checked.clear();
        const auto now = Clock::now();
        sweep(unsorted, port, stop, now + std::chrono::seconds(5), now + std::chrono::seconds(5), 50, options, stats);
        EXPECT_EQ(checked, (std::vector<std::string>{"127.0.0.4", "127.0.0.2"}));
        EXPECT_EQ(stats.results.size(), 2u);
        EXPECT_TRUE(stats.hitLimitReached);
        noteChecks(false);
    }
    {   // The health deadline: reachable, never checked.
        const int before = hits();
        SweepStats stats;
        const auto now = Clock::now();
        sweep(three, port, stop, now + std::chrono::seconds(5), now, 50, {}, stats);
        EXPECT_EQ(stats.tcpReachable, 3);
        EXPECT_TRUE(stats.results.empty());
        EXPECT_EQ(hits(), before);
    }
    {   // The settle window: one hit, then silent hosts until 1500 ms after it.
        std::vector<std::string> candidates{"127.0.0.2"};
        candidates.insert(candidates.end(), 200, "127.0.0.6");
        SweepStats stats;
        ScanOptions options;
        options.settleAfterFirstHit = true;
        const auto now = Clock::now();
        sweep(candidates, port, stop, now + std::chrono::seconds(8), now + std::chrono::seconds(8), 20, options, stats);
        const auto end = Clock::now();
        ASSERT_TRUE(stats.firstHit);
        EXPECT_EQ(stats.results.size(), 1u);
        EXPECT_GE(end - stats.firstHitAt, milliseconds(1500));
        EXPECT_LT(end - stats.firstHitAt, milliseconds(2000));
    }
    {   // The sweep deadline ends a sweep of silent hosts.
        SweepStats stats;
        const auto now = Clock::now();
        sweep(std::vector<std::string>(200, "127.0.0.6"), port, stop, now + milliseconds(700), now + milliseconds(700),
              50, {}, stats);
        EXPECT_LT(Clock::now() - now, milliseconds(900));
    }
    {   // Stop during a check: that check's result counts, no further check runs.
        first.setOnHit([this] { stop = true; });
        second.setOnHit([this] { stop = true; });
        third.setOnHit([this] { stop = true; });
        const int before = hits();
        SweepStats stats;
        const auto now = Clock::now();
        sweep(three, port, stop, now + std::chrono::seconds(5), now + std::chrono::seconds(5), 50, {}, stats);
        EXPECT_EQ(stats.results.size(), 1u);
        EXPECT_EQ(hits(), before + 1);
        stop = false;
        // Set before the start: nothing at all.
        stop = true;
        SweepStats none;
        sweep(three, port, stop, now + std::chrono::seconds(5), now + std::chrono::seconds(5), 50, {}, none);
        EXPECT_EQ(none.tcpReachable, 0);
        stop = false;
        for (FakeConsole* c : {&first, &second, &third}) c->setOnHit(nullptr);
    }
    {   // Nothing to try, and addresses that are no IPv4 literal.
        SweepStats stats;
        const auto now = Clock::now();
        sweep({}, port, stop, now + std::chrono::seconds(5), now + std::chrono::seconds(5), 50, {}, stats);
        sweep({"teacher-pc", "", "1.2.3.999"}, port, stop, now + std::chrono::seconds(5), now + std::chrono::seconds(5), 50,
              {}, stats);
        EXPECT_LT(Clock::now() - now, milliseconds(200));
        EXPECT_EQ(stats.tcpReachable, 0);
        EXPECT_TRUE(stats.results.empty());
    }
    for (int fd : fillers) ::close(fd);
}
