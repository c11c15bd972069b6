// ConnectionFront: listening, the event loop that accepts connections and keeps their deadlines
// (and trims the allocator), closing and draining.
#include "common/connection_front_impl.h"

#include "common/cv_log.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <string>
#include <vector>

#include <arpa/inet.h>
#include <fcntl.h>
#include <malloc.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

namespace cv_common {

bool ConnectionFront::Impl::bindAndListen(std::string* error) {
    struct Candidate {
        sockaddr_storage addr {};
        socklen_t len = 0;
    };
    std::vector<Candidate> candidates;
    const std::string portText = std::to_string(cfg.port);
    auto resolve = [&](const char* host, int family) {
        addrinfo hints {};
        hints.ai_family = family;
        hints.ai_socktype = SOCK_STREAM;
        hints.ai_flags = AI_PASSIVE | AI_NUMERICSERV;
        addrinfo* list = nullptr;
        if (::getaddrinfo(host, portText.c_str(), &hints, &list) != 0) return;
        for (addrinfo* ai = list; ai; ai = ai->ai_next) {
            Candidate c;
            std::memcpy(&c.addr, ai->ai_addr, ai->ai_addrlen);
            c.len = static_cast<socklen_t>(ai->ai_addrlen);
            candidates.push_back(c);
        }
        ::freeaddrinfo(list);
    };
    if (cfg.host.empty()) {
        resolve("::", AF_INET6);
        resolve("0.0.0.0", AF_INET);
    } else {
        resolve(cfg.host.c_str(), AF_UNSPEC);
    }
    if (candidates.empty()) {
        if (error) *error = "cannot resolve " + cfg.host;
        return false;
    }
    int lastErr = 0;
    for (const Candidate& c : candidates) {
        const int fd = ::socket(c.addr.ss_family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
        if (fd < 0) {
            lastErr = errno;
            continue;
        }
        const int yes = 1;
        ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof(yes));
        if (c.addr.ss_family == AF_INET6) {
            const int no = 0;
            ::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &no, sizeof(no));
        }
        if (::bind(fd, reinterpret_cast<const sockaddr*>(&c.addr), c.len) != 0 ||
            ::listen(fd, kListenBacklog) != 0) {
            lastErr = errno;
            ::close(fd);
            continue;
        }
        sockaddr_storage bound {};
        socklen_t len = sizeof(bound);
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&bound), &len);
        std::string ip;
        addressText(bound, &ip, &boundPort);
        listenFd = fd;
        return true;
    }
    if (error) {
        *error = "cannot listen on " + (cfg.host.empty() ? std::string("*") : cfg.host) + " port " +
                 portText + ": " + std::strerror(lastErr);
    }
    return false;
}

bool ConnectionFront::Impl::start(std::string* error) {
    {
        std::lock_guard<std::mutex> lock(mu);
        if (started) {
            if (error) *error = "already started";
            return false;
        }
        started = true;
    }
    auto fail = [this] {
        for (int* fd : {&listenFd, &acceptEp, &expressEp, &epfd, &wakeFd, &stopFd}) {
            if (*fd >= 0) ::close(*fd);
            *fd = -1;
        }
        std::lock_guard<std::mutex> lock(mu);
        started = false;
        return false;
    };
    if (!bindAndListen(error)) return fail();
    acceptEp = ::epoll_create1(EPOLL_CLOEXEC);
    epfd = ::epoll_create1(EPOLL_CLOEXEC);
    wakeFd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    stopFd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (expressOn()) expressEp = ::epoll_create1(EPOLL_CLOEXEC);
    if (acceptEp < 0 || epfd < 0 || wakeFd < 0 || stopFd < 0 || (expressOn() && expressEp < 0)) {
        if (error) *error = std::string("cannot create the event set: ") + std::strerror(errno);
        return fail();
    }
    epoll_event ev {};
    ev.events = EPOLLIN;
    ev.data.u64 = kListenId;
    ::epoll_ctl(acceptEp, EPOLL_CTL_ADD, listenFd, &ev);
    ev.data.u64 = kWakeId;
    ::epoll_ctl(acceptEp, EPOLL_CTL_ADD, wakeFd, &ev);
    ev.data.u64 = kWakeId;   // level-triggered: once written, every worker sees it
    ::epoll_ctl(epfd, EPOLL_CTL_ADD, stopFd, &ev);
    if (expressEp >= 0) ::epoll_ctl(expressEp, EPOLL_CTL_ADD, stopFd, &ev);

    // The library's content providers keep writing only while it believes it listens.
    front.svr_sock_ = listenFd;
    const int threads = std::max(1, cfg.maxThreads);
    maxPollers = std::min(threads, static_cast<int>(std::max(2u, std::thread::hardware_concurrency())));
    workers.reserve(static_cast<size_t>(threads));
    for (int i = 0; i < threads; ++i) workers.emplace_back([this] { workerLoop(); });
    if (rules().budget) rules().budget->watch(this, [this] { wake(); });
    loopThread = std::thread([this] { eventLoop(); });
    if (expressEp >= 0) expressThread = std::thread([this] { expressLoop(); });
    return true;
}

void ConnectionFront::Impl::stop() {
    {
        std::lock_guard<std::mutex> lock(mu);
        if (!started || stopping) return;
        stopping = true;
        stoppingNow = true;
        front.svr_sock_ = INVALID_SOCKET;
        // Workers blocked in a read or a write of a connection return at once.
        for (auto& kv : conns) ::shutdown(kv.second->fd, SHUT_RDWR);
    }
    if (stopFd >= 0) {
        const uint64_t one = 1;
        (void)!::write(stopFd, &one, sizeof(one));
    }
    {
        std::lock_guard<std::mutex> lock(turnMu);
        quitting = true;
    }
    standby.notify_all();
    wake();
    if (loopThread.joinable()) loopThread.join();
    if (expressThread.joinable()) expressThread.join();
    for (std::thread& t : workers) {
        if (t.joinable()) t.join();
    }
    workers.clear();
    if (rules().budget) rules().budget->unwatch(this);
    std::lock_guard<std::mutex> lock(mu);
    for (auto& kv : conns) {
        dropBodyLocked(kv.second.get());
        ::close(kv.second->fd);
    }
    bodyQueue.clear();
    senders.clear();
    conns.clear();
    perPeer.clear();
    for (int* fd : {&listenFd, &acceptEp, &expressEp, &epfd, &wakeFd, &stopFd}) {
        if (*fd >= 0) ::close(*fd);
        *fd = -1;
    }
}

void ConnectionFront::Impl::wake() const {
    if (wakeFd < 0) return;
    const uint64_t one = 1;
    (void)!::write(wakeFd, &one, sizeof(one));
}

void ConnectionFront::Impl::eventLoop() {
    epoll_event events[8];
    int64_t nextSweep = nowMs() + kSweepMs;
    for (;;) {
        const int n = ::epoll_wait(acceptEp, events, 8, kSweepMs);
        for (int i = 0; i < n; ++i) {
            if (events[i].data.u64 == kWakeId) {
                uint64_t v;
                (void)!::read(wakeFd, &v, sizeof(v));
            } else {
                acceptAll();
            }
        }
        const int64_t now = nowMs();
        const int64_t trimAt = trimAtMs.load();
        if (trimAt != 0 && now >= trimAt) {
            lastTrimMs = now;
            trimAtMs = 0;
            ::malloc_trim(0);
        }
        std::lock_guard<std::mutex> lock(mu);
        if (stopping) return;
        if (!bodyQueue.empty()) grantQueuedLocked();
        if (acceptPaused && now >= acceptResumeAt) {
            epoll_event ev {};
            ev.events = EPOLLIN;
            ev.data.u64 = kListenId;
            ::epoll_ctl(acceptEp, EPOLL_CTL_ADD, listenFd, &ev);
            acceptPaused = false;
        }
        if (now >= nextSweep) {
            sweepLocked(now);
            nextSweep = now + kSweepMs;
        }
    }
}

void ConnectionFront::Impl::acceptAll() {
    for (int i = 0; i < 256; ++i) {
        sockaddr_storage addr {};
        socklen_t len = sizeof(addr);
        const int fd = ::accept4(listenFd, reinterpret_cast<sockaddr*>(&addr), &len,
                                 SOCK_CLOEXEC | SOCK_NONBLOCK);
        if (fd < 0) {
            if (errno == EINTR || errno == ECONNABORTED || errno == EPROTO) continue;
            if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM) {
                pauseAccepting(errno);
            }
            return;
        }
        Conn* c = nullptr;
        {
            auto conn = std::make_unique<Conn>();
            addressText(addr, &conn->peer, &conn->peerPort);
            std::lock_guard<std::mutex> lock(mu);
            if (stopping) {
                ::close(fd);
                return;
            }
            int& open = perPeer[conn->peer];
            if (cfg.maxConnectionsPerPeer > 0 && open >= cfg.maxConnectionsPerPeer) {
                ++counts.refusedAtAccept;
                warnPeerLocked(conn->peer);
                ::close(fd);
                continue;
            }
            ++open;
            conn->fd = fd;
            conn->id = nextId++;
            conn->deadline = nowMs() + cfg.keepAliveTimeoutMs;
            c = conn.get();
            conns.emplace(c->id, std::move(conn));
        }
        const int yes = 1;
        ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &yes, sizeof(yes));
        sockaddr_storage local {};
        socklen_t localLen = sizeof(local);
        if (::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &localLen) == 0) {
            addressText(local, &c->local, &c->localPort);
        }
        std::lock_guard<std::mutex> lock(mu);
        arm(c, EPOLL_CTL_ADD);
    }
}

void ConnectionFront::Impl::warnPeerLocked(const std::string& peer) {
    const int64_t now = nowMs();
    auto it = peerWarnedAt.find(peer);
    if (it != peerWarnedAt.end() && now - it->second < kPeerWarnIntervalMs) return;
    peerWarnedAt[peer] = now;
    CVLOG_WARN << cfg.logTag << "connection from" << peer << "closed at accept:" << cfg.maxConnectionsPerPeer
               << "connections from that address are open (further ones are closed without a line for a minute)";
}

void ConnectionFront::Impl::pauseAccepting(int err) {
    std::lock_guard<std::mutex> lock(mu);
    const int64_t now = nowMs();
    if (now - descriptorWarnedAt >= kPeerWarnIntervalMs) {
        descriptorWarnedAt = now;
        CVLOG_WARN << cfg.logTag << "cannot accept a connection:" << std::strerror(err)
                   << "- accepting again in" << kAcceptPauseMs << "ms";
    }
    ::epoll_ctl(acceptEp, EPOLL_CTL_DEL, listenFd, nullptr);
    acceptPaused = true;
    acceptResumeAt = now + kAcceptPauseMs;
}

void ConnectionFront::Impl::arm(Conn* c, int op, bool now) {
    epoll_event ev {};
    ev.events = EPOLLIN | EPOLLRDHUP | EPOLLET | (now ? EPOLLOUT : 0u);
    ev.data.u64 = c->id;
    c->kicked = now;
    if (::epoll_ctl(c->express ? expressEp : epfd, op, c->fd, &ev) != 0) closeLocked(c);
}

void ConnectionFront::Impl::moveLocked(Conn* c, bool express, bool now) {
    ::epoll_ctl(c->express ? expressEp : epfd, EPOLL_CTL_DEL, c->fd, nullptr);
    c->express = express;
    arm(c, EPOLL_CTL_ADD, now);
}

void ConnectionFront::Impl::sweepLocked(int64_t now) {
    std::vector<Conn*> due;
    std::vector<Conn*> slowBodies;
    std::vector<Conn*> waitedTooLong;
    for (auto& kv : conns) {
        Conn* c = kv.second.get();
        if (c->state == Conn::Queued) {
            if (now >= c->body.waitUntil) waitedTooLong.push_back(c);
        } else if (c->state == Conn::Waiting && c->body.active) {
            if (c->body.started && bodyTooSlow(c, now)) slowBodies.push_back(c);
        } else if ((c->state == Conn::Waiting || c->state == Conn::Draining) && now >= c->deadline) {
            due.push_back(c);
        }
    }
    for (Conn* c : due) {
        if (c->state == Conn::Waiting && c->headStart != 0) {
            ++counts.headTimeouts;
            refuseLocked(c, 408);
        } else {
            closeLocked(c);
        }
    }
    for (Conn* c : slowBodies) {
        ++counts.bodyTimeouts;
        refuseLocked(c, 408);
    }
    for (Conn* c : waitedTooLong) {
        ++counts.bodyBusy;
        refuseLocked(c, 503, c->body.declared);
    }
    for (auto it = peerWarnedAt.begin(); it != peerWarnedAt.end();) {
        it = now - it->second >= kPeerWarnIntervalMs ? peerWarnedAt.erase(it) : std::next(it);
    }
}

void ConnectionFront::Impl::closeLocked(Conn* c) {
    dropBodyLocked(c);
    ::close(c->fd);
    auto peer = perPeer.find(c->peer);
    if (peer != perPeer.end() && --peer->second <= 0) perPeer.erase(peer);
    conns.erase(c->id);
}

void ConnectionFront::Impl::refuseLocked(Conn* c, int status, uint64_t drainBytes) {
    const std::string& reply = refusal(status);
    (void)!::send(c->fd, reply.data(), reply.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    startDrainLocked(c, drainBytes);
}

void ConnectionFront::Impl::startDrainLocked(Conn* c, uint64_t drainBytes) {
    const bool watched = c->state != Conn::Queued;
    dropBodyLocked(c);
    ::shutdown(c->fd, SHUT_WR);
    c->in.clear();
    c->state = Conn::Draining;
    c->deadline = nowMs() + kDrainMs;
    c->drainLeft = std::min(drainBytes, kMaxDrainBytes);
    if (c->peerEnded) {
        closeLocked(c);
        return;
    }
    arm(c, watched ? EPOLL_CTL_MOD : EPOLL_CTL_ADD);
}

void ConnectionFront::Impl::drain(Conn* c) {
    char buf[kRecvChunk];
    size_t total = 0;
    bool ended = false;
    while (total < kDrainBytesPerWake) {
        const ssize_t n = ::recv(c->fd, buf, sizeof(buf), 0);
        if (n > 0) {
            total += static_cast<size_t>(n);
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        ended = !(n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK));
        break;
    }
    std::lock_guard<std::mutex> lock(mu);
    if (ended || stopping) {
        closeLocked(c);
        return;
    }
    if (total > 0 && c->drainLeft > 0) {
        // The rest of a refused body still arrives: its sender gets to read the reply.
        c->drainLeft -= std::min<uint64_t>(c->drainLeft, total);
        c->deadline = nowMs() + kDrainMs;
    }
    c->state = Conn::Draining;
    c->pending = false;
    arm(c, EPOLL_CTL_MOD);   // bytes that came meanwhile are reported again
}

} // namespace cv_common
