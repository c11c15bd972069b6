#include "common/qt/keepalive_ticker.h"
#include "tests/support/test_support.h"

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QMetaObject>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

using cv_common_qt::KeepaliveTicker;

namespace {

void ensureTickerApp() {
    if (QCoreApplication::instance()) return;
    static int argc = 1;
    static char name[] = "tests_common_qt";
    static char* argv[] = {name, nullptr};
    new QCoreApplication(argc, argv);   // lives for the whole test run
}

// Processes events until `done` holds or `ms` have passed; returns `done()`.
template <typename Pred>
bool pumpUntil(Pred done, int ms = cv_test::kHangGuardMs) {
    QElapsedTimer t;
    t.start();
    while (!done() && t.elapsed() < ms) QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
    return done();
}

// Holds probe calls until opened.
struct Gate {
    std::mutex mu;
    std::condition_variable cv;
    bool open = false;
    void wait() {
        std::unique_lock<std::mutex> l(mu);
        cv.wait(l, [this] { return open; });
    }
    void release() {
        {
            std::lock_guard<std::mutex> l(mu);
            open = true;
        }
        cv.notify_all();
    }
};

// The targets each probe call saw, shared with the pool's thread.
struct ProbeLog {
    std::mutex mu;
    std::vector<std::string> calls;
    void add(const QString& t) {
        std::lock_guard<std::mutex> l(mu);
        calls.push_back(t.toStdString());
    }
    std::vector<std::string> get() {
        std::lock_guard<std::mutex> l(mu);
        return calls;
    }
};

struct Pass {
    int count;
    int failed;
};

class KeepaliveTickerTest : public ::testing::Test {
protected:
    void SetUp() override {
        ensureTickerApp();
        ticker_ = std::make_unique<KeepaliveTicker>();
        QObject::connect(ticker_.get(), &KeepaliveTicker::probed,
                         [this](int count, int failed) { passes_.push_back({count, failed}); });
    }
    void TearDown() override {
        if (gate_) gate_->release();
        ticker_.reset();
    }

    void recordingProbe(bool alive = true) {
        auto log = log_;
        ticker_->setProbe([log, alive](const QString& t) {
            log->add(t);
            return alive;
        });
    }
    void gatedProbe() {
        gate_ = std::make_shared<Gate>();
        auto gate = gate_;
        auto log = log_;
        ticker_->setProbe([gate, log](const QString& t) {
            log->add(t);
            gate->wait();
            return true;
        });
    }
    void targets(const QStringList& list) {
        ticker_->setTargetsProvider([list] { return list; });
    }
    bool waitPasses(size_t n) {
        return pumpUntil([&] { return passes_.size() >= n; });
    }

    std::unique_ptr<KeepaliveTicker> ticker_;
    std::shared_ptr<ProbeLog> log_ = std::make_shared<ProbeLog>();
    std::shared_ptr<Gate> gate_;
    std::vector<Pass> passes_;
};

TEST_F(KeepaliveTickerTest, BlankAndRepeatedTargetsAreDroppedKeepingTheUntrimmedText) {
    targets({"a", " a", "", "   ", "a", "b"});
    recordingProbe();
    ticker_->setInterval(60, 0);
    ticker_->start();
    ASSERT_TRUE(waitPasses(1));
    EXPECT_EQ(log_->get(), (std::vector<std::string>{"a", " a", "b"}));
    EXPECT_EQ(passes_[0].count, 3);
    EXPECT_EQ(passes_[0].failed, 0);
    EXPECT_EQ(ticker_->lastCount(), 3);
    EXPECT_FALSE(ticker_->isBusy());
    EXPECT_EQ(ticker_->scheduledDelayMs(), 60000);   // measured from the end of the pass
}

TEST_F(KeepaliveTickerTest, NothingToProbeEmitsNothingAndSchedulesTheUsualDelay) {
    struct Case {
        const char* name;
        bool provider;
        QStringList list;
        bool probe;
    };
    const Case cases[] = {
        {"no provider", false, {}, true},
        {"empty list", true, {}, true},
        {"only blanks", true, {" ", ""}, true},
        {"no probe", true, {"a"}, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ticker_ = std::make_unique<KeepaliveTicker>();
        bool signalled = false;
        QObject::connect(ticker_.get(), &KeepaliveTicker::probed, [&] { signalled = true; });
        if (c.provider) targets(c.list);
        if (c.probe) recordingProbe();
        ticker_->setInterval(30, 0);
        ticker_->start();
        QCoreApplication::processEvents();
        EXPECT_FALSE(signalled);
        EXPECT_FALSE(ticker_->isBusy());
        EXPECT_EQ(ticker_->scheduledDelayMs(), 30000);
    }
    EXPECT_TRUE(log_->get().empty());
}

TEST_F(KeepaliveTickerTest, FailuresAndExceptionsAreCountedAndEveryTargetIsVisited) {
    targets({"ok", "throws", "down", "ok2"});
    auto log = log_;
    ticker_->setProbe([log](const QString& t) -> bool {
        log->add(t);
        if (t == "throws") throw std::runtime_error("probe blew up");
        return t != "down";
    });
    ticker_->start();
    ASSERT_TRUE(waitPasses(1));
    EXPECT_EQ(log_->get().size(), 4u);
    EXPECT_EQ(passes_[0].count, 4);
    EXPECT_EQ(passes_[0].failed, 2);
    EXPECT_EQ(ticker_->lastFailed(), 2);
}

TEST_F(KeepaliveTickerTest, IntervalAndJitterGiveTheNextDelay) {
    struct Case {
        int interval, jitter;
        quint32 random;
        int expectInterval, expectJitter, expectDelayMs;
    };
    const Case cases[] = {
        {0, -5, 0xFFFFFFFFu, 540, 0, 540000},         // defaults for bad values; no jitter at 0
        {-1, 20, 0, 540, 20, 540000},                 // lowest random value: no extra delay
        {540, 20, 0xFFFFFFFFu, 540, 20, 560000},      // highest: the whole jitter
        {540, 20, 0x80000000u, 540, 20, 550000},      // (20 + 1) * 2^31 / 2^32 = 10.5 -> 10
        {10, 1, 0x7FFFFFFFu, 10, 1, 10000},           // just below one half of 2: 0
        {10, 1, 0x80000000u, 10, 1, 11000},
        {3000000, 0, 0, 3000000, 0, 2147483647},      // longer than a timer can wait: capped
    };
    targets({"t"});
    recordingProbe();
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.interval) + "/" + std::to_string(c.jitter));
        ticker_->stop(10);
        passes_.clear();
        ticker_->setInterval(c.interval, c.jitter);
        ticker_->setRandomSource([r = c.random] { return r; });
        EXPECT_EQ(ticker_->intervalSec(), c.expectInterval);
        EXPECT_EQ(ticker_->jitterSec(), c.expectJitter);
        ticker_->start();
        ASSERT_TRUE(waitPasses(1));
        EXPECT_EQ(ticker_->scheduledDelayMs(), c.expectDelayMs);
    }
}

TEST_F(KeepaliveTickerTest, DefaultJitterStaysWithinItsBounds) {
    targets({"t"});
    recordingProbe();
    ticker_->start();   // 540 s and 20 s, process-wide random generator
    ASSERT_TRUE(waitPasses(1));
    EXPECT_GE(ticker_->scheduledDelayMs(), 540000);
    EXPECT_LE(ticker_->scheduledDelayMs(), 560000);
}

TEST_F(KeepaliveTickerTest, TheTimerRunsTheNextPass) {
    targets({"t"});
    recordingProbe();
    ticker_->setInterval(60, 0);
    ticker_->start();
    ASSERT_TRUE(waitPasses(1));
    QMetaObject::invokeMethod(ticker_.get(), "tick");   // the timer's time-out, without the wait
    ASSERT_TRUE(waitPasses(2));
    EXPECT_EQ(log_->get().size(), 2u);
}

TEST_F(KeepaliveTickerTest, StartTwiceRunsOnePass) {
    targets({"t"});
    recordingProbe();
    ticker_->start();
    ticker_->start();
    ASSERT_TRUE(waitPasses(1));
    pumpUntil([] { return false; }, 50);
    EXPECT_EQ(log_->get().size(), 1u);
    EXPECT_EQ(passes_.size(), 1u);
}

TEST_F(KeepaliveTickerTest, ATickDuringAPassDoesNothingAndThePassSchedulesTheNext) {
    targets({"t"});
    gatedProbe();
    ticker_->setInterval(45, 0);
    ticker_->start();
    ASSERT_TRUE(pumpUntil([&] { return log_->get().size() == 1; }));
    EXPECT_TRUE(ticker_->isBusy());
    EXPECT_EQ(ticker_->scheduledDelayMs(), -1);

    QMetaObject::invokeMethod(ticker_.get(), "tick");
    pumpUntil([] { return false; }, 30);
    EXPECT_EQ(log_->get().size(), 1u);
    EXPECT_EQ(ticker_->scheduledDelayMs(), -1);

    gate_->release();
    ASSERT_TRUE(waitPasses(1));
    EXPECT_EQ(ticker_->scheduledDelayMs(), 45000);
}

TEST_F(KeepaliveTickerTest, StopDuringASlowPassReturnsInTimeAndSchedulesNothingMore) {
    targets({"t"});
    gatedProbe();
    ticker_->start();
    ASSERT_TRUE(pumpUntil([&] { return log_->get().size() == 1; }));

    QElapsedTimer t;
    t.start();
    ticker_->stop(50);
    EXPECT_LT(t.elapsed(), 1000);
    EXPECT_FALSE(ticker_->isRunning());

    gate_->release();
    ASSERT_TRUE(waitPasses(1));   // the late result is still stored and signalled
    EXPECT_EQ(ticker_->lastCount(), 1);
    EXPECT_EQ(ticker_->scheduledDelayMs(), -1);

    ticker_->start();   // a pass at once again
    ASSERT_TRUE(waitPasses(2));
    EXPECT_EQ(log_->get().size(), 2u);
}

TEST_F(KeepaliveTickerTest, APassThatOutlivesItsTickerDropsItsResult) {
    targets({"t"});
    auto finished = std::make_shared<std::atomic<bool>>(false);
    ticker_->setProbe([finished](const QString&) {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        finished->store(true);
        return true;
    });
    ticker_->start();
    ticker_.reset();   // waits for the pass, then goes away
    EXPECT_TRUE(finished->load());
    pumpUntil([] { return false; }, 30);
    EXPECT_TRUE(passes_.empty());
}

} // namespace
