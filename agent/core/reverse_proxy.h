// Forwarding of whole path prefixes to the teacher console, and the two URL helpers the agent's
// console clients share.
#pragma once

#include <string>

namespace httplib {
struct Request;
struct Response;
}

namespace cv_agent {

// The placeholder base address the console writes into material and asset URLs in place of its
// own address; the agent replaces it with the real teacher base.
constexpr const char* kMaterialPlaceholderBase = "http://192.0.2.1:29292";

// Forwards one request to the upstream host.
class ReverseProxy {
public:
    explicit ReverseProxy(std::string host) : host_(std::move(host)) {}

    // Sends the request to host:port (connect 5 s, read 10 s, no redirects) and fills the
    // response: the upstream's status, headers (less hop-by-hop, encoding and CORS ones, so the
    // agent's own CORS headers stand) and body; 502 with "agent.api.proxy.error" when no reply
    // came, 405 with "agent.api.proxy.methodNotAllowed" for a method other than GET, POST, PUT,
    // PATCH and DELETE. True when the upstream answered. Header names compare case-insensitively.
    bool forward(const httplib::Request& request, httplib::Response& response, int port) const;

    const std::string& host() const { return host_; }

private:
    std::string host_;
};

// The path of a URL (http://h:1/a/b?x#y gives /a/b, http://h:1?x gives "", /a/b#c gives /a/b).
std::string urlPath(const std::string& url);

// Replaces every kMaterialPlaceholderBase in `body` by `teacherBase` without its trailing "/".
// False, body unchanged, when the body does not carry the placeholder (without its scheme) or the
// base is empty (both logged as warnings when the placeholder was there).
bool rewriteAssetBase(std::string& body, const std::string& teacherBase);

} // namespace cv_agent
