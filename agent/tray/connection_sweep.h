// The connection sweep of teacher discovery: non-blocking TCP connections to candidate addresses
// on the teacher port at a bounded rate and with a bounded number pending, the health check on
// every host that accepted, and the healthy teachers in the order they passed. Runs on the
// calling thread for its whole duration.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <string>
#include <vector>

namespace cv_agent {

// One healthy teacher console found by discovery.
struct DiscoverResult {
    std::string host;
    int port = 0;
    std::string teacherName;
};

// The choices of one discovery pass, fixed from its arguments (Discovery::optionsFor); the sweep
// obeys maxHits and settleAfterFirstHit.
struct ScanOptions {
    bool useCache = false;             // re-confirm the cached teacher first
    bool tryConfigured = false;        // check the configured host before scanning
    bool applyBackoff = true;          // the scan gate may suppress the scan
    unsigned maxHits = 0;              // stop after this many healthy teachers; 0: no limit
    bool settleAfterFirstHit = false;  // stop 1500 ms after the first healthy teacher
    int sweepBudgetMs = 6000;
    int healthBudgetMs = 8000;
};

// What one sweep found.
struct SweepStats {
    std::vector<DiscoverResult> results;
    int tcpReachable = 0;                          // connections that completed, healthy or not
    bool firstHit = false;
    std::chrono::steady_clock::time_point firstHitAt;
    bool hitLimitReached = false;
};

// Fixed limits of the sweep.
constexpr int kSweepMaxPending = 48;
constexpr int kSweepConnectTimeoutMs = 300;
constexpr int kSweepDefaultRate = 50;
constexpr int kSweepSettleMs = 1500;

// Called for every connection attempt that became pending (host, its start time). For tests in
// this process.
using SweepAttemptObserver = std::function<void(const std::string& host, std::chrono::steady_clock::time_point at)>;

// Tries the candidates in order on `port`: at most `rate` attempts in any 1 s window (0 or less:
// 50), at most 48 pending, each given up 300 ms after its start. A connected host other than a
// loopback name gets checkTeacherHealth while `stop` is clear and the health deadline has not
// come; the hosts that connected in one poll are checked in candidate order (across polls, in the
// order they connected). Ends at the stop flag, the sweep deadline, the end of the list, the hit limit or the
// settle window; every socket is closed on return.
void sweep(const std::vector<std::string>& candidates, int port, const std::atomic<bool>& stop,
           std::chrono::steady_clock::time_point sweepDeadline, std::chrono::steady_clock::time_point healthDeadline,
           int rate, const ScanOptions& options, SweepStats& stats, const SweepAttemptObserver& observer = nullptr);

} // namespace cv_agent
