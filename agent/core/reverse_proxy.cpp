#include "agent/core/reverse_proxy.h"

#include "agent/core/agent_msg_catalog.h"
#include "common/cv_log.h"

#include <httplib.h>
#include <nlohmann/json.hpp>

#include <strings.h>

namespace cv_agent {

namespace {

bool sameName(const std::string& a, const char* b) {
    return ::strcasecmp(a.c_str(), b) == 0;
}

bool startsWithNoCase(const std::string& s, const char* prefix) {
    const size_t n = std::char_traits<char>::length(prefix);
    return s.size() >= n && ::strncasecmp(s.c_str(), prefix, n) == 0;
}

std::string proxyReply(const std::string& msgKey, const std::string& msg) {
    nlohmann::json body = nlohmann::json::object();
    body["code"] = "1";
    body["msg"] = msg;
    body["msgKey"] = msgKey;
    return body.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

} // namespace

bool ReverseProxy::forward(const httplib::Request& request, httplib::Response& response, int port) const {
    httplib::Client client(host_, port);
    client.set_connection_timeout(5, 0);
    client.set_read_timeout(10, 0);
    client.set_follow_location(false);

    httplib::Headers headers;
    for (const auto& h : request.headers) {
        const std::string& name = h.first;
        if (sameName(name, "Host") || sameName(name, "Origin") || sameName(name, "Transfer-Encoding") ||
            sameName(name, "Content-Length") || sameName(name, "Connection") || sameName(name, "Accept-Encoding") ||
            sameName(name, "X-Forwarded-For") || sameName(name, "X-Forwarded-Host") ||
            sameName(name, "REMOTE_ADDR") || sameName(name, "REMOTE_PORT") || sameName(name, "LOCAL_ADDR") ||
            sameName(name, "LOCAL_PORT"))
            continue;
        headers.emplace(name, h.second);
    }
    headers.emplace("Accept-Encoding", "identity");
    headers.emplace("X-Forwarded-For", request.remote_addr);
    headers.emplace("X-Forwarded-Host", host_);

    const std::string path = request.target.empty() ? request.path : request.target;
    const std::string contentType = request.get_header_value("Content-Type");
    const std::string& m = request.method;

    if (m != "GET" && m != "POST" && m != "PUT" && m != "PATCH" && m != "DELETE") {
        response.status = 405;
        response.set_content(proxyReply("agent.api.proxy.methodNotAllowed", msgText("agent.api.proxy.methodNotAllowed")),
                             "application/json");
        return false;
    }
    const auto send = [&]() -> httplib::Result {
        if (m == "GET") return client.Get(path, headers);
        if (m == "POST") return client.Post(path, headers, request.body, contentType);
        if (m == "PUT") return client.Put(path, headers, request.body, contentType);
        if (m == "PATCH") return client.Patch(path, headers, request.body, contentType);
        return client.Delete(path, headers);
    };
    const httplib::Result result = send();

    if (!result) {
        const std::string error = httplib::to_string(result.error());
        CVLOG_WARN << "[ReverseProxy]" << m << path << "->" << host_ + ":" + std::to_string(port) << "error:" << error;
        response.status = 502;
        response.set_content(proxyReply("agent.api.proxy.error", msgText("agent.api.proxy.error") + error),
                             "application/json");
        return false;
    }

    response.status = result->status;
    for (const auto& h : result->headers) {
        const std::string& name = h.first;
        if (sameName(name, "Transfer-Encoding") || sameName(name, "Content-Encoding") ||
            sameName(name, "Content-Length") || sameName(name, "Connection") || sameName(name, "Content-Type") ||
            startsWithNoCase(name, "Access-Control-"))
            continue;
        response.headers.emplace(name, h.second);
    }
    response.body = result->body;
    for (auto it = response.headers.begin(); it != response.headers.end();) {
        if (sameName(it->first, "Content-Type")) it = response.headers.erase(it);
        else ++it;
    }
    response.headers.emplace("Content-Type", result->get_header_value("Content-Type"));
    return true;
}

std::string urlPath(const std::string& url) {
    if (url.empty()) return std::string();
    size_t start = 0;
    const size_t scheme = url.find("://");
    if (url.size() > 2 && scheme != std::string::npos) {
        const size_t mark = url.find_first_of("/?#", scheme + 3);
        if (mark == std::string::npos || url[mark] != '/') return std::string();
        start = mark;
    }
    const size_t end = url.find_first_of("?#", start);
    return url.substr(start, end == std::string::npos ? std::string::npos : end - start);
}

bool rewriteAssetBase(std::string& body, const std::string& teacherBase) {
    const std::string placeholder = kMaterialPlaceholderBase;
    const std::string trigger = placeholder.substr(placeholder.find("://") + 3);
    if (body.empty() || body.size() < trigger.size() || body.find(trigger) == std::string::npos) return false;
    if (teacherBase.empty()) {
        CVLOG_WARN << "[asset] teacher base empty; response keeps placeholder" << placeholder;
        return false;
    }
    std::string base = teacherBase;
    while (!base.empty() && base.back() == '/') base.pop_back();
    if (base.empty()) {
        CVLOG_WARN << "[asset] teacher base normalized to empty; keep placeholder";
        return false;
    }
    std::string out;
    out.reserve(body.size());
    size_t pos = 0;
    for (;;) {
        const size_t hit = body.find(placeholder, pos);
        if (hit == std::string::npos) break;
        out.append(body, pos, hit - pos);
        out += base;
        pos = hit + placeholder.size();
    }
    out.append(body, pos, std::string::npos);
    body.swap(out);
    return true;
}

} // namespace cv_agent
