// The connection front: its head check as a function, and a front with plain library handlers
// spoken to over loopback sockets.
#include "common/connection_front.h"

#include "common/chunked_body.h"
#include "tests/support/test_support.h"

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

using cv_common::BodyBudget;
using cv_common::ChunkedBody;
using cv_common::ConnectionFront;
using cv_common::HeadScan;
using cv_common::scanRequestHead;
using Clock = std::chrono::steady_clock;

TEST(ScanRequestHead, StatusesAndDeclaredBodies) {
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
    void start(ConnectionFront::Config cfg = ConnectionFront::Config()) {
        build(cfg);
        std::string err;
        ASSERT_TRUE(front_->start(&err)) << err;
        port_ = front_->port();
        ASSERT_GT(port_, 0);
    }

    // The front with its test routes, not started.
    void build(ConnectionFront::Config cfg = ConnectionFront::Config()) {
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
        // What the handler was given of a body: its framing headers and the body.
        front_->Post("/framing", [this](const httplib::Request& req, httplib::Response& res) {
            ++served_;
            res.set_content("length=" + req.get_header_value("Content-Length") + " chunked=" +
                                req.get_header_value("Transfer-Encoding") + " expect=" + req.get_header_value("Expect") +
                                " body=" + req.body,
                            "text/plain");
        });
    }

    std::unique_ptr<ConnectionFront> front_;
    int port_ = 0;
    std::atomic<int> served_ {0};
};

// The server's end of the connection whose client end is `clientFd`, among this process's fds.
int serverEndOf(int clientFd) {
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

TEST_F(FrontTest, ServesKeepsAliveAndClosesWhenAsked) {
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

TEST_F(FrontTest, ServesTheBytesOfOneConnectionWithoutASocket) {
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
        // A handler sees only whole requests: one whose client ended in its body is never served.
        {"body shorter than declared", "POST /ignore HTTP/1.1\r\nContent-Length: 9\r\n\r\nab", "", 0},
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

TEST_F(FrontTest, ARequestWithNeitherLengthNorChunksHasAnEmptyBody) {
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

TEST_F(FrontTest, AnUnreadBodyEndsTheConnectionAfterItsReply) {
    start();
    wire::Connection conn(port_);
    // The handler never reads the body: what follows it must not be taken for a request.
    ASSERT_TRUE(conn.send(wire::request("POST", "/ignore", {}, "GET /echo HTTP/1.1\r\n\r\n")));
    EXPECT_EQ(conn.read().body, "ignored");
    EXPECT_TRUE(conn.closedByPeer(3000));
}

TEST_F(FrontTest, HeaderLinesAreRewrittenBeforeTheLibraryReadsThem) {
    ConnectionFront::Config cfg;
    cfg.rewriteHeaderLine = [](std::string& line) {
        if (line.compare(0, 7, "X-Name:") == 0) line.insert(7, " renamed");
    };
    start(cfg);
    EXPECT_EQ(wire::exchange(port_, wire::request("GET", "/echo", {{"X-Name", "b"}})).body, "/echo renamed b");
}

TEST_F(FrontTest, AcceptedSocketsAreCloseOnExecAndStopEndsIdleConnectionsAtOnce) {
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

TEST_F(FrontTest, APortThatIsTakenFailsTheStart) {
    start();
    ConnectionFront::Config cfg;
    cfg.host = "127.0.0.1";
    cfg.port = port_;
    ConnectionFront second(cfg);
    std::string err;
    EXPECT_FALSE(second.start(&err));
    EXPECT_NE(err.find("cannot listen on 127.0.0.1 port " + std::to_string(port_)), std::string::npos) << err;
}

TEST_F(FrontTest, EveryWorkerServesAtOnceAndFurtherRequestsWaitTheirTurn) {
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
TEST_F(FrontTest, ALaneHoldsItsWorkersOnlyAndTheRestWaitWithoutOne) {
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
TEST_F(FrontTest, AnExpressRouteIsAnsweredWhileEveryWorkerIsBusy) {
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

// ---------------------------------------------------------------------------------------------
// Bodies

namespace {

// The library would read a multipart body itself: as the console does, its type is renamed.
void hideContentType(std::string& line) {
    if (line.compare(0, 13, "Content-Type:") == 0) line.insert(0, "X-");
}

} // namespace

TEST(ChunkedBody, DecodesAnySplitAndRefusesBadFraming) {
    struct Case {
        const char* name;
        std::string bytes;
        ChunkedBody::Status status;
        std::string body;
        size_t used;   // bytes of the input that were the body's
    } cases[] = {
        {"two chunks", "3\r\nabc\r\n2\r\nde\r\n0\r\n\r\n", ChunkedBody::Status::Done, "abcde", 20},
        {"LF only, extension, trailer", "3;x=y\nabc\n0\nT: v\n\nNEXT", ChunkedBody::Status::Done, "abc", 18},
        {"hex sizes", "A\r\n0123456789\r\n0\r\n\r\n", ChunkedBody::Status::Done, "0123456789", 20},
        {"not yet ended", "3\r\nabc\r\n", ChunkedBody::Status::More, "abc", 8},
        {"no digits", "\r\nabc\r\n", ChunkedBody::Status::Bad, "", 0},
        {"junk after the size", "3x\r\nabc\r\n0\r\n\r\n", ChunkedBody::Status::Bad, "", 0},
        {"data longer than its size", "3\r\nabcd\r\n0\r\n\r\n", ChunkedBody::Status::Bad, "abc", 0},
        {"size too long", "1000000000000000\r\n", ChunkedBody::Status::Bad, "", 0},
        {"size line too long", "1;" + std::string(5000, 'x') + "\r\n", ChunkedBody::Status::Bad, "", 0},
        {"trailers too long", "0\r\n" + std::string(70000, 'x') + "\r\n", ChunkedBody::Status::Bad, "", 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Whole, then fed one byte at a time: the same outcome.
        for (size_t step : {c.bytes.size(), size_t(1)}) {
            ChunkedBody chunks;
            std::string body;
            size_t usedAll = 0;
            ChunkedBody::Status status = ChunkedBody::Status::More;
            for (size_t at = 0; at < c.bytes.size() && status == ChunkedBody::Status::More; at += step) {
                size_t used = 0;
                status = chunks.feed(c.bytes.data() + at, std::min(step, c.bytes.size() - at), &used,
                                     [&](const char* p, size_t n) {
                                         body.append(p, n);
                                         return true;
                                     });
                usedAll += used;
            }
            EXPECT_EQ(status, c.status);
            EXPECT_EQ(body, c.body);
            if (c.status != ChunkedBody::Status::Bad) EXPECT_EQ(usedAll, c.used);
        }
    }
}

// Limits per route, decided from the head; chunked bodies decoded and handed on with a length.
TEST_F(FrontTest, ABodyOverItsRoutesLimitIsRefusedFromItsHead) {
    ConnectionFront::Config cfg;
    cfg.body.limitFor = [](std::string_view target, bool multipart) -> uint64_t {
        if (target == "/framing") return multipart ? 40 : 10;
        return 0;
    };
    cfg.body.refusalBody = [](int status) { return "{\"status\":" + std::to_string(status) + "}"; };
    cfg.rewriteHeaderLine = hideContentType;
    build(cfg);
    const std::string multipart = "Content-Type: multipart/form-data; boundary=b\r\n";
    struct Case {
        const char* name;
        std::string bytes;
        std::string reply;   // what the last reply holds
        int replies;
    } cases[] = {
        {"within", wire::request("POST", "/framing", {}, "0123456789"), "length=10 chunked= expect= body=0123456789", 1},
        {"declared over", wire::request("POST", "/framing", {}, "0123456789X"), "{\"status\":413}", 1},
        {"multipart has its own limit", "POST /framing HTTP/1.1\r\n" + multipart + "Content-Length: 20\r\n\r\n" +
                                           std::string(20, 'm'),
         "length=20 chunked= expect= body=mmmm", 1},
        {"chunks decoded, with a length", "POST /framing HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n4\r\nabcd\r\n0\r\n\r\n",
         "length=4 chunked= expect= body=abcd", 1},
        {"chunks past the limit", "POST /framing HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n9\r\nabcdefghi\r\n2\r\nxy\r\n0\r\n\r\n",
         "{\"status\":413}", 1},
        {"bad chunks", "POST /framing HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\n", "400 Bad Request", 1},
        {"the next request follows the chunks",
         "POST /framing HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n2\r\nab\r\n0\r\n\r\n" +
             wire::request("POST", "/framing", {}, "cd"),
         "length=2 chunked= expect= body=cd", 2},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string reply = front_->serveBytes(c.bytes);
        EXPECT_NE(reply.find(c.reply), std::string::npos) << reply;
        size_t n = 0;
        for (size_t at = reply.find("HTTP/1.1 "); at != std::string::npos; at = reply.find("HTTP/1.1 ", at + 1)) ++n;
        EXPECT_EQ(n, static_cast<size_t>(c.replies)) << reply;
    }
    const std::string refused = front_->serveBytes(wire::request("POST", "/framing", {}, "0123456789X"));
    EXPECT_EQ(refused.compare(0, 30, "HTTP/1.1 413 Payload Too Large"), 0) << refused;
    EXPECT_NE(refused.find("Connection: close\r\n"), std::string::npos);
    EXPECT_NE(refused.find("Content-Type: application/json"), std::string::npos);
}

// A client that sends its whole body after a 413 still reads the reply (the rest is dropped).
TEST_F(FrontTest, ARefusedBodyIsDroppedSoThatItsSenderReadsTheReply) {
    ConnectionFront::Config cfg;
    cfg.body.limitFor = [](std::string_view, bool) -> uint64_t { return 1024; };
    start(cfg);
    wire::Connection conn(port_);
    const std::string body(4 << 20, 'x');
    ASSERT_TRUE(conn.send(wire::request("POST", "/framing", {}, body)));
    const wire::Reply reply = conn.read();
    EXPECT_EQ(reply.status, 413);
    EXPECT_TRUE(conn.closedByPeer(5000));
    EXPECT_EQ(front_->counts().bodyTooLarge, 1u);
    EXPECT_EQ(served_, 0);
}

// A body that arrives slowly holds no worker: with one worker, others are served meanwhile, and
// the handler runs once the body is whole. "Expect: 100-continue" is answered when the body is
// taken, and only then.
TEST_F(FrontTest, ABodyIsGatheredWithoutAWorker) {
    ConnectionFront::Config cfg;
    cfg.maxThreads = 1;
    cfg.body.limitFor = [](std::string_view, bool) -> uint64_t { return 100; };
    start(cfg);
    wire::Connection slow(port_);
    ASSERT_TRUE(slow.send("POST /framing HTTP/1.1\r\nHost: x\r\nContent-Length: 10\r\n\r\n01234"));
    for (int i = 0; i < 3; ++i) EXPECT_EQ(wire::exchange(port_, wire::request("GET", "/echo")).status, 200);
    EXPECT_EQ(served_, 0);
    ASSERT_TRUE(slow.send("56789"));
    EXPECT_EQ(slow.read().body, "length=10 chunked= expect= body=0123456789");

    wire::Connection asks(port_);
    ASSERT_TRUE(asks.send("POST /framing HTTP/1.1\r\nHost: x\r\nExpect: 100-continue\r\nContent-Length: 3\r\n\r\n"));
    EXPECT_EQ(asks.read().status, 100);
    ASSERT_TRUE(asks.send("abc"));
    EXPECT_EQ(asks.read().body, "length=3 chunked= expect= body=abc");   // no second 100 before it
    // Over the limit: refused without a 100.
    wire::Connection over(port_);
    ASSERT_TRUE(over.send("POST /framing HTTP/1.1\r\nHost: x\r\nExpect: 100-continue\r\nContent-Length: 101\r\n\r\n"));
    EXPECT_EQ(over.read().status, 413);
}

// A few bodies per peer at once, the rest wait unread for a turn (503 once they waited too long);
// large bodies share the budget, small ones never wait for it.
TEST_F(FrontTest, BodiesWaitForTheirPeersTurnAndForRoomInTheBudget) {
    auto budget = std::make_shared<BodyBudget>(1000);
    ConnectionFront::Config cfg;
    cfg.body.sendersPerPeer = 1;
    cfg.body.smallBytes = 100;
    cfg.body.budget = budget;
    cfg.body.waitMs = 400;
    cfg.body.refusalBody = [](int status) { return "{\"status\":" + std::to_string(status) + "}"; };
    cfg.maxConnectionsPerPeer = 0;
    start(cfg);
    auto head = [](size_t length) {
        return "POST /framing HTTP/1.1\r\nHost: x\r\nContent-Length: " + std::to_string(length) + "\r\n\r\n";
    };

    // One peer: the second body waits for the first's turn, then follows.
    wire::Connection first(port_), second(port_);
    ASSERT_TRUE(first.send(head(4) + "ab"));
    ASSERT_TRUE(waitUntil([&] { return front_->counts().bodiesArriving == 1; }, 3000));
    ASSERT_TRUE(second.send(head(4) + "cd"));
    ASSERT_TRUE(waitUntil([&] { return front_->counts().bodyWaited == 1; }, 3000));
    ASSERT_TRUE(first.send("ab"));
    EXPECT_EQ(first.read().body, "length=4 chunked= expect= body=abab");
    ASSERT_TRUE(second.send("cd"));
    EXPECT_EQ(second.read().body, "length=4 chunked= expect= body=cdcd");

    // A body that waits too long for its turn: 503 with Retry-After and the refusal's body.
    wire::Connection holder(port_), late(port_);
    ASSERT_TRUE(holder.send(head(4) + "a"));
    ASSERT_TRUE(waitUntil([&] { return front_->counts().bodiesArriving == 1; }, 3000));
    ASSERT_TRUE(late.send(head(4)));
    const wire::Reply busy = late.read();
    EXPECT_EQ(busy.status, 503);
    EXPECT_EQ(busy.header("Retry-After"), "5");
    EXPECT_EQ(busy.body, "{\"status\":503}");
    EXPECT_EQ(front_->counts().bodyBusy, 1u);
    ASSERT_TRUE(holder.send("bcd"));
    EXPECT_EQ(holder.read().status, 200);
    EXPECT_TRUE(waitUntil([&] { return budget->used() == 0; }, 3000));   // given back once answered
}

TEST_F(FrontTest, LargeBodiesShareTheBudgetSmallOnesNeverWaitForIt) {
    auto budget = std::make_shared<BodyBudget>(1000);
    ConnectionFront::Config cfg;
    cfg.body.smallBytes = 100;
    cfg.body.budget = budget;
    cfg.body.waitMs = 10000;
    start(cfg);
    auto head = [](size_t length) {
        return "POST /framing HTTP/1.1\r\nHost: x\r\nContent-Length: " + std::to_string(length) + "\r\n\r\n";
    };
    wire::Connection big(port_), waits(port_), small(port_);
    ASSERT_TRUE(big.send(head(900) + "x"));
    ASSERT_TRUE(waitUntil([&] { return front_->counts().bodiesArriving == 1; }, 3000));
    EXPECT_EQ(budget->used(), 900u);
    ASSERT_TRUE(waits.send(head(500) + "y"));
    ASSERT_TRUE(waitUntil([&] { return front_->counts().bodyWaited == 1; }, 3000));
    ASSERT_TRUE(small.send(head(50) + std::string(50, 's')));
    EXPECT_EQ(small.read().status, 200);
    EXPECT_EQ(budget->used(), 900u);   // the small body took no room
    ASSERT_TRUE(big.send(std::string(899, 'x')));
    EXPECT_EQ(big.read().status, 200);
    ASSERT_TRUE(waitUntil([&] { return budget->used() == 500; }, 3000));   // the waiting one got its room
    ASSERT_TRUE(waits.send(std::string(499, 'y')));
    EXPECT_EQ(waits.read().status, 200);
    EXPECT_TRUE(waitUntil([&] { return budget->used() == 0; }, 3000));   // given back once answered
}

// A body must keep a rate in every window and arrive within its deadline, both from its length.
TEST_F(FrontTest, ASlowBodyIsRefusedForItsRateOrItsDeadline) {
    struct Case {
        const char* name;
        uint64_t minRateFloor;
        uint64_t deadlineBytesPerSec;
        int graceMs;
    } cases[] = {
        // 100 bytes a second needed in each 300 ms window; ten a second are sent.
        {"below the rate", 100, 1000000, 60000},
        // the rate is kept (a byte a window is enough), the deadline (300 ms) is not.
        {"past the deadline", 1, 1000000, 300},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ConnectionFront::Config cfg;
        cfg.body.rateWindowMs = 300;
        cfg.body.minRateFloor = c.minRateFloor;
        cfg.body.deadlineBytesPerSec = c.deadlineBytesPerSec;
        cfg.body.graceMs = c.graceMs;
        start(cfg);
        wire::Connection conn(port_);
        ASSERT_TRUE(conn.send("POST /framing HTTP/1.1\r\nHost: x\r\nContent-Length: 1000\r\n\r\nx"));
        std::atomic<bool> stop {false};
        std::thread trickle([&] {
            while (!stop && conn.send("y")) std::this_thread::sleep_for(std::chrono::milliseconds(100));
        });
        const wire::Reply reply = conn.read();
        stop = true;
        trickle.join();
        EXPECT_EQ(reply.status, 408);
        EXPECT_EQ(front_->counts().bodyTimeouts, 1u);
        EXPECT_EQ(served_, 0);
        front_->stop();
    }
}

// A multipart body above the small size is written to an unnamed file as it arrives: the folder
// holds no name at any time, and the handler reads the body whole.
TEST_F(FrontTest, AMultipartBodyIsSpooledToAnUnnamedFile) {
    char dirTemplate[] = "/tmp/cv-spool-XXXXXX";
    ASSERT_NE(::mkdtemp(dirTemplate), nullptr);
    const std::string dir = dirTemplate;
    ConnectionFront::Config cfg;
    cfg.body.spoolDir = dir;
    cfg.body.smallBytes = 100;
    cfg.body.budget = std::make_shared<BodyBudget>(10);   // memory has no room: the file is used
    cfg.rewriteHeaderLine = hideContentType;
    start(cfg);
    auto entries = [&dir] {
        int n = 0;
        DIR* d = ::opendir(dir.c_str());
        while (dirent* e = ::readdir(d))
            if (std::string(e->d_name) != "." && std::string(e->d_name) != "..") ++n;
        ::closedir(d);
        return n;
    };
    std::string body;
    for (int i = 0; body.size() < 300000; ++i) body += std::to_string(i) + ",";
    wire::Connection conn(port_);
    ASSERT_TRUE(conn.send("POST /framing HTTP/1.1\r\nHost: x\r\nContent-Type: multipart/form-data; boundary=b\r\n"
                          "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body.substr(0, 1000)));
    ASSERT_TRUE(waitUntil([&] { return front_->counts().bodiesArriving == 1; }, 3000));
    EXPECT_EQ(entries(), 0);
    ASSERT_TRUE(conn.send(body.substr(1000)));
    const wire::Reply reply = conn.read();
    EXPECT_EQ(reply.body.size(), body.size() + 36);
    EXPECT_TRUE(reply.body == "length=" + std::to_string(body.size()) + " chunked= expect= body=" + body)
        << reply.body.substr(0, 200);
    EXPECT_EQ(entries(), 0);
    ::rmdir(dir.c_str());
}
