#include "agent/core/agent_server.h"

#include "agent/core/agent_msg_catalog.h"
#include "agent/core/config_loader.h"
#include "agent/core/origin_policy.h"
#include "agent/core/request_log.h"
#include "agent/core/reverse_proxy.h"
#include "common/bounded_json.h"
#include "common/connection_front.h"
#include "common/cv_log.h"
#include "common/platform/net_util.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <chrono>
#include <thread>

namespace cv_agent {

using nlohmann::json;

namespace {

constexpr int kDefaultTeacherPort = 29292;
// Bodies up to this size are copied for the log's thread; larger ones are logged on the spot.
constexpr size_t kDeferredBodyBytes = 256 * 1024;

// What the request hook leaves for the guard and the reply hook on the same worker thread.
struct RequestContext {
    std::chrono::steady_clock::time_point start;
    bool originAllowed = true;
};
thread_local RequestContext tContext;

std::mutex& healthCheckMutex() {
    static std::mutex mu;
    return mu;
}
TeacherHealthCheck& healthCheckSlot() {
    static TeacherHealthCheck check;
    return check;
}

std::string quietPathList() {
    static const char* const prefixes[] = {"/local/mivo/student/", "/local/exam/student/", "/local/ques/student/",
                                           "/api/mivo/student/",   "/api/exam/student/",   "/api/ques/student/"};
    std::string out = "/local/status, /local/op/ques/status";
    for (const char* p : prefixes) out += std::string(", ") + p + "{heartbeat|commands|remaining-time|status}";
    return out;
}

std::string regexEscape(const std::string& s) {
    std::string out;
    for (char c : s) {
        if (std::string("\\^$.|?*+()[]{}").find(c) != std::string::npos) out.push_back('\\');
        out.push_back(c);
    }
    return out;
}

bool isLoopbackPeer(const std::string& peer) {
    return peer.empty() || peer.compare(0, 4, "127.") == 0 || peer.compare(0, 11, "::ffff:127.") == 0 ||
           peer == "::1" || peer == "localhost";
}

std::string memberText(const json& doc, const char* name) {
    auto it = doc.find(name);
    if (it == doc.end()) return std::string();
    if (it->is_string()) return it->get<std::string>();
    return it->dump(-1, ' ', false, json::error_handler_t::replace);
}

std::string orDash(const std::string& s) {
    return s.empty() ? std::string("-") : s;
}

} // namespace

void setTeacherHealthCheck(TeacherHealthCheck check) {
    std::lock_guard<std::mutex> lock(healthCheckMutex());
    healthCheckSlot() = std::move(check);
}

TeacherHealthCheck teacherHealthCheck() {
    std::lock_guard<std::mutex> lock(healthCheckMutex());
    return healthCheckSlot();
}

AgentServer::AgentServer() = default;

AgentServer::~AgentServer() {
    stop();
    std::lock_guard<std::mutex> lock(pinnedMu_);
    onTeacherPinned_ = nullptr;
}

int AgentServer::workerCount() {
    const unsigned hw = std::thread::hardware_concurrency();
    return std::max(8, static_cast<int>(hw) - 1);
}

ConfigLoader& AgentServer::config() const {
    return config_ ? *config_ : ConfigLoader::instance();
}

int64_t AgentServer::nowMs() const {
    if (nowMs_) return nowMs_();
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

void AgentServer::setBindAddress(const std::string& address) {
    bindAddress_ = address;
}

void AgentServer::setAllowedOrigins(const CorsOptions& options) {
    allowedOrigins_ = options.allowedOrigins;
    allowCredentials_ = options.allowCredentials;
    maxAge_ = options.maxAge;
}

void AgentServer::setAllowedPorts(const std::vector<int32_t>& ports) {
    std::lock_guard<std::mutex> lock(portsMu_);
    allowedPorts_ = ports;
}

std::vector<int32_t> AgentServer::allowedPorts() const {
    std::lock_guard<std::mutex> lock(portsMu_);
    return allowedPorts_;
}

void AgentServer::addProxy(const std::string& prefix, const std::string& host, int32_t port) {
    proxies_.push_back({prefix, host, port});
}

void AgentServer::setOnTeacherPinned(std::function<void()> callback) {
    std::lock_guard<std::mutex> lock(pinnedMu_);
    onTeacherPinned_ = std::move(callback);
}

AgentServer::Handler AgentServer::wrapHandler(Handler handler) {
    return [this, handler](const httplib::Request& req, httplib::Response& res) { guardRoute(req, res, handler); };
}

void AgentServer::Get(const std::string& pattern, Handler handler) {
    routes_.push_back({"GET", pattern, std::move(handler)});
}

void AgentServer::Post(const std::string& pattern, Handler handler) {
    routes_.push_back({"POST", pattern, std::move(handler)});
}

std::string AgentServer::refusalBody(const std::string& msgKey) {
    json body = json::object();
    body["code"] = "1";
    body["msg"] = msgText(msgKey);
    body["msgKey"] = msgKey;
    return body.dump(-1, ' ', false, json::error_handler_t::replace);
}

void AgentServer::reply(httplib::Response& response, int status, const std::string& msgKey) const {
    response.status = status;
    response.set_content(refusalBody(msgKey), "application/json");
}

// ---- life cycle ---------------------------------------------------------------------------------

bool AgentServer::start() {
    std::lock_guard<std::mutex> lock(startStopMu_);
    if (m_port <= 0) {
        CVLOG_ERROR << "[AgentServer] port not injected (m_port=" << m_port << "); refusing to start";
        return false;
    }
    if (front_) return false;   // started once already
    CVLOG_INFO << "[AgentServer] quiet http paths:" << quietPathList();

    cv_common::ConnectionFront::Config cfg;
    cfg.host = bindAddress_;
    cfg.port = m_port;
    cfg.maxThreads = workerCount();
    cfg.keepAliveTimeoutMs = keepAliveTimeoutMs_;
    cfg.logTag = "[AgentServer]";
    // A body refused from its head (over kMaxBodyBytes) carries the same envelope as the API's.
    cfg.body.refusalBody = [](int status) {
        return refusalBody(status == 413 ? "agent.api.payloadTooLarge" : "agent.api.internalError");
    };
    auto front = std::make_unique<cv_common::ConnectionFront>(cfg);
    front->set_payload_max_length(kMaxBodyBytes);
    front->set_error_handler(httplib::Server::HandlerWithResponse(
        [this](const httplib::Request& req, httplib::Response& res) {
            return onError(req, res) ? httplib::Server::HandlerResponse::Handled
                                     : httplib::Server::HandlerResponse::Unhandled;
        }));
    front->set_exception_handler([this](const httplib::Request& req, httplib::Response& res, std::exception_ptr e) {
        onException(req, res, e);
    });
    front->set_pre_routing_handler([this](const httplib::Request& req, httplib::Response& res) {
        onRequest(req, res);
        return refuseForeignHost(req, res) ? httplib::Server::HandlerResponse::Handled
                                           : httplib::Server::HandlerResponse::Unhandled;
    });
    // The front keeps the post-routing hook for itself; the logger runs once the reply is complete.
    front->set_logger([this](const httplib::Request& req, const httplib::Response& res) { onResponse(req, res); });
    front->Options(".*", [this](const httplib::Request& req, httplib::Response& res) {
        applyCors(req, res);
        res.status = 204;
    });
    for (const Route& r : routes_) {
        if (r.method == "GET") front->Get(r.pattern, wrapHandler(r.handler));
        else if (r.method == "POST") front->Post(r.pattern, wrapHandler(r.handler));
    }
    for (const ProxyEntry& p : proxies_) {
        const std::string pattern = regexEscape(p.prefix) + "(.*)";
        const int32_t port = p.port;
        Handler proxy = wrapHandler([this, port](const httplib::Request& req, httplib::Response& res) {
            forwardProxy(req, res, config().teacherHost(), port);
        });
        front->Get(pattern, proxy);
        front->Post(pattern, proxy);
        front->Put(pattern, proxy);
        front->Delete(pattern, proxy);
    }

    std::string error;
    if (!front->start(&error)) {
        CVLOG_WARN << "[AgentServer] cannot listen on" << bindAddress_ + ":" + std::to_string(m_port) << error;
        return false;
    }
    boundPort_ = m_port;
    CVLOG_INFO << "[AgentServer] bound to" << bindAddress_ + ":" + std::to_string(m_port);
    front_ = std::move(front);
    return true;
}

void AgentServer::stop() {
    std::lock_guard<std::mutex> lock(startStopMu_);
    if (front_) front_->stop();
}

bool AgentServer::isRunning() const {
    return front_ && front_->isRunning();
}

// ---- the request path -------------------------------------------------------------------------

void AgentServer::onRequest(const httplib::Request& request, httplib::Response&) {
    tContext.start = std::chrono::steady_clock::now();
    const std::string origin = request.get_header_value("Origin");
    tContext.originAllowed = origin.empty() || isOriginAllowed(origin);
    if (request.method != "OPTIONS" && !isQuietPath(request.path)) {
        cv_common::CvLogStream line(nullptr, cv_common::CvLog::Info);
        line << "[http] ->" << request.method << request.path << "from=" + request.remote_addr;
        if (!origin.empty()) line << "origin=" + origin;
        cv_common::CvLog::instance().defer(
            [text = line.text()] { cv_common::CvLog::instance().write(cv_common::CvLog::Info, text); });
    }
}

bool AgentServer::isHostAllowed(const std::string& hostHeader) const {
    std::string host = hostHeader;
    while (!host.empty() && (host.back() == ' ' || host.back() == '\t')) host.pop_back();
    std::string port;
    if (!host.empty() && host[0] == '[') {
        const size_t close = host.find(']');
        if (close == std::string::npos) return false;
        if (close + 1 < host.size()) {
            if (host[close + 1] != ':') return false;
            port = host.substr(close + 2);
        }
        host = host.substr(1, close - 1);
    } else {
        const size_t colon = host.find(':');
        if (colon != std::string::npos) {
            port = host.substr(colon + 1);
            host.resize(colon);
        }
    }
    if (port.size() > 5) return false;
    for (char c : port)
        if (c < '0' || c > '9') return false;
    if (host.empty()) return false;
    std::string lower;
    for (char c : host) lower.push_back(static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c));
    if (lower == "127.0.0.1" || lower == "localhost" || lower == "::1") return true;
    std::string bind = bindAddress_;
    if (bind.size() > 2 && bind.front() == '[' && bind.back() == ']') bind = bind.substr(1, bind.size() - 2);
    return !bind.empty() && lower == bind;
}

bool AgentServer::refuseForeignHost(const httplib::Request& request, httplib::Response& response) {
    // A page of another site that got its name pointed at this machine still sends its own name.
    const std::string host = request.get_header_value("Host");
    if (isHostAllowed(host)) return false;
    if (shouldLogOriginDenied("host " + host, "foreign Host", nowMs()))
        CVLOG_WARN << "[AgentServer] rejected request for host" << (host.empty() ? std::string("<none>") : host)
                   << "->" << request.method << request.path;
    applyCors(request, response);
    reply(response, 403, "agent.api.originDenied");
    return true;
}

void AgentServer::guardRoute(const httplib::Request& request, httplib::Response& response, const Handler& handler) {
    // The body line comes first, now that the body has been read.
    // Written on the log's thread, the request never waits for it; a large body (an upload) is
    // not copied for that: its short text is made here.
    if (request.body.size() > kDeferredBodyBytes) {
        cv_common::CvLog::instance().defer(
            [method = request.method, path = request.path,
             shown = bodyForLog(request.body, 4096, request.get_header_value("Content-Type"))] {
                logLocalApiLine("->", method, path, -1, shown);
            });
    } else if (isQuietPath(request.path)) {
        // A poll that repeats the body before it would log nothing: it is not handed over at all.
        deferQuietJob("->", request.path, request.get_param_value("sid"), -1, request.body, [] { return true; },
                      [&request] {
                          return [method = request.method, path = request.path, sid = request.get_param_value("sid"),
                                  body = request.body, contentType = request.get_header_value("Content-Type")] {
                              if (quietBodyChanged("->", path, sid, -1, body))
                                  logLocalApiBody("->", method, path, -1, body, contentType);
                          };
                      });
    } else {
        cv_common::CvLog::instance().defer([method = request.method, path = request.path, body = request.body,
                                            contentType = request.get_header_value("Content-Type")] {
            logLocalApiBody("->", method, path, -1, body, contentType);
        });
    }

    applyCors(request, response);
    const std::string origin = request.get_header_value("Origin");
    if (!origin.empty()) {
        if (!tContext.originAllowed) {
            CVLOG_DEBUG << "[AgentServer] rejected cross-origin request:" << origin << "->" << request.path;
            reply(response, 403, "agent.api.originDenied");
            return;
        }
        // Ending the agent or closing the exam page: the agent's own page only.
        if ((request.path == "/local/quit" || request.path == "/local/page/close") &&
            !isLoopbackOrigin(origin, m_port, true)) {
            CVLOG_WARN << "[AgentServer] rejected" << request.path.substr(7) << "request from" << origin;
            reply(response, 403, "agent.api.originDenied");
            return;
        }
    }
    if (!isLoopbackPeer(request.remote_addr)) {
        CVLOG_WARN << "[AgentServer] rejected non-loopback peer:" << request.remote_addr << "->" << request.path;
        reply(response, 403, "agent.api.originDenied");
        return;
    }
    handler(request, response);
}

void AgentServer::onResponse(const httplib::Request& request, const httplib::Response& response) {
    const long long elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(
                                  std::chrono::steady_clock::now() - tContext.start)
                                  .count();
    // The reply's lines are made on the log's thread, the request never waits for them; a large
    // reply (a file) is not copied for that: what its lines show is made here.
    if (response.body.size() > kDeferredBodyBytes) {
        cv_common::CvLog::instance().defer(
            [method = request.method, path = request.path, status = response.status, elapsed,
             codes = replyCodes(response.body),
             shown = bodyForLog(response.body, 4096, response.get_header_value("Content-Type"))] {
                logReplyLine(method, path, status, elapsed, codes);
                if (method != "OPTIONS") logLocalApiLine("<-", method, path, status, shown);
            });
        return;
    }
    auto makeJob = [&request, &response, elapsed] {
        return [method = request.method, path = request.path, sid = request.get_param_value("sid"),
                status = response.status, body = response.body,
                contentType = response.get_header_value("Content-Type"), elapsed] {
            logReply(method, path, sid, status, body, contentType, elapsed);
        };
    };
    if (request.method != "OPTIONS" && isQuietPath(request.path)) {
        // A poll answered as the one before logs nothing (no error line, the same body): its job is
        // not handed over at all.
        deferQuietJob("<-", request.path, request.get_param_value("sid"), response.status, response.body,
                      [&response] { return !isErrorReply(response.status, replyCodes(response.body)); }, makeJob);
        return;
    }
    cv_common::CvLog::instance().defer(makeJob());
}

AgentServer::ReplyCodes AgentServer::replyCodes(const std::string& body) {
    ReplyCodes c;
    const json doc = cv_common::parseBoundedJson(body);
    if (!doc.is_discarded() && doc.is_object()) {
        c.code = memberText(doc, "code");
        c.msgKey = memberText(doc, "msgKey");
        c.msg = memberText(doc, "msg");
    }
    return c;
}

bool AgentServer::isErrorReply(int status, const ReplyCodes& codes) {
    return status >= 400 || (!codes.code.empty() && codes.code != "0");
}

void AgentServer::logReplyLine(const std::string& method, const std::string& path, int status, long long elapsed,
                               const ReplyCodes& c) {
    if (isErrorReply(status, c)) {
        CVLOG_WARN << "[http] <-" << status << method << path << elapsed << "ms"
                   << "code=" + orDash(c.code) << "msgKey=" + orDash(c.msgKey) << "msg=" + orDash(c.msg);
    } else if (method != "OPTIONS" && !isQuietPath(path)) {
        CVLOG_INFO << "[http] <-" << status << path << elapsed << "ms";
    }
}

void AgentServer::logReply(const std::string& method, const std::string& path, const std::string& sid, int status,
                           const std::string& body, const std::string& contentType, long long elapsed) {
    logReplyLine(method, path, status, elapsed, replyCodes(body));
    if (method == "OPTIONS") return;
    if (!isQuietPath(path) || quietBodyChanged("<-", path, sid, status, body))
        logLocalApiBody("<-", method, path, status, body, contentType);
}

bool AgentServer::onError(const httplib::Request& request, httplib::Response& response) {
    if (!response.body.empty()) return false;
    std::string key;
    if (response.status == 404) key = "agent.api.notFound";
    else if (response.status == 413) key = "agent.api.payloadTooLarge";
    else if (response.status >= 500) key = "agent.api.internalError";
    else return false;
    applyCors(request, response);
    response.set_content(refusalBody(key), "application/json");
    return true;
}

void AgentServer::onException(const httplib::Request& request, httplib::Response& response, std::exception_ptr error) {
    std::string what = "unknown exception";
    try {
        if (error) std::rethrow_exception(error);
    } catch (const std::exception& e) {
        what = e.what();
    } catch (...) {
    }
    CVLOG_ERROR << "[AgentServer] handler threw on" << request.method << request.path << ":" << what;
    response.headers.erase("EXCEPTION_WHAT");
    response.status = 500;
    response.body.clear();
    applyCors(request, response);
    response.set_content(refusalBody("agent.api.internalError"), "application/json");
}

// ---- CORS and the origin policy -------------------------------------------------------------

void AgentServer::applyCors(const httplib::Request& request, httplib::Response& response) const {
    // Written once per reply: the guard's headers are replaced when the error path writes them again.
    for (const char* name : {"Access-Control-Allow-Origin", "Access-Control-Allow-Methods", "Access-Control-Allow-Headers",
                             "Access-Control-Allow-Credentials", "Access-Control-Max-Age",
                             "Access-Control-Allow-Private-Network"})
        response.headers.erase(name);
    const std::string origin = request.get_header_value("Origin");
    std::string echoed;
    if (!origin.empty()) {
        bool listed = false;
        for (const std::string& o : allowedOrigins_)
            if (o == "*" || o == origin) listed = true;
        if (listed || isOriginListed(origin)) echoed = origin;
    }
    if (!echoed.empty()) response.set_header("Access-Control-Allow-Origin", echoed);
    response.set_header("Access-Control-Allow-Methods", "GET, POST, PUT, DELETE, OPTIONS");
    response.set_header("Access-Control-Allow-Headers", "Content-Type, Authorization, X-Requested-With, X-Op-Token");
    if (allowCredentials_ && echoed != "*") response.set_header("Access-Control-Allow-Credentials", "true");
    response.set_header("Access-Control-Max-Age", std::to_string(maxAge_));
    if (request.get_header_value("Access-Control-Request-Private-Network") == "true")
        response.set_header("Access-Control-Allow-Private-Network", "true");
}

bool AgentServer::isOriginListed(const std::string& origin) const {
    if (!isBareOrigin(origin)) return false;
    if (isLoopbackOrigin(origin, 0, false)) return true;
    for (const std::string& o : allowedOrigins_)
        if (o == "*" || o == origin) return true;
    const std::string teacher = config().teacherHost();
    std::string host;
    int port = 0;
    if (!teacher.empty() && parseOrigin(origin, &host, &port) && host == teacher) {
        for (int32_t p : allowedPorts())
            if (p > 0 && p == port) return true;
    }
    return false;
}

bool AgentServer::refuse(const std::string& origin, const std::string& reason) {
    if (shouldLogOriginDenied(origin, reason, nowMs()))
        CVLOG_WARN << "[AgentServer] origin denied:" << origin << "(" + reason + ")";
    return false;
}

bool AgentServer::isOriginAllowed(const std::string& origin) {
    // An unparsable origin ("null") is refused quietly, one with more than scheme, host and port aloud.
    if (!isBareOrigin(origin)) return parseOrigin(origin, nullptr, nullptr) && refuse(origin, "not a bare origin");
    if (isLoopbackOrigin(origin, 0, false)) return true;
    std::string host;
    int port = 0;
    const bool parsed = parseOrigin(origin, &host, &port) && !host.empty();
    ConfigLoader& cfg = config();
    const std::string teacher = cfg.teacherHost();
    const std::vector<int32_t> ports = allowedPorts();
    const auto portAllowed = [&](bool emptyListAllows) {
        if (ports.empty()) return emptyListAllows;
        for (int32_t p : ports)
            if (p > 0 && p == port) return true;
        return false;
    };

    if (cfg.isTeacherHostPinned()) {
        if (parsed && host == teacher && portAllowed(true)) return true;
        return refuse(origin, "pinned " + teacher);
    }
    if (!teacher.empty()) {
        // A configured teacher: its own pages only.
        if (parsed && host == teacher && portAllowed(false)) {
            pinTeacherEndpoint(host, "ini", origin, cfg.documentTeacherHost() == teacher);
            return true;
        }
        return refuse(origin, "configured " + teacher);
    }
    if (isOriginListed(origin)) {
        if (parsed) {
            const bool exact = std::find(allowedOrigins_.begin(), allowedOrigins_.end(), origin) != allowedOrigins_.end();
            pinTeacherEndpoint(host, "whitelist", origin, exact);
        }
        return true;
    }
    return probeAndPinOrigin(origin);
}

bool AgentServer::probeAndPinOrigin(const std::string& origin) {
    std::string host;
    int port = 0;
    if (!parseOrigin(origin, &host, &port) || host.empty()) return false;
    const bool local = inLocalSubnet_ ? inLocalSubnet_(host) : cv_common::net_util::isInLocalSubnet(host);
    if (!local) return refuse(origin, "outside every local subnet");
    const int teacherPort = teacherPort_ > 0 ? teacherPort_ : kDefaultTeacherPort;
    if (probeSuppressed(host, nowMs())) return false;
    const TeacherHealthCheck check = healthCheck_ ? healthCheck_ : teacherHealthCheck();
    TeacherEndpoint found;
    if (check && check(host, teacherPort, &found)) return pinTeacherEndpoint(host, "probe", origin, false);
    recordProbeFailure(host, nowMs());
    CVLOG_WARN << "[AgentServer] origin denied:" << origin
               << "(health probe failed: " + host + ":" + std::to_string(teacherPort) + ", retry suppressed for 30s)";
    return false;
}

bool AgentServer::pinTeacherEndpoint(const std::string& host, const std::string& reason, const std::string& origin,
                                     bool persist) {
    ConfigLoader& cfg = config();
    const std::string before = cfg.teacherHost();
    if (!cfg.pinTeacherHost(host, persist)) return false;
    const std::string after = cfg.teacherHost();
    const std::string detail =
        after != before ? ", ini " + (before.empty() ? std::string("<empty>") : before) + " -> " + after : std::string();
    CVLOG_INFO << "[Agent] teacher endpoint pinned:" << after
               << "(reason=" + reason + ", origin=" + origin + detail + (persist ? "" : ", this run only") + ")";
    std::function<void()> callback;
    {
        std::lock_guard<std::mutex> lock(pinnedMu_);
        callback = onTeacherPinned_;
    }
    if (callback) callback();
    return true;
}

// ---- the proxy ------------------------------------------------------------------------------

void AgentServer::forwardProxy(const httplib::Request& request, httplib::Response& response, const std::string& host,
                               int port) {
    CVLOG_DEBUG << "[Proxy]" << request.method << request.path << "->" << host + ":" + std::to_string(port);
    ReverseProxy proxy(host);
    if (!proxy.forward(request, response, port))
        CVLOG_WARN << "[Proxy] failed:" << request.method << request.path;
}

} // namespace cv_agent
