// ConnectionFront's private parts, shared by its sources: the state of a running front, the
// record of one connection, the stream the library reads a request from, and the steps of each
// of its threads. The sources divide as the work does:
//   connection_front.cpp          the front itself, the body budget and the shared helpers;
//   connection_front_accept.cpp   listening, the event loop (accepts, deadlines, trims), closing
//                                 and draining;
//   connection_front_body.cpp     the head check, reading a head and gathering its body;
//   connection_front_workers.cpp  the express thread and the workers: lanes, serving a request
//                                 through FrontStream, handing a connection back.
// Private to those sources.
#pragma once

#include "common/chunked_body.h"
#include "common/connection_front.h"

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <vector>

#include <sys/socket.h>
#include <unistd.h>

namespace cv_common {

struct ConnectionFront::Impl {
    // --- constants and shared helpers (connection_front.cpp) -------------------------------

    static constexpr size_t kRecvChunk = 16384;
    static constexpr size_t kOutLimit = 65536;       // replies leave in writes of about this size
    static constexpr int kListenBacklog = 1024;
    static constexpr int kDrainMs = 2000;            // reading and dropping what a closing client still sends
    static constexpr size_t kDrainBytesPerWake = 65536;
    static constexpr uint64_t kMaxDrainBytes = 67108864;   // a refused body is dropped up to this much
    static constexpr size_t kBodyBytesPerTurn = 1048576;   // a turn of gathering a body reads at most this
    static constexpr int64_t kTrimIntervalMs = 1000;
    static constexpr int kSweepMs = 100;             // deadlines are checked this often
    static constexpr int64_t kPeerWarnIntervalMs = 60000;
    static constexpr int kAcceptPauseMs = 100;       // after running out of descriptors
    static constexpr uint64_t kListenId = 0;
    static constexpr uint64_t kWakeId = 1;
    static int64_t nowMs();
    static char lowerAscii(char c);
    static bool equalsNoCase(const char* data, size_t size, const char* word);
    static bool startsWithNoCase(const char* data, size_t size, const char* word);
    static bool isSpaceOrTab(char c);
    static void trim(const char** begin, const char** end);
    static void addressText(const sockaddr_storage& addr, std::string* ip, int* port);
    static const char* reasonPhrase(int status);

    // The request line (at the buffer's start) names a method whose body the library reads.
    static bool expectsBody(const std::string& in);

    // Asks the kernel for a time slice of `ns` for the calling thread (0: the default one); a short
    // one lets it run soon after it wakes even when many threads wait for the cores (Linux 6.12 and
    // later; a no-op before). Returns the slice it asked for before.
    static uint64_t askSlice(uint64_t ns);
    static constexpr uint64_t kShortSliceNs = 100000;   // the shortest slice the kernel grants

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
    static std::string closingReply(int status);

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

        bool is_readable() const override;

        bool is_writable() const override { return !failed_; }

        ssize_t read(char* ptr, size_t size) override;

        ssize_t write(const char* ptr, size_t size) override;

        void get_remote_ip_and_port(std::string& ip, int& port) const override;

        void get_local_ip_and_port(std::string& ip, int& port) const override;

        socket_t socket() const override { return c_.fd; }

        bool flush() const;

        bool readExact(size_t n, std::string* out);

        bool failed() const { return failed_; }
        bool ended() const { return eof_; }
        size_t bodyBytesRead() const { return readTotal_ > headBytes_ ? readTotal_ - headBytes_ : 0; }
        // Hands what was received and not consumed back to the connection.
        void keepRest();

    private:
        bool waitFor(short events, int timeoutMs) const;

        bool fill();

        bool sendAll(const char* data, size_t size) const;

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

    static thread_local Serving* tServing;

    static bool replySaysClose(const httplib::Response& res);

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

    // --- start and stop (connection_front_accept.cpp) ---------------------------------------

    bool bindAndListen(std::string* error);

    bool start(std::string* error);

    void stop();

    void wake() const;

    // --- the event loop: accepts and keeps the deadlines -------------------------------------

    void eventLoop();

    void acceptAll();

    void warnPeerLocked(const std::string& peer);

    void pauseAccepting(int err);

    // Registers (op ADD) the connection for a report whenever bytes arrive (edge-triggered, so
    // serving a request changes nothing in the set), or (op MOD) has it checked again: ready
    // bytes are then reported at once, and with `now` the connection is reported even without
    // (it holds a whole request already), behind the others ready. Under mu.
    void arm(Conn* c, int op, bool now = false);

    // Moves the connection to the express set (`express`) or the workers' set; with `now` it is
    // reported there at once. Under mu.
    void moveLocked(Conn* c, bool express, bool now);

    // Closes idle connections past their deadline; a head that did not arrive in time gets 408.
    void sweepLocked(int64_t now);

    void closeLocked(Conn* c);

    // Sends a short reply that ends the connection, then drains it: for a body the client is
    // still sending, up to `drainBytes` while they keep coming.
    void refuseLocked(Conn* c, int status, uint64_t drainBytes = 0);

    // Stops sending and reads what the client still sends for a short while (so that it gets to
    // read the reply), without holding a worker.
    void startDrainLocked(Conn* c, uint64_t drainBytes = 0);

    // Reads and drops what a closing client sends (the connection is Busy meanwhile).
    void drain(Conn* c);

    // --- the express thread (connection_front_workers.cpp) ----------------------------------

    // Serves the connections of the express set, with a short time slice: their requests do not
    // wait for a worker, nor behind the workers for a core, nor behind a backlog of accepts.
    void expressLoop();

    // --- workers ----------------------------------------------------------------------------

    // Each worker waits for one ready connection of the set and serves it; ready connections
    // wait in the set's order while every worker is busy. A report for a connection that is
    // being served is left to the worker serving it. So that a hundred threads do not all wait
    // on the set, a few take turns there and the rest stand by until all of those are serving.
    void workerLoop();

    // Serves the connection `id` that its set reported: on a worker, or (`express`) on the express
    // thread. False once stopping.
    bool serveReported(uint64_t id, bool express);

    // Reads what has arrived without waiting; stops once more than a head's limit is buffered.
    // False when the connection failed.
    bool readAvailable(Conn* c);

    void finishBusy(Conn* c, int status);

    // Gives the connection back to the event set. True when it stays with the caller instead:
    // bytes arrived while it was served. One that already holds a whole head (or one to refuse),
    // or may hold unread bytes in its socket, is reported again at once, behind the connections
    // ready before it.
    //
    // `to` says which set the connection waits in from now on: Keep its own, Express (its last
    // request went to an express route) or Workers; handOver: it holds a whole head the workers
    // are to serve.
    enum class To { Keep, Express, Workers };
    bool release(Conn* c, To to = To::Keep, bool handOver = false);

    // Serves `c`, then the parked connections whose lane has room meanwhile.
    void serve(Conn* c);

    // The target (without its query) of the request whose head `scan` found; empty when the
    // request line has none.
    static std::string_view targetOf(const Conn* c, const HeadScan& scan);

    bool expressOn() const { return !cfg.expressPaths.empty(); }

    // The request whose head `scan` found goes to an express route.
    bool isExpress(const Conn* c, const HeadScan& scan) const;

    // The lane of the request whose head `scan` found; -1: none.
    int laneOf(const Conn* c, const HeadScan& scan) const;

    int laneLimit(size_t lane) const { return std::max(1, cfg.lanes[lane].maxWorkers); }

    // A parked connection whose lane has room, its turn taken (in *held); nullptr when none.
    Conn* takeParked(int* held);

    // Takes a turn of the request's lane (keeping one already held for it). False when the lane
    // is full: the connection is parked, still busy, and leaves this worker.
    bool takeTurn(Conn* c, int lane, int& held);

    // --- request bodies (connection_front_body.cpp) -----------------------------------------

    // What became of a connection whose body was looked at: its body is whole (serve it now);
    // it stays with the caller for more bytes; or it left (given back until more arrives, waiting
    // for its turn, refused or closed).
    enum class Step { Whole, Stays, Gone };

    const BodyRules& rules() const { return cfg.body; }

    // The most the request whose head `scan` found may carry.
    uint64_t bodyLimit(const Conn* c, const HeadScan& scan) const;

    // The bytes of a reply that ends its connection: the front's 413 and 503 carry the rules'
    // body (made once, the first time one is needed).
    const std::string& refusal(int status);

    // A refusal of the body being looked at; `drainBytes`: what the client may still send of it.
    void refuseBody(Conn* c, int status, uint64_t drainBytes);

    // Gives back what a body holds: its peer's sender turn, its room in the budget, its file.
    // Under mu.
    void dropBodyLocked(Conn* c);

    // Gives back the room and the file of a whole body (the budget has a lock of its own).
    void releaseWholeBody(Conn* c);

    // Takes the body's sender turn and its room when both are free. Under mu.
    bool admitLocked(Conn* c);

    // Bodies that waited get their turn and their room as they come free, in arrival order (a
    // body that does not fit yet lets a later one through). Under mu.
    void grantQueuedLocked();

    // The request whose head `scan` found has a body: whole already (Whole), refused at once for
    // its declared length, or to be gathered. On Whole the head in *scan is the one to serve.
    Step beginBody(Conn* c, HeadScan* scan);

    // Opens the body's storage and sets its deadline. False once refused.
    bool startBody(Conn* c);

    // An unnamed file in the spool folder (gone once closed); -1 on failure.
    int openSpool() const;

    enum class Fed { More, Done, TooLarge, Bad, StoreFailed };

    // Takes bytes of the body as they arrived; what follows the body is kept for the next request.
    Fed feedBody(Conn* c, const char* data, size_t n);

    // Reads what has arrived of the body, without waiting.
    Step gatherBody(Conn* c);

    // The body is whole: its head says so (a chunked body gets its length, an answered
    // "Expect: 100-continue" is dropped), the next request's bytes follow it, and its sender turn
    // is free for the next body of its peer.
    void finishBody(Conn* c);

    // A request head with the header lines of Transfer-Encoding (`dropChunked`, then with a
    // Content-Length of `length`) or Expect (`dropExpect`) taken out.
    static std::string rebuildHead(const std::string& head, bool dropChunked, bool dropExpect, uint64_t length);

    // Whether a body waiting for its bytes is past its deadline or fell below its rate in the
    // last window. Under mu.
    bool bodyTooSlow(Conn* c, int64_t now) const;

    // What a request held for its body goes back once it is answered; after a large body the
    // allocator is asked (soon) to give free memory back to the system.
    void endRequest(Conn* c);

    // The event loop trims (never a worker, which would hold up its request), at most once a
    // second: every large request that ends before a trim is covered by it.
    void trimSoon();

    // Reads what has arrived and checks the head. True with a whole head in *scan; false when the
    // connection was given back or ended meanwhile (*stays: it remains with the caller for more).
    bool readHead(Conn* c, HeadScan* scan, bool* stays);

    // --- serving a request (connection_front_workers.cpp) -----------------------------------

    // On the express thread: serves an express request of `c`, or hands any other to the workers.
    // True when the connection stays with that thread for more.
    bool serveExpress(Conn* c);

    // The socket takes a short reply without waiting.
    static bool writableNow(const Conn* c);

    // True when the connection stays with this worker for more.
    bool serveOnce(Conn* c, int& held);

    // The head with empty lines before it dropped and its header lines rewritten; returns its
    // new length.
    size_t prepareHead(Conn* c, const HeadScan& scan);

    enum class After { Keep, Close, Drain };

    // Serves the request whose head `scan` found at the start of the connection's buffer, and
    // says what becomes of the connection. On Keep, the bytes after the request stay buffered.
    After serveHead(Conn* c, const HeadScan& scan);

    std::string serveBytes(const std::string& input);

    bool serveRequest(Conn* c, const HeadScan& scan, To to);
};

} // namespace cv_common
