// ConnectionFront: the express thread and the workers: taking a reported connection, its
// lane, serving one request through FrontStream, and handing the connection back.
#include "common/connection_front_impl.h"

#include "common/cv_log.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include <poll.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace cv_common {

// ---------------------------------------------------------------------------------------------
// What a handler asks of the request being served, and the stream it is read from

thread_local ConnectionFront::Impl::Serving* ConnectionFront::Impl::tServing = nullptr;

bool ConnectionFront::Impl::replySaysClose(const httplib::Response& res) {
    const auto range = res.headers.equal_range("Connection");
    for (auto it = range.first; it != range.second; ++it) {
        if (equalsNoCase(it->second.data(), it->second.size(), "close")) return true;
    }
    return false;
}

bool ConnectionFront::Impl::FrontStream::is_readable() const {
    if (pos_ < c_.in.size()) return true;
    if (c_.spoolFd >= 0 && pos_ >= headBytes_ && spoolRead_ < c_.spoolSize) return true;
    return waitFor(POLLIN, readTimeoutMs_);
}

ssize_t ConnectionFront::Impl::FrontStream::read(char* ptr, size_t size) {
    if (!out_.empty() && !flush()) return -1;
    if (c_.spoolFd >= 0 && pos_ >= headBytes_ && spoolRead_ < c_.spoolSize) {
        // A body gathered into its file follows the head.
        const size_t want = static_cast<size_t>(std::min<uint64_t>(size, c_.spoolSize - spoolRead_));
        ssize_t n;
        do {
            n = ::pread(c_.spoolFd, ptr, want, static_cast<off_t>(spoolRead_));
        } while (n < 0 && errno == EINTR);
        if (n <= 0) {
            failed_ = true;
            return -1;
        }
        spoolRead_ += static_cast<uint64_t>(n);
        readTotal_ += static_cast<size_t>(n);
        return n;
    }
    if (pos_ >= c_.in.size() && !fill()) return eof_ ? 0 : -1;
    size_t n = std::min(size, c_.in.size() - pos_);
    if (c_.spoolFd >= 0 && pos_ < headBytes_) n = std::min(n, headBytes_ - pos_);
    std::memcpy(ptr, c_.in.data() + pos_, n);
    pos_ += n;
    readTotal_ += n;
    return static_cast<ssize_t>(n);
}

ssize_t ConnectionFront::Impl::FrontStream::write(const char* ptr, size_t size) {
    if (failed_) return -1;
    if (out_.size() + size > kOutLimit) {
        if (!flush()) return -1;
        if (size >= kOutLimit) return sendAll(ptr, size) ? static_cast<ssize_t>(size) : -1;
    }
    out_.append(ptr, size);
    return static_cast<ssize_t>(size);
}

void ConnectionFront::Impl::FrontStream::get_remote_ip_and_port(std::string& ip, int& port) const {
    ip = c_.peer;
    port = c_.peerPort;
}

void ConnectionFront::Impl::FrontStream::get_local_ip_and_port(std::string& ip, int& port) const {
    ip = c_.local;
    port = c_.localPort;
}

bool ConnectionFront::Impl::FrontStream::flush() const {
    if (out_.empty()) return !failed_;
    const bool ok = sendAll(out_.data(), out_.size());
    out_.clear();
    return ok;
}

bool ConnectionFront::Impl::FrontStream::readExact(size_t n, std::string* out) {
    out->clear();
    std::vector<char> chunk(std::min<size_t>(n, kRecvChunk) + 1);
    while (out->size() < n) {
        const ssize_t got = read(chunk.data(), std::min(chunk.size(), n - out->size()));
        if (got <= 0) return false;
        out->append(chunk.data(), static_cast<size_t>(got));
    }
    return true;
}

void ConnectionFront::Impl::FrontStream::keepRest() {
    c_.in.erase(0, pos_);
    pos_ = 0;
}

bool ConnectionFront::Impl::FrontStream::waitFor(short events, int timeoutMs) const {
    if (c_.memoryOut) return false;
    pollfd p {c_.fd, events, 0};
    int r;
    do {
        r = ::poll(&p, 1, timeoutMs);
    } while (r < 0 && errno == EINTR);
    return r > 0;
}

bool ConnectionFront::Impl::FrontStream::fill() {
    if (pos_ >= c_.in.size()) {
        c_.in.clear();
        pos_ = 0;
    }
    if (c_.memoryOut) {
        eof_ = true;
        c_.peerEnded = true;
        return false;
    }
    char buf[kRecvChunk];
    for (;;) {
        const ssize_t n = ::recv(c_.fd, buf, sizeof(buf), 0);
        if (n > 0) {
            c_.in.append(buf, static_cast<size_t>(n));
            c_.maybeMore = static_cast<size_t>(n) == sizeof(buf);
            return true;
        }
        if (n == 0) {
            eof_ = true;
            c_.peerEnded = true;
            return false;
        }
        if (errno == EINTR) continue;
        if ((errno == EAGAIN || errno == EWOULDBLOCK) && waitFor(POLLIN, readTimeoutMs_)) continue;
        failed_ = true;
        return false;
    }
}

bool ConnectionFront::Impl::FrontStream::sendAll(const char* data, size_t size) const {
    if (c_.memoryOut) {
        c_.memoryOut->append(data, size);
        return true;
    }
    size_t sent = 0;
    while (sent < size) {
        const ssize_t n = ::send(c_.fd, data + sent, size - sent, MSG_NOSIGNAL);
        if (n > 0) {
            sent += static_cast<size_t>(n);
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK) && waitFor(POLLOUT, writeTimeoutMs_)) continue;
        failed_ = true;
        return false;
    }
    return true;
}

// ---------------------------------------------------------------------------------------------
// The express thread and the workers

void ConnectionFront::Impl::expressLoop() {
    askSlice(kShortSliceNs);
    epoll_event events[8];
    for (;;) {
        const int n = ::epoll_wait(expressEp, events, 8, -1);
        if (n < 0 && errno != EINTR) return;
        for (int i = 0; i < n; ++i) {
            if (events[i].data.u64 == kWakeId) return;   // stopFd
            if (!serveReported(events[i].data.u64, true)) return;
        }
    }
}

void ConnectionFront::Impl::workerLoop() {
    for (;;) {
        {
            std::unique_lock<std::mutex> lock(turnMu);
            standby.wait(lock, [this] { return quitting || pollers < maxPollers; });
            if (quitting) return;
            ++pollers;
        }
        epoll_event ev {};
        const int n = ::epoll_wait(epfd, &ev, 1, -1);
        bool promote = false;
        {
            std::lock_guard<std::mutex> lock(turnMu);
            promote = --pollers == 0;
        }
        if (promote) standby.notify_one();   // this one serves now: another waits in its place
        if (n < 0 && errno != EINTR) return;
        if (n <= 0) continue;
        if (ev.data.u64 == kWakeId) return;   // stopFd
        if (!serveReported(ev.data.u64, false)) return;
    }
}

bool ConnectionFront::Impl::serveReported(uint64_t id, bool express) {
    Conn* c = nullptr;
    bool draining = false;
    {
        std::lock_guard<std::mutex> lock(mu);
        if (stopping) return false;
        auto it = conns.find(id);
        if (it == conns.end()) return true;   // closed meanwhile (past its deadline)
        c = it->second.get();
        if (c->state == Conn::Busy) {
            c->pending = true;
            return true;
        }
        draining = c->state == Conn::Draining;
        c->state = Conn::Busy;
        c->pending = false;
        if (c->kicked) arm(c, EPOLL_CTL_MOD);   // back to reports of arriving bytes only
        if (conns.find(id) == conns.end()) return true;
    }
    try {
        if (draining) {
            drain(c);
        } else if (express) {
            while (serveExpress(c)) {
            }
        } else {
            serve(c);
        }
    } catch (...) {
        std::lock_guard<std::mutex> lock(mu);
        closeLocked(c);
    }
    return true;
}

bool ConnectionFront::Impl::readAvailable(Conn* c) {
    const size_t cap = cfg.headLimits.maxHeadBytes + kRecvChunk;
    char buf[kRecvChunk];
    while (c->in.size() < cap) {
        const ssize_t n = ::recv(c->fd, buf, sizeof(buf), 0);
        if (n > 0) {
            if (c->in.empty() && c->headStart == 0) c->headStart = nowMs();
            c->in.append(buf, static_cast<size_t>(n));
            c->maybeMore = static_cast<size_t>(n) == sizeof(buf);
            if (!c->maybeMore) return true;   // drained for now
            continue;
        }
        if (n == 0) {
            c->peerEnded = true;
            return true;
        }
        if (errno == EINTR) continue;
        return errno == EAGAIN || errno == EWOULDBLOCK;
    }
    return true;
}

void ConnectionFront::Impl::finishBusy(Conn* c, int status) {
    std::lock_guard<std::mutex> lock(mu);
    if (status) {
        ++counts.headRefused;
        refuseLocked(c, status);
    } else {
        closeLocked(c);
    }
}

bool ConnectionFront::Impl::release(Conn* c, To to, bool handOver) {
    const bool gathering = c->body.active;
    const bool ready = handOver || c->maybeMore ||
                       (!gathering && !c->in.empty() &&
                        scanRequestHead(c->in.data(), c->in.size(), cfg.headLimits).status != HeadScan::Incomplete);
    std::lock_guard<std::mutex> lock(mu);
    if (stopping) {
        closeLocked(c);
        return false;
    }
    if (c->pending && !ready) {
        c->pending = false;
        return true;
    }
    c->state = Conn::Waiting;
    c->pending = false;
    c->deadline = gathering            ? c->body.deadline
                  : c->headStart != 0 ? c->headStart + cfg.readTimeoutMs
                                      : nowMs() + cfg.keepAliveTimeoutMs;
    const bool express = to == To::Keep ? c->express : to == To::Express;
    if (express != c->express) {
        moveLocked(c, express, ready);
    } else if (ready) {
        arm(c, EPOLL_CTL_MOD, true);
    }
    return false;
}

void ConnectionFront::Impl::serve(Conn* c) {
    int held = -1;   // the lane whose turn this worker holds for c's next request
    while (c) {
        while (serveOnce(c, held)) {
        }
        c = takeParked(&held);
    }
}

std::string_view ConnectionFront::Impl::targetOf(const Conn* c, const HeadScan& scan) {
    const size_t lineEnd = c->in.find('\r', scan.requestStart);
    const size_t space = c->in.find(' ', scan.requestStart);
    if (lineEnd == std::string::npos || space == std::string::npos || space >= lineEnd) return {};
    size_t end = c->in.find_first_of(" ?", space + 1);
    if (end == std::string::npos || end > lineEnd) end = lineEnd;
    return std::string_view(c->in.data() + space + 1, end - space - 1);
}

bool ConnectionFront::Impl::isExpress(const Conn* c, const HeadScan& scan) const {
    if (!expressOn()) return false;
    const std::string_view target = targetOf(c, scan);
    for (const std::string& path : cfg.expressPaths)
        if (target == path) return true;
    return false;
}

int ConnectionFront::Impl::laneOf(const Conn* c, const HeadScan& scan) const {
    if (cfg.lanes.empty()) return -1;
    const std::string_view target = targetOf(c, scan);
    if (target.empty()) return -1;
    for (size_t i = 0; i < cfg.lanes.size(); ++i) {
        for (const std::string& path : cfg.lanes[i].paths)
            if (target == path) return static_cast<int>(i);
    }
    return -1;
}

ConnectionFront::Impl::Conn* ConnectionFront::Impl::takeParked(int* held) {
    std::lock_guard<std::mutex> lock(mu);
    if (stopping) return nullptr;
    for (size_t i = 0; i < lanes.size(); ++i) {
        LaneState& lane = lanes[i];
        while (!lane.parked.empty() && lane.running < laneLimit(i)) {
            const auto it = conns.find(lane.parked.front());
            lane.parked.pop_front();
            if (it == conns.end()) continue;
            ++lane.running;
            *held = static_cast<int>(i);
            return it->second.get();
        }
    }
    return nullptr;
}

bool ConnectionFront::Impl::takeTurn(Conn* c, int lane, int& held) {
    if (lane == held) return true;
    std::lock_guard<std::mutex> lock(mu);
    if (held >= 0) --lanes[static_cast<size_t>(held)].running;
    held = -1;
    if (lane < 0) return true;
    LaneState& state = lanes[static_cast<size_t>(lane)];
    if (state.running >= laneLimit(static_cast<size_t>(lane))) {
        state.parked.push_back(c->id);
        ++counts.parked;
        return false;
    }
    ++state.running;
    held = lane;
    return true;
}

bool ConnectionFront::Impl::serveExpress(Conn* c) {
    HeadScan scan;
    bool stays = false;
    if (!readHead(c, &scan, &stays)) return stays;
    // The thread must never wait on a client: a request with a body, or a reply that might not
    // fit into the socket at once (the client reads nothing back), goes to the workers.
    if (!isExpress(c, scan) || scan.transferEncoding ||
        (scan.lengthHeader && (!scan.hasContentLength || scan.contentLength != 0)) || !writableNow(c)) {
        return release(c, To::Workers, true);
    }
    return serveRequest(c, scan, To::Express);
}

bool ConnectionFront::Impl::writableNow(const Conn* c) {
    pollfd p {c->fd, POLLOUT, 0};
    return ::poll(&p, 1, 0) == 1 && (p.revents & POLLOUT) && !(p.revents & (POLLERR | POLLHUP));
}

bool ConnectionFront::Impl::serveOnce(Conn* c, int& held) {
    HeadScan scan;
    if (c->body.active) {
        const Step step = gatherBody(c);
        if (step != Step::Whole) return step == Step::Stays;
        scan = scanRequestHead(c->in.data(), c->in.size(), cfg.headLimits);
    } else {
        bool more = false;
        if (!readHead(c, &scan, &more)) return more;
        const Step step = beginBody(c, &scan);
        if (step != Step::Whole) return step == Step::Stays;
    }
    const bool express = isExpress(c, scan);
    if (!takeTurn(c, express ? -1 : laneOf(c, scan), held)) return false;
    std::optional<ShortSlice> slice;
    if (express) slice.emplace();
    const bool stays = serveRequest(c, scan, express ? To::Express : To::Keep);
    if (held >= 0) {
        std::lock_guard<std::mutex> lock(mu);
        --lanes[static_cast<size_t>(held)].running;
        held = -1;
    }
    return stays;
}

size_t ConnectionFront::Impl::prepareHead(Conn* c, const HeadScan& scan) {
    size_t headBytes = scan.headBytes - scan.requestStart;
    if (scan.requestStart > 0) c->in.erase(0, scan.requestStart);
    if (!scan.lengthHeader && !scan.transferEncoding && expectsBody(c->in)) {
        // No length and no chunks: the body is empty, not "everything until the client closes".
        static const std::string kNoBody = "Content-Length: 0\r\n";
        c->in.insert(headBytes - 2, kNoBody);
        headBytes += kNoBody.size();
    }
    if (!cfg.rewriteHeaderLine) return headBytes;
    // The head is built anew only from the first line the rewrite changed (most heads keep
    // every line).
    std::string head;
    std::string line;
    bool changed = false;
    size_t pos = 0;
    bool first = true;
    while (pos < headBytes) {
        const size_t nl = c->in.find('\n', pos);
        const size_t end = (nl == std::string::npos || nl >= headBytes) ? headBytes : nl + 1;
        size_t textEnd = end;
        if (textEnd > pos && c->in[textEnd - 1] == '\n') --textEnd;
        if (textEnd > pos && c->in[textEnd - 1] == '\r') --textEnd;
        if (first || textEnd == pos) {
            if (changed) head.append(c->in, pos, end - pos);
        } else {
            line.assign(c->in, pos, textEnd - pos);
            cfg.rewriteHeaderLine(line);
            if (!changed && c->in.compare(pos, textEnd - pos, line) != 0) {
                changed = true;
                head.reserve(headBytes + 256);
                head.append(c->in, 0, pos);
            }
            if (changed) {
                head += line;
                head.append(c->in, textEnd, end - textEnd);
            }
        }
        first = false;
        pos = end;
    }
    if (!changed) return headBytes;
    c->in.replace(0, headBytes, head);
    return head.size();
}

ConnectionFront::Impl::After ConnectionFront::Impl::serveHead(Conn* c, const HeadScan& scan) {
    const size_t headBytes = prepareHead(c, scan);
    FrontStream stream(*c, cfg.readTimeoutMs, cfg.writeTimeoutMs, headBytes);
    Serving serving;
    serving.stream = &stream;
    const bool lastRequest = c->served + 1 >= std::max<size_t>(1, cfg.keepAliveMaxRequests) ||
                             stoppingNow.load(std::memory_order_relaxed);
    bool clientCloses = false;
    bool ok = false;
    tServing = &serving;
    try {
        ok = front.process_request(stream, lastRequest, clientCloses, nullptr);
    } catch (...) {
        ok = false;
    }
    tServing = nullptr;
    ok = stream.flush() && ok && !stream.failed();
    ++c->served;
    c->headStart = 0;

    // A body left (partly) unread would be read as the next request.
    const bool bodyUnread = scan.chunked ? stream.bodyBytesRead() == 0
                                         : scan.hasContentLength && stream.bodyBytesRead() < scan.contentLength;
    if (!ok || clientCloses || lastRequest || serving.close || serving.drain || bodyUnread ||
        stream.ended() || c->peerEnded) {
        return ok && (serving.drain || bodyUnread) ? After::Drain : After::Close;
    }
    stream.keepRest();
    return After::Keep;
}

std::string ConnectionFront::Impl::serveBytes(const std::string& input) {
    std::string out;
    Conn c;
    c.peer = "127.0.0.1";
    c.peerPort = 50000;
    c.local = "127.0.0.1";
    c.localPort = cfg.port;
    c.in = input;
    c.memoryOut = &out;
    while (!c.in.empty()) {
        const HeadScan scan = scanRequestHead(c.in.data(), c.in.size(), cfg.headLimits);
        if (scan.status == HeadScan::Refused) {
            out += closingReply(scan.httpStatus);
            break;
        }
        if (scan.status == HeadScan::Incomplete) break;
        HeadScan whole = scan;
        if (beginBody(&c, &whole) != Step::Whole) break;
        const After after = serveHead(&c, whole);
        endRequest(&c);
        if (after != After::Keep) break;
    }
    return out;
}

bool ConnectionFront::Impl::serveRequest(Conn* c, const HeadScan& scan, To to) {
    const After after = serveHead(c, scan);
    endRequest(c);
    if (after != After::Keep) {
        std::lock_guard<std::mutex> lock(mu);
        if (after == After::Drain && !stopping) {
            startDrainLocked(c);
        } else {
            closeLocked(c);
        }
        return false;
    }
    if (!c->in.empty()) c->headStart = nowMs();
    return release(c, to);
}

} // namespace cv_common
