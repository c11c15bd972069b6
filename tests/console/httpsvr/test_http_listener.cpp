// The listener under a full lab and hostile clients, on loopback: many idle keep-alive
// connections, a machine that dribbles request heads, and heads that break the limits.
#include "console/httpsvr/http_listener.h"
#include "tests/console/httpsvr/test_env.h"
#include "tests/console/httpsvr/wire_client.h"
#include "tests/support/test_support.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

using cv_httpsvr::HttpListener;
using cv_httpsvr::HttpListenerConfig;
using Clock = std::chrono::steady_clock;

namespace {

class OkHandler : public cv_httpsvr::HttpRequestHandler {
public:
    std::atomic<int> calls {0};
    void service(cv_httpsvr::RawRequest& request, cv_httpsvr::RawResponse& response) override {
        ++calls;
        response.status = 200;
        cv_httpsvr::setRawBody(response, "ok " + request.path);
    }
};

// A client socket from `source` (a loopback address) to 127.0.0.1:port; -1 on failure.
int connectFrom(const char* source, int port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in from {};
    from.sin_family = AF_INET;
    ::inet_pton(AF_INET, source, &from.sin_addr);
    sockaddr_in to {};
    to.sin_family = AF_INET;
    to.sin_port = htons(static_cast<uint16_t>(port));
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&from), sizeof(from)) != 0 ||
        ::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof(to)) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

// Everything the server sends until it ends the connection or `ms` pass; `reset` tells a
// connection the server reset (closed without reading) from one it ended in order.
std::string readAll(int fd, int ms, bool* reset = nullptr) {
    std::string out;
    const auto end = Clock::now() + std::chrono::milliseconds(ms);
    if (reset) *reset = false;
    for (;;) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now()).count();
        if (left <= 0) break;
        pollfd p {fd, POLLIN, 0};
        if (::poll(&p, 1, static_cast<int>(left)) <= 0) break;
        char buf[4096];
        const ssize_t n = ::recv(fd, buf, sizeof(buf), 0);
        if (n < 0 && reset) *reset = true;
        if (n <= 0) break;
        out.append(buf, static_cast<size_t>(n));
    }
    return out;
}

class HttpListenerTest : public ::testing::Test {
protected:
    void start(int readTimeoutMs, int maxConnectionsPerPeer, int keepAliveTimeoutMs = 30000) {
        HttpListenerConfig cfg;
        cfg.keepAliveTimeoutMs = keepAliveTimeoutMs;
        cfg.host = "127.0.0.1";
        cfg.port = cv_test::freeLoopbackPort();
        cfg.readTimeoutMs = readTimeoutMs;
        cfg.maxConnectionsPerPeer = maxConnectionsPerPeer;
        listener_ = std::make_unique<HttpListener>(cfg, &handler_);
        ASSERT_TRUE(listener_->isListening());
        port_ = cfg.port;
    }

    OkHandler handler_;
    std::unique_ptr<HttpListener> listener_;
    int port_ = 0;
};

} // namespace

// While the lab holds connections, a new client is served at once.
TEST_F(HttpListenerTest, ANewClientIsServedWhileOthersHoldConnections) {
    struct Case {
        const char* name;
        int readTimeoutMs;
        int perPeerCap;
        int idle;        // keep-alive connections from 127.0.0.1, each after one request
        int dribblers;   // connections from 127.0.0.2 sending one head byte a second
        int answerMs;    // the new client's request is answered within this
    } cases[] = {
        {"300 idle keep-alive connections", 30000, 0, 300, 0, 5000},
        {"40 dribbling connections from one peer", 2000, 32, 0, 40, 1000},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        start(c.readTimeoutMs, c.perPeerCap);

        std::vector<std::unique_ptr<wire::Connection>> idle;
        for (int i = 0; i < c.idle; ++i) {
            auto conn = std::make_unique<wire::Connection>(port_);
            ASSERT_TRUE(conn->send(wire::request("GET", "/idle")));
            ASSERT_EQ(conn->read().status, 200) << i;
            idle.push_back(std::move(conn));
        }

        std::vector<int> dribblers;
        for (int i = 0; i < c.dribblers; ++i) {
            const int fd = connectFrom("127.0.0.2", port_);
            ASSERT_GE(fd, 0);
            dribblers.push_back(fd);
        }
        std::atomic<bool> dribbling {true};
        std::thread dribble([&] {
            const std::string head = "GET /slow HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Slow: yes\r\n\r\n";
            for (size_t at = 0; dribbling && at < head.size(); ++at) {
                for (int fd : dribblers) (void)::send(fd, head.data() + at, 1, MSG_NOSIGNAL | MSG_DONTWAIT);
                for (int i = 0; i < 10 && dribbling; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(100));
            }
        });
        if (c.dribblers > 0) std::this_thread::sleep_for(std::chrono::milliseconds(500));

        const auto asked = Clock::now();
        const wire::Reply fresh = wire::exchange(port_, wire::request("GET", "/fresh"));
        const auto tookMs =
            std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - asked).count();
        EXPECT_EQ(fresh.status, 200);
        EXPECT_EQ(fresh.body, "ok /fresh");
        EXPECT_LT(tookMs, c.answerMs);

        // The idle connections are still served.
        for (auto& conn : idle) {
            ASSERT_TRUE(conn->send(wire::request("GET", "/again")));
            EXPECT_EQ(conn->read().status, 200);
        }

        // Past the cap: closed at accept, without a byte; the others: 408 once their head is
        // late, then closed.
        int timedOut = 0;
        int closedAtAccept = 0;
        for (int fd : dribblers) {
            const std::string got = readAll(fd, c.readTimeoutMs + 3000);
            if (got.compare(0, 12, "HTTP/1.1 408") == 0 && got.find("Connection: close") != std::string::npos) {
                ++timedOut;
            } else if (got.empty()) {
                ++closedAtAccept;
            }
        }
        dribbling = false;
        dribble.join();
        for (int fd : dribblers) ::close(fd);
        EXPECT_EQ(timedOut, std::min(c.dribblers, c.perPeerCap));
        EXPECT_EQ(closedAtAccept, c.dribblers - std::min(c.dribblers, c.perPeerCap));
        if (c.dribblers > c.perPeerCap) {
            // One warning for the peer, however many connections it tried.
            EXPECT_EQ(httpsvr_test::countOf(httpsvr_test::systemLog(),
                                            "[HttpListener] connection from 127.0.0.2 closed at accept: 32 "),
                      1);
        }
        listener_.reset();
    }
}

// Heads past a limit get their status and end the connection; nothing reaches the handler.
TEST_F(HttpListenerTest, HeadsPastTheLimitsAreRefusedAndClosed) {
    start(1000, 32);
    std::string manyHeaders;
    for (int i = 0; i < 101; ++i) manyHeaders += "X-H" + std::to_string(i) + ": v\r\n";
    std::string bigHead;
    for (int i = 0; i < 10; ++i) bigHead += "X-Big" + std::to_string(i) + ": " + std::string(7000, 'b') + "\r\n";
    struct Case {
        const char* name;
        std::string bytes;
        int status;
    } cases[] = {
        {"request line over 8 KiB", "GET /" + std::string(9000, 'a') + " HTTP/1.1\r\nHost: x\r\n\r\n", 414},
        {"header line over 8 KiB", "GET / HTTP/1.1\r\nX-Long: " + std::string(9000, 'l') + "\r\n\r\n", 431},
        {"head over 64 KiB", "GET / HTTP/1.1\r\n" + bigHead + "\r\n", 431},
        {"endless head", "GET / HTTP/1.1\r\n" + std::string(1 << 20, 'x'), 431},
        {"more than 100 header lines", "GET / HTTP/1.1\r\n" + manyHeaders + "\r\n", 431},
        {"head not whole within the read time-out", "GET / HTTP/1.1\r\nHost: x\r\n", 408},
        // The rest of a refused head is never answered as a further request.
        {"lower-case method", "get /x HTTP/1.1\r\nHost: x\r\n\r\nGET /next HTTP/1.1\r\nHost: x\r\n\r\n", 400},
        {"bad request line", "GARBAGE\r\n\r\nGET /next HTTP/1.1\r\nHost: x\r\n\r\n", 400},
        {"differing Content-Length", "POST /x HTTP/1.1\r\nHost: x\r\nContent-Length: 3\r\nContent-Length: 4\r\n\r\nabcd", 400},
        {"differing Content-Length list", "POST /x HTTP/1.1\r\nHost: x\r\nContent-Length: 4, 3\r\n\r\nabcd", 400},
        {"Content-Length with chunks", "POST /x HTTP/1.1\r\nHost: x\r\nContent-Length: 4\r\nTransfer-Encoding: chunked\r\n\r\n"
                                       "4\r\nabcd\r\n0\r\n\r\n", 400},
        {"chunks with Content-Length", "POST /x HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\nContent-Length: 4\r\n\r\n"
                                       "4\r\nabcd\r\n0\r\n\r\n", 400},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        wire::Connection conn(port_);
        ASSERT_TRUE(conn.connected());
        conn.send(c.bytes);
        const wire::Reply r = conn.read();
        EXPECT_EQ(r.status, c.status);
        EXPECT_EQ(r.header("Connection"), "close");
        EXPECT_TRUE(conn.closedByPeer(3000));
    }
    EXPECT_EQ(handler_.calls, 0);

    // Equal Content-Length values are one length.
    const wire::Reply same = wire::exchange(
        port_, "POST /same HTTP/1.1\r\nHost: x\r\nContent-Length: 2\r\nContent-Length: 2\r\n\r\nab");
    EXPECT_EQ(same.status, 200);
}

// A POST with neither a length nor chunks has an empty body: answered while the client keeps its
// connection open, and the connection serves on.
TEST_F(HttpListenerTest, APostWithoutABodyIsAnsweredAtOnce) {
    start(10000, 32);
    wire::Connection conn(port_);
    ASSERT_TRUE(conn.send("POST /bare HTTP/1.1\r\nHost: x\r\n\r\n"));
    const wire::Reply bare = conn.read();
    EXPECT_EQ(bare.status, 200);
    EXPECT_EQ(bare.body, "ok /bare");
    ASSERT_TRUE(conn.send(wire::request("GET", "/after")));
    EXPECT_EQ(conn.read().body, "ok /after");
}

// Requests sent back to back on one connection are each answered, in order.
TEST_F(HttpListenerTest, PipelinedRequestsAreAnsweredInOrder) {
    start(5000, 32);
    wire::Connection conn(port_);
    ASSERT_TRUE(conn.send("\r\n" + wire::request("GET", "/one") + wire::request("POST", "/two", {}, "body") +
                          wire::request("GET", "/three")));
    EXPECT_EQ(conn.read().body, "ok /one");
    EXPECT_EQ(conn.read().body, "ok /two");
    EXPECT_EQ(conn.read().body, "ok /three");
    EXPECT_FALSE(conn.closedByPeer(200));
}

// The idle time-out between requests is its own setting, not the head's read time-out: a client
// that beats every 10 s must not meet a connection the console has just closed.
TEST_F(HttpListenerTest, AnIdleKeepAliveConnectionOutlivesTheHeadReadTimeout) {
    EXPECT_EQ(HttpListenerConfig::fromSettings({}).keepAliveTimeoutMs, 30000);
    EXPECT_EQ(HttpListenerConfig::fromSettings({}).readTimeoutMs, 10000);
    EXPECT_EQ(HttpListenerConfig::fromSettings({{"keepAliveTimeoutMs", 45000}}).keepAliveTimeoutMs, 45000);
    EXPECT_EQ(HttpListenerConfig::fromSettings({{"keepAliveTimeoutMs", 0}}).keepAliveTimeoutMs, 30000);

    start(200, 32, 1500);
    const int fd = connectFrom("127.0.0.1", port_);
    ASSERT_GE(fd, 0);
    const std::string req = wire::request("GET", "/beat");
    ASSERT_EQ(::send(fd, req.data(), req.size(), MSG_NOSIGNAL), static_cast<ssize_t>(req.size()));
    std::string got;
    const auto sent = Clock::now();
    while (got.find("ok /beat") == std::string::npos && Clock::now() - sent < std::chrono::seconds(10)) {
        pollfd p {fd, POLLIN, 0};
        if (::poll(&p, 1, 100) <= 0) continue;
        char buf[4096];
        const ssize_t n = ::recv(fd, buf, sizeof(buf), 0);
        if (n <= 0) break;
        got.append(buf, static_cast<size_t>(n));
    }
    ASSERT_NE(got.find("ok /beat"), std::string::npos) << got;
    const auto idleFrom = Clock::now();
    readAll(fd, 10000);   // returns when the listener closes the idle connection
    const auto idleMs = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - idleFrom).count();
    ::close(fd);
    EXPECT_GE(idleMs, 1200) << "closed after the head's read time-out, not the idle time-out";
    EXPECT_LT(idleMs, 9000) << "the idle connection was never closed";

    // A head that stops half-way still gets the read time-out.
    const int slow = connectFrom("127.0.0.1", port_);
    ASSERT_GE(slow, 0);
    ASSERT_GT(::send(slow, "GET /x HTTP/1.1\r\n", 17, MSG_NOSIGNAL), 0);
    const std::string reply = readAll(slow, 10000);
    ::close(slow);
    EXPECT_NE(reply.find(" 408 "), std::string::npos) << reply;
}
