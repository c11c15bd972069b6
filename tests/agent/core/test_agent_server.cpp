// AgentServer on a free loopback port with test routes: the guard, CORS and preflights, the
// error bodies, the body limit, the log lines, the life cycle, and the reverse proxy against the
// central simulator.
#include "agent/core/agent_server.h"
#include "agent/core/origin_policy.h"
#include "agent/core/request_log.h"
#include "tests/agent/core/agent_core_fixture.h"
#include "tools/central-sim/sim_server.h"
#include "tests/support/test_support.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include <strings.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <stdexcept>

using cv_agent::AgentServer;
using nlohmann::json;

namespace {

const std::string kId = "0123456789abcdef0123456789abcdef";
const std::string kNotFound = R"({"code":"1","msg":"接口不存在","msgKey":"agent.api.notFound"})";
const std::string kDenied = R"({"code":"1","msg":"请求来源不被允许","msgKey":"agent.api.originDenied"})";
const std::string kInternal = R"({"code":"1","msg":"服务内部错误","msgKey":"agent.api.internalError"})";
const std::string kTooLarge = R"({"code":"1","msg":"请求体过大","msgKey":"agent.api.payloadTooLarge"})";
const std::string kTeacher = "http://192.168.1.10:29292";

// Sends the bytes, then `filler` more bytes, and returns what comes back until the peer closes
// (or 10 s pass).
std::string rawExchange(int port, const std::string& bytes, size_t filler = 0) {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    timeval tv{10, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    std::string out;
    if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
        ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(bytes.size())) {
        const std::string chunk(1 << 20, ' ');
        while (filler > 0) {
            const size_t n = std::min(filler, chunk.size());
            const ssize_t sent = ::send(fd, chunk.data(), n, MSG_NOSIGNAL);
            if (sent <= 0) break;
            filler -= static_cast<size_t>(sent);
        }
        char buf[4096];
        for (;;) {
            const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
            if (n <= 0) break;
            out.append(buf, static_cast<size_t>(n));
        }
    }
    ::close(fd);
    return out;
}

struct ServerTest : cv_agent_test::AgentCoreFixture {
    std::unique_ptr<AgentServer> server;
    int port = 0;
    std::atomic<int> quits{0};
    std::atomic<int> pageCloses{0};

    void SetUp() override {
        AgentCoreFixture::SetUp();
        cv_agent::resetOriginTables();
        cv_agent::resetQuietBodies();
        loadIni("[agent]\nid=" + kId + "\nteacher_host=192.168.1.10\n");
        server = std::make_unique<AgentServer>();
        server->setConfig(cfg.get());
        server->setLocalSubnetTest([](const std::string&) { return false; });
        port = cv_test::freeLoopbackPort();
        server->m_port = port;
        cv_agent::CorsOptions cors;
        cors.allowedOrigins = {kTeacher};
        server->setAllowedOrigins(cors);
        server->setAllowedPorts({29292, 29291});
        server->Get("/t/ok", [](const httplib::Request&, httplib::Response& res) {
            res.set_content(R"({"code":"0","data":{},"msg":"ok","msgKey":"k"})", "application/json");
        });
        server->Post("/t/echo", [](const httplib::Request& req, httplib::Response& res) {
            res.set_content(req.body, "application/json");
        });
        server->Get("/t/own404", [](const httplib::Request&, httplib::Response& res) {
            res.status = 404;
            res.set_content("custom", "text/plain");
        });
        server->Get("/t/throw", [](const httplib::Request&, httplib::Response&) {
            throw std::runtime_error("secret detail of the failure");
        });
        server->Get("/t/503", [](const httplib::Request&, httplib::Response& res) { res.status = 503; });
        server->Get("/local/mivo/student/heartbeat", [](const httplib::Request&, httplib::Response& res) {
            res.set_content(R"({"code":"0","data":{"state":1}})", "application/json");
        });
        server->Post("/local/quit", [this](const httplib::Request&, httplib::Response& res) {
            ++quits;
            res.set_content(R"({"code":"0"})", "application/json");
        });
        server->Post("/local/page/close", [this](const httplib::Request&, httplib::Response& res) {
            ++pageCloses;
            res.set_content(R"({"code":"0"})", "application/json");
        });
        ASSERT_TRUE(server->start());
        ASSERT_EQ(server->boundPort(), port);
    }
    void TearDown() override {
        server.reset();
        cv_agent::resetOriginTables();
        AgentCoreFixture::TearDown();
    }
    httplib::Client client() {
        httplib::Client c("127.0.0.1", port);
        c.set_read_timeout(std::chrono::milliseconds(cv_test::kHangGuardMs));
        return c;
    }
};

TEST_F(ServerTest, RoutesErrorsAndCors) {
    httplib::Client c = client();
    struct Case {
        std::string path;
        std::string origin;
        int status;
        std::string body;
        bool echoed;
    };
    const Case cases[] = {
        {"/t/ok", kTeacher, 200, R"({"code":"0","data":{},"msg":"ok","msgKey":"k"})", true},
        {"/t/ok", "", 200, R"({"code":"0","data":{},"msg":"ok","msgKey":"k"})", false},
        {"/nope", kTeacher, 404, kNotFound, true},
        {"/nope", "http://evil.example", 404, kNotFound, false},
        {"/t/own404", "", 404, "custom", false},
        {"/t/throw", "http://localhost:5173", 500, kInternal, true},
        {"/t/503", "", 503, kInternal, false},
        {"/t/ok", "http://evil.example", 403, kDenied, false},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.path + " " + k.origin);
        httplib::Headers h;
        if (!k.origin.empty()) h.emplace("Origin", k.origin);
        auto r = c.Get(k.path.c_str(), h);
        ASSERT_TRUE(r);
        EXPECT_EQ(r->status, k.status);
        EXPECT_EQ(r->body, k.body);
        EXPECT_EQ(r->has_header("Access-Control-Allow-Origin"), k.echoed);
        if (k.echoed) EXPECT_EQ(r->get_header_value("Access-Control-Allow-Origin"), k.origin);
        EXPECT_EQ(r->get_header_value("Access-Control-Allow-Methods"), "GET, POST, PUT, DELETE, OPTIONS");
        EXPECT_EQ(r->get_header_value_count("Access-Control-Allow-Methods"), 1u) << "written once";
        EXPECT_FALSE(r->has_header("EXCEPTION_WHAT"));
        for (const auto& hv : r->headers) EXPECT_EQ(hv.second.find("secret detail"), std::string::npos);
    }
    EXPECT_NE(log().find("secret detail of the failure"), std::string::npos) << "the detail stays in the log";
}

TEST_F(ServerTest, PreflightForEveryPath) {
    httplib::Client c = client();
    struct Case {
        std::string origin;
        std::string privateNetwork;
        bool echoed;
        bool privateAllowed;
    };
    const Case cases[] = {
        {"http://unlisted.example", "", false, false},
        {kTeacher, "true", true, true},
        {kTeacher, "yes", true, false},
        {"http://127.0.0.1:1", "TRUE", true, false},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.origin + " " + k.privateNetwork);
        httplib::Headers h{{"Origin", k.origin}, {"Access-Control-Request-Method", "POST"}};
        if (!k.privateNetwork.empty()) h.emplace("Access-Control-Request-Private-Network", k.privateNetwork);
        auto r = c.Options("/any/path/at/all", h);
        ASSERT_TRUE(r);
        EXPECT_EQ(r->status, 204);
        EXPECT_EQ(r->body, "");
        EXPECT_EQ(r->has_header("Access-Control-Allow-Origin"), k.echoed);
        EXPECT_EQ(r->get_header_value("Access-Control-Allow-Headers"),
                  "Content-Type, Authorization, X-Requested-With, X-Op-Token");
        EXPECT_EQ(r->get_header_value("Access-Control-Allow-Credentials"), "true");
        EXPECT_EQ(r->get_header_value("Access-Control-Max-Age"), "86400");
        EXPECT_EQ(r->has_header("Access-Control-Allow-Private-Network"), k.privateAllowed);
        EXPECT_FALSE(r->has_header("Vary"));
    }
    EXPECT_EQ(log().find("[http] -> OPTIONS"), std::string::npos) << "preflights write no request line";
}

TEST_F(ServerTest, QuitAndPageCloseNeedTheAgentsOwnOriginOrNone) {
    httplib::Client c = client();
    struct Case {
        std::string origin;
        bool reaches;
    };
    const Case cases[] = {
        {"http://127.0.0.1:" + std::to_string(port), true},
        {"", true},
        {"http://localhost:" + std::to_string(port), true},
        {"http://[::1]:" + std::to_string(port), true},
        {"http://localhost", false},
        {kTeacher, false},
        {"http://127.0.0.1:1", false},
        {"http://127.0.0.1:8080", false},
        {"http://localhost:1", false},
        {"http://[::1]:9", false},
    };
    const std::pair<const char*, std::atomic<int>*> routes[] = {{"/local/quit", &quits},
                                                               {"/local/page/close", &pageCloses}};
    for (const auto& route : routes) {
        for (const Case& k : cases) {
            SCOPED_TRACE(std::string(route.first) + " " + k.origin);
            httplib::Headers h;
            if (!k.origin.empty()) h.emplace("Origin", k.origin);
            const int before = route.second->load();
            auto r = c.Post(route.first, h, "", "application/json");
            ASSERT_TRUE(r);
            EXPECT_EQ(route.second->load() - before, k.reaches ? 1 : 0);
            EXPECT_EQ(r->status, k.reaches ? 200 : 403);
            if (!k.reaches) EXPECT_EQ(r->body, kDenied);
        }
    }
    EXPECT_NE(log().find("[AgentServer] rejected quit request from " + kTeacher), std::string::npos);
    EXPECT_NE(log().find("[AgentServer] rejected page/close request from " + kTeacher), std::string::npos);
}

TEST_F(ServerTest, AnOriginWithUserInfoPathQueryOrFragmentIsForeign) {
    httplib::Client c = client();
    const std::string own = "http://127.0.0.1:" + std::to_string(port);
    struct Case {
        std::string origin;
        bool passes;
    };
    const Case cases[] = {
        {own, true},
        {kTeacher, true},
        {"http://evil.example@127.0.0.1", false},
        {"http://user:pw@localhost", false},
        {"http://evil.example@" + kTeacher.substr(7), false},
        {own + "/", false},
        {own + "/local/status", false},
        {"http://127.0.0.1?x=1", false},
        {"http://localhost#top", false},
        {kTeacher + "/web_student/", false},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.origin);
        auto r = c.Get("/t/ok", {{"Origin", k.origin}});
        ASSERT_TRUE(r);
        EXPECT_EQ(r->status, k.passes ? 200 : 403);
        if (!k.passes) {
            EXPECT_EQ(r->body, kDenied);
            EXPECT_FALSE(r->has_header("Access-Control-Allow-Origin"));
        }
        // The quit rule treats it the same way.
        auto q = c.Post("/local/quit", {{"Origin", k.origin}}, "", "application/json");
        ASSERT_TRUE(q);
        EXPECT_EQ(q->status, k.origin == own ? 200 : 403);
    }
}

TEST_F(ServerTest, OnlyRequestsForALoopbackNameOrTheBindAddressAreServed) {
    const std::string p = std::to_string(port);
    struct Case {
        const char* host;   // nullptr: no Host header
        bool served;
    };
    const Case cases[] = {
        {"127.0.0.1", true},      {"127.0.0.1:41234", true},   {"localhost", true},
        {"LocalHost:1", true},    {"[::1]", true},             {"[::1]:80", true},
        {"evil.example", false},  {"evil.example:41234", false}, {"127.0.0.2", false},
        {"127.0.0.1.evil.example", false}, {"localhost.", false}, {"[::1]x", false},
        {"localhost:abc", false}, {"::1", false},             {"", false},
        {nullptr, false},
    };
    const std::string requests[] = {
        "GET /t/ok HTTP/1.1\r\n",
        "GET /local/mivo/student/heartbeat HTTP/1.1\r\n",
        "POST /t/echo HTTP/1.1\r\nContent-Type: application/json\r\nContent-Length: 2\r\n",
        "POST /local/quit HTTP/1.1\r\nContent-Length: 0\r\n",
        "OPTIONS /t/ok HTTP/1.1\r\nOrigin: http://127.0.0.1:" + p + "\r\nAccess-Control-Request-Method: GET\r\n",
        "GET /no/such/route HTTP/1.1\r\n",
        "DELETE /t/ok HTTP/1.1\r\n",
    };
    for (const Case& k : cases) {
        for (const std::string& start : requests) {
            SCOPED_TRACE(std::string(k.host ? k.host : "<no Host>") + " " + start.substr(0, start.find(' ', 5)));
            std::string bytes = start;
            if (k.host) bytes += std::string("Host: ") + k.host + "\r\n";
            bytes += "Connection: close\r\n\r\n";
            if (start.find("Content-Length: 2") != std::string::npos) bytes += "{}";
            const int quitsBefore = quits.load();
            const std::string reply = rawExchange(port, bytes);
            const bool refused = reply.compare(0, 12, "HTTP/1.1 403") == 0 && reply.find(kDenied) != std::string::npos;
            EXPECT_EQ(refused, !k.served) << reply;
            if (!k.served) EXPECT_EQ(quits.load(), quitsBefore) << "no handler runs";
        }
    }
    EXPECT_NE(log().find("[AgentServer] rejected request for host evil.example"), std::string::npos);

    // The configured bind address is a name of this server too.
    AgentServer lan;
    lan.setBindAddress("192.168.5.5");
    EXPECT_TRUE(lan.isHostAllowed("192.168.5.5:41234"));
    EXPECT_TRUE(lan.isHostAllowed("localhost"));
    EXPECT_FALSE(lan.isHostAllowed("192.168.5.6"));
    lan.setBindAddress("::1");
    EXPECT_TRUE(lan.isHostAllowed("[::1]:41234"));
}

TEST_F(ServerTest, BodyFramingOfTheHead) {
    // A length and chunks together: refused, and the connection ends (rawExchange returns when it does).
    const std::string both = rawExchange(
        port, "POST /t/echo HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\nContent-Length: 2\r\n"
              "Transfer-Encoding: chunked\r\n\r\n2\r\n{}\r\n0\r\n\r\n");
    EXPECT_EQ(both.compare(0, 12, "HTTP/1.1 400"), 0) << both;
    EXPECT_EQ(both.find("HTTP/1.1 ", 1), std::string::npos) << both;

    // Neither: an empty body, answered at once; the next request on the connection is its own.
    const std::string neither = rawExchange(
        port, "POST /t/echo HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n\r\n"
              "GET /t/ok HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n");
    EXPECT_EQ(neither.compare(0, 12, "HTTP/1.1 200"), 0) << neither;
    const size_t second = neither.find("HTTP/1.1 200", 1);
    ASSERT_NE(second, std::string::npos) << neither;
    EXPECT_NE(neither.find(R"("msgKey":"k")", second), std::string::npos) << neither;
}

TEST_F(ServerTest, GuardRefusesNonLoopbackPeers) {
    struct Case {
        std::string peer;
        bool passes;
    };
    const Case cases[] = {{"192.168.1.20", false}, {"::ffff:127.0.0.1", true}, {"::1", true},
                          {"127.0.0.9", true},     {"", true},                {"::ffff:10.0.0.1", false},
                          {"localhost", true},     {"128.0.0.1", false}};
    for (const Case& k : cases) {
        SCOPED_TRACE(k.peer);
        httplib::Request req;
        req.method = "GET";
        req.path = "/t/ok";
        req.remote_addr = k.peer;
        httplib::Response res;
        bool ran = false;
        server->onRequest(req, res);
        server->guardRoute(req, res, [&](const httplib::Request&, httplib::Response&) { ran = true; });
        EXPECT_EQ(ran, k.passes);
        if (!k.passes) {
            EXPECT_EQ(res.status, 403);
            EXPECT_EQ(res.body, kDenied);
            EXPECT_TRUE(res.has_header("Access-Control-Allow-Methods")) << "refusals carry the CORS headers";
        }
    }
    // The origin verdict is checked before the peer.
    httplib::Request req;
    req.method = "GET";
    req.path = "/t/ok";
    req.remote_addr = "127.0.0.1";
    req.set_header("Origin", "http://evil.example");
    httplib::Response res;
    bool ran = false;
    server->onRequest(req, res);
    server->guardRoute(req, res, [&](const httplib::Request&, httplib::Response&) { ran = true; });
    EXPECT_FALSE(ran);
    EXPECT_EQ(res.status, 403);
    EXPECT_NE(log().find("[AgentServer] rejected non-loopback peer: 192.168.1.20 -> /t/ok"), std::string::npos);
}

TEST_F(ServerTest, OverLongBodyGets413) {
    const std::string reply = rawExchange(port,
                                          "POST /t/echo HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n"
                                          "Content-Length: 83886081\r\n\r\n",
                                          83886081);
    EXPECT_EQ(reply.compare(0, 12, "HTTP/1.1 413"), 0) << reply;
    EXPECT_NE(reply.find(kTooLarge), std::string::npos) << reply;
    httplib::Client c = client();
    auto r = c.Post("/t/echo", std::string(1000, ' ') + "{}", "application/json");
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 200) << "a body within the limit passes";
}

TEST_F(ServerTest, RequestAndReplyLines) {
    httplib::Client c = client();
    ASSERT_TRUE(c.Post("/t/echo", {{"Origin", kTeacher}}, R"({"password":"hunter2","name":"li"})", "application/json"));
    ASSERT_TRUE(c.Get("/t/ok"));
    for (int i = 0; i < 3; ++i) ASSERT_TRUE(c.Get("/local/mivo/student/heartbeat?sid=abc"));
    ASSERT_TRUE(c.Get("/nope"));
    const std::string l = log();
    EXPECT_NE(l.find("[http] -> POST /t/echo from=127.0.0.1 origin=" + kTeacher), std::string::npos) << l;
    EXPECT_NE(l.find("[http] <- 200 /t/ok"), std::string::npos) << l;
    EXPECT_EQ(l.find("/local/mivo/student/heartbeat"), std::string::npos) << "a quiet path has no [http] lines";
    EXPECT_NE(l.find("[http] <- 404 GET /nope"), std::string::npos);
    EXPECT_NE(l.find("code=1 msgKey=agent.api.notFound msg=接口不存在"), std::string::npos) << l;
    const std::string d = dataLog("local_api");
    EXPECT_NE(d.find(R"(-> POST /t/echo status= -1 body= {"name":"li","password":"***"})"), std::string::npos) << d;
    EXPECT_NE(d.find(R"(<- POST /t/echo status= 200 body= {"name":"li","password":"***"})"), std::string::npos) << d;
    EXPECT_EQ(d.find("hunter2"), std::string::npos);
    EXPECT_EQ(count(d, "<- GET /local/mivo/student/heartbeat"), 1u) << "an unchanged quiet reply is logged once";
    EXPECT_EQ(count(d, "-> GET /local/mivo/student/heartbeat"), 1u);
}

// The request and reply lines are written on the log's thread: a request is answered while that
// thread is held up, and its lines follow once it runs again. The agent's status polls are quiet.
TEST_F(ServerTest, RequestsNeverWaitForTheirLogLines) {
    // The reply's lines are handed over once the reply is out: wait for them.
    auto waitFor = [](const std::function<bool()>& seen) {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (!seen() && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        return seen();
    };
    cv_agent_test::HeldLogThread held;
    httplib::Client c = client();
    auto r = c.Post("/t/echo", R"({"password":"hunter2","name":"held"})", "application/json");
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 200);
    held.release();
    EXPECT_TRUE(waitFor([&] { return log().find("[http] <- 200 /t/echo") != std::string::npos; })) << log();
    EXPECT_NE(log().find("[http] -> POST /t/echo from=127.0.0.1"), std::string::npos);
    EXPECT_TRUE(waitFor([&] {
        return dataLog("local_api").find(R"(<- POST /t/echo status= 200 body= {"name":"held","password":"***"})") !=
               std::string::npos;
    })) << dataLog("local_api");

    // A large body (over 256 KiB) is not copied for the log's thread: its short text is made at
    // once, masked and cut, and the lines keep their order.
    const std::string big = R"({"password":"hunter2","pad":")" + std::string(300 * 1024, 'x') + R"("})";
    c.set_decompress(false);   // the reply as it is, not compressed
    r = c.Post("/t/echo", big, "application/json");
    ASSERT_TRUE(r);
    EXPECT_EQ(r->body, big);
    const std::string out = R"(<- POST /t/echo status= 200 body= {"pad":"xxx)";
    ASSERT_TRUE(waitFor([&] { return dataLog("local_api").find(out) != std::string::npos; }));
    const std::string d = dataLog("local_api");
    const size_t in = d.find(R"(-> POST /t/echo status= -1 body= {"pad":"xxx)");
    ASSERT_NE(in, std::string::npos);
    EXPECT_LT(in, d.find(out));
    EXPECT_EQ(d.find("hunter2"), std::string::npos);
    EXPECT_NE(d.find("...(truncated)", in), std::string::npos);
    EXPECT_LT(d.size(), 64u * 1024u) << "cut to 4096 bytes each";
}

TEST_F(ServerTest, StopIsIdempotent) {
    EXPECT_TRUE(server->isRunning());
    server->stop();
    EXPECT_FALSE(server->isRunning());
    server->stop();
    EXPECT_FALSE(server->start()) << "a server starts once";
    httplib::Client c = client();
    c.set_connection_timeout(1, 0);
    EXPECT_FALSE(c.Get("/t/ok"));
}

TEST_F(ServerTest, StartRefusals) {
    AgentServer noPort;
    EXPECT_FALSE(noPort.start());
    EXPECT_FALSE(noPort.isRunning());
    noPort.stop();
    noPort.stop();
    EXPECT_NE(log().find("[AgentServer] port not injected (m_port= 0 ); refusing to start"), std::string::npos);

    AgentServer taken;
    taken.m_port = port;   // held by the fixture's server
    EXPECT_FALSE(taken.start());
    EXPECT_EQ(taken.boundPort(), 0);
    EXPECT_EQ(count(log(), "[AgentServer] bound to"), 1u) << "only the fixture's server bound";
}

TEST_F(ServerTest, WorkerPoolSize) {
    EXPECT_GE(AgentServer::workerCount(), 8);
}

// ---- the reverse proxy ------------------------------------------------------------------------

struct ProxyTest : cv_agent_test::AgentCoreFixture {
    cv_central_sim::CentralSim sim{cv_central_sim::SimOptions{}};
    std::unique_ptr<AgentServer> server;
    int port = 0;

    void SetUp() override {
        AgentCoreFixture::SetUp();
        std::string err;
        ASSERT_TRUE(sim.start(&err)) << err;
        loadIni("[agent]\nid=" + kId + "\n");
        cfg->applyCommandLine("127.0.0.1", 0, "", {});
        server = std::make_unique<AgentServer>();
        server->setConfig(cfg.get());
        port = cv_test::freeLoopbackPort();
        server->m_port = port;
        server->addProxy("/proxied/", "ignored-host", sim.port());
        ASSERT_TRUE(server->start());
    }
    void TearDown() override {
        server.reset();
        sim.stop();
        AgentCoreFixture::TearDown();
    }
    json journalEntry(const std::string& path) {
        httplib::Client c("127.0.0.1", sim.port());
        auto r = c.Get(("/__sim/journal?path=" + path).c_str());
        if (!r) return json();
        const json doc = json::parse(r->body, nullptr, false);
        if (!doc.is_object() || !doc["data"]["entries"].is_array() || doc["data"]["entries"].empty()) return json();
        return doc["data"]["entries"].back();
    }
};

TEST_F(ProxyTest, ForwardsWithTheHeaderRulesAndTheAgentsCors) {
    httplib::Client c("127.0.0.1", port);
    httplib::Headers h{{"origin", "http://localhost:5173"},   {"accept-encoding", "gzip"},
                       {"x-forwarded-for", "1.2.3.4"},         {"X-Forwarded-Host", "spoofed"},
                       {"x-custom", "kept"},                   {"connection", "keep-alive"}};
    auto r = c.Get("/proxied/x?y=1", h);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->get_header_value("Access-Control-Allow-Origin"), "http://localhost:5173") << "the agent's CORS";
    EXPECT_EQ(r->get_header_value("Access-Control-Allow-Methods"), "GET, POST, PUT, DELETE, OPTIONS");

    const json e = journalEntry("/proxied/x");
    ASSERT_TRUE(e.is_object()) << "the simulator saw the request";
    EXPECT_EQ(e["method"], "GET");
    EXPECT_EQ(e["query"], "y=1");
    const json& hdr = e["headers"];
    auto header = [&](const std::string& name) -> std::string {
        for (auto it = hdr.begin(); it != hdr.end(); ++it)
            if (strcasecmp(it.key().c_str(), name.c_str()) == 0) return it.value().get<std::string>();
        return "<absent>";
    };
    EXPECT_EQ(header("Origin"), "<absent>");
    EXPECT_EQ(header("Accept-Encoding"), "identity");
    EXPECT_EQ(header("X-Forwarded-For"), "127.0.0.1");
    EXPECT_EQ(header("X-Forwarded-Host"), "127.0.0.1");
    EXPECT_EQ(header("x-custom"), "kept");

    auto del = c.Delete("/proxied/d", httplib::Headers{}, "a body", "text/plain");
    ASSERT_TRUE(del);
    const json d = journalEntry("/proxied/d");
    ASSERT_TRUE(d.is_object());
    EXPECT_EQ(d["method"], "DELETE");
    EXPECT_EQ(d["bodySize"], 0) << "a DELETE goes without its body";

    auto post = c.Post("/proxied/p", R"({"a":1})", "application/json");
    ASSERT_TRUE(post);
    const json p = journalEntry("/proxied/p");
    ASSERT_TRUE(p.is_object());
    EXPECT_EQ(p["body"], R"({"a":1})");

    sim.stop();
    auto gone = c.Get("/proxied/x");
    ASSERT_TRUE(gone);
    EXPECT_EQ(gone->status, 502);
    const json body = json::parse(gone->body, nullptr, false);
    ASSERT_TRUE(body.is_object()) << gone->body;
    EXPECT_EQ(body["code"], "1");
    EXPECT_EQ(body["msgKey"], "agent.api.proxy.error");
    EXPECT_EQ(body["msg"].get<std::string>().rfind("代理错误：", 0), 0u) << body["msg"];
    EXPECT_FALSE(body.contains("data"));
    EXPECT_NE(log().find("[Proxy] failed: GET /proxied/x"), std::string::npos);
}

} // namespace
