#include "agent/tray/connection_sweep.h"

#include "agent/tray/health_check.h"
#include "common/cv_log.h"
#include "common/platform/net_util.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <deque>
#include <thread>

namespace cv_agent {

namespace {

using Clock = std::chrono::steady_clock;

struct Pending {
    int fd;
    std::string host;
    Clock::time_point start;
};

enum class Attempt { Pending, Skipped };

// One non-blocking connect; the socket goes into *fd when the attempt is pending.
Attempt startConnect(const std::string& host, int port, int* fd) {
    uint32_t addr = 0;
    const int s = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (s < 0) return Attempt::Skipped;
    if (!cv_common::net_util::parseIPv4(host, &addr)) {
        ::close(s);
        return Attempt::Skipped;
    }
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(static_cast<uint16_t>(port));
    sa.sin_addr.s_addr = htonl(addr);
    for (int call = 0; call < 4; ++call) {
        const int rc = ::connect(s, reinterpret_cast<const sockaddr*>(&sa), sizeof sa);
        if (rc == 0 || errno == EINPROGRESS || errno == EALREADY) {
            *fd = s;
            return Attempt::Pending;
        }
        if (errno != EINTR) break;
    }
    ::close(s);
    return Attempt::Skipped;
}

bool isLoopbackName(const std::string& host) { return host == "127.0.0.1" || host == "localhost" || host == "::1"; }

} // namespace

void sweep(const std::vector<std::string>& candidates, int port, const std::atomic<bool>& stop,
           Clock::time_point sweepDeadline, Clock::time_point healthDeadline, int rate, const ScanOptions& options,
           SweepStats& stats, const SweepAttemptObserver& observer) {
    if (rate <= 0) rate = kSweepDefaultRate;
    std::vector<Pending> pending;
    std::deque<Clock::time_point> window;
    size_t next = 0;
    const auto connectLimit = std::chrono::milliseconds(kSweepConnectTimeoutMs);
    struct Closer {
        std::vector<Pending>& list;
        ~Closer() {
            for (const Pending& p : list) ::close(p.fd);
            list.clear();
        }
    } closer{pending};

    for (;;) {
        if (stop.load()) return;
        const Clock::time_point now = Clock::now();
        if (now >= sweepDeadline) return;
        if (options.maxHits != 0 && stats.results.size() >= options.maxHits) {
            CVLOG_DEBUG << "[Discovery] hit limit reached (" + std::to_string(options.maxHits) + "), stop sweep";
            return;
        }
        if (options.settleAfterFirstHit && stats.firstHit &&
            now - stats.firstHitAt >= std::chrono::milliseconds(kSweepSettleMs)) {
            CVLOG_DEBUG << "[Discovery] settle window elapsed after first healthy hit, stop sweep";
            return;
        }
        while (!window.empty() && now - window.front() > std::chrono::seconds(1)) window.pop_front();

        while (next < candidates.size() && pending.size() < static_cast<size_t>(kSweepMaxPending) &&
               window.size() < static_cast<size_t>(rate)) {
            const std::string& host = candidates[next++];
            int fd = -1;
            if (startConnect(host, port, &fd) != Attempt::Pending) continue;
            window.push_back(now);
            pending.push_back({fd, host, now});
            if (observer) observer(host, now);
        }

        for (size_t i = pending.size(); i-- > 0;) {
            if (now - pending[i].start > connectLimit) {
                ::close(pending[i].fd);
                pending.erase(pending.begin() + static_cast<long>(i));
            }
        }

        if (!pending.empty()) {
            long long waitMs = std::chrono::duration_cast<std::chrono::milliseconds>(sweepDeadline - now).count();
            if (waitMs <= 0) return;
            if (waitMs > 50) waitMs = 50;
            if (waitMs < 1) waitMs = 1;
            std::vector<pollfd> fds;
            fds.reserve(pending.size());
            for (const Pending& p : pending) fds.push_back({p.fd, POLLOUT, 0});
            const int n = ::poll(fds.data(), fds.size(), static_cast<int>(waitMs));
            if (n > 0) {
                std::vector<std::string> connected;
                for (size_t i = pending.size(); i-- > 0;) {
                    const short ev = fds[i].revents;
                    if (ev == 0) continue;
                    bool ok = (ev & POLLOUT) && !(ev & (POLLERR | POLLHUP | POLLNVAL));
                    if (ok) {
                        int err = 0;
                        socklen_t len = sizeof err;
                        ok = ::getsockopt(pending[i].fd, SOL_SOCKET, SO_ERROR, &err, &len) == 0 && err == 0;
                    }
                    if (ok) connected.push_back(pending[i].host);
                    ::close(pending[i].fd);
                    pending.erase(pending.begin() + static_cast<long>(i));
                }
                // The walk above ran from the last entry; the checks go in candidate order, so
                // that the hit limit keeps the first-ranked hosts.
                std::reverse(connected.begin(), connected.end());
                for (const std::string& host : connected) {
                    ++stats.tcpReachable;
                    if (isLoopbackName(host)) continue;
                    if (stop.load() || Clock::now() >= healthDeadline) continue;
                    HealthInfo info;
                    if (!checkTeacherHealth(host, port, &info)) continue;
                    stats.results.push_back({host, port, info.teacherName});
                    if (!stats.firstHit) {
                        stats.firstHit = true;
                        stats.firstHitAt = Clock::now();
                    }
                    CVLOG_DEBUG << "[Discovery] healthy teacher: " + host + ":" + std::to_string(port)
                                << "teacher=" + (info.teacherName.empty() ? std::string("-") : info.teacherName);
                    if (options.maxHits != 0 && stats.results.size() >= options.maxHits) {
                        stats.hitLimitReached = true;
                        break;
                    }
                }
            }
            continue;
        }
        if (next >= candidates.size()) return;
        if (stop.load()) return;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
}

} // namespace cv_agent
