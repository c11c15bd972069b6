// The load generator the benchmarks share: keep-alive connections on loopback, one request in
// flight on each, spread over client threads with an epoll loop each; requests per second,
// latency percentiles and errors (a connection refused, closed, never answered within 5 s, or a
// reply other than 200). Connection set-up is kept out of the figures.
//
//   cv_bench::Result r = cv_bench::load(port, "GET /x HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n", 100, 3.0, 4);
//   cv_bench::print("frame /x", 100, r);
//
// runScript plays a mix of routes instead: each connection from a source address of its own,
// each route with its own period (paced) or the same mix back to back (unpaced), figures per
// route.
//
// runLab plays a computer lab's exam: each student on a keep-alive connection from an address of
// its own arrives (logs in and starts), beats and answers every few seconds, and hands in; the
// requests of each step are made by the caller from what the previous replies said.
#pragma once

#include <algorithm>
#include <array>
#include <atomic>
#include <functional>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace cv_bench {

using Clock = std::chrono::steady_clock;

inline int freePort() {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr {};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr));
    socklen_t len = sizeof(addr);
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
    ::close(fd);
    return ntohs(addr.sin_port);
}

// One client connection with one request in flight.
struct Conn {
    int fd = -1;
    std::string in;
    Clock::time_point sent;
};

// Length of one whole reply at the start of `buf`, or 0 while it is incomplete.
inline size_t replyLength(const std::string& buf) {
    const size_t headEnd = buf.find("\r\n\r\n");
    if (headEnd == std::string::npos) return 0;
    const size_t bodyStart = headEnd + 4;
    const std::string head = buf.substr(0, headEnd);
    std::string lower = head;
    for (char& c : lower) c = static_cast<char>(::tolower(static_cast<unsigned char>(c)));
    const size_t cl = lower.find("\r\ncontent-length:");
    if (cl != std::string::npos) {
        const size_t n = std::strtoul(lower.c_str() + cl + 17, nullptr, 10);
        return buf.size() >= bodyStart + n ? bodyStart + n : 0;
    }
    if (lower.find("\r\ntransfer-encoding: chunked") == std::string::npos) return bodyStart;
    size_t pos = bodyStart;
    for (;;) {
        const size_t lineEnd = buf.find("\r\n", pos);
        if (lineEnd == std::string::npos) return 0;
        const size_t n = std::strtoul(buf.c_str() + pos, nullptr, 16);
        const size_t next = lineEnd + 2 + n + 2;
        if (buf.size() < next) return 0;
        if (n == 0) return next;
        pos = next;
    }
}

// The body of the whole reply of `len` bytes at the start of `buf` (chunks joined).
inline std::string replyBody(const std::string& buf, size_t len) {
    const size_t headEnd = buf.find("\r\n\r\n");
    if (headEnd == std::string::npos || headEnd + 4 > len) return std::string();
    std::string lower = buf.substr(0, headEnd);
    for (char& c : lower) c = static_cast<char>(::tolower(static_cast<unsigned char>(c)));
    if (lower.find("\r\ntransfer-encoding: chunked") == std::string::npos) return buf.substr(headEnd + 4, len - headEnd - 4);
    std::string body;
    size_t pos = headEnd + 4;
    while (pos < len) {
        const size_t lineEnd = buf.find("\r\n", pos);
        if (lineEnd == std::string::npos) break;
        const size_t n = std::strtoul(buf.c_str() + pos, nullptr, 16);
        if (n == 0) break;
        body.append(buf, lineEnd + 2, n);
        pos = lineEnd + 2 + n + 2;
    }
    return body;
}

struct Result {
    double rps = 0;
    double p50Ms = 0;
    double p99Ms = 0;
    long errors = 0;
    double setupSeconds = 0;   // connecting and waiting for every first reply
};

constexpr int kAnswerWithinMs = 5000;   // a request still unanswered after this counts as an error

inline int connectFrom(const char* source, int port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    const int yes = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &yes, sizeof(yes));
    sockaddr_in from {};
    from.sin_family = AF_INET;
    ::inet_pton(AF_INET, source, &from.sin_addr);
    sockaddr_in addr {};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&from), sizeof(from)) != 0 ||
        ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

// Keeps `connections` keep-alive connections busy on `threads` client threads for `seconds`.
// Every connection is opened first; measuring starts once each has had its first reply (or 5 s
// passed), so connection set-up never enters the figures.
inline Result load(int port, const std::string& request, int connections, double seconds, int threads) {
    const auto setupStart = Clock::now();
    std::vector<std::vector<Conn>> shares(static_cast<size_t>(threads));
    long connectErrors = 0;
    for (int i = 0; i < connections; ++i) {
        Conn c;
        c.fd = connectFrom("127.0.0.1", port);
        if (c.fd < 0) {
            ++connectErrors;
            continue;
        }
        shares[static_cast<size_t>(i % threads)].push_back(std::move(c));
    }

    std::atomic<bool> measuring {false};
    std::atomic<bool> done {false};
    std::atomic<int> warm {0};
    std::vector<std::vector<uint32_t>> latencies(static_cast<size_t>(threads));
    std::vector<long> errors(static_cast<size_t>(threads), 0);
    std::vector<std::thread> workers;

    for (int t = 0; t < threads; ++t) {
        workers.emplace_back([&, t] {
            std::vector<Conn>& conns = shares[static_cast<size_t>(t)];
            std::vector<bool> replied(conns.size(), false);
            long& myErrors = errors[static_cast<size_t>(t)];
            const int ep = ::epoll_create1(0);
            for (size_t i = 0; i < conns.size(); ++i) {
                epoll_event ev {};
                ev.events = EPOLLIN;
                ev.data.u64 = i;
                ::epoll_ctl(ep, EPOLL_CTL_ADD, conns[i].fd, &ev);
                conns[i].sent = Clock::now();
                ::send(conns[i].fd, request.data(), request.size(), MSG_NOSIGNAL);
            }
            std::vector<uint32_t>& mine = latencies[static_cast<size_t>(t)];
            mine.reserve(1 << 20);
            epoll_event events[64];
            char buf[16384];
            while (!done) {
                const int n = ::epoll_wait(ep, events, 64, 50);
                for (int k = 0; k < n; ++k) {
                    const size_t index = events[k].data.u64;
                    Conn& c = conns[index];
                    const ssize_t got = ::recv(c.fd, buf, sizeof(buf), 0);
                    if (got <= 0) {
                        ++myErrors;
                        ::epoll_ctl(ep, EPOLL_CTL_DEL, c.fd, nullptr);
                        ::close(c.fd);
                        c.fd = -1;
                        continue;
                    }
                    c.in.append(buf, static_cast<size_t>(got));
                    for (;;) {
                        const size_t len = replyLength(c.in);
                        if (len == 0) break;
                        const bool ok = c.in.compare(9, 3, "200") == 0;
                        c.in.erase(0, len);
                        const auto now = Clock::now();
                        if (!replied[index]) {
                            replied[index] = true;
                            ++warm;
                        }
                        if (measuring) {
                            if (ok) {
                                mine.push_back(static_cast<uint32_t>(
                                    std::chrono::duration_cast<std::chrono::microseconds>(now - c.sent).count()));
                            } else {
                                ++myErrors;
                            }
                        }
                        c.sent = now;
                        ::send(c.fd, request.data(), request.size(), MSG_NOSIGNAL);
                    }
                }
            }
            // Requests still waiting at the end are errors once they waited too long.
            const auto end = Clock::now();
            for (size_t i = 0; i < conns.size(); ++i) {
                Conn& c = conns[i];
                if (c.fd < 0) continue;
                if (!replied[i] ||
                    std::chrono::duration_cast<std::chrono::milliseconds>(end - c.sent).count() > kAnswerWithinMs) {
                    ++myErrors;
                }
                ::close(c.fd);
            }
            ::close(ep);
        });
    }

    const int open = connections - static_cast<int>(connectErrors);
    const auto warmDeadline = Clock::now() + std::chrono::milliseconds(kAnswerWithinMs);
    while (warm < open && Clock::now() < warmDeadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    const double setupSeconds = std::chrono::duration<double>(Clock::now() - setupStart).count();
    std::this_thread::sleep_for(std::chrono::milliseconds(300));   // warm-up
    measuring = true;
    const auto start = Clock::now();
    std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
    measuring = false;
    const double elapsed = std::chrono::duration<double>(Clock::now() - start).count();
    done = true;
    for (std::thread& w : workers) w.join();

    std::vector<uint32_t> all;
    Result r;
    r.setupSeconds = setupSeconds;
    r.errors = connectErrors;
    for (size_t t = 0; t < latencies.size(); ++t) {
        all.insert(all.end(), latencies[t].begin(), latencies[t].end());
        r.errors += errors[t];
    }
    std::sort(all.begin(), all.end());
    r.rps = static_cast<double>(all.size()) / elapsed;
    if (!all.empty()) {
        r.p50Ms = all[all.size() / 2] / 1000.0;
        r.p99Ms = all[std::min(all.size() - 1, all.size() * 99 / 100)] / 1000.0;
    }
    return r;
}

// One line per run; false when the run had errors.
inline bool print(const std::string& name, int connections, const Result& r) {
    const bool ok = r.errors == 0;
    std::printf("%-26s %5d conns %10.0f req/s   p50 %8.3f ms   p99 %8.3f ms   errors %6ld   %-6s (set-up %.2f s)\n",
                name.c_str(), connections, r.rps, r.p50Ms, r.p99Ms, r.errors, ok ? "ok" : "FAILED", r.setupSeconds);
    std::fflush(stdout);
    return ok;
}

// A new epoll set watching the open connections (fd >= 0) of `peers` for input, each tagged with
// its index.
template <class Peer>
int epollOf(const std::vector<Peer>& peers) {
    const int ep = ::epoll_create1(0);
    for (size_t i = 0; i < peers.size(); ++i) {
        if (peers[i].fd < 0) continue;
        epoll_event ev {};
        ev.events = EPOLLIN;
        ev.data.u64 = i;
        ::epoll_ctl(ep, EPOLL_CTL_ADD, peers[i].fd, &ev);
    }
    return ep;
}

// --- Scripted mix --------------------------------------------------------------------------

// One route of a mix: every connection sends it once per `periodMs`.
struct ScriptRoute {
    std::string name;
    int periodMs = 1000;
    std::string okMarker;   // a reply counts only with this text in it (empty: HTTP 200 is enough)
};

struct RouteFigures {
    long requests = 0;
    long errors = 0;
    double p50Ms = 0;
    double p99Ms = 0;
    double rps = 0;
};

// Plays `routes` on one keep-alive connection per entry of `sources` (IPv4 loopback addresses)
// for `seconds`, one request in flight per connection, on `threads` client threads.
// `request(connection, route)` gives the bytes of one request. Paced: each connection sends a
// route when its period is due (the first of each route at a random point of its first period);
// unpaced: the same mix back to back, the route due next on a virtual clock. Connection set-up
// and a first request on each connection stay out of the figures.
inline std::vector<RouteFigures> runScript(int port, const std::vector<std::string>& sources,
                                           const std::vector<ScriptRoute>& routes,
                                           const std::function<std::string(size_t, size_t)>& request, double seconds,
                                           bool paced, int threads) {
    struct Peer {
        int fd = -1;
        std::string in;
        Clock::time_point sent;
        size_t route = 0;
        bool busy = false;
        std::vector<double> dueMs;   // per route, from the start
    };
    const size_t nRoutes = routes.size();
    std::vector<std::vector<Peer>> shares(static_cast<size_t>(threads));
    std::vector<std::vector<size_t>> ids(static_cast<size_t>(threads));
    long connectErrors = 0;
    uint64_t seed = 88172645463325252ull;
    for (size_t i = 0; i < sources.size(); ++i) {
        Peer p;
        p.fd = connectFrom(sources[i].c_str(), port);
        if (p.fd < 0) {
            ++connectErrors;
            continue;
        }
        for (const ScriptRoute& r : routes) {
            seed ^= seed << 13;
            seed ^= seed >> 7;
            seed ^= seed << 17;
            p.dueMs.push_back(paced ? static_cast<double>(seed % static_cast<uint64_t>(std::max(1, r.periodMs)))
                                    : static_cast<double>(r.periodMs) * static_cast<double>(seed % 1000) / 1000.0);
        }
        shares[i % static_cast<size_t>(threads)].push_back(std::move(p));
        ids[i % static_cast<size_t>(threads)].push_back(i);
    }
    // The warm-up request of every connection: its first route, answered before the clock runs.
    for (size_t t = 0; t < shares.size(); ++t) {
        for (size_t k = 0; k < shares[t].size(); ++k) {
            Peer& p = shares[t][k];
            const std::string req = request(ids[t][k], 0);
            ::send(p.fd, req.data(), req.size(), MSG_NOSIGNAL);
            std::string in;
            char buf[16384];
            const auto deadline = Clock::now() + std::chrono::milliseconds(kAnswerWithinMs);
            while (replyLength(in) == 0 && Clock::now() < deadline) {
                const ssize_t got = ::recv(p.fd, buf, sizeof(buf), 0);
                if (got <= 0) break;
                in.append(buf, static_cast<size_t>(got));
            }
            if (replyLength(in) == 0) {
                ::close(p.fd);
                p.fd = -1;
                ++connectErrors;
            }
        }
    }

    std::vector<std::vector<std::vector<uint32_t>>> lat(static_cast<size_t>(threads),
                                                        std::vector<std::vector<uint32_t>>(nRoutes));
    std::vector<std::vector<long>> errs(static_cast<size_t>(threads), std::vector<long>(nRoutes, 0));
    std::atomic<bool> done {false};
    const auto start = Clock::now();
    auto elapsedMs = [&start] { return std::chrono::duration<double, std::milli>(Clock::now() - start).count(); };
    std::vector<std::thread> workers;
    for (int t = 0; t < threads; ++t) {
        workers.emplace_back([&, t] {
            std::vector<Peer>& peers = shares[static_cast<size_t>(t)];
            auto& myLat = lat[static_cast<size_t>(t)];
            auto& myErr = errs[static_cast<size_t>(t)];
            const int ep = epollOf(peers);
            // Sends the peer's next route when one is due (paced) or at once (unpaced).
            auto sendNext = [&](size_t i, double nowMs) {
                Peer& p = peers[i];
                if (p.fd < 0 || p.busy) return;
                size_t best = 0;
                for (size_t r = 1; r < nRoutes; ++r)
                    if (p.dueMs[r] < p.dueMs[best]) best = r;
                if (paced && p.dueMs[best] > nowMs) return;
                p.route = best;
                p.dueMs[best] += routes[best].periodMs;
                p.busy = true;
                p.sent = Clock::now();
                const std::string req = request(ids[static_cast<size_t>(t)][i], best);
                ::send(p.fd, req.data(), req.size(), MSG_NOSIGNAL);
            };
            epoll_event events[64];
            char buf[16384];
            while (!done) {
                const double now = elapsedMs();
                for (size_t i = 0; i < peers.size(); ++i) sendNext(i, now);
                const int n = ::epoll_wait(ep, events, 64, paced ? 5 : 50);
                for (int k = 0; k < n; ++k) {
                    const size_t i = events[k].data.u64;
                    Peer& p = peers[i];
                    const ssize_t got = ::recv(p.fd, buf, sizeof(buf), 0);
                    if (got <= 0) {
                        ++myErr[p.route];
                        ::epoll_ctl(ep, EPOLL_CTL_DEL, p.fd, nullptr);
                        ::close(p.fd);
                        p.fd = -1;
                        continue;
                    }
                    p.in.append(buf, static_cast<size_t>(got));
                    const size_t len = replyLength(p.in);
                    if (len == 0) continue;
                    const std::string& marker = routes[p.route].okMarker;
                    const bool ok = p.in.compare(9, 3, "200") == 0 &&
                                    (marker.empty() || p.in.find(marker) != std::string::npos);
                    p.in.erase(0, len);
                    p.busy = false;
                    if (ok) {
                        myLat[p.route].push_back(static_cast<uint32_t>(
                            std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - p.sent).count()));
                    } else {
                        ++myErr[p.route];
                    }
                    sendNext(i, elapsedMs());
                }
            }
            // A request still unanswered after waiting too long counts as an error.
            const auto end = Clock::now();
            for (Peer& p : peers) {
                if (p.fd < 0) continue;
                if (p.busy && std::chrono::duration_cast<std::chrono::milliseconds>(end - p.sent).count() > kAnswerWithinMs)
                    ++myErr[p.route];
                ::close(p.fd);
            }
            ::close(ep);
        });
    }
    std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
    const double elapsed = std::chrono::duration<double>(Clock::now() - start).count();
    done = true;
    for (std::thread& w : workers) w.join();

    std::vector<RouteFigures> out(nRoutes);
    for (size_t r = 0; r < nRoutes; ++r) {
        std::vector<uint32_t> all;
        for (size_t t = 0; t < lat.size(); ++t) {
            all.insert(all.end(), lat[t][r].begin(), lat[t][r].end());
            out[r].errors += errs[t][r];
        }
        if (r == 0) out[r].errors += connectErrors;
        std::sort(all.begin(), all.end());
        out[r].requests = static_cast<long>(all.size()) + out[r].errors;
        out[r].rps = static_cast<double>(all.size()) / elapsed;
        if (!all.empty()) {
            out[r].p50Ms = all[all.size() / 2] / 1000.0;
            out[r].p99Ms = all[std::min(all.size() - 1, all.size() * 99 / 100)] / 1000.0;
        }
    }
    return out;
}

// --- A lab's exam -------------------------------------------------------------------------

// The milliseconds below which `share` (0..1) of the sorted microsecond figures lie.
inline double percentileMs(const std::vector<uint32_t>& sortedMicros, double share) {
    if (sortedMicros.empty()) return 0;
    const size_t at = std::min(sortedMicros.size() - 1, static_cast<size_t>(share * static_cast<double>(sortedMicros.size())));
    return sortedMicros[at] / 1000.0;
}

// One route's figures in a lab run.
struct LabRoute {
    std::vector<uint32_t> micros;   // answered requests, sorted once the run is over
    long errors = 0;                // refused, closed, not HTTP 200 or not "code":"0", unanswered
    std::string firstError;         // the first refused reply (cut), for the report
    long requests() const { return static_cast<long>(micros.size()) + errors; }
    double p50() const { return percentileMs(micros, 0.50); }
    double p99() const { return percentileMs(micros, 0.99); }
};

// The steps of a student, in order: login, start, then heartbeat and answer every period, last the
// hand-in. Heartbeats are counted apart while any student is still arriving (the storm).
enum LabStep : size_t { kLogin, kStart, kBeatStorm, kBeat, kAnswer, kHandIn, kLabSteps };

struct LabPlan {
    std::vector<std::string> sources;   // one loopback address a student
    std::vector<double> arriveMs;       // when each student logs in, from the run's start
    int periodMs = 10000;               // a heartbeat and an answer this often
    double stayMs = 30000;              // from a student's start to its hand-in
    int threads = 4;
    int deadlineMs = 30000;             // a request unanswered this long is an error
    // The request bytes of `step` for student `i`; `reply` is the body of the student's last
    // reply (the login's for the start, the start's afterwards). Empty: the student stops.
    std::function<std::string(size_t i, LabStep step, const std::string& reply)> request;
};

struct LabFigures {
    std::array<LabRoute, kLabSteps> routes;
    double stormEndMs = 0;              // when the last student's start was answered
    double seconds = 0;                 // the run's length
};

inline LabFigures runLab(int port, const LabPlan& plan) {
    struct Peer {
        size_t id = 0;
        int fd = -1;
        std::string in;
        Clock::time_point sent;
        LabStep step = kLogin;          // the step in flight, or the next one
        bool busy = false;
        bool done = false;
        double dueMs = 0;               // when the next step is due
        double handInMs = 0;            // when the hand-in is due
        bool answerNext = false;        // after a beat, the answer follows at once
        std::string lastReply;
    };
    const size_t n = plan.sources.size();
    const int threads = std::max(1, plan.threads);
    std::vector<std::vector<Peer>> shares(static_cast<size_t>(threads));
    LabFigures out;
    long connectErrors = 0;
    // A student connects when it arrives, as a browser opening the page does; those arriving at
    // once are connected before the clock starts, so that the storm is one of requests.
    for (size_t i = 0; i < n; ++i) {
        Peer p;
        p.id = i;
        p.dueMs = i < plan.arriveMs.size() ? plan.arriveMs[i] : 0;
        if (p.dueMs <= 0) {
            p.fd = connectFrom(plan.sources[i].c_str(), port);
            if (p.fd < 0) {
                ++connectErrors;
                p.done = true;
            }
        }
        shares[i % static_cast<size_t>(threads)].push_back(std::move(p));
    }
    std::atomic<size_t> started {0};
    std::atomic<size_t> finished {0};
    std::atomic<long long> stormEndMicros {0};
    const size_t toFinish = n - static_cast<size_t>(connectErrors);
    std::vector<std::array<LabRoute, kLabSteps>> figures(static_cast<size_t>(threads));
    const auto start = Clock::now();
    auto elapsedMs = [&start] { return std::chrono::duration<double, std::milli>(Clock::now() - start).count(); };
    std::vector<std::thread> workers;
    for (int t = 0; t < threads; ++t) {
        workers.emplace_back([&, t] {
            std::vector<Peer>& peers = shares[static_cast<size_t>(t)];
            auto& mine = figures[static_cast<size_t>(t)];
            const int ep = epollOf(peers);
            auto finish = [&](Peer& p) {
                if (p.done) return;
                p.done = true;
                p.busy = false;
                if (p.fd >= 0) {
                    ::epoll_ctl(ep, EPOLL_CTL_DEL, p.fd, nullptr);
                    ::close(p.fd);
                    p.fd = -1;
                }
                ++finished;
            };
            auto send = [&](Peer& p, LabStep step) {
                if (p.fd < 0) {
                    p.fd = connectFrom(plan.sources[p.id].c_str(), port);
                    if (p.fd < 0) {
                        ++mine[step].errors;
                        finish(p);
                        return;
                    }
                    epoll_event ev {};
                    ev.events = EPOLLIN;
                    ev.data.u64 = static_cast<uint64_t>(&p - peers.data());
                    ::epoll_ctl(ep, EPOLL_CTL_ADD, p.fd, &ev);
                }
                const LabStep asked = step == kBeatStorm ? kBeat : step;
                const std::string req = plan.request(p.id, asked, p.lastReply);
                if (req.empty()) {
                    finish(p);
                    return;
                }
                p.step = step;
                p.busy = true;
                p.sent = Clock::now();
                if (::send(p.fd, req.data(), req.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(req.size())) {
                    ++mine[step].errors;
                    finish(p);
                }
            };
            auto beatStep = [&] { return started.load() < toFinish ? kBeatStorm : kBeat; };
            // Sends what is due for a student that has nothing in flight.
            auto next = [&](Peer& p, double now) {
                if (p.done || p.busy || p.dueMs > now) return;
                switch (p.step) {
                case kLogin:
                case kStart:
                    send(p, p.step);
                    break;
                default:
                    if (now >= p.handInMs) {
                        send(p, kHandIn);
                    } else if (p.answerNext) {
                        p.answerNext = false;
                        send(p, kAnswer);
                    } else {
                        p.answerNext = true;
                        send(p, beatStep());
                    }
                    break;
                }
            };
            epoll_event events[64];
            char buf[16384];
            while (finished.load() < toFinish) {
                const double now = elapsedMs();
                const auto wall = Clock::now();
                for (Peer& p : peers) {
                    next(p, now);
                    if (p.busy &&
                        std::chrono::duration_cast<std::chrono::milliseconds>(wall - p.sent).count() > plan.deadlineMs) {
                        ++mine[p.step].errors;
                        finish(p);
                    }
                }
                const int got = ::epoll_wait(ep, events, 64, 2);
                for (int e = 0; e < got; ++e) {
                    Peer& p = peers[events[e].data.u64];
                    if (p.fd < 0) continue;
                    const ssize_t r = ::recv(p.fd, buf, sizeof(buf), 0);
                    if (r <= 0) {
                        ++mine[p.step].errors;
                        finish(p);
                        continue;
                    }
                    p.in.append(buf, static_cast<size_t>(r));
                    const size_t len = replyLength(p.in);
                    if (len == 0) continue;
                    const auto answered = Clock::now();
                    const std::string body = replyBody(p.in, len);
                    const bool ok = p.in.compare(9, 3, "200") == 0 && body.find("\"code\":\"0\"") != std::string::npos;
                    p.in.erase(0, len);
                    p.busy = false;
                    if (!ok) {
                        if (mine[p.step].firstError.empty()) mine[p.step].firstError = body.substr(0, 300);
                        ++mine[p.step].errors;
                        finish(p);
                        continue;
                    }
                    mine[p.step].micros.push_back(static_cast<uint32_t>(
                        std::chrono::duration_cast<std::chrono::microseconds>(answered - p.sent).count()));
                    const double nowMs = elapsedMs();
                    switch (p.step) {
                    case kLogin:
                        p.lastReply = body;
                        p.step = kStart;
                        break;
                    case kStart:
                        p.lastReply = body;
                        p.step = kBeat;
                        p.handInMs = nowMs + plan.stayMs;
                        p.dueMs = nowMs;   // the page beats at once, then every period
                        if (++started == toFinish)
                            stormEndMicros = static_cast<long long>(nowMs * 1000);
                        break;
                    case kHandIn:
                        finish(p);
                        break;
                    case kAnswer:
                        p.dueMs += plan.periodMs;
                        break;
                    default:
                        break;
                    }
                    next(p, nowMs);
                }
            }
            for (Peer& p : peers) finish(p);
            ::close(ep);
        });
    }
    for (std::thread& w : workers) w.join();
    out.seconds = elapsedMs() / 1000.0;
    out.stormEndMs = stormEndMicros.load() / 1000.0;
    for (auto& f : figures)
        for (size_t r = 0; r < kLabSteps; ++r) {
            out.routes[r].micros.insert(out.routes[r].micros.end(), f[r].micros.begin(), f[r].micros.end());
            out.routes[r].errors += f[r].errors;
            if (out.routes[r].firstError.empty()) out.routes[r].firstError = f[r].firstError;
        }
    out.routes[kLogin].errors += connectErrors;
    for (LabRoute& r : out.routes) std::sort(r.micros.begin(), r.micros.end());
    return out;
}

} // namespace cv_bench
