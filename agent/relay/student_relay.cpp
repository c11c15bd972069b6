#include "agent/relay/student_relay.h"

#include "agent/core/agent_server.h"
#include "agent/core/client_cfg.h"
#include "agent/core/config_loader.h"
#include "agent/core/request_log.h"
#include "agent/core/reverse_proxy.h"
#include "agent/relay/env_check.h"
#include "agent/relay/local_api_reply.h"
#include "agent/relay/op_answer.h"
#include "agent/relay/op_ctx.h"
#include "agent/relay/op_finalize.h"
#include "agent/relay/op_request.h"
#include "agent/relay/relay_hooks.h"
#include "agent/relay/teacher_api.h"
#include "common/cv_hardware.h"
#include "common/cv_log.h"
#include "common/mask_url_secrets.h"
#include "common/platform/net_util.h"

#include <httplib.h>

#include <algorithm>
#include <cctype>
#include <memory>
#include <mutex>

namespace cv_agent {

using nlohmann::json;

namespace {

constexpr const char* kDefaultLocalPrefix = "/local/mivo/student/";
constexpr const char* kDefaultApiPrefix = "/api/mivo/student/";
constexpr int64_t kPreSubmitBudgetMs = 8000;
constexpr int64_t kRetryPauseMs = 200;

std::string compact(const json& value) { return value.dump(-1, ' ', false, json::error_handler_t::replace); }

bool contains(const std::vector<std::string>& list, const std::string& item) {
    return std::find(list.begin(), list.end(), item) != list.end();
}

bool isHandIn(const std::string& tail) { return tail == "submit/paper" || tail == "submit" || tail == "end"; }

// The body parsed when it is JSON; discarded otherwise.
json parseBody(const std::string& text) {
    json parsed;
    if (!parseJsonBody(text, &parsed)) return json(json::value_t::discarded);
    return parsed;
}

struct SampleSource {
    std::mutex mu;
    std::function<json()> source;
};

SampleSource& sampleSource() {
    static SampleSource* s = new SampleSource;
    return *s;
}

json sysSample() {
    std::function<json()> source;
    {
        std::lock_guard<std::mutex> lock(sampleSource().mu);
        source = sampleSource().source;
    }
    return source ? source() : json();
}

void refuse(httplib::Response& response, const std::string& msgKey, const json& data) {
    sendJson(response, makeErrorReply(msgKey, data));
}

json teacherHostData() { return json{{"teacherHost", ConfigLoader::instance().teacherHost()}}; }

} // namespace

void setRelaySysSampleSource(std::function<json()> source) {
    std::lock_guard<std::mutex> lock(sampleSource().mu);
    sampleSource().source = std::move(source);
}

const std::vector<std::string>& defaultRelayWhitelist() {
    static const std::vector<std::string> list{
        "login",         "info/manual",  "start",        "info/paper",       "submit/answer",
        "submit/paper",  "info/analysis", "countdown/get", "heartbeat",       "paper/selectques",
        "upload/video",  "upload/trace", "upload/screen",
    };
    return list;
}

int relayTimeoutFor(const std::string& tail) {
    static const std::pair<const char*, int> kTable[] = {
        {"submit/paper", 180000},   {"submit", 120000},        {"end", 120000},
        {"upload/material", 120000}, {"agent/file", 120000},   {"upload/agent-file", 120000},
        {"info/analysis", 60000},    {"submit/answer", 60000}, {"upload/video", 120000},
        {"upload/trace", 120000},    {"upload/screen", 120000},
    };
    for (const auto& row : kTable)
        if (tail == row.first) return row.second;
    return 30000;
}

RelayRoute makeRelayRoute(const StudentRelayConfig& config, AgentServer* server) {
    RelayRoute route;
    route.config = config;
    route.localPrefix = config.localPrefix.empty() ? std::string(kDefaultLocalPrefix) : config.localPrefix;
    route.apiPrefix = config.apiPrefix.empty() ? std::string(kDefaultApiPrefix) : config.apiPrefix;
    route.whitelist = config.tailWhitelist.empty() ? defaultRelayWhitelist() : config.tailWhitelist;
    route.server = server;
    return route;
}

void registerStudentRelay(AgentServer& server, const StudentRelayConfig& config) {
    auto route = std::make_shared<const RelayRoute>(makeRelayRoute(config, &server));
    const std::string pattern = route->localPrefix + ".*";
    auto handler = [route](const httplib::Request& request, httplib::Response& response) {
        handleStudentRelay(*route, request, response);
    };
    server.Post(pattern, handler);
    if (config.allowGet) server.Get(pattern, handler);
    CVLOG_INFO << "[relay] registered " << route->localPrefix << "* (whitelist=" << route->whitelist.size()
               << " tails, get=" << (config.allowGet ? "on" : "off") << ")";
}

std::string relayTail(const RelayRoute& route, const std::string& path) {
    if (path.size() < route.localPrefix.size() || path.compare(0, route.localPrefix.size(), route.localPrefix) != 0)
        return std::string();
    return path.substr(route.localPrefix.size());
}

bool isRelayTailAllowed(const RelayRoute& route, const std::string& tail) { return contains(route.whitelist, tail); }

bool isDroppedRelayHeader(const std::string& name) {
    std::string lower = name;
    std::transform(lower.begin(), lower.end(), lower.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    // The agent's signature is never the page's to give: the relay passes none on.
    return lower == "host" || lower == "content-length" || lower == "connection" || lower == "transfer-encoding" ||
           lower == "accept-encoding" || lower == "content-type" || lower == "x-mivo-agent-counter" ||
           lower == "x-mivo-agent-mac";
}

bool looksLikeJsonBody(const std::string& contentType, const std::string& body) {
    if (contentType.find("json") != std::string::npos) return true;
    for (char c : body) {
        if (c == ' ' || c == '\t' || c == '\r' || c == '\n') continue;
        return c == '{';
    }
    return false;
}

bool mergeSysSample(json& body, const json& sample) {
    if (!sample.is_object() || sample.empty()) return false;
    if (!body.is_object()) body = json::object();
    auto it = body.find("sys");
    if (it != body.end() && *it == sample) return false;
    body["sys"] = sample;
    return true;
}

std::string firstLanIpv4() {
    for (const cv_common::net_util::LocalNetwork& n : cv_common::net_util::localNetworks()) {
        if (n.isVirtual) continue;
        if (n.address.compare(0, 4, "127.") == 0) continue;
        if (cv_common::net_util::isIPv4Literal(n.address)) return n.address;
    }
    return std::string();
}

bool fillClientMember(json& body, const char* key, const std::string& value) {
    if (!body.is_object() || value.empty()) return false;
    auto it = body.find(key);
    if (it != body.end() && it->is_string() && !it->get<std::string>().empty()) return false;
    body[key] = value;
    return true;
}

bool injectClientIp(json& body, const std::string& address) {
    return fillClientMember(body, "ip", address);
}

void resetAnswerGateAfterRelay(const std::string& tail, const std::string& requestBody, const std::string& replyBody,
                               bool inAnswerGateTails) {
    (void)tail;
    if (!inAnswerGateTails || requestBody.empty()) return;
    const json reply = parseBody(replyBody);
    if (!reply.is_object()) return;
    auto code = reply.find("code");
    if (code == reply.end()) return;
    bool accepted = false;
    if (code->is_string()) accepted = code->get<std::string>() == "0";
    else if (code->is_number_unsigned()) accepted = code->get<uint64_t>() == 0;
    else if (code->is_number_integer()) accepted = code->get<int64_t>() == 0;
    if (!accepted) return;
    const json request = parseBody(requestBody);
    if (!request.is_object()) return;
    auto text = [&](const char* key) {
        auto it = request.find(key);
        return it != request.end() && it->is_string() ? it->get<std::string>() : std::string();
    };
    resetAnswerGate(text("questionId"), text("subId"));
}

cv_common::Http::Response buildTeacherCall(const std::string& url, const httplib::Request& request,
                                           const std::string& body, const std::string& contentType, int timeoutMs) {
    const bool isGet = request.method == "GET";
    cv_common::Http::Call call = isGet ? cv_common::Http::Call::get(url) : cv_common::Http::Call::post(url);
    call.timeout(timeoutMs);
    for (const auto& h : request.headers)
        if (!isDroppedRelayHeader(h.first)) call.header(h.first, h.second);
    if (!isGet && !body.empty())
        call.body(body, contentType.empty() ? std::string("application/octet-stream") : contentType);
    return call.execute();
}

RelayForwardResult forwardToTeacher(const std::string& url, const httplib::Request& request, const std::string& body,
                                    const std::string& contentType, int timeoutMs, int retries) {
    RelayForwardResult result;
    const std::string method = request.method == "GET" ? "GET" : "POST";
    const int attempts = (retries < 0 ? 0 : retries) + 1;
    for (int i = 0; i < attempts; ++i) {
        if (i > 0) relaySleepMs(kRetryPauseMs);
        cv_common::Http::Response r = buildTeacherCall(url, request, body, contentType, timeoutMs);
        if (r.httpStatus > 0) {
            result.ok = true;
            result.status = r.httpStatus;
            result.body = std::move(r.body);
            const bool quiet = isQuietPath(url) && result.status >= 200 && result.status <= 299 &&
                               result.body.find("\"code\":\"0\"") != std::string::npos;
            if (!quiet) logTeacherApi(method, url, body, result.status, result.body, contentType);
            return result;
        }
    }
    logTeacherApi(method, url, body, 0, std::string(), contentType);
    return result;
}

void handleStudentRelay(const RelayRoute& route, const httplib::Request& request, httplib::Response& response) {
    // 1-2. The tail and the whitelist.
    const std::string tail = relayTail(route, request.path);
    if (!isRelayTailAllowed(route, tail)) return refuse(response, "apiOpNotInWhitelist", json::object());

    // 3. What is forwarded; rewrites replace it for every later step.
    std::string contentType = request.get_header_value("Content-Type");
    std::string body = request.body;

    // 4. The system sample on the configured tails.
    if (request.method == "POST" && contains(route.config.sysMergeTails, tail) &&
        ConfigLoader::instance().isServiceEnabled("hardwareMonitor")) {
        json object;
        bool usable = false;
        if (body.empty()) {
            object = json::object();
            usable = true;
        } else if (looksLikeJsonBody(contentType, body)) {
            object = parseBody(body);
            usable = object.is_object();
        }
        if (usable && mergeSysSample(object, sysSample())) {
            body = compact(object);
            contentType = "application/json";
        }
    }

    // 5. The environment check before a start.
    if (tail == "start") {
        json parsed = body.empty() ? json() : parseBody(body);
        const bool isObject = parsed.is_object();
        const json types = isObject && parsed.contains("envQuesTypes") ? parsed["envQuesTypes"] : json();
        const EnvCheckResult check = checkEnvironment(types, probeWpsInstall());
        if (!check.ok) {
            std::string studentCode;
            if (isObject && parsed.contains("studentCode") && parsed["studentCode"].is_string())
                studentCode = parsed["studentCode"].get<std::string>();
            CVLOG_WARN << "[relay] env check blocked start: msgKey=" << check.msgKey << " studentCode=" << studentCode
                       << " types=" << compact(types);
            return refuse(response, check.msgKey, check.data);
        }
        if (isObject && parsed.contains("envQuesTypes")) {
            parsed.erase("envQuesTypes");
            body = compact(parsed);
            contentType = "application/json";
        }
    }

    // 6. The machine's address and name on a login or start (informative: the console goes by the
    // connection's peer address).
    if ((tail == "login" || tail == "start") && !body.empty() && looksLikeJsonBody(contentType, body)) {
        json parsed = parseBody(body);
        const bool withIp = injectClientIp(parsed, firstLanIpv4());
        const bool withName = fillClientMember(parsed, "pcName", cv_common::CvHardware::machineName());
        if (withIp || withName) body = compact(parsed);
    }

    // 7. The agent's own work before a hand-in: measured against the budget, never cut short.
    if (isHandIn(tail)) {
        const int64_t started = steadyNowMs();
        runPreSubmitBeginHook(tail, body);
        try {
            finalizeAllForSubmitPaper();
        } catch (...) {
            CVLOG_WARN << "[relay] local finalize before submit threw; continue forwarding";
        }
        runPreSubmitChainHook(tail, body);
        const int64_t elapsed = steadyNowMs() - started;
        if (elapsed <= kPreSubmitBudgetMs) {
            CVLOG_INFO << "[relay] pre-submit hooks done tail=" << tail << " took=" << elapsed << "ms";
        } else {
            CVLOG_WARN << "[relay] preSubmitFlushTimeout tail=" << tail << " took=" << elapsed
                       << "ms budget=" << kPreSubmitBudgetMs << "ms; forwarding anyway";
        }
    }

    // 8. Only ever the configured console.
    const std::string base = ConfigLoader::instance().teacherBaseUrl();
    if (base.empty()) {
        CVLOG_WARN << "[relay] teacher host not configured; refusing to forward " << tail;
        return refuse(response, "agent.api.teacherUnreachable", teacherHostData());
    }

    // 9. The console's address of the call, the page's query kept (a lone "?" dropped).
    std::string url = base + route.apiPrefix + tail;
    const size_t q = request.target.find('?');
    if (q != std::string::npos && q + 1 < request.target.size()) url += request.target.substr(q);

    // 10-12.
    const RelayForwardResult reply =
        forwardToTeacher(url, request, body, contentType, relayTimeoutFor(tail), tail == "countdown/get" ? 1 : 0);
    if (!reply.ok) {
        CVLOG_WARN << "[relay] teacher unreachable: " << cv_common::maskUrlSecrets(url);
        return refuse(response, "agent.api.teacherUnreachable", teacherHostData());
    }
    if (reply.status < 200 || reply.status > 299 || isErrorReply(reply.body))
        logTeacherFailure("relay", tail, url, reply.status, reply.body);
    response.status = reply.status < 1 ? 200 : reply.status;
    resetAnswerGateAfterRelay(tail, body, reply.body, contains(route.config.answerGateTails, tail));
    notifyRelayResponse(tail, body, reply.body);
    std::string out = reply.body;
    rewriteAssetBase(out, base);
    response.set_content(out, "application/json");
}

} // namespace cv_agent
