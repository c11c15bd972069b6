// The connection front: its head check as a function, and a front with plain library handlers
// spoken to over loopback sockets.
#include "common/connection_front.h"

#include "tests/console/httpsvr/wire_client.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <dirent.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

using cv_common::ConnectionFront;
using cv_common::HeadScan;
using cv_common::scanRequestHead;
using Clock = std::chrono::steady_clock;

TEST(ScanRequestHead, StatusesAndDeclaredBodies)
{
    std::string hundred;
    for (int i = 0; i < 100; ++i) hundred += "A" + std::to_string(i) + ": v\r\n";
    struct Case {
        const char* name;
        std::string bytes;
        HeadScan::Status status;
        int httpStatus;        // Refused
        size_t headBytes;      // Complete
        long contentLength;    // Complete; -1: none declared
    } cases[] = {
        {"whole head", "GET / HTTP/1.1\r\nHost: x\r\n\r\n", HeadScan::Complete, 0, 27, -1},
        {"whole head with body", "POST / HTTP/1.1\r\nContent-Length: 3\r\n\r\nabc", HeadScan::Complete, 0, 38, 3},
        {"empty lines before", "\r\n\r\nGET / HTTP/1.1\r\n\r\n", HeadScan::Complete, 0, 22, -1},
        {"equal lengths", "POST / HTTP/1.1\r\ncontent-length: 2\r\nContent-Length:2 \r\n\r\n", HeadScan::Complete, 0, 57, 2},
        {"100 header lines", "GET / HTTP/1.1\r\n" + hundred + "\r\n", HeadScan::Complete, 0, 16 + hundred.size() + 2, -1},
        {"bare LF header line is one line", "GET / HTTP/1.1\r\nX: y\n\r\n", HeadScan::Complete, 0, 23, -1},
        {"nothing yet", "", HeadScan::Incomplete, 0, 0, -1},
        {"half a request line", "GET /ab", HeadScan::Incomplete, 0, 0, -1},
        {"no blank line yet", "GET / HTTP/1.1\r\nHost: x\r\n", HeadScan::Incomplete, 0, 0, -1},
        {"bare LF ends no head", "GET / HTTP/1.1\r\n\n\n", HeadScan::Incomplete, 0, 0, -1},
        {"request line 8192", "GET /" + std::string(8192 - 14, 'a') + " HTTP/1.1\r\n\r\n", HeadScan::Complete, 0, 8196, -1},
        {"request line 8193", "GET /" + std::string(8193 - 14, 'a') + " HTTP/1.1\r\n\r\n", HeadScan::Refused, 414, 0, -1},
        {"growing request line", "GET /" + std::string(8200, 'a'), HeadScan::Refused, 414, 0, -1},
        {"request line without CR", "GET / HTTP/1.1\nHost: x\r\n\r\n", HeadScan::Refused, 400, 0, -1},
        {"header line 8193", "GET / HTTP/1.1\r\nX: " + std::string(8190, 'h') + "\r\n\r\n", HeadScan::Refused, 431, 0, -1},
        {"growing header line", "GET / HTTP/1.1\r\nX: " + std::string(9000, 'h'), HeadScan::Refused, 431, 0, -1},
        {"101 header lines", "GET / HTTP/1.1\r\n" + hundred + "Z: 1\r\n\r\n", HeadScan::Refused, 431, 0, -1},
        {"differing lengths", "POST / HTTP/1.1\r\nContent-Length: 1\r\nContent-Length: 2\r\n\r\n", HeadScan::Refused, 400, 0, -1},
        {"differing list", "POST / HTTP/1.1\r\nContent-Length: 1,2\r\n\r\n", HeadScan::Refused, 400, 0, -1},
        {"length and chunks", "POST / HTTP/1.1\r\nContent-Length: 3\r\nTransfer-Encoding: chunked\r\n\r\n", HeadScan::Refused, 400, 0, -1},
        {"chunks and length", "POST / HTTP/1.1\r\nTransfer-Encoding: gzip\r\ncontent-length: 3\r\n\r\n", HeadScan::Refused, 400, 0, -1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const HeadScan s = scanRequestHead(c.bytes.data(), c.bytes.size());
        EXPECT_EQ(s.status, c.status);
        if (c.status == HeadScan::Refused) EXPECT_EQ(s.httpStatus, c.httpStatus);
        if (c.status == HeadScan::Complete) {
            EXPECT_EQ(s.headBytes, c.headBytes);
            EXPECT_EQ(s.hasContentLength, c.contentLength >= 0);
            if (c.contentLength >= 0) EXPECT_EQ(s.contentLength, static_cast<uint64_t>(c.contentLength));
        }
    }

    // A head that never ends is refused once more than the head limit is buffered.
    std::string endless = "GET / HTTP/1.1\r\n";
    while (endless.size() <= 65536) endless += "X: " + std::string(8000, 'e') + "\r\n";
    EXPECT_EQ(scanRequestHead(endless.data(), endless.size()).httpStatus, 431);
    EXPECT_EQ(scanRequestHead(endless.data(), 60000).status, HeadScan::Incomplete);
    const std::string chunked = "POST / HTTP/1.1\r\nTransfer-Encoding: Chunked\r\n\r\n";
    EXPECT_TRUE(scanRequestHead(chunked.data(), chunked.size()).chunked);
}

namespace {

class FrontTest : public ::testing::Test {
protected:
    void start(ConnectionFront::Config cfg = ConnectionFront::Config())
    {
        build(cfg);
        std::string err;
        ASSERT_TRUE(front_->start(&err)) << err;
        port_ = front_->port();
        ASSERT_GT(port_, 0);
    }

    // The front with its test routes, not started.
    void build(ConnectionFront::Config cfg = ConnectionFront::Config())
    {
        cfg.host = "127.0.0.1";
        cfg.port = 0;
        front_ = std::make_unique<ConnectionFront>(cfg);
        front_->Get("/echo", [](const httplib::Request& req, httplib::Response& res) {
            res.set_content(req.path + " " + req.get_header_value("X-Name"), "text/plain");
        });
        front_->Get("/close", [](const httplib::Request&, httplib::Response& res) {
            ConnectionFront::closeAfterReply();
            res.set_content("bye", "text/plain");
        });
        front_->Get("/body", [](const httplib::Request&, httplib::Response& res) {
            std::string body;
            const bool ok = ConnectionFront::readUnreadBody(4, &body);
            res.set_content(ok ? body : std::string("none"), "text/plain");
        });
        front_->Get("/stream", [](const httplib::Request&, httplib::Response& res) {
            res.set_chunked_content_provider("text/plain", [](size_t, httplib::DataSink& sink) {
                sink.write("ab", 2);
                sink.done();
                return true;
            });
        });
        front_->Post("/size", [](const httplib::Request& req, httplib::Response& res) {
            res.set_content("size " + std::to_string(req.body.size()), "text/plain");
        });
        front_->Post("/ignore", [](const httplib::Request&, httplib::Response& res,
                                   const httplib::ContentReader&) { res.set_content("ignored", "text/plain"); });
    }

    std::unique_ptr<ConnectionFront> front_;
    int port_ = 0;
};

// The server's end of the connection whose client end is `clientFd`, among this process's fds.
int serverEndOf(int clientFd)
{
    sockaddr_in mine {};
    socklen_t len = sizeof(mine);
    ::getsockname(clientFd, reinterpret_cast<sockaddr*>(&mine), &len);
    DIR* dir = ::opendir("/proc/self/fd");
    int found = -1;
    while (dirent* e = ::readdir(dir)) {
        const int fd = std::atoi(e->d_name);
        if (fd == clientFd || fd <= 2) continue;
        sockaddr_in peer {};
        socklen_t pl = sizeof(peer);
        if (::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &pl) == 0 && peer.sin_family == AF_INET &&
            peer.sin_port == mine.sin_port) {
            found = fd;
        }
    }
    ::closedir(dir);
    return found;
}

} // namespace

TEST_F(FrontTest, ServesKeepsAliveAndClosesWhenAsked)
{
    start();
    wire::Connection conn(port_);
    ASSERT_TRUE(conn.send(wire::request("GET", "/echo", {{"X-Name", "a"}})));
    const wire::Reply first = conn.read();
    EXPECT_EQ(first.status, 200);
    EXPECT_EQ(first.body, "/echo a");
    EXPECT_EQ(first.header("Keep-Alive"), "timeout=10, max=100000");

    ASSERT_TRUE(conn.send(wire::request("GET", "/stream")));
    const wire::Reply streamed = conn.read();
    EXPECT_TRUE(streamed.chunked);
    EXPECT_EQ(streamed.body, "ab");

    ASSERT_TRUE(conn.send(wire::request("GET", "/body", {}, "wxyz")));
    EXPECT_EQ(conn.read().body, "wxyz");

    ASSERT_TRUE(conn.send(wire::request("GET", "/close")));
    const wire::Reply closing = conn.read();
    EXPECT_EQ(closing.body, "bye");
    EXPECT_EQ(closing.count("Connection"), 1);
    EXPECT_EQ(closing.header("Connection"), "close");
    EXPECT_FALSE(closing.has("Keep-Alive"));
    EXPECT_TRUE(conn.closedByPeer());
}

TEST_F(FrontTest, ServesTheBytesOfOneConnectionWithoutASocket)
{
    ConnectionFront::Config cfg;
    cfg.rewriteHeaderLine = [](std::string& line) {
        if (line.compare(0, 7, "X-Name:") == 0) line.insert(7, " renamed");
    };
    build(cfg);
    auto count = [](const std::string& text, const std::string& needle) {
        int n = 0;
        for (size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) ++n;
        return n;
    };
    // Pipelined requests are served in order until one ends the connection.
    const std::string served = front_->serveBytes(
        wire::request("GET", "/echo", {{"X-Name", "a"}}) + wire::request("GET", "/body", {}, "wxyz") +
        wire::request("GET", "/close") + wire::request("GET", "/echo"));
    EXPECT_EQ(served.compare(0, 15, "HTTP/1.1 200 OK"), 0) << served;
    EXPECT_EQ(count(served, "HTTP/1.1 200"), 3) << served;
    EXPECT_NE(served.find("/echo renamed a"), std::string::npos);
    EXPECT_NE(served.find("wxyz"), std::string::npos);
    EXPECT_NE(served.find("bye"), std::string::npos);

    struct Case {
        const char* name;
        std::string bytes;
        std::string replyStart;   // empty: nothing written back
        int replies;
    } cases[] = {
        {"refused head", "GET / HTTP/1.1\nHost: x\r\n\r\n", "HTTP/1.1 400 Bad Request", 1},
        {"head that never ends", "GET /echo HTTP/1.1\r\nX-Name: a", "", 0},
        {"unread body is not a request", wire::request("POST", "/ignore", {}, "GET /echo HTTP/1.1\r\n\r\n"),
         "HTTP/1.1 200 OK", 1},
        {"body shorter than declared", "POST /ignore HTTP/1.1\r\nContent-Length: 9\r\n\r\nab", "HTTP/1.1 200 OK", 1},
        {"length with chunks", "POST /size HTTP/1.1\r\nContent-Length: 3\r\nTransfer-Encoding: chunked\r\n\r\nabc",
         "HTTP/1.1 400 Bad Request", 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string reply = front_->serveBytes(c.bytes);
        EXPECT_EQ(reply.compare(0, c.replyStart.size(), c.replyStart), 0) << reply;
        EXPECT_EQ(count(reply, "HTTP/1.1 "), c.replies) << reply;
    }
}

TEST_F(FrontTest, ARequestWithNeitherLengthNorChunksHasAnEmptyBody)
{
    build();
    // What follows such a POST is the next request, not its body.
    for (const char* method : {"POST", "PUT", "PATCH"}) {
        SCOPED_TRACE(method);
        const std::string served = front_->serveBytes(std::string(method) + " /size HTTP/1.1\r\nHost: x\r\n\r\n" +
                                                      "GET /echo HTTP/1.1\r\nX-Name: next\r\n\r\n");
        if (std::string(method) == "POST") EXPECT_NE(served.find("size 0"), std::string::npos) << served;
        EXPECT_NE(served.find("/echo next"), std::string::npos) << served;
    }
    // A chunked body or a declared length is read as before.
    EXPECT_NE(front_->serveBytes("POST /size HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n0\r\n\r\n")
                  .find("size 3"),
              std::string::npos);

    // Over a socket the reply comes while the client keeps its connection open.
    start();
    wire::Connection conn(port_);
    ASSERT_TRUE(conn.send("POST /size HTTP/1.1\r\nHost: x\r\n\r\n"));
    const wire::Reply reply = conn.read();
    EXPECT_EQ(reply.status, 200);
    EXPECT_EQ(reply.body, "size 0");
    ASSERT_TRUE(conn.send(wire::request("GET", "/echo", {{"X-Name", "again"}})));
    EXPECT_EQ(conn.read().body, "/echo again") << "the connection stays usable";
}

TEST_F(FrontTest, AnUnreadBodyEndsTheConnectionAfterItsReply)
{
    start();
    wire::Connection conn(port_);
    // The handler never reads the body: what follows it must not be taken for a request.
    ASSERT_TRUE(conn.send(wire::request("POST", "/ignore", {}, "GET /echo HTTP/1.1\r\n\r\n")));
    EXPECT_EQ(conn.read().body, "ignored");
    EXPECT_TRUE(conn.closedByPeer(3000));
}

TEST_F(FrontTest, HeaderLinesAreRewrittenBeforeTheLibraryReadsThem)
{
    ConnectionFront::Config cfg;
    cfg.rewriteHeaderLine = [](std::string& line) {
        if (line.compare(0, 7, "X-Name:") == 0) line.insert(7, " renamed");
    };
    start(cfg);
    EXPECT_EQ(wire::exchange(port_, wire::request("GET", "/echo", {{"X-Name", "b"}})).body, "/echo renamed b");
}

TEST_F(FrontTest, AcceptedSocketsAreCloseOnExecAndStopEndsIdleConnectionsAtOnce)
{
    ConnectionFront::Config cfg;
    cfg.keepAliveTimeoutMs = 60000;
    start(cfg);
    wire::Connection conn(port_);
    ASSERT_TRUE(conn.send(wire::request("GET", "/echo")));
    ASSERT_EQ(conn.read().status, 200);

    int clientFd = -1;
    for (int fd = 3; fd < 1024 && clientFd < 0; ++fd) {
        sockaddr_in peer {};
        socklen_t pl = sizeof(peer);
        if (::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &pl) == 0 &&
            ntohs(peer.sin_port) == port_) {
            clientFd = fd;
        }
    }
    ASSERT_GE(clientFd, 0);
    const int serverFd = serverEndOf(clientFd);
    ASSERT_GE(serverFd, 0);
    EXPECT_TRUE(::fcntl(serverFd, F_GETFD) & FD_CLOEXEC);
    EXPECT_EQ(front_->counts().open, 1u);

    const auto before = Clock::now();
    front_->stop();
    EXPECT_LT(std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - before).count(), 1000);
    EXPECT_TRUE(conn.closedByPeer(1000));
    EXPECT_FALSE(front_->isRunning());
}

TEST_F(FrontTest, APortThatIsTakenFailsTheStart)
{
    start();
    ConnectionFront::Config cfg;
    cfg.host = "127.0.0.1";
    cfg.port = port_;
    ConnectionFront second(cfg);
    std::string err;
    EXPECT_FALSE(second.start(&err));
    EXPECT_NE(err.find("cannot listen on 127.0.0.1 port " + std::to_string(port_)), std::string::npos) << err;
}

TEST_F(FrontTest, EveryWorkerServesAtOnceAndFurtherRequestsWaitTheirTurn)
{
    ConnectionFront::Config cfg;
    cfg.maxThreads = 24;
    cfg.maxConnectionsPerPeer = 0;
    start(cfg);
    std::atomic<int> inside {0};
    std::atomic<int> most {0};
    front_->Get("/slow", [&](const httplib::Request&, httplib::Response& res) {
        const int now = ++inside;
        for (int seen = most; now > seen && !most.compare_exchange_weak(seen, now);) {
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(400));
        --inside;
        res.set_content("done", "text/plain");
    });
    // Twice as many slow requests as workers: the first 24 run side by side, the rest queue up
    // (none is refused) and follow.
    std::vector<std::unique_ptr<wire::Connection>> conns;
    for (int i = 0; i < 48; ++i) {
        conns.push_back(std::make_unique<wire::Connection>(port_, 5000));
        ASSERT_TRUE(conns.back()->send(wire::request("GET", "/slow")));
    }
    const auto started = Clock::now();
    for (auto& c : conns) EXPECT_EQ(c->read().body, "done");
    const auto tookMs = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - started).count();
    EXPECT_EQ(most, 24);
    EXPECT_LT(tookMs, 1600);   // two rounds of 400 ms, not 48 one after the other
}

// A lane's route holds at most its own number of workers: further requests to it wait without a
// worker (other routes are served meanwhile), then follow on the same connections.
TEST_F(FrontTest, ALaneHoldsItsWorkersOnlyAndTheRestWaitWithoutOne)
{
    ConnectionFront::Config cfg;
    cfg.maxThreads = 4;
    cfg.maxConnectionsPerPeer = 0;
    cfg.lanes = {ConnectionFront::Lane{{"/slow"}, 2}};
    start(cfg);
    std::mutex mu;
    std::condition_variable cv;
    bool open = false;
    int inside = 0;
    int most = 0;
    front_->Get("/slow", [&](const httplib::Request& req, httplib::Response& res) {
        std::unique_lock<std::mutex> lock(mu);
        most = std::max(most, ++inside);
        cv.notify_all();
        cv.wait(lock, [&] { return open; });
        --inside;
        res.set_content("slow " + req.get_param_value("n"), "text/plain");
    });
    // Six requests to the lane (a query does not change the route) on four workers.
    std::vector<std::unique_ptr<wire::Connection>> conns;
    for (int i = 0; i < 6; ++i) {
        conns.push_back(std::make_unique<wire::Connection>(port_, 10000));
        ASSERT_TRUE(conns.back()->send(wire::request("GET", "/slow?n=" + std::to_string(i))));
    }
    const auto deadline = Clock::now() + std::chrono::seconds(10);
    {
        std::unique_lock<std::mutex> lock(mu);
        ASSERT_TRUE(cv.wait_until(lock, deadline, [&] { return inside == 2; }));
    }
    while (front_->counts().parked < 4 && Clock::now() < deadline) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    EXPECT_EQ(front_->counts().parked, 4u);
    // The lane is full and four requests wait: the other workers still serve other routes.
    for (int i = 0; i < 3; ++i) {
        wire::Connection other(port_, 10000);
        ASSERT_TRUE(other.send(wire::request("GET", "/echo", {{"X-Name", "n" + std::to_string(i)}})));
        EXPECT_EQ(other.read().body, "/echo n" + std::to_string(i));
    }
    {
        std::lock_guard<std::mutex> lock(mu);
        EXPECT_EQ(inside, 2);
        open = true;
    }
    cv.notify_all();
    for (int i = 0; i < 6; ++i) EXPECT_EQ(conns[static_cast<size_t>(i)]->read().body, "slow " + std::to_string(i));
    EXPECT_EQ(most, 2);
    // A parked connection stays open for its next request.
    ASSERT_TRUE(conns[5]->send(wire::request("GET", "/echo", {{"X-Name", "again"}})));
    EXPECT_EQ(conns[5]->read().body, "/echo again");
}

// An express route is answered on the front's express thread while every worker is held: on a
// connection that has carried one before, its next request does not wait for a worker. Whatever
// else comes on such a connection waits for a worker as any request does.
TEST_F(FrontTest, AnExpressRouteIsAnsweredWhileEveryWorkerIsBusy)
{
    ConnectionFront::Config cfg;
    cfg.maxThreads = 2;
    cfg.maxConnectionsPerPeer = 0;
    cfg.expressPaths = {"/echo", "/body"};
    start(cfg);
    std::mutex mu;
    std::condition_variable cv;
    bool open = false;
    int inside = 0;
    front_->Get("/slow", [&](const httplib::Request&, httplib::Response& res) {
        std::unique_lock<std::mutex> lock(mu);
        ++inside;
        cv.notify_all();
        cv.wait(lock, [&] { return open; });
        res.set_content("slow", "text/plain");
    });
    auto release = [&] {
        {
            std::lock_guard<std::mutex> lock(mu);
            open = true;
        }
        cv.notify_all();
    };

    // The probes' connections carry one request each before the workers are taken.
    struct Case {
        const char* name;
        std::string request;   // sent while both workers are held
        std::string body;      // the reply's body
        bool atOnce;           // answered before a worker is free
    } cases[] = {
        {"express route", wire::request("GET", "/echo", {{"X-Name", "b"}}), "/echo b", true},
        {"with a query", wire::request("GET", "/echo?x=1", {{"X-Name", "q"}}), "/echo q", true},
        {"two at once", wire::request("GET", "/echo", {{"X-Name", "c"}}) + wire::request("GET", "/echo"), "/echo c", true},
        {"another route", wire::request("GET", "/stream"), "ab", false},
        {"another route with a body", wire::request("POST", "/size", {}, "abc"), "size 3", false},
        {"express route with a body", wire::request("GET", "/body", {}, "wxyz"), "wxyz", false},
    };
    std::vector<std::unique_ptr<wire::Connection>> probes;
    for (size_t i = 0; i < std::size(cases); ++i) {
        probes.push_back(std::make_unique<wire::Connection>(port_, 10000));
        ASSERT_TRUE(probes.back()->send(wire::request("GET", "/echo", {{"X-Name", "a"}})));
        ASSERT_EQ(probes.back()->read().body, "/echo a");
    }

    std::vector<std::unique_ptr<wire::Connection>> slow;
    for (int i = 0; i < 2; ++i) {
        slow.push_back(std::make_unique<wire::Connection>(port_, 10000));
        ASSERT_TRUE(slow.back()->send(wire::request("GET", "/slow")));
    }
    {
        std::unique_lock<std::mutex> lock(mu);
        if (!cv.wait_until(lock, Clock::now() + std::chrono::seconds(10), [&] { return inside == 2; })) {
            lock.unlock();
            release();
            FAIL() << "the workers were not taken";
        }
    }

    for (size_t i = 0; i < std::size(cases); ++i) {
        SCOPED_TRACE(cases[i].name);
        ASSERT_TRUE(probes[i]->send(cases[i].request));
        if (!cases[i].atOnce) continue;
        const wire::Reply reply = probes[i]->read();
        EXPECT_EQ(reply.status, 200);
        EXPECT_EQ(reply.body, cases[i].body);
    }
    EXPECT_EQ(probes[2]->read().body, "/echo ") << "the second of two express requests sent at once";
    // A new connection's first request is read by a worker.
    wire::Connection fresh(port_, 10000);
    ASSERT_TRUE(fresh.send(wire::request("GET", "/echo", {{"X-Name", "f"}})));
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    for (size_t i = 0; i < std::size(cases); ++i) {
        SCOPED_TRACE(cases[i].name);
        if (!cases[i].atOnce) EXPECT_FALSE(probes[i]->hasUnread()) << "answered before a worker was free";
    }
    EXPECT_FALSE(fresh.hasUnread()) << "answered before a worker was free";

    release();
    for (auto& c : slow) EXPECT_EQ(c->read().body, "slow");
    for (size_t i = 0; i < std::size(cases); ++i) {
        SCOPED_TRACE(cases[i].name);
        if (!cases[i].atOnce) EXPECT_EQ(probes[i]->read().body, cases[i].body);
        // The connection stays usable, whichever thread serves it next.
        ASSERT_TRUE(probes[i]->send(wire::request("GET", "/echo", {{"X-Name", "e"}})));
        EXPECT_EQ(probes[i]->read().body, "/echo e");
    }
    EXPECT_EQ(fresh.read().body, "/echo f");
}
