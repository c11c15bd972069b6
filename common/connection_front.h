// ConnectionFront: the connection handling in front of a cpp-httplib server, shared by the
// console's HTTP listener and the student agent's server.
//
// Routes and handlers stay the library's own (Get, Post, ... on this object). What the front
// changes is who holds a thread: idle keep-alive connections wait in one epoll set, and only a
// connection whose whole request head has arrived is handed to a worker, which serves that one
// request through the library and gives the connection back. So a lab of open browsers never
// starves a new client, and a client that dribbles its head holds no worker at all.
//
//   cv_common::ConnectionFront::Config cfg;
//   cfg.host = "127.0.0.1";
//   cfg.port = 29292;                      // 0: a free port, see port()
//   cv_common::ConnectionFront front(cfg);
//   front.Get("/api/health", [](const httplib::Request&, httplib::Response& res) { ... });
//   std::string err;
//   if (!front.start(&err)) ...            // binds, listens and serves on threads of its own
//   ...
//   front.stop();                          // or the destructor
//
// A request head must arrive whole within readTimeoutMs of its first byte (else 408), with a
// request line of at most 8 KiB (else 414), header lines of at most 8 KiB, at most 100 of them
// and at most 64 KiB in all (else 431). Two Content-Length headers with different values get
// 400, and so does a head with both Content-Length and Transfer-Encoding. A POST, PUT or PATCH
// with neither has an empty body (the library would otherwise read it to the end of the
// connection). Each of these replies, any 400, 413 or 414 of the library, a reply carrying
// "Connection: close", and a reply that leaves part of the request body unread end the
// connection. A connection from a peer that already holds maxConnectionsPerPeer connections is
// closed at accept, with one warning per peer and minute. When every worker is busy, ready
// connections wait their turn in arrival order; none is refused for it.
//
// A body is gathered the same way, before any worker serves the request: what arrives is read in
// short turns and kept on the connection (a multipart body in an unnamed file, when a spool folder
// is set), and the request reaches its handler whole, so a client that sends slowly holds no
// worker and no lane. A chunked body is decoded meanwhile and handed on with a Content-Length.
// See BodyRules for the limits, the budget and the deadlines.
//
// The front answers the library's post-routing hook itself (set_post_routing_handler must not be
// used on it). Accepted sockets are close-on-exec; the listening socket carries SO_REUSEADDR only;
// every connection has TCP_NODELAY.
#pragma once

#include <httplib.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace cv_common {

// Limits of one request head. Line lengths are without their line end.
struct HeadLimits {
    size_t maxRequestLine = 8192;   // 414 above
    size_t maxHeaderLine = 8192;    // 431 above
    size_t maxHeadBytes = 65536;    // 431 above: request line, header lines and the blank line
    size_t maxHeaderLines = 100;    // 431 above
};

// What the bytes at the start of a connection's buffer hold.
struct HeadScan {
    enum Status {
        Incomplete,     // the head has not ended yet and no limit is passed
        Complete,       // a whole head of headBytes bytes
        Refused,        // a reply of httpStatus (400, 414 or 431), then close
    };
    Status status = Incomplete;
    size_t requestStart = 0;    // Complete: where the request line starts (after empty lines)
    size_t headBytes = 0;       // Complete: the head's length from the buffer's start, its blank
                                // line included
    int httpStatus = 0;         // Refused: the status to answer
    std::string reason;         // Refused: for the log
    bool hasContentLength = false;
    uint64_t contentLength = 0; // the declared body length, when hasContentLength
    bool chunked = false;       // "Transfer-Encoding" names chunked
    bool lengthHeader = false;  // a Content-Length header, valid or not
    bool transferEncoding = false;  // a Transfer-Encoding header, whatever it names
    bool multipart = false;     // the Content-Type is multipart/...
    bool expectContinue = false;    // "Expect: 100-continue"
};

// The room large request bodies share while they are held in memory: a body takes its declared
// length before it is read and gives it back once its request is answered. One budget may serve
// several fronts; each is woken when room comes back.
class BodyBudget {
public:
    explicit BodyBudget(uint64_t bytes) : capacity_(bytes) {}
    BodyBudget(const BodyBudget&) = delete;
    BodyBudget& operator=(const BodyBudget&) = delete;

    // Takes `n` bytes; false (nothing taken) when they would not fit.
    bool take(uint64_t n);
    void give(uint64_t n);
    uint64_t used() const;
    uint64_t capacity() const { return capacity_; }
    // `wake` runs (on the thread that gives room back) whenever bytes come back.
    void watch(const void* key, std::function<void()> wake);
    void unwatch(const void* key);

private:
    const uint64_t capacity_;
    mutable std::mutex mu_;
    uint64_t used_ = 0;
    std::vector<std::pair<const void*, std::function<void()>>> watchers_;
};

// How request bodies are taken.
struct BodyRules {
    // The most a request to `target` (its path without the query) may carry; `multipart`: its
    // Content-Type is multipart/. Unset, or above the library's payload limit: that limit. A
    // declared length above it gets 413 at once (nothing of the body is read, what the client
    // still sends is dropped so that it reads the reply); a chunked body is refused once it grows
    // past it.
    std::function<uint64_t(std::string_view target, bool multipart)> limitFor;
    // Bodies up to this size never wait for the budget.
    uint64_t smallBytes = 8192;
    // Room for the larger bodies held in memory; null: no bound. A body that does not fit waits
    // unread (the client's TCP window fills and holds it back) until room comes back.
    std::shared_ptr<BodyBudget> budget;
    // Connections of one peer address that may be receiving a body at once; 0: no cap. A
    // further one waits unread for its turn.
    int sendersPerPeer = 0;
    // A body that has waited this long for its turn or for room gets 503.
    int waitMs = 10000;
    // A body of declared length L (for a chunked body: its route's limit) must be whole within
    // graceMs + L / deadlineBytesPerSec, and bring at least
    // max(minRateFloor, L / minRateSeconds) bytes a second in every window of rateWindowMs (or
    // what is left of it); else 408.
    int graceMs = 10000;
    uint64_t deadlineBytesPerSec = 32768;
    uint64_t minRateFloor = 1024;
    uint64_t minRateSeconds = 4096;
    int rateWindowMs = 10000;
    // Multipart bodies above smallBytes are written as they arrive to an unnamed file in this
    // folder (gone once closed); empty: in memory.
    std::string spoolDir;
    // The body (JSON) of the front's own 413 and 503 replies; unset: an empty body. A 503
    // carries "Retry-After: retryAfterSecs".
    std::function<std::string(int status)> refusalBody;
    int retryAfterSecs = 5;
    // After a request whose body held at least this many bytes the allocator is asked to give
    // free memory back to the system (malloc_trim, on the front's event thread), soon after it
    // and at most once a second; 0: never.
    uint64_t trimAfterBytes = 0;
};

// A Content-Length value: 1 to 19 decimal digits, nothing else. False otherwise.
bool parseDecimalLength(const std::string& text, uint64_t* value);

// Scans a request head the way the library reads it: lines end with LF, the request line must
// end with CRLF, the head ends with an empty CRLF line; empty lines before the request line are
// part of the head. Pure; any bytes.
HeadScan scanRequestHead(const char* data, size_t size, const HeadLimits& limits = HeadLimits());

class ConnectionFront : public httplib::Server {
public:
    // Requests whose target (without its query) is one of `paths` are served by at most
    // `maxWorkers` workers at once. A further one waits, parked in arrival order, without holding
    // a worker, and is served as soon as one of the lane's requests ends; every other request
    // goes on meanwhile. So a storm of slow requests to one route cannot take every worker.
    struct Lane {
        std::vector<std::string> paths;
        int maxWorkers = 1;   // below 1: 1
    };

    struct Config {
        std::string host;                   // empty: every local address (dual-stack when possible)
        int port = 0;                       // 0: any free port
        int maxThreads = 100;               // workers serving requests
        int maxConnectionsPerPeer = 32;     // open connections per peer address; 0: no cap
        int readTimeoutMs = 10000;          // a whole head from its first byte
        int writeTimeoutMs = 10000;         // each write of a reply
        int keepAliveTimeoutMs = 10000;     // an idle connection between requests
        size_t keepAliveMaxRequests = 100000;   // requests on one connection
        HeadLimits headLimits;
        std::string logTag = "[ConnectionFront]";   // starts every log line of the front
        // Called for every header line of a head (without its line end) before the library
        // reads it; may rewrite the line in place.
        std::function<void(std::string& line)> rewriteHeaderLine;
        // Routes that may hold only a few workers at a time (see Lane).
        std::vector<Lane> lanes;
        // Routes (targets without their query) answered ahead of the workers, on a thread of the
        // front's own that asks the kernel for a short time slice (as does a worker while it serves
        // one): a cheap probe answered at once while every worker is busy or a hundred of them
        // wait for the cores. Their handlers must be quick, never block, and write a short reply.
        // A connection's first request is read by a worker; once a connection has carried an
        // express request, the express thread reads its next head:
        // a request there for any other route, with a body, or on a socket that cannot take a
        // reply at once is handed to the workers (and the connection stays theirs until its next
        // express request). Empty: the workers read every head.
        std::vector<std::string> expressPaths;
        // Request bodies: limits, budget, deadlines.
        BodyRules body;
    };

    explicit ConnectionFront(Config config);
    ~ConnectionFront() override;
    ConnectionFront(const ConnectionFront&) = delete;
    ConnectionFront& operator=(const ConnectionFront&) = delete;

    // Binds, listens and starts serving. False with the reason when the address cannot be bound
    // (also when another socket holds the port) or the front was started before.
    bool start(std::string* error = nullptr);
    // Stops accepting, shuts every open connection down, waits for the workers (a handler that
    // is running finishes first). Idempotent. Handlers run on the front's threads until it
    // returns: an owner stops the front before anything its handlers use goes away.
    void stop();
    bool isRunning() const;
    // Serves the requests in `input` as one connection on which a client sent exactly these bytes
    // and then ended its side, through the same head check and handlers as a socket would, and
    // returns every byte written back. Needs no start() and uses no socket (tests, fuzzing).
    std::string serveBytes(const std::string& input);
    int port() const;   // the bound port (after start)
    const Config& config() const { return config_; }

    // For handlers, on the thread that serves the request:
    // the connection ends after this reply;
    static void closeAfterReply();
    // the client may still be sending a body nobody reads: the connection ends after this reply,
    // and what the client still sends is read and dropped for a moment, so that it gets the reply;
    static void drainBeforeClose();
    // reads exactly `n` bytes that follow the head (a body the library leaves unread, as for GET);
    // false when the connection ends or times out first.
    static bool readUnreadBody(size_t n, std::string* out);

    // Connection counts, for tests and benchmarks.
    struct Counts {
        size_t open = 0;            // connections held now
        size_t bodiesArriving = 0;  // bodies being received now (with their turn and room)
        uint64_t refusedAtAccept = 0;   // closed at accept for the per-peer cap
        uint64_t headTimeouts = 0;  // 408
        uint64_t headRefused = 0;   // 400, 414, 431 of the head check
        uint64_t parked = 0;        // requests that waited for a worker of their lane
        uint64_t bodyTooLarge = 0;  // 413 for a body over its route's limit
        uint64_t bodyTimeouts = 0;  // 408 for a body past its deadline or below its rate
        uint64_t bodyWaited = 0;    // bodies that waited for a sender turn or for room
        uint64_t bodyBusy = 0;      // 503 for a body that waited too long
    };
    Counts counts() const;

    struct Impl;

private:
    Config config_;
    std::unique_ptr<Impl> d_;
    friend struct Impl;
};

} // namespace cv_common
