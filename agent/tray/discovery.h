// Teacher discovery: one pass at a time on a scan thread of its own. A pass re-confirms the
// cached teacher, tries the configured host, and otherwise sweeps the machine's local IPv4
// networks on the teacher port (priority hosts first, the rest shuffled), gated by a minimum
// interval that grows with the scans that found nothing. The results go to the pass's callback on
// the scan thread.
#pragma once

#include "agent/tray/connection_sweep.h"
#include "agent/tray/health_check.h"
#include "common/platform/net_util.h"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace cv_agent {

class Discovery {
public:
    using Clock = std::chrono::steady_clock;
    using Callback = std::function<void(const std::vector<DiscoverResult>&)>;

    // The cached teacher is re-confirmed only within this time after its last confirmation.
    static constexpr int64_t kCacheTrustMs = 1800000;
    static constexpr unsigned kMaxCandidates = 1024;
    static constexpr int kMaxJitterMs = 2000;
    static constexpr int kMaxConsecutiveFailures = 30;

    // For tests in this process: the clock of the cache age and the scan gate (the sweep's
    // deadlines keep the real steady clock), a fixed seed for the shuffle and the start jitter, and
    // the sweep's attempt observer.
    struct Seams {
        std::function<Clock::time_point()> now;
        bool fixedSeed = false;
        uint32_t seed = 0;
        SweepAttemptObserver observer;
    };

    Discovery() = default;
    explicit Discovery(Seams seams) : seams_(std::move(seams)) {}
    ~Discovery();
    Discovery(const Discovery&) = delete;
    Discovery& operator=(const Discovery&) = delete;

    // Starts one pass on a new scan thread and returns true, or returns false at once when a pass
    // runs ("[Discovery] scan already running, start ignored") or the thread cannot start; the
    // test and the start happen under the thread mutex. An empty host: no configured host. rate 0
    // or less: 50 attempts per second.
    bool startScan(int port, const std::string& host, Callback callback, int rate, bool fullSearch);

    // A pass is running (read under the thread mutex).
    bool isRunning() const;

    // Asks a running pass to end and joins it, unless called on the scan thread itself (then it
    // only sets the stop flag).
    void stop();

    // The teacher health check (checkTeacherHealth, health_check.h).
    static bool checkHealth(const std::string& host, int port, HealthInfo* info = nullptr);

    // The connection sweep (connection_sweep.h).
    static void sweep(const std::vector<std::string>& candidates, int port, const std::atomic<bool>& stop,
                      Clock::time_point sweepDeadline, Clock::time_point healthDeadline, int rate,
                      const ScanOptions& options, SweepStats& stats, const SweepAttemptObserver& observer = nullptr);

    // The socket library is started; always true on this platform.
    static bool ensureWinsock();

    // The options of a pass: with or without a configured host, normal or full search.
    static ScanOptions optionsFor(bool hasConfiguredHost, bool fullSearch);

    // The scan gate's minimum interval after `consecutiveFailures` scans that found nothing.
    static int64_t gateIntervalMs(int consecutiveFailures);

    // The candidate list of a pass over `networks` before the shuffle: the priority hosts of
    // `configuredHost` and the networks first, then the other candidates, at most 1024 in all.
    // *priorityCount (when given) gets the number of leading priority hosts.
    static std::vector<std::string> orderedCandidates(const std::vector<cv_common::net_util::LocalNetwork>& networks,
                                                      const std::string& configuredHost, size_t* priorityCount);

private:
    struct CachedTeacher {
        bool valid = false;
        std::string host;
        int port = 0;
        std::string teacherName;
        Clock::time_point confirmedAt;
    };

    Clock::time_point now() const;
    void discover(int port, const std::string& host, const Callback& callback, int rate, bool fullSearch);
    void runPass(int port, const std::string& host, const std::function<void(const std::vector<DiscoverResult>&)>& answer,
                 int rate, bool fullSearch);

    Seams seams_;
    mutable std::mutex threadMu_;
    std::atomic<bool> running_{false};
    std::atomic<bool> stop_{false};
    std::thread thread_;
    std::mutex stateMu_;
    CachedTeacher cached_;
    bool lastScanValid_ = false;
    Clock::time_point lastScan_;
    int consecutiveFailures_ = 0;
};

} // namespace cv_agent
