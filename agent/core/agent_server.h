// AgentServer: the student agent's loopback HTTP server for the exam page (127.0.0.1:29295).
//
// It runs on cv_common::ConnectionFront and adds to it: a Host check before every route (a request
// whose Host is not 127.0.0.1, localhost, [::1] or the bind address gets 403), a guard around
// every route (CORS headers,
// the origin policy, the quit-origin rule, loopback peers only), the request and reply log lines,
// JSON refusal and error bodies {"code":"1","msg":...,"msgKey":...}, an 80 MiB body limit, a 204
// preflight answer for every path, and optional reverse-proxy prefixes.
//
//   AgentServer server;
//   server.m_port = 29295;
//   server.setBindAddress("127.0.0.1");
//   server.setAllowedOrigins(cors);  server.setAllowedPorts({29292, 29291});
//   server.Post("/local/quit", handler);           // before start only
//   if (!server.start()) ...
//   server.stop();                                  // also the destructor; idempotent
//
// Origin policy (every request with an Origin header, preflights included; the guard refuses a
// request whose verdict was false): loopback origins always pass. Once the teacher host is pinned
// only that host on an allowed teacher port passes. While a teacher host is configured (INI or
// --teacher-host) only that host on an allowed teacher port passes, and pins it ("ini"); nothing
// else does, listed or not. With no teacher host, a listed origin ("*" or exact) passes and pins
// its host ("whitelist"); any other origin on a local network whose console answers the health
// check passes and pins ("probe"). A pin of the INI's own host or of an exactly listed origin is
// saved; a pin by "*", by the probe, or of a host given only on the command line holds for the
// run only.
#pragma once

#include "agent/core/agent_profile.h"
#include "agent/core/run_records.h"

#include <httplib.h>

#include <atomic>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace cv_common {
class ConnectionFront;
}

namespace cv_agent {

class ConfigLoader;

struct CorsOptions {
    std::vector<std::string> allowedOrigins;
    bool allowCredentials = true;
    int32_t maxAge = 86400;
};

// The teacher console's health check (GET /api/health on host:port); true for the suite's
// health reply, with the teacher's name in *result.
using TeacherHealthCheck = std::function<bool(const std::string& host, int port, TeacherEndpoint* result)>;

// The process-wide health check the origin probe uses; the run function installs the discovery's
// check before the configuration loads. Without one every probe fails.
void setTeacherHealthCheck(TeacherHealthCheck check);
TeacherHealthCheck teacherHealthCheck();

class AgentServer {
public:
    using Handler = std::function<void(const httplib::Request&, httplib::Response&)>;

    static constexpr size_t kMaxBodyBytes = 83886080;   // 80 MiB

    AgentServer();
    ~AgentServer();
    AgentServer(const AgentServer&) = delete;
    AgentServer& operator=(const AgentServer&) = delete;

    int32_t m_port = 0;   // the port to listen on; the owner assigns it before start

    void setBindAddress(const std::string& address);
    // How long an idle keep-alive connection stays open (default 30 s); before start().
    void setKeepAliveTimeoutMs(int ms) { keepAliveTimeoutMs_ = ms > 0 ? ms : keepAliveTimeoutMs_; }
    std::string bindAddress() const { return bindAddress_; }
    void setAllowedOrigins(const CorsOptions& options);
    // May be called while the server runs.
    void setAllowedPorts(const std::vector<int32_t>& ports);
    std::vector<int32_t> allowedPorts() const;
    // A proxy prefix (registered at start for GET, POST, PUT and DELETE); before start only.
    void addProxy(const std::string& prefix, const std::string& host, int32_t port);
    // Run after each successful pin of the teacher host, on the request's thread; may be set at
    // any time (it is copied under a mutex and run outside it).
    void setOnTeacherPinned(std::function<void()> callback);

    // Routes (the pattern is a regular expression over the whole path), wrapped in the guard;
    // before start only.
    void Get(const std::string& pattern, Handler handler);
    void Post(const std::string& pattern, Handler handler);
    Handler wrapHandler(Handler handler);

    // Binds and serves; false when m_port is not positive or the address cannot be bound.
    bool start();
    void stop();
    bool isRunning() const;
    int boundPort() const { return boundPort_.load(); }

    // ---- the pieces of the request path, public for the tests ----
    void guardRoute(const httplib::Request& request, httplib::Response& response, const Handler& handler);
    // The Host header names 127.0.0.1, localhost, [::1] or the bind address, with any port.
    bool isHostAllowed(const std::string& hostHeader) const;
    // Before every route: a request for any other host gets the origin refusal (403); true then.
    bool refuseForeignHost(const httplib::Request& request, httplib::Response& response);
    void onRequest(const httplib::Request& request, httplib::Response& response);
    void onResponse(const httplib::Request& request, const httplib::Response& response);
    // The "[http] <-" line and the reply's body line (on the log's thread).
    static void logReply(const std::string& method, const std::string& path, const std::string& sid, int status,
                         const std::string& body, const std::string& contentType, long long elapsed);
    struct ReplyCodes {
        std::string code, msgKey, msg;
    };
    static ReplyCodes replyCodes(const std::string& body);
    // An error reply (status 400 and above, or a code other than "0") gets its warning line on every path.
    static bool isErrorReply(int status, const ReplyCodes& codes);
    static void logReplyLine(const std::string& method, const std::string& path, int status, long long elapsed,
                             const ReplyCodes& codes);
    // True when it wrote the refusal body (404, 413, 5xx without a body of their own).
    bool onError(const httplib::Request& request, httplib::Response& response);
    void onException(const httplib::Request& request, httplib::Response& response, std::exception_ptr error);
    void applyCors(const httplib::Request& request, httplib::Response& response) const;
    bool isOriginListed(const std::string& origin) const;
    bool isOriginAllowed(const std::string& origin);
    bool probeAndPinOrigin(const std::string& origin);
    bool pinTeacherEndpoint(const std::string& host, const std::string& reason, const std::string& origin,
                            bool persist);
    void forwardProxy(const httplib::Request& request, httplib::Response& response, const std::string& host,
                      int port);

    // The refusal body of `msgKey`: {"code":"1","msg":<catalogue text>,"msgKey":<key>}.
    static std::string refusalBody(const std::string& msgKey);
    // The worker pool's size: the larger of 8 and one less than the hardware threads.
    static int workerCount();

    // ---- seams (defaults: ConfigLoader::instance, the profile's teacher port 29292, the
    // process-wide health check, net_util::isInLocalSubnet, the monotonic clock) ----
    void setConfig(ConfigLoader* config) { config_ = config; }
    void setTeacherPort(int port) { teacherPort_ = port; }
    void setHealthCheck(TeacherHealthCheck check) { healthCheck_ = std::move(check); }
    void setLocalSubnetTest(std::function<bool(const std::string&)> test) { inLocalSubnet_ = std::move(test); }
    void setClock(std::function<int64_t()> nowMs) { nowMs_ = std::move(nowMs); }

private:
    struct Route {
        std::string method;
        std::string pattern;
        Handler handler;
    };
    struct ProxyEntry {
        std::string prefix;
        std::string host;
        int32_t port = 0;
    };

    ConfigLoader& config() const;
    int64_t nowMs() const;
    bool refuse(const std::string& origin, const std::string& reason);
    void reply(httplib::Response& response, int status, const std::string& msgKey) const;

    std::atomic<int> boundPort_{0};
    std::string bindAddress_ = "127.0.0.1";
    int keepAliveTimeoutMs_ = 30000;
    mutable std::mutex portsMu_;
    std::vector<int32_t> allowedPorts_;
    std::vector<std::string> allowedOrigins_;
    bool allowCredentials_ = true;
    int32_t maxAge_ = 86400;
    std::unique_ptr<cv_common::ConnectionFront> front_;
    std::mutex startStopMu_;
    std::vector<ProxyEntry> proxies_;
    std::vector<Route> routes_;
    std::mutex pinnedMu_;
    std::function<void()> onTeacherPinned_;

    ConfigLoader* config_ = nullptr;
    int teacherPort_ = 0;
    TeacherHealthCheck healthCheck_;
    std::function<bool(const std::string&)> inLocalSubnet_;
    std::function<int64_t()> nowMs_;
};

} // namespace cv_agent
