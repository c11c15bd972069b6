// The console's HTTP server under a lab's worth of keep-alive connections: 150 students, each on
// a connection of its own from a loopback address of its own (so the per-peer cap stays as set),
// sending a request every 200 ms for two seconds: every one is answered and none is starved. How
// fast they are answered is the lab-load benchmark's business (bench/), not a test's.
#include "tests/console/controller/controller_test_support.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

class FrameLoadTest : public ctltest::ApiServerTest {};

TEST_F(FrameLoadTest, HundredFiftyKeepAliveConnectionsAreAllServed) {
    constexpr int kConnections = 150;
    constexpr auto kPeriod = std::chrono::milliseconds(200);
    constexpr auto kRun = std::chrono::seconds(2);
    const std::string countdown = ctltest::json(studentBody());

    std::atomic<int> ready{0};
    std::atomic<bool> go{false};
    std::vector<int> requests(kConnections, 0), failures(kConnections, 0);
    // Longest wait of each connection; a starved connection would wait out its read time-out.
    std::vector<double> worstMs(kConnections, 0.0);
    std::vector<std::thread> threads;
    for (int i = 0; i < kConnections; ++i) {
        threads.emplace_back([&, i] {
            httplib::Client c("127.0.0.1", port);
            c.set_interface("127.0.3." + std::to_string(i + 1));
            c.set_keep_alive(true);
            c.set_read_timeout(5, 0);
            // The connection is opened before the clock runs.
            if (!c.Get("/api/health")) ++failures[i];
            ++ready;
            while (!go) std::this_thread::sleep_for(std::chrono::milliseconds(1));
            const Clock::time_point end = Clock::now() + kRun;
            Clock::time_point next = Clock::now() + std::chrono::milliseconds(i % 200);   // spread the starts
            for (int n = 0; Clock::now() < end; ++n) {
                std::this_thread::sleep_until(next);
                next += kPeriod;
                const Clock::time_point sent = Clock::now();
                // The frame alone and a student route that reads the service, in turn.
                const auto r = n % 2 == 0 ? c.Get("/api/health")
                                          : c.Post("/api/mivo/student/countdown/get", countdown, "application/json");
                const double ms = std::chrono::duration<double, std::milli>(Clock::now() - sent).count();
                ++requests[i];
                if (!r || r->status != 200 || (n % 2 == 1 && ctltest::str(ctltest::bodyOf(r->body), "code") != "0"))
                    ++failures[i];
                worstMs[i] = std::max(worstMs[i], ms);
            }
        });
    }
    while (ready < kConnections) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    go = true;
    for (std::thread& t : threads) t.join();

    int total = 0, failed = 0;
    double worst = 0;
    for (int i = 0; i < kConnections; ++i) {
        total += requests[i];
        failed += failures[i];
        worst = std::max(worst, worstMs[i]);
    }
    EXPECT_EQ(failed, 0);
    for (int i = 0; i < kConnections; ++i) EXPECT_GE(requests[i], 2) << "connection " << i;
    EXPECT_LT(worst, 4000.0) << "slowest answer " << worst << " ms of " << total;
}

} // namespace
