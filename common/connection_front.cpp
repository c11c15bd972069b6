#include "common/connection_front.h"

#include "common/chunked_body.h"
#include "common/cv_log.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <mutex>
#include <optional>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <vector>

#include <arpa/inet.h>
#include <fcntl.h>
#include <malloc.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace cv_common {

namespace {

constexpr size_t kRecvChunk = 16384;
constexpr size_t kOutLimit = 65536;       // replies leave in writes of about this size
constexpr int kListenBacklog = 1024;
constexpr int kDrainMs = 2000;            // reading and dropping what a closing client still sends
constexpr size_t kDrainBytesPerWake = 65536;
constexpr uint64_t kMaxDrainBytes = 67108864;   // a refused body is dropped up to this much
constexpr size_t kBodyBytesPerTurn = 1048576;   // a turn of gathering a body reads at most this
constexpr int64_t kTrimIntervalMs = 1000;
constexpr int kSweepMs = 100;             // deadlines are checked this often
constexpr int64_t kPeerWarnIntervalMs = 60000;
constexpr int kAcceptPauseMs = 100;       // after running out of descriptors
constexpr uint64_t kListenId = 0;
constexpr uint64_t kWakeId = 1;

int64_t nowMs()
{
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

char lowerAscii(char c)
{
    return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
}

bool equalsNoCase(const char* data, size_t size, const char* word)
{
    const size_t n = std::strlen(word);
    if (size != n) return false;
    for (size_t i = 0; i < n; ++i) {
        if (lowerAscii(data[i]) != word[i]) return false;
    }
    return true;
}

bool startsWithNoCase(const char* data, size_t size, const char* word)
{
    const size_t n = std::strlen(word);
    return size >= n && equalsNoCase(data, n, word);
}

bool isSpaceOrTab(char c)
{
    return c == ' ' || c == '\t';
}

void trim(const char** begin, const char** end)
{
    while (*begin < *end && isSpaceOrTab(**begin)) ++*begin;
    while (*end > *begin && isSpaceOrTab((*end)[-1])) --*end;
}

void addressText(const sockaddr_storage& addr, std::string* ip, int* port)
{
    char buf[INET6_ADDRSTRLEN] = {0};
    *port = 0;
    if (addr.ss_family == AF_INET) {
        const auto* a = reinterpret_cast<const sockaddr_in*>(&addr);
        ::inet_ntop(AF_INET, &a->sin_addr, buf, sizeof(buf));
        *port = ntohs(a->sin_port);
    } else if (addr.ss_family == AF_INET6) {
        const auto* a = reinterpret_cast<const sockaddr_in6*>(&addr);
        ::inet_ntop(AF_INET6, &a->sin6_addr, buf, sizeof(buf));
        *port = ntohs(a->sin6_port);
    }
    *ip = buf;
}

const char* reasonPhrase(int status)
{
    switch (status) {
    case 400: return "Bad Request";
    case 408: return "Request Timeout";
    case 413: return "Payload Too Large";
    case 414: return "URI Too Long";
    case 431: return "Request Header Fields Too Large";
    case 503: return "Service Unavailable";
    default: return "Error";
    }
}

// The request line (at the buffer's start) names a method whose body the library reads.
bool expectsBody(const std::string& in)
{
    for (const char* method : {"POST ", "PUT ", "PATCH "})
        if (in.compare(0, std::strlen(method), method) == 0) return true;
    return false;
}

// Asks the kernel for a time slice of `ns` for the calling thread (0: the default one); a short
// one lets it run soon after it wakes even when many threads wait for the cores (Linux 6.12 and
// later; a no-op before). Returns the slice it asked for before.
uint64_t askSlice(uint64_t ns)
{
#if defined(SYS_sched_getattr) && defined(SYS_sched_setattr)
    struct Attr {
        uint32_t size;
        uint32_t policy;
        uint64_t flags;
        int32_t nice;
        uint32_t priority;
        uint64_t runtime;
        uint64_t deadline;
        uint64_t period;
    } attr {};
    if (::syscall(SYS_sched_getattr, 0, &attr, sizeof(attr), 0) != 0) return 0;
    if (attr.policy != 0) return 0;   // only a thread of the normal policy
    const uint64_t before = attr.runtime;
    attr.size = sizeof(attr);
    attr.flags = 0;
    attr.runtime = ns;
    (void)::syscall(SYS_sched_setattr, 0, &attr, 0);
    return before;
#else
    (void)ns;
    return 0;
#endif
}

constexpr uint64_t kShortSliceNs = 100000;   // the shortest slice the kernel grants

// A worker serving an express request runs with the short slice meanwhile.
class ShortSlice {
public:
    ShortSlice() : before_(askSlice(kShortSliceNs)) {}
    ~ShortSlice() { askSlice(before_); }
    ShortSlice(const ShortSlice&) = delete;
    ShortSlice& operator=(const ShortSlice&) = delete;

private:
    uint64_t before_;
};

std::string closingReply(int status)
{
    return "HTTP/1.1 " + std::to_string(status) + " " + reasonPhrase(status) +
           "\r\nConnection: close\r\nContent-Length: 0\r\n\r\n";
}

} // namespace

// ---------------------------------------------------------------------------------------------
// The head check

HeadScan scanRequestHead(const char* data, size_t size, const HeadLimits& limits)
{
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
                trim(&vb, &ve);
                if (equalsNoCase(line, nameLen, "content-length")) {
                    // Every value (also of a list "5, 5") must be the same.
                    const char* p = vb;
                    while (p <= ve) {
                        const char* comma = static_cast<const char*>(std::memchr(p, ',', static_cast<size_t>(ve - p)));
                        const char* ee = comma ? comma : ve;
                        const char* eb = p;
                        trim(&eb, &ee);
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
                } else if (equalsNoCase(line, nameLen, "transfer-encoding")) {
                    scan.transferEncoding = true;
                    scan.chunked = equalsNoCase(vb, static_cast<size_t>(ve - vb), "chunked");
                } else if (equalsNoCase(line, nameLen, "content-type")) {
                    scan.multipart = startsWithNoCase(vb, static_cast<size_t>(ve - vb), "multipart/");
                } else if (equalsNoCase(line, nameLen, "expect")) {
                    scan.expectContinue = equalsNoCase(vb, static_cast<size_t>(ve - vb), "100-continue");
                }
            }
        }
        pos = lineEnd + 1;
    }
}

// ---------------------------------------------------------------------------------------------
// Connections

namespace {

// A body being gathered on its connection.
struct BodyInProgress {
    bool active = false;      // the head is whole, the body not yet
    bool admitted = false;    // it has its sender turn and its room
    bool started = false;     // admitted, and its storage is open
    bool slot = false;        // holds one of its peer's sender turns
    bool chunked = false;
    bool spool = false;       // into an unnamed file rather than memory
    bool expectContinue = false;
    uint64_t declared = 0;    // Content-Length; for a chunked body the limit
    uint64_t limit = 0;
    uint64_t stored = 0;      // body bytes kept (decoded)
    size_t headBytes = 0;     // the head's length at the start of the connection's buffer
    std::string early;        // bytes after the head read before the body was admitted
    std::string rest;         // bytes after the body (the next request)
    std::unique_ptr<ChunkedBody> chunks;
    int64_t waitUntil = 0;    // not admitted: 503 once passed
    int64_t deadline = 0;     // admitted: 408 once passed
    int64_t windowStart = 0;
    uint64_t windowBytes = 0; // bytes received since windowStart
    uint64_t minRate = 0;     // bytes a second
};

struct Conn {
    enum State { Waiting, Busy, Draining, Queued };

    uint64_t id = 0;
    int fd = -1;
    std::string peer;
    int peerPort = 0;
    std::string local;
    int localPort = 0;
    State state = Waiting;
    bool express = false;    // watched by the express thread (the express set) rather than the workers
    int64_t deadline = 0;    // Waiting / Draining: closed when passed
    int64_t headStart = 0;   // when the first byte of the current head arrived; 0: none yet
    size_t served = 0;
    std::string in;          // received, not yet consumed
    bool peerEnded = false;  // the client sent its end of stream
    bool pending = false;    // Busy: bytes arrived meanwhile (their report came while busy)
    bool kicked = false;     // registered with EPOLLOUT too, for one report at once
    bool maybeMore = false;  // the last read filled its buffer: more may wait in the socket
    std::string* memoryOut = nullptr;   // a connection without a socket (serveBytes): the replies
    BodyInProgress body;
    bool bodyWhole = false;  // the head at the buffer's start has its whole body
    int spoolFd = -1;        // bodyWhole: the body is in this file (not in the buffer)
    uint64_t spoolSize = 0;
    uint64_t held = 0;       // budget bytes the request holds until it is answered
    uint64_t bodySize = 0;   // bodyWhole: the body's length
    uint64_t drainLeft = 0;  // Draining: bytes still to drop while they keep coming

    ~Conn()
    {
        if (spoolFd >= 0) ::close(spoolFd);
    }
};

// The stream the library reads one request from and writes its reply to: the buffered head and
// what follows it, then the socket. Replies are buffered, so one normally leaves in one send.
class FrontStream final : public httplib::Stream {
public:
    FrontStream(Conn& conn, int readTimeoutMs, int writeTimeoutMs, size_t headBytes)
        : c_(conn), readTimeoutMs_(readTimeoutMs), writeTimeoutMs_(writeTimeoutMs), headBytes_(headBytes)
    {
    }

    bool is_readable() const override
    {
        if (pos_ < c_.in.size()) return true;
        if (c_.spoolFd >= 0 && pos_ >= headBytes_ && spoolRead_ < c_.spoolSize) return true;
        return waitFor(POLLIN, readTimeoutMs_);
    }

    bool is_writable() const override { return !failed_; }

    ssize_t read(char* ptr, size_t size) override
    {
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

    ssize_t write(const char* ptr, size_t size) override
    {
        if (failed_) return -1;
        if (out_.size() + size > kOutLimit) {
            if (!flush()) return -1;
            if (size >= kOutLimit) return sendAll(ptr, size) ? static_cast<ssize_t>(size) : -1;
        }
        out_.append(ptr, size);
        return static_cast<ssize_t>(size);
    }

    void get_remote_ip_and_port(std::string& ip, int& port) const override
    {
        ip = c_.peer;
        port = c_.peerPort;
    }

    void get_local_ip_and_port(std::string& ip, int& port) const override
    {
        ip = c_.local;
        port = c_.localPort;
    }

    socket_t socket() const override { return c_.fd; }

    bool flush() const
    {
        if (out_.empty()) return !failed_;
        const bool ok = sendAll(out_.data(), out_.size());
        out_.clear();
        return ok;
    }

    bool readExact(size_t n, std::string* out)
    {
        out->clear();
        std::vector<char> chunk(std::min<size_t>(n, kRecvChunk) + 1);
        while (out->size() < n) {
            const ssize_t got = read(chunk.data(), std::min(chunk.size(), n - out->size()));
            if (got <= 0) return false;
            out->append(chunk.data(), static_cast<size_t>(got));
        }
        return true;
    }

    bool failed() const { return failed_; }
    bool ended() const { return eof_; }
    size_t bodyBytesRead() const { return readTotal_ > headBytes_ ? readTotal_ - headBytes_ : 0; }
    // Hands what was received and not consumed back to the connection.
    void keepRest()
    {
        c_.in.erase(0, pos_);
        pos_ = 0;
    }

private:
    bool waitFor(short events, int timeoutMs) const
    {
        if (c_.memoryOut) return false;
        pollfd p {c_.fd, events, 0};
        int r;
        do {
            r = ::poll(&p, 1, timeoutMs);
        } while (r < 0 && errno == EINTR);
        return r > 0;
    }

    bool fill()
    {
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

    bool sendAll(const char* data, size_t size) const
    {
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

    Conn& c_;
    int readTimeoutMs_;
    int writeTimeoutMs_;
    size_t headBytes_;
    size_t pos_ = 0;
    size_t readTotal_ = 0;
    uint64_t spoolRead_ = 0;
    mutable std::string out_;
    mutable bool failed_ = false;
    bool eof_ = false;
};

// What the handlers of the request being served ask of its connection.
struct Serving {
    FrontStream* stream = nullptr;
    bool close = false;
    bool drain = false;
};

thread_local Serving* tServing = nullptr;

bool replySaysClose(const httplib::Response& res)
{
    const auto range = res.headers.equal_range("Connection");
    for (auto it = range.first; it != range.second; ++it) {
        if (equalsNoCase(it->second.data(), it->second.size(), "close")) return true;
    }
    return false;
}

} // namespace

struct ConnectionFront::Impl {
    explicit Impl(ConnectionFront& owner) : front(owner), cfg(owner.config_) {}

    ConnectionFront& front;
    const Config& cfg;

    int listenFd = -1;
    int acceptEp = -1;   // the listening socket and wakeFd: the event loop's
    int expressEp = -1;  // the express connections and stopFd: the express thread's
    int epfd = -1;       // the connections and stopFd: the workers wait on it, each for one event
    int wakeFd = -1;
    int stopFd = -1;     // readable once stopping, for every worker
    int boundPort = 0;
    std::thread loopThread;
    std::thread expressThread;   // with express routes only
    std::vector<std::thread> workers;

    // Workers take turns at waiting on the set: at most maxPollers wait there at once, the others
    // stand by until no worker waits there any more (every one of them is serving).
    std::mutex turnMu;
    std::condition_variable standby;
    int pollers = 0;
    int maxPollers = 1;
    bool quitting = false;

    mutable std::mutex mu;   // everything below
    std::unordered_map<uint64_t, std::unique_ptr<Conn>> conns;
    std::unordered_map<std::string, int> perPeer;
    std::unordered_map<std::string, int64_t> peerWarnedAt;
    uint64_t nextId = 2;
    bool started = false;
    bool stopping = false;
    std::atomic<bool> stoppingNow {false};   // `stopping`, for a read without mu
    bool acceptPaused = false;
    int64_t acceptResumeAt = 0;
    // Per lane of the configuration: requests being served, connections waiting their turn.
    struct LaneState {
        int running = 0;
        std::deque<uint64_t> parked;
    };
    std::vector<LaneState> lanes = std::vector<LaneState>(cfg.lanes.size());
    int64_t descriptorWarnedAt = -kPeerWarnIntervalMs;
    Counts counts;
    // Connections receiving a body now, per peer address; connections whose body waits for its
    // sender turn or for room in the budget, in arrival order.
    std::unordered_map<std::string, int> senders;
    std::deque<uint64_t> bodyQueue;
    // When the allocator was last asked to give memory back, and when it is asked once more.
    std::atomic<int64_t> lastTrimMs {0};
    std::atomic<int64_t> trimAtMs {0};
    std::once_flag refusalsMade;
    std::string refusal413;
    std::string refusal503;

    // --- start and stop ----------------------------------------------------------------------

    bool bindAndListen(std::string* error)
    {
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

    bool start(std::string* error)
    {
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

    void stop()
    {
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

    void wake() const
    {
        if (wakeFd < 0) return;
        const uint64_t one = 1;
        (void)!::write(wakeFd, &one, sizeof(one));
    }

    // --- the event loop: accepts and keeps the deadlines -------------------------------------

    void eventLoop()
    {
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

    void acceptAll()
    {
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

    void warnPeerLocked(const std::string& peer)
    {
        const int64_t now = nowMs();
        auto it = peerWarnedAt.find(peer);
        if (it != peerWarnedAt.end() && now - it->second < kPeerWarnIntervalMs) return;
        peerWarnedAt[peer] = now;
        CVLOG_WARN << cfg.logTag << "connection from" << peer << "closed at accept:" << cfg.maxConnectionsPerPeer
                   << "connections from that address are open (further ones are closed without a line for a minute)";
    }

    void pauseAccepting(int err)
    {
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

    // Registers (op ADD) the connection for a report whenever bytes arrive (edge-triggered, so
    // serving a request changes nothing in the set), or (op MOD) has it checked again: ready
    // bytes are then reported at once, and with `now` the connection is reported even without
    // (it holds a whole request already), behind the others ready. Under mu.
    void arm(Conn* c, int op, bool now = false)
    {
        epoll_event ev {};
        ev.events = EPOLLIN | EPOLLRDHUP | EPOLLET | (now ? EPOLLOUT : 0u);
        ev.data.u64 = c->id;
        c->kicked = now;
        if (::epoll_ctl(c->express ? expressEp : epfd, op, c->fd, &ev) != 0) closeLocked(c);
    }

    // Moves the connection to the express set (`express`) or the workers' set; with `now` it is
    // reported there at once. Under mu.
    void moveLocked(Conn* c, bool express, bool now)
    {
        ::epoll_ctl(c->express ? expressEp : epfd, EPOLL_CTL_DEL, c->fd, nullptr);
        c->express = express;
        arm(c, EPOLL_CTL_ADD, now);
    }

    // Closes idle connections past their deadline; a head that did not arrive in time gets 408.
    void sweepLocked(int64_t now)
    {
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

    void closeLocked(Conn* c)
    {
        dropBodyLocked(c);
        ::close(c->fd);
        auto peer = perPeer.find(c->peer);
        if (peer != perPeer.end() && --peer->second <= 0) perPeer.erase(peer);
        conns.erase(c->id);
    }

    // Sends a short reply that ends the connection, then drains it: for a body the client is
    // still sending, up to `drainBytes` while they keep coming.
    void refuseLocked(Conn* c, int status, uint64_t drainBytes = 0)
    {
        const std::string& reply = refusal(status);
        (void)!::send(c->fd, reply.data(), reply.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
        startDrainLocked(c, drainBytes);
    }

    // Stops sending and reads what the client still sends for a short while (so that it gets to
    // read the reply), without holding a worker.
    void startDrainLocked(Conn* c, uint64_t drainBytes = 0)
    {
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

    // Reads and drops what a closing client sends (the connection is Busy meanwhile).
    void drain(Conn* c)
    {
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

    // --- the express thread ---------------------------------------------------------------

    // Serves the connections of the express set, with a short time slice: their requests do not
    // wait for a worker, nor behind the workers for a core, nor behind a backlog of accepts.
    void expressLoop()
    {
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

    // --- workers ----------------------------------------------------------------------------

    // Each worker waits for one ready connection of the set and serves it; ready connections
    // wait in the set's order while every worker is busy. A report for a connection that is
    // being served is left to the worker serving it. So that a hundred threads do not all wait
    // on the set, a few take turns there and the rest stand by until all of those are serving.
    void workerLoop()
    {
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

    // Serves the connection `id` that its set reported: on a worker, or (`express`) on the express
    // thread. False once stopping.
    bool serveReported(uint64_t id, bool express)
    {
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

    // Reads what has arrived without waiting; stops once more than a head's limit is buffered.
    // False when the connection failed.
    bool readAvailable(Conn* c)
    {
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

    void finishBusy(Conn* c, int status)
    {
        std::lock_guard<std::mutex> lock(mu);
        if (status) {
            ++counts.headRefused;
            refuseLocked(c, status);
        } else {
            closeLocked(c);
        }
    }

    // Gives the connection back to the event set. True when it stays with the caller instead:
    // bytes arrived while it was served. One that already holds a whole head (or one to refuse),
    // or may hold unread bytes in its socket, is reported again at once, behind the connections
    // ready before it.
    //
    // `to` says which set the connection waits in from now on: Keep its own, Express (its last
    // request went to an express route) or Workers; handOver: it holds a whole head the workers
    // are to serve.
    enum class To { Keep, Express, Workers };
    bool release(Conn* c, To to = To::Keep, bool handOver = false)
    {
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

    // Serves `c`, then the parked connections whose lane has room meanwhile.
    void serve(Conn* c)
    {
        int held = -1;   // the lane whose turn this worker holds for c's next request
        while (c) {
            while (serveOnce(c, held)) {
            }
            c = takeParked(&held);
        }
    }

    // The target (without its query) of the request whose head `scan` found; empty when the
    // request line has none.
    static std::string_view targetOf(const Conn* c, const HeadScan& scan)
    {
        const size_t lineEnd = c->in.find('\r', scan.requestStart);
        const size_t space = c->in.find(' ', scan.requestStart);
        if (lineEnd == std::string::npos || space == std::string::npos || space >= lineEnd) return {};
        size_t end = c->in.find_first_of(" ?", space + 1);
        if (end == std::string::npos || end > lineEnd) end = lineEnd;
        return std::string_view(c->in.data() + space + 1, end - space - 1);
    }

    bool expressOn() const { return !cfg.expressPaths.empty(); }

    // The request whose head `scan` found goes to an express route.
    bool isExpress(const Conn* c, const HeadScan& scan) const
    {
        if (!expressOn()) return false;
        const std::string_view target = targetOf(c, scan);
        for (const std::string& path : cfg.expressPaths)
            if (target == path) return true;
        return false;
    }

    // The lane of the request whose head `scan` found; -1: none.
    int laneOf(const Conn* c, const HeadScan& scan) const
    {
        if (cfg.lanes.empty()) return -1;
        const std::string_view target = targetOf(c, scan);
        if (target.empty()) return -1;
        for (size_t i = 0; i < cfg.lanes.size(); ++i) {
            for (const std::string& path : cfg.lanes[i].paths)
                if (target == path) return static_cast<int>(i);
        }
        return -1;
    }

    int laneLimit(size_t lane) const { return std::max(1, cfg.lanes[lane].maxWorkers); }

    // A parked connection whose lane has room, its turn taken (in *held); nullptr when none.
    Conn* takeParked(int* held)
    {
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

    // Takes a turn of the request's lane (keeping one already held for it). False when the lane
    // is full: the connection is parked, still busy, and leaves this worker.
    bool takeTurn(Conn* c, int lane, int& held)
    {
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

    // --- request bodies ---------------------------------------------------------------------

    // What became of a connection whose body was looked at: its body is whole (serve it now);
    // it stays with the caller for more bytes; or it left (given back until more arrives, waiting
    // for its turn, refused or closed).
    enum class Step { Whole, Stays, Gone };

    const BodyRules& rules() const { return cfg.body; }

    // The most the request whose head `scan` found may carry.
    uint64_t bodyLimit(const Conn* c, const HeadScan& scan) const
    {
        uint64_t limit = static_cast<uint64_t>(front.payload_max_length_);
        if (rules().limitFor) {
            const uint64_t route = rules().limitFor(targetOf(c, scan), scan.multipart);
            if (route > 0 && route < limit) limit = route;
        }
        return limit;
    }

    // The bytes of a reply that ends its connection: the front's 413 and 503 carry the rules'
    // body (made once, the first time one is needed).
    const std::string& refusal(int status)
    {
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

    // A refusal of the body being looked at; `drainBytes`: what the client may still send of it.
    void refuseBody(Conn* c, int status, uint64_t drainBytes)
    {
        if (c->memoryOut) {
            c->memoryOut->append(refusal(status));
            return;
        }
        std::lock_guard<std::mutex> lock(mu);
        if (status == 413) ++counts.bodyTooLarge;
        if (status == 503) ++counts.bodyBusy;
        refuseLocked(c, status, drainBytes);
    }

    // Gives back what a body holds: its peer's sender turn, its room in the budget, its file.
    // Under mu.
    void dropBodyLocked(Conn* c)
    {
        if (c->body.slot) {
            auto it = senders.find(c->peer);
            if (it != senders.end() && --it->second <= 0) senders.erase(it);
            c->body.slot = false;
            wake();   // a body of that peer may wait for the turn
        }
        releaseWholeBody(c);
        c->body = BodyInProgress();
    }

    // Gives back the room and the file of a whole body (the budget has a lock of its own).
    void releaseWholeBody(Conn* c)
    {
        if (c->held > 0 && rules().budget) rules().budget->give(c->held);
        c->held = 0;
        if (c->spoolFd >= 0) ::close(c->spoolFd);
        c->spoolFd = -1;
        c->spoolSize = 0;
        c->bodyWhole = false;
        c->bodySize = 0;
    }

    // Takes the body's sender turn and its room when both are free. Under mu.
    bool admitLocked(Conn* c)
    {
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

    // Bodies that waited get their turn and their room as they come free, in arrival order (a
    // body that does not fit yet lets a later one through). Under mu.
    void grantQueuedLocked()
    {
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

    // The request whose head `scan` found has a body: whole already (Whole), refused at once for
    // its declared length, or to be gathered. On Whole the head in *scan is the one to serve.
    Step beginBody(Conn* c, HeadScan* scan)
    {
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

    // Opens the body's storage and sets its deadline. False once refused.
    bool startBody(Conn* c)
    {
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

    // An unnamed file in the spool folder (gone once closed); -1 on failure.
    int openSpool() const
    {
#ifdef O_TMPFILE
        const int fd = ::open(rules().spoolDir.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
        if (fd >= 0) return fd;
#endif
        std::string path = rules().spoolDir + "/.body-XXXXXX";
        const int named = ::mkostemp(&path[0], O_CLOEXEC);
        if (named >= 0) ::unlink(path.c_str());
        return named;
    }

    enum class Fed { More, Done, TooLarge, Bad, StoreFailed };

    // Takes bytes of the body as they arrived; what follows the body is kept for the next request.
    Fed feedBody(Conn* c, const char* data, size_t n)
    {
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

    // Reads what has arrived of the body, without waiting.
    Step gatherBody(Conn* c)
    {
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

    // The body is whole: its head says so (a chunked body gets its length, an answered
    // "Expect: 100-continue" is dropped), the next request's bytes follow it, and its sender turn
    // is free for the next body of its peer.
    void finishBody(Conn* c)
    {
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

    // A request head with the header lines of Transfer-Encoding (`dropChunked`, then with a
    // Content-Length of `length`) or Expect (`dropExpect`) taken out.
    static std::string rebuildHead(const std::string& head, bool dropChunked, bool dropExpect, uint64_t length)
    {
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

    // Whether a body waiting for its bytes is past its deadline or fell below its rate in the
    // last window. Under mu.
    bool bodyTooSlow(Conn* c, int64_t now) const
    {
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

    // What a request held for its body goes back once it is answered; after a large body the
    // allocator is asked (soon) to give free memory back to the system.
    void endRequest(Conn* c)
    {
        const uint64_t size = c->bodySize;
        releaseWholeBody(c);   // the connection is this worker's: no lock
        if (rules().trimAfterBytes > 0 && size >= rules().trimAfterBytes) trimSoon();
    }

    // The event loop trims (never a worker, which would hold up its request), at most once a
    // second: every large request that ends before a trim is covered by it.
    void trimSoon()
    {
        int64_t none = 0;
        const int64_t at = std::max(nowMs(), lastTrimMs.load() + kTrimIntervalMs);
        trimAtMs.compare_exchange_strong(none, at);
    }

    // Reads what has arrived and checks the head. True with a whole head in *scan; false when the
    // connection was given back or ended meanwhile (*stays: it remains with the caller for more).
    bool readHead(Conn* c, HeadScan* scan, bool* stays)
    {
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

    // On the express thread: serves an express request of `c`, or hands any other to the workers.
    // True when the connection stays with that thread for more.
    bool serveExpress(Conn* c)
    {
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

    // The socket takes a short reply without waiting.
    static bool writableNow(const Conn* c)
    {
        pollfd p {c->fd, POLLOUT, 0};
        return ::poll(&p, 1, 0) == 1 && (p.revents & POLLOUT) && !(p.revents & (POLLERR | POLLHUP));
    }

    // True when the connection stays with this worker for more.
    bool serveOnce(Conn* c, int& held)
    {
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

    // The head with empty lines before it dropped and its header lines rewritten; returns its
    // new length.
    size_t prepareHead(Conn* c, const HeadScan& scan)
    {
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

    enum class After { Keep, Close, Drain };

    // Serves the request whose head `scan` found at the start of the connection's buffer, and
    // says what becomes of the connection. On Keep, the bytes after the request stay buffered.
    After serveHead(Conn* c, const HeadScan& scan)
    {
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

    std::string serveBytes(const std::string& input)
    {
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

    bool serveRequest(Conn* c, const HeadScan& scan, To to)
    {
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
};

// ---------------------------------------------------------------------------------------------

ConnectionFront::ConnectionFront(Config config) : config_(std::move(config)), d_(std::make_unique<Impl>(*this))
{
    set_keep_alive_max_count(std::max<size_t>(1, config_.keepAliveMaxRequests));
    set_keep_alive_timeout(std::max(1, config_.keepAliveTimeoutMs / 1000));
    set_read_timeout(config_.readTimeoutMs / 1000, (config_.readTimeoutMs % 1000) * 1000);
    set_write_timeout(config_.writeTimeoutMs / 1000, (config_.writeTimeoutMs % 1000) * 1000);
    set_tcp_nodelay(true);
    // Every reply that ends its connection says so, once.
    set_post_routing_handler([](const httplib::Request&, httplib::Response& res) {
        Serving* serving = tServing;
        const bool closing = (serving && (serving->close || serving->drain)) || res.status == 400 ||
                             res.status == 413 || res.status == 414 || res.status == 431 || replySaysClose(res);
        if (!closing) return;
        res.headers.erase("Connection");
        res.headers.erase("Keep-Alive");
        res.headers.emplace("Connection", "close");
        if (serving) serving->close = true;
    });
}

ConnectionFront::~ConnectionFront()
{
    stop();
}

bool ConnectionFront::start(std::string* error)
{
    if (error) error->clear();
    return d_->start(error);
}

void ConnectionFront::stop()
{
    d_->stop();
}

bool ConnectionFront::isRunning() const
{
    std::lock_guard<std::mutex> lock(d_->mu);
    return d_->started && !d_->stopping && d_->listenFd >= 0;
}

std::string ConnectionFront::serveBytes(const std::string& input)
{
    return d_->serveBytes(input);
}

int ConnectionFront::port() const
{
    return d_->boundPort;
}

ConnectionFront::Counts ConnectionFront::counts() const
{
    std::lock_guard<std::mutex> lock(d_->mu);
    Counts c = d_->counts;
    c.open = d_->conns.size();
    for (const auto& kv : d_->conns)
        if (kv.second->body.active && kv.second->body.admitted) ++c.bodiesArriving;
    return c;
}

void ConnectionFront::closeAfterReply()
{
    if (tServing) tServing->close = true;
}

void ConnectionFront::drainBeforeClose()
{
    if (tServing) tServing->drain = true;
}

bool ConnectionFront::readUnreadBody(size_t n, std::string* out)
{
    if (!tServing || !tServing->stream) return false;
    return tServing->stream->readExact(n, out);
}

bool BodyBudget::take(uint64_t n)
{
    std::lock_guard<std::mutex> lock(mu_);
    if (n > capacity_ || used_ > capacity_ - n) return false;
    used_ += n;
    return true;
}

void BodyBudget::give(uint64_t n)
{
    std::lock_guard<std::mutex> lock(mu_);
    used_ -= std::min(used_, n);
    // Under the lock, so that a front that stops watching is never woken after.
    for (const auto& w : watchers_) w.second();
}

uint64_t BodyBudget::used() const
{
    std::lock_guard<std::mutex> lock(mu_);
    return used_;
}

void BodyBudget::watch(const void* key, std::function<void()> wake)
{
    std::lock_guard<std::mutex> lock(mu_);
    watchers_.emplace_back(key, std::move(wake));
}

void BodyBudget::unwatch(const void* key)
{
    std::lock_guard<std::mutex> lock(mu_);
    watchers_.erase(std::remove_if(watchers_.begin(), watchers_.end(),
                                   [key](const std::pair<const void*, std::function<void()>>& w) { return w.first == key; }),
                    watchers_.end());
}

// "12" -> 12; false for anything but 1 to 19 decimal digits.
bool parseDecimalLength(const std::string& text, uint64_t* value)
{
    if (text.empty() || text.size() > 19) return false;
    uint64_t v = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return false;
        v = v * 10 + static_cast<uint64_t>(c - '0');
    }
    *value = v;
    return true;
}

} // namespace cv_common
