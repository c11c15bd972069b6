#include "agent/tray/discovery.h"

#include "common/platform/net_util.h"
#include "tests/agent/tray/fake_consoles.h"
#include "tests/support/log_capture.h"
#include "tests/support/loopback_ports.h"
#include "tests/support/test_support.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <memory>

using namespace cv_agent;
using cv_common::net_util::LocalNetwork;
using cv_discovery_test::FakeConsole;
using cv_discovery_test::healthReply;
using cv_discovery_test::suiteData;

namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;
using std::chrono::minutes;
using std::chrono::seconds;

// Seeds whose start jitter (when the shuffle draws nothing) is 20 ms and 1935 ms.
constexpr uint32_t kShortJitterSeed = 9;
constexpr uint32_t kLongJitterSeed = 4;

// What the passes of one test answered.
struct Answers {
    std::mutex mu;
    std::condition_variable cv;
    std::vector<std::vector<DiscoverResult>> calls;
    Discovery::Callback callback() {
        return [this](const std::vector<DiscoverResult>& r) {
            std::lock_guard<std::mutex> lock(mu);
            calls.push_back(r);
            cv.notify_all();
        };
    }
    // Waits for the n-th answer (1-based); false after 20 s.
    bool waitFor(size_t n) {
        std::unique_lock<std::mutex> lock(mu);
        return cv.wait_for(lock, seconds(20), [&] { return calls.size() >= n; });
    }
    std::vector<DiscoverResult> last() {
        std::lock_guard<std::mutex> lock(mu);
        return calls.empty() ? std::vector<DiscoverResult>() : calls.back();
    }
    size_t count() {
        std::lock_guard<std::mutex> lock(mu);
        return calls.size();
    }
};

// A steady clock the test moves forward.
struct TestClock {
    std::atomic<int64_t> offsetMs{0};
    void advance(Clock::duration d) { offsetMs += std::chrono::duration_cast<milliseconds>(d).count(); }
    std::function<Clock::time_point()> fn() {
        return [this] { return Clock::now() + milliseconds(offsetMs.load()); };
    }
};

// Sets the loopback network list for the test and empties the adapter cache.
class NetworkList {
public:
    explicit NetworkList(const std::string& value) : env_(cv_common::net_util::kTestNetworksVariable, value) {
        cv_common::net_util::setAdapterSource({});
    }
    ~NetworkList() { cv_common::net_util::setAdapterSource({}); }

private:
    cv_test::ScopedEnv env_;
};

// Waits until the pass's thread has cleared its running flag.
void waitIdle(Discovery& d) {
    for (int i = 0; i < 2000 && d.isRunning(); ++i) std::this_thread::sleep_for(milliseconds(5));
    ASSERT_FALSE(d.isRunning());
}

LocalNetwork network(const std::string& address, int prefix, bool isVirtual = false) {
    LocalNetwork n;
    n.address = address;
    n.prefixLen = prefix;
    n.name = "eth";
    n.isVirtual = isVirtual;
    return n;
}

const std::string kSuite = healthReply(suiteData("3.0.0", R"(,"teacherName":"Li")"));

} // namespace

TEST(DiscoveryOptions, TablesOfThePassAndTheGate) {
    struct Case {
        bool configured, full, useCache, tryConfigured, backoff;
        unsigned hits;
        bool settle;
        int sweepMs, healthMs;
    };
    const Case cases[] = {
        {true, false, true, true, true, 2, true, 6000, 8000},
        {false, false, false, false, true, 8, false, 6000, 8000},
        {true, true, false, false, false, 0, false, 8000, 10000},
        {false, true, false, false, false, 0, false, 8000, 10000},
    };
    for (const Case& c : cases) {
        const ScanOptions o = Discovery::optionsFor(c.configured, c.full);
        EXPECT_EQ(o.useCache, c.useCache);
        EXPECT_EQ(o.tryConfigured, c.tryConfigured);
        EXPECT_EQ(o.applyBackoff, c.backoff);
        EXPECT_EQ(o.maxHits, c.hits);
        EXPECT_EQ(o.settleAfterFirstHit, c.settle);
        EXPECT_EQ(o.sweepBudgetMs, c.sweepMs);
        EXPECT_EQ(o.healthBudgetMs, c.healthMs);
    }
    const std::pair<int, int64_t> gate[] = {{0, 30000}, {1, 30000}, {2, 60000}, {3, 120000}, {30, 120000}};
    for (const auto& g : gate) EXPECT_EQ(Discovery::gateIntervalMs(g.first), g.second) << g.first;
    EXPECT_TRUE(Discovery::ensureWinsock());
}

TEST(DiscoveryCandidates, PriorityHostsCapsAndOwnAddresses) {
    // The configured host, .1, .254, .2, the own address, then the rest of the /24.
    size_t lead = 0;
    const std::vector<LocalNetwork> one{network("192.168.1.37", 24), network("10.9.0.1", 24, true)};
    std::vector<std::string> list = Discovery::orderedCandidates(one, "192.168.1.20", &lead);
    ASSERT_EQ(list.size(), 253u) << "254 hosts less the own address";
    EXPECT_EQ(std::vector<std::string>(list.begin(), list.begin() + 5),
              (std::vector<std::string>{"192.168.1.20", "192.168.1.1", "192.168.1.254", "192.168.1.2", "192.168.1.37"}));
    EXPECT_EQ(lead, 5u);
    EXPECT_EQ(std::count(list.begin(), list.end(), "192.168.1.37"), 1);
    EXPECT_EQ(std::count_if(list.begin(), list.end(), [](const std::string& h) { return h.rfind("10.9.", 0) == 0; }), 0)
        << "a virtual network is never swept";

    // A configured host outside every network, or the own address, is no priority host.
    Discovery::orderedCandidates(one, "172.16.0.9", &lead);
    EXPECT_EQ(lead, 4u);
    Discovery::orderedCandidates(one, "192.168.1.37", &lead);
    EXPECT_EQ(lead, 4u);

    // Two networks share the 1024: a /24 keeps all its hosts, a /16 gets 512 samples.
    const std::vector<LocalNetwork> two{network("192.168.1.37", 24), network("172.16.5.5", 16)};
    list = Discovery::orderedCandidates(two, "", &lead);
    EXPECT_EQ(list.size(), 253u + 512u);
    const std::vector<LocalNetwork> wide{network("172.16.5.5", 16)};
    EXPECT_EQ(Discovery::orderedCandidates(wide, "", &lead).size(), 1024u);
    const std::vector<LocalNetwork> small{network("192.168.7.9", 30)};
    list = Discovery::orderedCandidates(small, "", &lead);
    EXPECT_EQ(list, (std::vector<std::string>{"192.168.7.10"})) << "a /30 has .9 (own) and .10";

    // Nothing to sweep: only virtual networks, /31 and /32, bad records.
    const std::vector<LocalNetwork> none{network("10.0.0.1", 24, true), network("10.1.0.1", 32),
                                         network("10.2.0.1", 31), network("bad", 24)};
    EXPECT_TRUE(Discovery::orderedCandidates(none, "10.1.0.1", &lead).empty());
    EXPECT_EQ(lead, 0u);
}

TEST(DiscoveryPass, PriorityOrderResultsAndCache) {
    // 127.0.0.5/29: hosts .1 to .6, .5 our own. Consoles on every host of one port: .2 and .4
    // healthy, the rest answer 404; the configured host .3 is not healthy. The own address comes
    // in among the priority hosts and the list is cut back to the 5 hosts of the network: .6 drops.
    NetworkList list("127.0.0.5/29");
    const int port = cv_test::portFreeOnAll({"127.0.0.1", "127.0.0.2", "127.0.0.3", "127.0.0.4", "127.0.0.5", "127.0.0.6"});
    std::vector<std::unique_ptr<FakeConsole>> consoles;
    for (int i = 1; i <= 6; ++i) {
        consoles.push_back(std::make_unique<FakeConsole>("127.0.0." + std::to_string(i), port));
        ASSERT_EQ(consoles.back()->port(), port);
        consoles.back()->answer(404, "no");
    }
    consoles[1]->answer(200, kSuite);
    consoles[3]->answer(200, kSuite);

    std::mutex mu;
    std::vector<std::string> attempts;
    Discovery::Seams seams;
    seams.fixedSeed = true;
    seams.seed = kShortJitterSeed;
    seams.observer = [&](const std::string& host, Clock::time_point) {
        std::lock_guard<std::mutex> lock(mu);
        attempts.push_back(host);
    };
    TestClock clock;
    seams.now = clock.fn();
    Discovery discovery(seams);
    Answers answers;
    cv_test::LogCapture log;
    ASSERT_TRUE(discovery.startScan(port, "127.0.0.3", answers.callback(), 50, false));
    ASSERT_TRUE(answers.waitFor(1));
    waitIdle(discovery);
    {
        std::lock_guard<std::mutex> lock(mu);
        ASSERT_GE(attempts.size(), 4u);
        EXPECT_EQ(std::vector<std::string>(attempts.begin(), attempts.begin() + 4),
                  (std::vector<std::string>{"127.0.0.3", "127.0.0.1", "127.0.0.2", "127.0.0.5"}));
    }
    std::vector<DiscoverResult> r = answers.last();
    ASSERT_EQ(r.size(), 2u) << "both healthy consoles, the hit limit of a configured pass";
    EXPECT_EQ(r[0].host, "127.0.0.2") << "priority hosts first";
    EXPECT_EQ(r[1].host, "127.0.0.4");
    EXPECT_EQ(r[0].teacherName, "Li");
    const std::string text = log.take();
    EXPECT_EQ(cv_test::countOf(text, "[Discovery] configured endpoint not healthy, falling back to scan: 127.0.0.3:" +
                                         std::to_string(port)),
              1)
        << text;
    EXPECT_EQ(cv_test::countOf(text, "[Discovery] scanning 5 candidates (port " + std::to_string(port) + ", rate<=50/s)"),
              1)
        << text;
    EXPECT_EQ(cv_test::countOf(text, "[Discovery] scan done, "), 1);

    // One healthy console (.4) found without a configured host is cached ...
    consoles[1]->answer(404, "no");
    clock.advance(seconds(31));
    ASSERT_TRUE(discovery.startScan(port, "", answers.callback(), 50, false));
    ASSERT_TRUE(answers.waitFor(2));
    waitIdle(discovery);
    r = answers.last();
    ASSERT_EQ(r.size(), 1u);
    EXPECT_EQ(r[0].host, "127.0.0.4");

    // ... and tried, 29 minutes later, after the configured host (.3) failed, before any scan.
    const int hitsBefore = consoles[3]->hits();
    clock.advance(minutes(29));
    cv_test::LogCapture log2;
    ASSERT_TRUE(discovery.startScan(port, "127.0.0.3", answers.callback(), 50, false));
    ASSERT_TRUE(answers.waitFor(3));
    waitIdle(discovery);
    std::string t2 = log2.take();
    r = answers.last();
    ASSERT_EQ(r.size(), 1u);
    EXPECT_EQ(r[0].host, "127.0.0.4");
    EXPECT_EQ(consoles[3]->hits(), hitsBefore + 1);
    EXPECT_LT(t2.find("[Discovery] configured endpoint not healthy"), t2.find("[Discovery] cached teacher still healthy: 127.0.0.4"))
        << t2;
    EXPECT_EQ(cv_test::countOf(t2, "[Discovery] scanning"), 0) << t2;

    // With the cached host configured it goes first; 31 minutes after its last confirmation it is
    // no longer trusted and the configured host is checked (and cached anew).
    clock.advance(minutes(29));
    cv_test::LogCapture log3;
    ASSERT_TRUE(discovery.startScan(port, "127.0.0.4", answers.callback(), 50, false));
    ASSERT_TRUE(answers.waitFor(4));
    waitIdle(discovery);
    EXPECT_EQ(cv_test::countOf(log3.take(), "[Discovery] cached teacher still healthy: 127.0.0.4:" +
                                               std::to_string(port) + " teacher=Li"),
              1);
    clock.advance(minutes(31));
    cv_test::LogCapture log4;
    ASSERT_TRUE(discovery.startScan(port, "127.0.0.4", answers.callback(), 50, false));
    ASSERT_TRUE(answers.waitFor(5));
    waitIdle(discovery);
    const std::string t4 = log4.take();
    EXPECT_EQ(cv_test::countOf(t4, "[Discovery] cached teacher"), 0) << t4;
    EXPECT_EQ(cv_test::countOf(t4, "[Discovery] configured endpoint reachable: 127.0.0.4:" + std::to_string(port) +
                                       " teacher=Li"),
              1)
        << t4;
}

TEST(DiscoveryPass, LoopbackConfiguredHostIsNeverChecked) {
    NetworkList list("127.0.0.1/32");
    FakeConsole console("127.0.0.1");
    console.answer(200, kSuite);
    Discovery::Seams seams;
    seams.fixedSeed = true;
    seams.seed = kShortJitterSeed;
    Discovery discovery(seams);
    Answers answers;
    cv_test::LogCapture log;
    ASSERT_TRUE(discovery.startScan(console.port(), "127.0.0.1", answers.callback(), 50, false));
    ASSERT_TRUE(answers.waitFor(1));
    waitIdle(discovery);
    const std::string text = log.take();
    EXPECT_EQ(console.hits(), 0);
    EXPECT_TRUE(answers.last().empty());
    EXPECT_EQ(cv_test::countOf(text, "[Discovery] configured teacher host is loopback (127.0.0.1); ignoring it and "
                                     "scanning instead"),
              1)
        << text;
    EXPECT_EQ(cv_test::countOf(text, "[Discovery] configured endpoint not healthy, falling back to scan: 127.0.0.1:"), 1);
    EXPECT_EQ(cv_test::countOf(text, "[Discovery] no scan candidates: no usable local IPv4 network"), 1) << text;
}

TEST(DiscoveryPass, BackoffAndTheFullSearch) {
    // 127.0.0.2/30: the one candidate is 127.0.0.1, where nothing listens on the port.
    NetworkList list("127.0.0.2/30");
    const int port = cv_test::freeLoopbackPort();
    TestClock clock;
    Discovery::Seams seams;
    seams.fixedSeed = true;
    seams.seed = kShortJitterSeed;
    seams.now = clock.fn();
    Discovery discovery(seams);
    Answers answers;
    const auto pass = [&](bool full, size_t n) {
        EXPECT_TRUE(discovery.startScan(port, "", answers.callback(), 0, full));
        EXPECT_TRUE(answers.waitFor(n));
        waitIdle(discovery);
    };
    cv_test::LogCapture log;
    pass(false, 1);   // failure 1
    clock.advance(seconds(31));
    pass(false, 2);   // failure 2, admitted after 30 s
    clock.advance(seconds(61));
    pass(false, 3);   // failure 3, admitted after 60 s
    clock.advance(seconds(90));
    pass(false, 4);   // 120 s apart now: suppressed
    std::string text = log.take();
    EXPECT_EQ(cv_test::countOf(text, "[Discovery] scanning 1 candidates (port " + std::to_string(port) + ", rate<=0/s)"), 3)
        << text;
    EXPECT_EQ(cv_test::countOf(text, "[Discovery] scan suppressed by min-interval/backoff, next in ~"), 1) << text;
    EXPECT_EQ(cv_test::countOf(text, "ms (consecutiveFailures=3)"), 1) << text;
    const size_t at = text.find("next in ~");
    ASSERT_NE(at, std::string::npos);
    const long remaining = std::stol(text.substr(at + 9));
    EXPECT_GT(remaining, 28000);
    EXPECT_LE(remaining, 30000);
    EXPECT_EQ(answers.count(), 4u);
    EXPECT_TRUE(answers.last().empty());

    // A full search at the same moment scans.
    cv_test::LogCapture log2;
    pass(true, 5);
    EXPECT_EQ(cv_test::countOf(log2.take(), "[Discovery] scanning 1 candidates"), 1);
}

TEST(DiscoveryPass, OneStartAtATimeAndAStoppedSearchStillAnswers) {
    NetworkList list("127.0.0.2/30");
    const int port = cv_test::freeLoopbackPort();
    Discovery::Seams seams;
    seams.fixedSeed = true;
    seams.seed = kLongJitterSeed;   // about 2 s of jitter: time to start again and to stop
    Discovery discovery(seams);
    Answers first, second;
    cv_test::LogCapture log;
    ASSERT_TRUE(discovery.startScan(port, "", first.callback(), 50, false));
    EXPECT_FALSE(discovery.startScan(port, "", second.callback(), 50, true));
    EXPECT_TRUE(discovery.isRunning());
    discovery.stop();
    EXPECT_FALSE(discovery.isRunning());
    EXPECT_EQ(first.count(), 0u) << "a stopped normal pass does not answer";
    EXPECT_EQ(second.count(), 0u) << "an ignored start never answers";
    EXPECT_EQ(cv_test::countOf(log.take(), "[Discovery] scan already running, start ignored"), 1);

    // A full search stopped in its jitter answers once, with an empty list.
    Answers search;
    const auto started = Clock::now();
    ASSERT_TRUE(discovery.startScan(port, "", search.callback(), 50, true));
    std::this_thread::sleep_for(milliseconds(100));
    discovery.stop();
    EXPECT_LT(Clock::now() - started, milliseconds(1500));
    ASSERT_EQ(search.count(), 1u);
    EXPECT_TRUE(search.last().empty());

    // A callback may start and stop from the scan thread: the start is ignored, the stop does not join.
    Discovery::Seams quick = seams;
    quick.seed = kShortJitterSeed;
    Discovery inner(quick);
    Answers nested;
    std::atomic<bool> restarted{true};
    ASSERT_TRUE(inner.startScan(port, "", [&](const std::vector<DiscoverResult>& r) {
        restarted = inner.startScan(port, "", nested.callback(), 50, false);
        inner.stop();
        nested.callback()(r);
    }, 50, false));
    ASSERT_TRUE(nested.waitFor(1));
    waitIdle(inner);
    EXPECT_FALSE(restarted.load());
    EXPECT_EQ(nested.count(), 1u);
}

TEST(DiscoveryPass, NoUsableNetworkAnswersEmpty) {
    Answers answers;
    for (const char* value : {"", "127.0.0.1/32", "10.0.0.1/24"}) {
        SCOPED_TRACE(value);
        NetworkList list(value);
        Discovery discovery;
        cv_test::LogCapture log;
        const size_t before = answers.count();
        ASSERT_TRUE(discovery.startScan(cv_test::freeLoopbackPort(), "", answers.callback(), 50, false));
        ASSERT_TRUE(answers.waitFor(before + 1));
        waitIdle(discovery);
        EXPECT_TRUE(answers.last().empty());
        const std::string text = log.take();
        EXPECT_EQ(cv_test::countOf(text, "[Discovery] no usable non-virtual IPv4 interface; skipping scan") +
                      cv_test::countOf(text, "[Discovery] no scan candidates"),
                  1)
            << text;
    }
}
