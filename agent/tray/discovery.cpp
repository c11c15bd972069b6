#include "agent/tray/discovery.h"

#include "common/cv_log.h"

#include <algorithm>
#include <exception>
#include <random>
#include <set>
#include <unordered_set>

namespace cv_agent {

namespace net = cv_common::net_util;

namespace {

bool isLoopbackLiteral(const std::string& host) { return host == "127.0.0.1" || host == "localhost" || host == "::1"; }

std::string nameOrDash(const std::string& name) { return name.empty() ? std::string("-") : name; }

std::string endpointText(const std::string& host, int port) { return host + ":" + std::to_string(port); }

// The network of `n` holds `address` (both parse, prefix 1..32).
bool inNetwork(const net::LocalNetwork& n, uint32_t address) {
    uint32_t a = 0;
    if (n.prefixLen < 1 || n.prefixLen > 32 || !net::parseIPv4(n.address, &a)) return false;
    const uint32_t mask = n.prefixLen == 32 ? 0xFFFFFFFFu : ~(0xFFFFFFFFu >> n.prefixLen);
    return (a & mask) == (address & mask);
}

} // namespace

Discovery::~Discovery() {
    stop();
}

Discovery::Clock::time_point Discovery::now() const {
    return seams_.now ? seams_.now() : Clock::now();
}

bool Discovery::ensureWinsock() {
    return true;
}

bool Discovery::checkHealth(const std::string& host, int port, HealthInfo* info) {
    return checkTeacherHealth(host, port, info);
}

void Discovery::sweep(const std::vector<std::string>& candidates, int port, const std::atomic<bool>& stop,
                      Clock::time_point sweepDeadline, Clock::time_point healthDeadline, int rate,
                      const ScanOptions& options, SweepStats& stats, const SweepAttemptObserver& observer) {
    cv_agent::sweep(candidates, port, stop, sweepDeadline, healthDeadline, rate, options, stats, observer);
}

ScanOptions Discovery::optionsFor(bool hasConfiguredHost, bool fullSearch) {
    ScanOptions o;
    if (fullSearch) {
        o.useCache = false;
        o.tryConfigured = false;
        o.applyBackoff = false;
        o.maxHits = 0;
        o.settleAfterFirstHit = false;
        o.sweepBudgetMs = 8000;
        o.healthBudgetMs = 10000;
    } else if (hasConfiguredHost) {
        o.useCache = true;
        o.tryConfigured = true;
        o.applyBackoff = true;
        o.maxHits = 2;
        o.settleAfterFirstHit = true;
    } else {
        o.useCache = false;
        o.tryConfigured = false;
        o.applyBackoff = true;
        o.maxHits = 8;
        o.settleAfterFirstHit = false;
    }
    return o;
}

int64_t Discovery::gateIntervalMs(int consecutiveFailures) {
    if (consecutiveFailures <= 1) return 30000;
    if (consecutiveFailures == 2) return 60000;
    return 120000;
}

bool Discovery::isRunning() const {
    std::lock_guard<std::mutex> lock(threadMu_);
    return running_.load();
}

bool Discovery::startScan(int port, const std::string& host, Callback callback, int rate, bool fullSearch) {
    std::thread finished;
    bool started = false;
    {
        std::lock_guard<std::mutex> lock(threadMu_);
        if (running_.load()) {
            CVLOG_DEBUG << "[Discovery] scan already running, start ignored";
            return false;
        }
        if (thread_.joinable()) finished = std::move(thread_);
        stop_ = false;
        running_ = true;
        try {
            thread_ = std::thread([this, port, host, callback, rate, fullSearch] {
                discover(port, host, callback, rate, fullSearch);
            });
            started = true;
        } catch (const std::exception& e) {
            running_ = false;
            stop_ = false;
            CVLOG_ERROR << "[Discovery] failed to start scan thread:" << e.what();
        } catch (...) {
            running_ = false;
            stop_ = false;
            CVLOG_ERROR << "[Discovery] failed to start scan thread (unknown exception)";
        }
    }
    if (finished.joinable()) finished.join();
    return started;
}

void Discovery::stop() {
    stop_ = true;
    std::thread t;
    {
        std::lock_guard<std::mutex> lock(threadMu_);
        if (!thread_.joinable()) {
            running_ = false;
            return;
        }
        if (thread_.get_id() == std::this_thread::get_id()) return;
        t = std::move(thread_);
    }
    t.join();
    running_ = false;
}

std::vector<std::string> Discovery::orderedCandidates(const std::vector<net::LocalNetwork>& networks,
                                                      const std::string& configuredHost, size_t* priorityCount) {
    std::vector<const net::LocalNetwork*> usable;
    std::set<uint32_t> ownValues;
    std::vector<std::string> own;
    for (const net::LocalNetwork& n : networks) {
        own.push_back(n.address);
        uint32_t v = 0;
        if (net::parseIPv4(n.address, &v)) ownValues.insert(v);
        if (!n.isVirtual) usable.push_back(&n);
    }
    std::vector<std::string> candidates;
    const size_t count = usable.size();
    for (size_t i = 0; i < count; ++i) {
        const unsigned cap = static_cast<unsigned>(kMaxCandidates / count + (i < kMaxCandidates % count ? 1 : 0));
        if (cap == 0) continue;
        const std::vector<std::string> part = net::scanCandidates(*usable[i], own, cap);
        candidates.insert(candidates.end(), part.begin(), part.end());
    }
    if (priorityCount) *priorityCount = 0;
    if (candidates.empty()) return candidates;

    std::vector<std::string> priority;
    uint32_t configured = 0;
    if (net::parseIPv4(configuredHost, &configured) && !ownValues.count(configured)) {
        for (const net::LocalNetwork* n : usable) {
            if (inNetwork(*n, configured)) {
                priority.push_back(configuredHost);
                break;
            }
        }
    }
    for (const net::LocalNetwork* n : usable) {
        if (n->prefixLen < 1 || n->prefixLen > 30) continue;
        uint32_t a = 0;
        if (!net::parseIPv4(n->address, &a)) continue;
        const uint32_t mask = ~(0xFFFFFFFFu >> n->prefixLen);
        const uint64_t hosts = (uint64_t{1} << (32 - n->prefixLen)) - 2;
        for (uint32_t offset : {1u, 254u, 2u}) {
            const uint32_t v = (a & mask) + offset;
            if (hosts >= offset && !ownValues.count(v)) priority.push_back(net::ipv4ToString(v));
        }
    }
    for (const net::LocalNetwork* n : usable) priority.push_back(n->address);

    std::vector<std::string> ordered;
    std::unordered_set<std::string> seen;
    for (const std::string& h : priority)
        if (!h.empty() && seen.insert(h).second) ordered.push_back(h);
    for (const std::string& h : candidates)
        if (seen.insert(h).second) ordered.push_back(h);
    if (ordered.size() > candidates.size()) ordered.resize(candidates.size());

    if (priorityCount) {
        const std::unordered_set<std::string> members(priority.begin(), priority.end());
        size_t lead = 0;
        while (lead < ordered.size() && members.count(ordered[lead])) ++lead;
        *priorityCount = lead;
    }
    return ordered;
}

void Discovery::discover(int port, const std::string& host, const Callback& callback, int rate, bool fullSearch) {
    bool answered = false;
    const auto answer = [&](const std::vector<DiscoverResult>& results) {
        answered = true;
        if (callback) callback(results);
    };
    try {
        runPass(port, host, answer, rate, fullSearch);
    } catch (...) {
        CVLOG_ERROR << "[Discovery] unexpected exception during scan";
    }
    // A search always answers: one that ended without a result list gets an empty one.
    if (fullSearch && !answered && callback) {
        try {
            callback(std::vector<DiscoverResult>());
        } catch (...) {
            CVLOG_ERROR << "[Discovery] unexpected exception during scan";
        }
    }
    running_ = false;
}

void Discovery::runPass(int port, const std::string& host,
                        const std::function<void(const std::vector<DiscoverResult>&)>& answer, int rate,
                        bool fullSearch) {
    const ScanOptions options = optionsFor(!host.empty(), fullSearch);

    // The cached teacher, when it is still trusted.
    CachedTeacher cached;
    if (options.useCache) {
        std::lock_guard<std::mutex> lock(stateMu_);
        if (cached_.valid && now() - cached_.confirmedAt < std::chrono::milliseconds(kCacheTrustMs)) cached = cached_;
    }
    bool cachedTried = false;
    const auto tryCached = [&]() -> bool {
        cachedTried = true;
        HealthInfo info;
        if (!checkHealth(cached.host, cached.port, &info)) return false;
        CVLOG_DEBUG << "[Discovery] cached teacher still healthy: " + endpointText(cached.host, cached.port)
                    << "teacher=" + nameOrDash(info.teacherName);
        {
            std::lock_guard<std::mutex> lock(stateMu_);
            cached_.confirmedAt = now();
            cached_.teacherName = info.teacherName;
            consecutiveFailures_ = 0;
        }
        answer({DiscoverResult{cached.host, cached.port, info.teacherName}});
        return true;
    };
    // The cached teacher goes first only when it is the configured endpoint itself; another one is
    // tried once the configured host failed.
    if (cached.valid && !stop_ && cached.host == host && cached.port == port && tryCached()) return;

    if (options.tryConfigured) {
        const bool loopback = !host.empty() && isLoopbackLiteral(host);
        if (loopback && !stop_)
            CVLOG_DEBUG << "[Discovery] configured teacher host is loopback (" + host + "); ignoring it and scanning instead";
        if (!loopback && !stop_) {
            HealthInfo info;
            if (checkHealth(host, port, &info)) {
                CVLOG_DEBUG << "[Discovery] configured endpoint reachable: " + endpointText(host, port)
                            << "teacher=" + nameOrDash(info.teacherName);
                {
                    std::lock_guard<std::mutex> lock(stateMu_);
                    cached_.valid = true;
                    cached_.host = host;
                    cached_.port = port;
                    cached_.teacherName = info.teacherName;
                    cached_.confirmedAt = now();
                    consecutiveFailures_ = 0;
                }
                answer({DiscoverResult{host, port, info.teacherName}});
                return;
            }
        }
        if (!host.empty() && !stop_)
            CVLOG_DEBUG << "[Discovery] configured endpoint not healthy, falling back to scan: " + endpointText(host, port);
    }
    if (cached.valid && !cachedTried && !stop_ && tryCached()) return;
    if (stop_) return;

    // The scan gate.
    bool suppressed = false;
    {
        std::lock_guard<std::mutex> lock(stateMu_);
        const int64_t interval = gateIntervalMs(consecutiveFailures_);
        const auto t = now();
        const int64_t elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(t - lastScan_).count();
        if (options.applyBackoff && lastScanValid_ && elapsed < interval) {
            suppressed = true;
            CVLOG_DEBUG << "[Discovery] scan suppressed by min-interval/backoff, next in ~" +
                               std::to_string(interval - elapsed) + "ms (consecutiveFailures=" +
                               std::to_string(consecutiveFailures_) + ")";
        } else {
            lastScan_ = t;
            lastScanValid_ = true;
        }
    }
    if (suppressed) {
        answer({});
        return;
    }

    const Clock::time_point started = Clock::now();
    const Clock::time_point sweepDeadline = started + std::chrono::milliseconds(options.sweepBudgetMs);
    const Clock::time_point healthDeadline = started + std::chrono::milliseconds(options.healthBudgetMs);

    if (!ensureWinsock()) {
        CVLOG_ERROR << "[Discovery] socket subsystem unavailable; aborting scan";
        return;
    }

    const std::vector<net::LocalNetwork> networks = net::localNetworks();
    const bool anyUsable =
        std::any_of(networks.begin(), networks.end(), [](const net::LocalNetwork& n) { return !n.isVirtual; });
    if (!anyUsable) {
        CVLOG_DEBUG << "[Discovery] no usable non-virtual IPv4 interface; skipping scan";
        answer({});
        return;
    }
    size_t priorityCount = 0;
    std::vector<std::string> candidates = orderedCandidates(networks, host, &priorityCount);
    if (candidates.empty()) {
        CVLOG_DEBUG << "[Discovery] no scan candidates: no usable local IPv4 network (all interfaces filtered as "
                       "virtual/loopback or excluded)";
        answer({});
        return;
    }

    std::mt19937 generator(seams_.fixedSeed ? seams_.seed : std::random_device{}());
    for (size_t i = candidates.size(); i > priorityCount + 1; --i) {
        std::uniform_int_distribution<size_t> pick(priorityCount, i - 1);
        std::swap(candidates[i - 1], candidates[pick(generator)]);
    }

    // Start jitter, in whole sleeps of 50 ms.
    const int jitterMs = std::uniform_int_distribution<int>(0, kMaxJitterMs)(generator);
    for (int slept = 0; slept < jitterMs; slept += 50) {
        if (stop_ || Clock::now() >= healthDeadline) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    if (stop_) return;

    CVLOG_DEBUG << "[Discovery] scanning " + std::to_string(candidates.size()) + " candidates (port " +
                       std::to_string(port) + ", rate<=" + std::to_string(rate) + "/s)";
    SweepStats stats;
    sweep(candidates, port, stop_, sweepDeadline, healthDeadline, rate, options, stats, seams_.observer);

    // Results: priority hosts first, then those inside a local network, then the rest.
    std::vector<std::string> priority(candidates.begin(), candidates.begin() + static_cast<long>(priorityCount));
    std::vector<DiscoverResult> ordered;
    std::unordered_set<std::string> seen;
    std::vector<bool> taken(stats.results.size(), false);
    const auto take = [&](size_t i) {
        taken[i] = true;
        if (seen.insert(endpointText(stats.results[i].host, stats.results[i].port)).second)
            ordered.push_back(stats.results[i]);
    };
    for (const std::string& p : priority)
        for (size_t i = 0; i < stats.results.size(); ++i)
            if (!taken[i] && stats.results[i].host == p) take(i);
    for (size_t i = 0; i < stats.results.size(); ++i)
        if (!taken[i] && net::isInLocalSubnet(stats.results[i].host, networks)) take(i);
    for (size_t i = 0; i < stats.results.size(); ++i)
        if (!taken[i]) take(i);

    {
        std::lock_guard<std::mutex> lock(stateMu_);
        if (ordered.empty()) {
            if (consecutiveFailures_ < kMaxConsecutiveFailures) ++consecutiveFailures_;
        } else {
            consecutiveFailures_ = 0;
            if (ordered.size() == 1) {
                cached_.valid = true;
                cached_.host = ordered[0].host;
                cached_.port = ordered[0].port;
                cached_.teacherName = ordered[0].teacherName;
                cached_.confirmedAt = now();
            }
        }
    }
    CVLOG_DEBUG << "[Discovery] scan done, " + std::to_string(stats.tcpReachable) + " tcp-reachable, " +
                       std::to_string(ordered.size()) + " healthy";
    answer(ordered);
}

} // namespace cv_agent
