#include "agent/tray/page_probe.h"

#include "tests/agent/tray/fake_consoles.h"
#include "tests/support/test_support.h"

#include <gtest/gtest.h>
#include <httplib.h>

using namespace cv_agent;
using cv_discovery_test::RawPeer;

namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

TEST(ParseHttpUrl, Table) {
    struct Case {
        std::string url;
        bool ok;
        std::string host;
        int port;
        std::string path;
        ProbeKind kind;
        std::string message;
    };
    const Case cases[] = {
        {"http://10.0.0.5:29292/web_student/?a=1", true, "10.0.0.5", 29292, "/web_student/?a=1", ProbeKind::Ok, ""},
        {"HTTP://Teacher-PC/x", true, "Teacher-PC", 80, "/x", ProbeKind::Ok, ""},
        {"http://h", true, "h", 80, "/", ProbeKind::Ok, ""},
        {"http://h?q=1", true, "h", 80, "/?q=1", ProbeKind::Ok, ""},
        {"http://h#top", true, "h", 80, "/#top", ProbeKind::Ok, ""},
        {"http://user:pw@a@h:81/p", true, "h", 81, "/p", ProbeKind::Ok, ""},
        {"http://[::1]:8080/p", true, "::1", 8080, "/p", ProbeKind::Ok, ""},
        {"http://[fe80::1]", true, "fe80::1", 80, "/", ProbeKind::Ok, ""},
        {"h:1/", false, "", 80, "", ProbeKind::InvalidUrl, "missing scheme"},
        {"ab", false, "", 80, "", ProbeKind::InvalidUrl, "missing scheme"},
        {"https://h/", false, "", 80, "", ProbeKind::InvalidUrl, "unsupported scheme"},
        {"ftp://h/", false, "", 80, "", ProbeKind::InvalidUrl, "unsupported scheme"},
        {"http:///p", false, "", 80, "", ProbeKind::EmptyHost, "empty host"},
        {"http://user@/p", false, "", 80, "", ProbeKind::EmptyHost, "empty host"},
        {"http://:80/p", false, "", 80, "", ProbeKind::EmptyHost, "empty host"},
        {"http://[::1/p", false, "", 80, "", ProbeKind::InvalidUrl, "unterminated IPv6 literal"},
        {"http://[::1]x/p", false, "", 80, "", ProbeKind::InvalidUrl, "invalid authority"},
        {"http://a b/", false, "", 80, "", ProbeKind::InvalidUrl, "invalid host"},
        {"http://h:0/", false, "h", 80, "", ProbeKind::InvalidUrl, "invalid port"},
        {"http://h:65536/", false, "h", 80, "", ProbeKind::InvalidUrl, "invalid port"},
        {"http://h:8o/", false, "h", 80, "", ProbeKind::InvalidUrl, "invalid port"},
        {"http://h:/", false, "h", 80, "", ProbeKind::InvalidUrl, "invalid port"},
        {"http://h:65535", true, "h", 65535, "/", ProbeKind::Ok, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.url);
        ParsedHttpUrl parsed;
        ProbeResult error;
        error.kind = ProbeKind::Ok;
        EXPECT_EQ(parseHttpUrl(c.url, &parsed, &error), c.ok);
        if (c.ok) {
            EXPECT_EQ(parsed.host, c.host);
            EXPECT_EQ(parsed.port, c.port);
            EXPECT_EQ(parsed.path, c.path);
        } else {
            EXPECT_EQ(error.kind, c.kind);
            EXPECT_EQ(error.message, c.message);
            EXPECT_EQ(error.host, c.host);
            EXPECT_EQ(error.port, c.port);
            EXPECT_EQ(probeReasonWord(error.kind), "invalid");
        }
    }
}

TEST(PageGate, AgainstLoopbackPeers) {
    // A console that answers every path with the status of the path's last part, reading the path it
    // was asked for.
    httplib::Server server;
    std::mutex mu;
    std::string asked;
    server.Get(R"(/.*)", [&](const httplib::Request& req, httplib::Response& res) {
        {
            std::lock_guard<std::mutex> lock(mu);
            asked = req.path + (req.params.empty() ? "" : "?q");
        }
        res.status = req.path == "/missing" ? 404 : req.path == "/broken" ? 500 : 200;
        res.set_content(std::string(1 << 20, 'x'), "text/html");
    });
    const int port = server.bind_to_any_port("127.0.0.2");
    std::thread t([&] { server.listen_after_bind(); });
    while (!server.is_running()) std::this_thread::sleep_for(milliseconds(1));
    const std::string base = "http://127.0.0.2:" + std::to_string(port);

    struct Open {
        std::string path;
        int status;
    };
    for (const Open& o : {Open{"/missing", 404}, Open{"/broken", 500}, Open{"/web_student/", 200}}) {
        SCOPED_TRACE(o.path);
        const ProbeResult r = probeEndpoint(base + o.path, 2000);
        EXPECT_TRUE(r.ok);
        EXPECT_EQ(r.kind, ProbeKind::Ok);
        EXPECT_EQ(r.httpStatus, o.status);
        EXPECT_TRUE(r.message.empty());
        cv_webpage::OpenResult untouched;
        untouched.detail = "as it was";
        EXPECT_TRUE(classifyProbeOutcome(base + o.path, untouched));
        EXPECT_EQ(untouched.detail, "as it was");
    }
    EXPECT_TRUE(probeEndpoint(base + "?q=1", 2000).ok);
    {
        std::lock_guard<std::mutex> lock(mu);
        EXPECT_EQ(asked, "/?q") << "a query alone probes the root with it";
    }
    server.stop();
    t.join();

    // No answer: refused at once, a silent listener and a never-ending head within the budget, a
    // peer that closes every connection unanswered.
    const int refusedPort = cv_test::freeLoopbackPort();
    const int closingFd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    ::inet_pton(AF_INET, "127.0.0.5", &sa.sin_addr);
    ASSERT_EQ(::bind(closingFd, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
    ASSERT_EQ(::listen(closingFd, 8), 0);
    socklen_t len = sizeof sa;
    ::getsockname(closingFd, reinterpret_cast<sockaddr*>(&sa), &len);
    const int closingPort = ntohs(sa.sin_port);
    std::atomic<bool> closingStop{false};
    std::thread closer([&] {
        while (!closingStop) {
            pollfd p{closingFd, POLLIN, 0};
            if (::poll(&p, 1, 20) <= 0) continue;
            const int c = ::accept(closingFd, nullptr, nullptr);
            if (c < 0) continue;
            char buf[512];
            ::recv(c, buf, sizeof buf, 0);
            ::close(c);
        }
    });
    RawPeer silent("127.0.0.3", false);
    RawPeer trickle("127.0.0.4", true);
    struct Blocked {
        std::string url;
        std::string reason, detail, host;
        int port;
        int maxMs;
    };
    const Blocked blocked[] = {
        {"http://127.0.0.1:" + std::to_string(refusedPort) + "/", "refused", "connect failed", "127.0.0.1", refusedPort,
         500},
        {"http://127.0.0.3:" + std::to_string(silent.port()) + "/", "timeout", "timed out", "127.0.0.3", silent.port(),
         2600},
        {"http://127.0.0.4:" + std::to_string(trickle.port()) + "/", "timeout", "timed out", "127.0.0.4",
         trickle.port(), 2600},
        {"http://127.0.0.5:" + std::to_string(closingPort) + "/", "other", "probe failed", "127.0.0.5", closingPort,
         500},
        {"https://127.0.0.2:" + std::to_string(port) + "/", "invalid", "unsupported scheme", "", 80, 100},
        {"http://:1/", "invalid", "empty host", "", 80, 100},
    };
    for (const Blocked& b : blocked) {
        SCOPED_TRACE(b.url);
        cv_webpage::OpenResult r;
        const auto started = Clock::now();
        EXPECT_FALSE(classifyProbeOutcome(b.url, r));
        EXPECT_LT(Clock::now() - started, milliseconds(b.maxMs));
        EXPECT_EQ(r.outcome, cv_webpage::Blocked);
        EXPECT_EQ(r.reason, b.reason);
        EXPECT_EQ(r.detail, b.detail);
        EXPECT_EQ(r.host, b.host);
        EXPECT_EQ(r.port, b.port);
    }
    closingStop = true;
    closer.join();
    ::close(closingFd);
}

} // namespace
