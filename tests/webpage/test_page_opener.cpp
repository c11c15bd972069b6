// The background opener: order and replacement of requests, duplicates, the gate and the hook,
// what throws, destruction during an open and a worker thread that cannot start.
#include "webpage/page_opener.h"

#include "tests/webpage/webpage_test_support.h"
#include "tests/support/test_support.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <stdexcept>
#include <system_error>
#include <thread>
#include <vector>

using namespace cv_webpage;
using cv_webpage_test::waitUntil;

namespace {

// An open function that records each open and, while held, keeps the open in progress.
class HeldOpen {
public:
    PageOpener::OpenFunction fn() {
        return [this](const std::string& url, const BrowserConfig& cfg) {
            std::unique_lock<std::mutex> lock(mu_);
            opened_.push_back({url, cfg});
            cv_.notify_all();
            cv_.wait(lock, [this] { return !held_; });
            OpenResult r;
            r.outcome = Launched;
            r.detail = "opened " + url;
            return r;
        };
    }
    void hold() {
        std::lock_guard<std::mutex> lock(mu_);
        held_ = true;
    }
    void release() {
        std::lock_guard<std::mutex> lock(mu_);
        held_ = false;
        cv_.notify_all();
    }
    // Waits until `n` opens have begun.
    bool begun(size_t n) {
        std::unique_lock<std::mutex> lock(mu_);
        return cv_.wait_for(lock, std::chrono::seconds(5), [&] { return opened_.size() >= n; });
    }
    std::vector<std::pair<std::string, BrowserConfig>> opened() {
        std::lock_guard<std::mutex> lock(mu_);
        return opened_;
    }

private:
    std::mutex mu_;
    std::condition_variable cv_;
    bool held_ = false;
    std::vector<std::pair<std::string, BrowserConfig>> opened_;
};

// Results by callback, with the thread each ran on.
class Results {
public:
    PageOpener::Callback cb(const std::string& tag) {
        return [this, tag](const OpenResult& r) {
            std::lock_guard<std::mutex> lock(mu_);
            got_.push_back({tag, r});
            threads_.push_back(std::this_thread::get_id());
        };
    }
    std::vector<std::pair<std::string, OpenResult>> got() {
        std::lock_guard<std::mutex> lock(mu_);
        return got_;
    }
    std::vector<std::string> tags() {
        std::vector<std::string> t;
        for (const auto& g : got()) t.push_back(g.first);
        return t;
    }
    std::vector<std::thread::id> threads() {
        std::lock_guard<std::mutex> lock(mu_);
        return threads_;
    }
    bool count(size_t n) {
        return waitUntil([&] { return got().size() >= n; }, cv_test::kHangGuardMs);
    }

private:
    std::mutex mu_;
    std::vector<std::pair<std::string, OpenResult>> got_;
    std::vector<std::thread::id> threads_;
};

TEST(PageOpenerTest, TheNewestWaitingRequestReplacesOlderOnesAndDuplicatesAreDropped) {
    HeldOpen open;
    Results results;
    PageOpener opener(open.fn());
    BrowserConfig app, kiosk;
    kiosk.openMode = Kiosk;

    open.hold();
    EXPECT_TRUE(opener.openAsync("http://h/a", app, results.cb("A")));
    ASSERT_TRUE(open.begun(1));
    EXPECT_FALSE(opener.openAsync("http://h/a", app, results.cb("A again")));   // the open in progress
    EXPECT_TRUE(opener.openAsync("http://h/b", app, results.cb("B")));
    EXPECT_TRUE(opener.openAsync("http://h/a", kiosk, results.cb("A kiosk")));  // same URL, other settings
    EXPECT_TRUE(opener.openAsync("http://h/c", app, results.cb("C")));
    EXPECT_TRUE(opener.running());
    open.release();

    ASSERT_TRUE(results.count(2));
    EXPECT_TRUE(waitUntil([&] { return !opener.running(); }, cv_test::kHangGuardMs));
    EXPECT_EQ(results.tags(), (std::vector<std::string>{"A", "C"}));
    const auto opened = open.opened();
    ASSERT_EQ(opened.size(), 2u);
    EXPECT_EQ(opened[1].first, "http://h/c");
    EXPECT_EQ(results.got()[1].second.detail, "opened http://h/c");
    for (const std::thread::id id : results.threads()) EXPECT_NE(id, std::this_thread::get_id());

    // Idle again: the next request starts a new worker.
    EXPECT_TRUE(opener.openAsync("http://h/a", app, results.cb("A later")));
    ASSERT_TRUE(results.count(3));
    EXPECT_EQ(results.tags().back(), "A later");
}

TEST(PageOpenerTest, GateAndHookRunAroundEachOpen) {
    HeldOpen open;
    Results results;
    std::vector<std::string> order;
    std::mutex mu;
    auto note = [&](const std::string& s) {
        std::lock_guard<std::mutex> lock(mu);
        order.push_back(s);
    };
    PageOpener::Gate gate = [&](const std::string& url, OpenResult& r) {
        note("gate " + url);
        if (url.find("refused") != std::string::npos) {
            r.outcome = Blocked;
            r.host = "10.0.0.9";
            r.port = 29292;
            r.reason = "refused";
            r.detail = "connect refused";
            return false;
        }
        if (url.find("throwing") != std::string::npos) throw std::runtime_error("gate broke");
        r.detail = "gate scribbles that are reset";
        return true;
    };
    PageOpener::ConfigHook hook = [&](const std::string& url, BrowserConfig& cfg) {
        note("hook " + url);
        if (url.find("kiosk") != std::string::npos) cfg.openMode = Kiosk;
        if (url.find("hookthrows") != std::string::npos) throw 42;
    };
    PageOpener opener(open.fn(), gate, hook);
    BrowserConfig cfg;

    for (const char* url : {"http://h/refused", "http://h/throwing", "http://h/kiosk", "http://h/plain",
                            "http://h/hookthrows"}) {
        ASSERT_TRUE(opener.openAsync(url, cfg, results.cb(url)));
        ASSERT_TRUE(waitUntil([&] { return !opener.running(); }, cv_test::kHangGuardMs)) << url;
    }
    const auto got = results.got();
    ASSERT_EQ(got.size(), 5u);
    const OpenResult& refused = got[0].second;
    EXPECT_EQ(refused.outcome, Blocked);
    EXPECT_EQ(refused.host, "10.0.0.9");
    EXPECT_EQ(refused.port, 29292);
    EXPECT_EQ(refused.reason, "refused");
    EXPECT_EQ(refused.detail, "connect refused");
    const OpenResult& thrown = got[1].second;
    EXPECT_EQ(thrown.outcome, Blocked);
    EXPECT_EQ(thrown.reason, "other");
    EXPECT_EQ(thrown.detail, "gate threw exception");
    EXPECT_EQ(got[2].second.detail, "opened http://h/kiosk");
    EXPECT_EQ(got[4].second.outcome, Launched);   // a throwing hook does not stop the open

    // Neither the hook nor the open ran for a refused or throwing gate; the hook's change stayed
    // with its own request.
    EXPECT_EQ(order, (std::vector<std::string>{"gate http://h/refused", "gate http://h/throwing", "gate http://h/kiosk",
                                               "hook http://h/kiosk", "gate http://h/plain", "hook http://h/plain",
                                               "gate http://h/hookthrows", "hook http://h/hookthrows"}));
    const auto opened = open.opened();
    ASSERT_EQ(opened.size(), 3u);
    EXPECT_EQ(opened[0].second.openMode, Kiosk);
    EXPECT_EQ(opened[1].second.openMode, App);
}

TEST(PageOpenerTest, NothingThrownLeavesTheWorker) {
    Results results;
    std::atomic<int> opens{0};
    PageOpener opener([&](const std::string& url, const BrowserConfig&) -> OpenResult {
        ++opens;
        if (url == "http://h/throw") throw std::logic_error("open broke");
        OpenResult r;
        r.outcome = Reused;
        return r;
    });
    BrowserConfig cfg;
    ASSERT_TRUE(opener.openAsync("http://h/throw", cfg, results.cb("throw")));
    ASSERT_TRUE(results.count(1));
    EXPECT_EQ(results.got()[0].second.outcome, Failed);
    EXPECT_EQ(results.got()[0].second.detail, "openPage threw exception");

    ASSERT_TRUE(waitUntil([&] { return !opener.running(); }, cv_test::kHangGuardMs));
    ASSERT_TRUE(opener.openAsync("http://h/cb", cfg, [](const OpenResult&) { throw std::runtime_error("callback broke"); }));
    ASSERT_TRUE(waitUntil([&] { return !opener.running(); }, cv_test::kHangGuardMs));
    ASSERT_TRUE(opener.openAsync("http://h/ok", cfg, results.cb("ok")));
    ASSERT_TRUE(results.count(2));
    EXPECT_EQ(results.got()[1].second.outcome, Reused);
    ASSERT_TRUE(opener.openAsync("http://h/nocb", cfg, nullptr));   // no callback at all
    EXPECT_TRUE(waitUntil([&] { return opens == 4 && !opener.running(); }, cv_test::kHangGuardMs));
}

TEST(PageOpenerTest, DestructionLetsTheOpenFinishAndDropsTheWaitingOne) {
    HeldOpen open;
    Results results;
    BrowserConfig cfg;
    auto opener = std::make_unique<PageOpener>(open.fn());
    open.hold();
    ASSERT_TRUE(opener->openAsync("http://h/running", cfg, results.cb("running")));
    ASSERT_TRUE(open.begun(1));
    ASSERT_TRUE(opener->openAsync("http://h/waiting", cfg, results.cb("waiting")));
    std::thread releaser([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        open.release();
    });
    opener.reset();   // waits for the open in progress
    releaser.join();
    EXPECT_EQ(results.tags(), std::vector<std::string>{"running"});
    EXPECT_EQ(open.opened().size(), 1u);
}

TEST(PageOpenerTest, AWorkerThatCannotStartFailsTheRequestsItHolds) {
    Results results;
    int starts = 0;
    PageOpener* self = nullptr;
    BrowserConfig cfg;
    PageOpener opener(
        [](const std::string&, const BrowserConfig&) {
            OpenResult r;
            r.outcome = Launched;
            return r;
        },
        {}, {},
        [&](std::function<void()> body) {
            if (++starts == 1) {
                // Another request arrives while the start is under way.
                EXPECT_TRUE(self->openAsync("http://h/meanwhile", cfg, results.cb("meanwhile")));
                throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again));
            }
            return std::thread(std::move(body));
        });
    self = &opener;

    EXPECT_FALSE(opener.openAsync("http://h/first", cfg, results.cb("first")));
    // Both callbacks ran before openAsync returned, on this thread.
    EXPECT_EQ(results.tags(), (std::vector<std::string>{"first", "meanwhile"}));
    for (const auto& g : results.got()) {
        EXPECT_EQ(g.second.outcome, Failed);
        EXPECT_EQ(g.second.detail, "thread start failed");
    }
    for (const std::thread::id id : results.threads()) EXPECT_EQ(id, std::this_thread::get_id());
    EXPECT_FALSE(opener.running());

    // The opener takes requests again; the same URL is no duplicate of anything now.
    EXPECT_TRUE(opener.openAsync("http://h/first", cfg, results.cb("retry")));
    ASSERT_TRUE(results.count(3));
    EXPECT_EQ(results.got()[2].second.outcome, Launched);
    EXPECT_EQ(starts, 2);
}

} // namespace
