// ConnectionFront: the head check, reading a request head and gathering its body before a
// worker serves it (admission, the sender turns and the budget, memory or spool file, chunks,
// rate and deadline).
#include "common/connection_front_impl.h"

#include "common/cv_log.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <string>
#include <vector>

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

namespace cv_common {

// ---------------------------------------------------------------------------------------------
// The head check

HeadScan scanRequestHead(const char* data, size_t size, const HeadLimits& limits) {
    using Impl = ConnectionFront::Impl;   // its text helpers
    HeadScan scan;
    auto refuse = [&scan](int status, const char* why) {
        scan.status = HeadScan::Refused;
        scan.httpStatus = status;
        scan.reason = why;
        return scan;
    };

    size_t pos = 0;
    size_t requestStart = 0;
    bool haveRequestLine = false;
    size_t headerLines = 0;
    bool lengthSeen = false;
    std::string lengthText;
    for (;;) {
        const char* nl = pos < size ? static_cast<const char*>(std::memchr(data + pos, '\n', size - pos))
                                    : nullptr;
        const size_t lineEnd = nl ? static_cast<size_t>(nl - data) : size;   // at the LF
        const size_t raw = lineEnd - pos;                                     // CR included
        const bool crlf = nl && raw > 0 && data[lineEnd - 1] == '\r';
        const size_t text = crlf ? raw - 1 : raw;

        if (!haveRequestLine) {
            // A line still growing may hold a CR that belongs to its line end.
            if (text > limits.maxRequestLine + (nl ? 0 : 1)) return refuse(414, "request line too long");
            if (!nl) {
                if (size > limits.maxHeadBytes) return refuse(431, "request head too large");
                return scan;
            }
            if (text == 0 && crlf) {   // an empty line before the request line
                pos = lineEnd + 1;
                if (pos > limits.maxHeadBytes) return refuse(431, "request head too large");
                requestStart = pos;
                continue;
            }
            if (!crlf) return refuse(400, "request line without CRLF");
            haveRequestLine = true;
            pos = lineEnd + 1;
            continue;
        }

        if (!nl) {
            if (text > limits.maxHeaderLine + 1) return refuse(431, "header line too long");
            if (size > limits.maxHeadBytes) return refuse(431, "request head too large");
            return scan;
        }
        if (lineEnd + 1 > limits.maxHeadBytes) return refuse(431, "request head too large");
        if (crlf && text == 0) {
            scan.status = HeadScan::Complete;
            scan.requestStart = requestStart;
            scan.headBytes = lineEnd + 1;
            scan.lengthHeader = lengthSeen;
            // Two framings of one body: which one a proxy in front used is anybody's guess.
            if (lengthSeen && scan.transferEncoding) return refuse(400, "Content-Length with Transfer-Encoding");
            if (lengthSeen) {
                uint64_t value = 0;
                if (parseDecimalLength(lengthText, &value)) {
                    scan.hasContentLength = true;
                    scan.contentLength = value;
                }
            }
            return scan;
        }
        if (text > limits.maxHeaderLine) return refuse(431, "header line too long");
        if (++headerLines > limits.maxHeaderLines) return refuse(431, "too many header lines");

        // The library reads CRLF lines only ("name: value", the name as it stands).
        if (crlf) {
            const char* line = data + pos;
            const char* colon = static_cast<const char*>(std::memchr(line, ':', text));
            if (colon) {
                const size_t nameLen = static_cast<size_t>(colon - line);
                const char* vb = colon + 1;
                const char* ve = line + text;
                Impl::trim(&vb, &ve);
                if (Impl::equalsNoCase(line, nameLen, "content-length")) {
                    // Every value (also of a list "5, 5") must be the same.
                    const char* p = vb;
                    while (p <= ve) {
                        const char* comma = static_cast<const char*>(std::memchr(p, ',', static_cast<size_t>(ve - p)));
                        const char* ee = comma ? comma : ve;
                        const char* eb = p;
                        Impl::trim(&eb, &ee);
                        const std::string one(eb, ee);
                        if (!lengthSeen) {
                            lengthSeen = true;
                            lengthText = one;
                        } else if (one != lengthText) {
                            return refuse(400, "differing Content-Length headers");
                        }
                        if (!comma) break;
                        p = comma + 1;
                    }
                } else if (Impl::equalsNoCase(line, nameLen, "transfer-encoding")) {
                    scan.transferEncoding = true;
                    scan.chunked = Impl::equalsNoCase(vb, static_cast<size_t>(ve - vb), "chunked");
                } else if (Impl::equalsNoCase(line, nameLen, "content-type")) {
                    scan.multipart = Impl::startsWithNoCase(vb, static_cast<size_t>(ve - vb), "multipart/");
                } else if (Impl::equalsNoCase(line, nameLen, "expect")) {
                    scan.expectContinue = Impl::equalsNoCase(vb, static_cast<size_t>(ve - vb), "100-continue");
                }
            }
        }
        pos = lineEnd + 1;
    }
}


// ---------------------------------------------------------------------------------------------
// Request bodies

uint64_t ConnectionFront::Impl::bodyLimit(const Conn* c, const HeadScan& scan) const {
    uint64_t limit = static_cast<uint64_t>(front.payload_max_length_);
    if (rules().limitFor) {
        const uint64_t route = rules().limitFor(targetOf(c, scan), scan.multipart);
        if (route > 0 && route < limit) limit = route;
    }
    return limit;
}

const std::string& ConnectionFront::Impl::refusal(int status) {
    std::call_once(refusalsMade, [this] {
        for (int code : {413, 503}) {
            const std::string body = rules().refusalBody ? rules().refusalBody(code) : std::string();
            std::string r = "HTTP/1.1 " + std::to_string(code) + " " + reasonPhrase(code) + "\r\nConnection: close\r\n";
            if (code == 503) r += "Retry-After: " + std::to_string(std::max(1, rules().retryAfterSecs)) + "\r\n";
            if (!body.empty()) r += "Content-Type: application/json; charset=utf-8\r\n";
            r += "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
            (code == 413 ? refusal413 : refusal503) = std::move(r);
        }
    });
    if (status == 413) return refusal413;
    if (status == 503) return refusal503;
    thread_local std::string other;
    other = closingReply(status);
    return other;
}

void ConnectionFront::Impl::refuseBody(Conn* c, int status, uint64_t drainBytes) {
    if (c->memoryOut) {
        c->memoryOut->append(refusal(status));
        return;
    }
    std::lock_guard<std::mutex> lock(mu);
    if (status == 413) ++counts.bodyTooLarge;
    if (status == 503) ++counts.bodyBusy;
    refuseLocked(c, status, drainBytes);
}

void ConnectionFront::Impl::dropBodyLocked(Conn* c) {
    if (c->body.slot) {
        auto it = senders.find(c->peer);
        if (it != senders.end() && --it->second <= 0) senders.erase(it);
        c->body.slot = false;
        wake();   // a body of that peer may wait for the turn
    }
    releaseWholeBody(c);
    c->body = BodyInProgress();
}

void ConnectionFront::Impl::releaseWholeBody(Conn* c) {
    if (c->held > 0 && rules().budget) rules().budget->give(c->held);
    c->held = 0;
    if (c->spoolFd >= 0) ::close(c->spoolFd);
    c->spoolFd = -1;
    c->spoolSize = 0;
    c->bodyWhole = false;
    c->bodySize = 0;
}

bool ConnectionFront::Impl::admitLocked(Conn* c) {
    BodyInProgress& b = c->body;
    const bool needsTurn = rules().sendersPerPeer > 0;
    const bool needsRoom = rules().budget && !b.spool && b.declared > rules().smallBytes;
    if (needsTurn) {
        const auto it = senders.find(c->peer);
        if (it != senders.end() && it->second >= rules().sendersPerPeer) return false;
    }
    if (needsRoom && !rules().budget->take(b.declared)) return false;
    if (needsTurn) {
        ++senders[c->peer];
        b.slot = true;
    }
    if (needsRoom) c->held = b.declared;
    b.admitted = true;
    return true;
}

void ConnectionFront::Impl::grantQueuedLocked() {
    for (auto it = bodyQueue.begin(); it != bodyQueue.end();) {
        const auto found = conns.find(*it);
        if (found == conns.end() || found->second->state != Conn::Queued) {
            it = bodyQueue.erase(it);
            continue;
        }
        Conn* c = found->second.get();
        if (!admitLocked(c)) {
            ++it;
            continue;
        }
        it = bodyQueue.erase(it);
        c->state = Conn::Waiting;
        arm(c, EPOLL_CTL_ADD, true);   // a worker starts on it at once
    }
}

ConnectionFront::Impl::Step ConnectionFront::Impl::beginBody(Conn* c, HeadScan* scan) {
    if (c->bodyWhole) return Step::Whole;   // gathered before the request waited for its lane
    if (!scan->chunked && !(scan->hasContentLength && scan->contentLength > 0)) return Step::Whole;
    const uint64_t limit = bodyLimit(c, *scan);
    if (scan->hasContentLength && scan->contentLength > limit) {
        refuseBody(c, 413, scan->contentLength);
        return Step::Gone;
    }
    if (!scan->chunked && c->in.size() - scan->headBytes >= scan->contentLength) {
        c->bodyWhole = true;
        c->bodySize = scan->contentLength;
        return Step::Whole;
    }
    BodyInProgress& b = c->body;
    b = BodyInProgress();
    b.active = true;
    b.chunked = scan->chunked;
    b.declared = scan->chunked ? limit : scan->contentLength;
    b.limit = limit;
    b.spool = scan->multipart && b.declared > rules().smallBytes && !rules().spoolDir.empty() && !c->memoryOut;
    b.expectContinue = scan->expectContinue;
    b.headBytes = scan->headBytes;
    b.early.assign(c->in, scan->headBytes, std::string::npos);
    c->in.resize(scan->headBytes);
    if (c->memoryOut) {
        b.admitted = true;
    } else {
        std::lock_guard<std::mutex> lock(mu);
        if (!admitLocked(c)) {
            // Unread until its turn comes: the client's window fills and holds it back.
            ::epoll_ctl(c->express ? expressEp : epfd, EPOLL_CTL_DEL, c->fd, nullptr);
            c->state = Conn::Queued;
            b.waitUntil = nowMs() + rules().waitMs;
            bodyQueue.push_back(c->id);
            ++counts.bodyWaited;
            return Step::Gone;
        }
    }
    const Step step = gatherBody(c);
    if (step == Step::Whole) *scan = scanRequestHead(c->in.data(), c->in.size(), cfg.headLimits);
    return step;
}

bool ConnectionFront::Impl::startBody(Conn* c) {
    BodyInProgress& b = c->body;
    if (b.spool) {
        c->spoolFd = openSpool();
        if (c->spoolFd < 0) {
            CVLOG_WARN << cfg.logTag << "cannot spool a request body in" << rules().spoolDir << ":"
                       << std::strerror(errno);
            refuseBody(c, 503, b.declared);
            return false;
        }
    } else if (!b.chunked) {
        c->in.reserve(b.headBytes + static_cast<size_t>(b.declared) + kRecvChunk);
    }
    if (b.chunked) b.chunks = std::make_unique<ChunkedBody>();
    if (b.expectContinue && !c->memoryOut) {
        static const char kContinue[] = "HTTP/1.1 100 Continue\r\n\r\n";
        (void)!::send(c->fd, kContinue, sizeof(kContinue) - 1, MSG_NOSIGNAL | MSG_DONTWAIT);
    }
    const int64_t now = nowMs();
    const double perSec = static_cast<double>(std::max<uint64_t>(1, rules().deadlineBytesPerSec));
    b.deadline = now + rules().graceMs +
                 static_cast<int64_t>(std::min(1e12, static_cast<double>(b.declared) * 1000.0 / perSec));
    b.minRate = std::max(rules().minRateFloor, b.declared / std::max<uint64_t>(1, rules().minRateSeconds));
    b.windowStart = now;
    b.windowBytes = 0;
    b.started = true;
    return true;
}

int ConnectionFront::Impl::openSpool() const {
#ifdef O_TMPFILE
    const int fd = ::open(rules().spoolDir.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
    if (fd >= 0) return fd;
#endif
    std::string path = rules().spoolDir + "/.body-XXXXXX";
    const int named = ::mkostemp(&path[0], O_CLOEXEC);
    if (named >= 0) ::unlink(path.c_str());
    return named;
}

ConnectionFront::Impl::Fed ConnectionFront::Impl::feedBody(Conn* c, const char* data, size_t n) {
    BodyInProgress& b = c->body;
    b.windowBytes += n;
    bool tooLarge = false;
    bool storeFailed = false;
    auto store = [&](const char* p, size_t k) {
        if (b.stored + k > b.limit) {
            tooLarge = true;
            return false;
        }
        if (b.spool) {
            for (size_t done = 0; done < k;) {
                const ssize_t w = ::write(c->spoolFd, p + done, k - done);
                if (w < 0 && errno == EINTR) continue;
                if (w <= 0) {
                    storeFailed = true;
                    return false;
                }
                done += static_cast<size_t>(w);
            }
        } else {
            c->in.append(p, k);
        }
        b.stored += k;
        return true;
    };
    auto failure = [&] { return tooLarge ? Fed::TooLarge : storeFailed ? Fed::StoreFailed : Fed::Bad; };
    if (b.chunked) {
        size_t used = 0;
        switch (b.chunks->feed(data, n, &used, store)) {
        case ChunkedBody::Status::Bad:
            return failure();
        case ChunkedBody::Status::Done:
            b.rest.append(data + used, n - used);
            return Fed::Done;
        case ChunkedBody::Status::More:
            return Fed::More;
        }
    }
    const size_t take = static_cast<size_t>(std::min<uint64_t>(n, b.declared - b.stored));
    if (!store(data, take)) return failure();
    if (b.stored < b.declared) return Fed::More;
    b.rest.append(data + take, n - take);
    return Fed::Done;
}

ConnectionFront::Impl::Step ConnectionFront::Impl::gatherBody(Conn* c) {
    BodyInProgress& b = c->body;
    if (!b.started && !startBody(c)) return Step::Gone;
    Fed fed = Fed::More;
    if (!b.early.empty()) {
        const std::string early = std::move(b.early);
        b.early.clear();
        fed = feedBody(c, early.data(), early.size());
    }
    thread_local std::vector<char> buf(65536);
    size_t turn = 0;
    bool failed = false;
    c->maybeMore = false;
    while (fed == Fed::More && !c->memoryOut) {
        const ssize_t n = ::recv(c->fd, buf.data(), buf.size(), 0);
        if (n > 0) {
            fed = feedBody(c, buf.data(), static_cast<size_t>(n));
            turn += static_cast<size_t>(n);
            if (turn >= kBodyBytesPerTurn) {
                c->maybeMore = true;   // the others get a turn first
                break;
            }
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) break;
        if (n == 0) c->peerEnded = true;
        failed = true;
        break;
    }
    switch (fed) {
    case Fed::Done:
        finishBody(c);
        return Step::Whole;
    case Fed::TooLarge:
        refuseBody(c, 413, b.limit);
        return Step::Gone;
    case Fed::Bad:
        refuseBody(c, 400, 0);
        return Step::Gone;
    case Fed::StoreFailed:
        CVLOG_WARN << cfg.logTag << "cannot spool a request body:" << std::strerror(errno);
        refuseBody(c, 503, b.declared);
        return Step::Gone;
    case Fed::More:
        break;
    }
    if (failed || c->memoryOut) {
        // The client ended (or failed) in the middle of its body.
        if (!c->memoryOut) finishBusy(c, 0);
        return Step::Gone;
    }
    return release(c) ? Step::Stays : Step::Gone;
}

void ConnectionFront::Impl::finishBody(Conn* c) {
    BodyInProgress& b = c->body;
    if (b.chunked || b.expectContinue) {
        std::string head = rebuildHead(c->in.substr(0, b.headBytes), b.chunked, b.expectContinue, b.stored);
        c->in.replace(0, b.headBytes, head);
    }
    c->in += b.rest;
    if (b.spool) c->spoolSize = b.stored;
    c->bodySize = b.stored;
    c->bodyWhole = true;
    if (b.slot && !c->memoryOut) {
        std::lock_guard<std::mutex> lock(mu);
        auto it = senders.find(c->peer);
        if (it != senders.end() && --it->second <= 0) senders.erase(it);
        wake();
    }
    b = BodyInProgress();
}

std::string ConnectionFront::Impl::rebuildHead(const std::string& head, bool dropChunked, bool dropExpect,
                                              uint64_t length) {
    std::string out;
    out.reserve(head.size() + 32);
    size_t pos = 0;
    bool requestLine = true;
    while (pos < head.size()) {
        const size_t nl = head.find('\n', pos);
        const size_t end = nl == std::string::npos ? head.size() : nl + 1;
        const std::string_view line(head.data() + pos, end - pos);
        const bool blank = line == "\r\n" || line == "\n";
        if (blank && !requestLine) {
            if (dropChunked) out += "Content-Length: " + std::to_string(length) + "\r\n";
            out.append(line.data(), line.size());
            break;
        }
        const size_t colon = line.find(':');
        const bool drop = !requestLine && !blank && colon != std::string_view::npos &&
                          ((dropChunked && equalsNoCase(line.data(), colon, "transfer-encoding")) ||
                           (dropExpect && equalsNoCase(line.data(), colon, "expect")));
        if (!drop) out.append(line.data(), line.size());
        if (!blank) requestLine = false;
        pos = end;
    }
    return out;
}

bool ConnectionFront::Impl::bodyTooSlow(Conn* c, int64_t now) const {
    BodyInProgress& b = c->body;
    if (now >= b.deadline) return true;
    if (now - b.windowStart < rules().rateWindowMs) return false;
    const uint64_t window = b.minRate * static_cast<uint64_t>(rules().rateWindowMs) / 1000;
    const uint64_t left = b.chunked ? window : b.declared - b.stored;
    if (b.windowBytes < std::min(window, left)) return true;
    b.windowStart = now;
    b.windowBytes = 0;
    return false;
}

void ConnectionFront::Impl::endRequest(Conn* c) {
    const uint64_t size = c->bodySize;
    releaseWholeBody(c);   // the connection is this worker's: no lock
    if (rules().trimAfterBytes > 0 && size >= rules().trimAfterBytes) trimSoon();
}

void ConnectionFront::Impl::trimSoon() {
    int64_t none = 0;
    const int64_t at = std::max(nowMs(), lastTrimMs.load() + kTrimIntervalMs);
    trimAtMs.compare_exchange_strong(none, at);
}

bool ConnectionFront::Impl::readHead(Conn* c, HeadScan* scan, bool* stays) {
    *stays = false;
    c->maybeMore = false;
    if (!readAvailable(c)) {
        finishBusy(c, 0);
        return false;
    }
    *scan = scanRequestHead(c->in.data(), c->in.size(), cfg.headLimits);
    if (scan->status == HeadScan::Refused) {
        finishBusy(c, scan->httpStatus);
        return false;
    }
    if (scan->status == HeadScan::Incomplete) {
        if (c->peerEnded) {
            finishBusy(c, 0);
            return false;
        }
        if (c->headStart != 0 && nowMs() - c->headStart >= cfg.readTimeoutMs) {
            std::lock_guard<std::mutex> lock(mu);
            ++counts.headTimeouts;
            refuseLocked(c, 408);
            return false;
        }
        *stays = release(c);
        return false;
    }
    return true;
}

} // namespace cv_common
