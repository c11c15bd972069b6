// Checks of the addresses the engine downloads from and uploads to, and the small URL functions
// they rest on.
#pragma once

#include <string>
#include <vector>

namespace cv_op {

struct CapabilityConfig;

struct UrlParts {
    std::string scheme;   // lower-cased
    std::string host;     // without user information; port and case as written
    std::string path;     // from the first "/" after the authority, without query or fragment
};

// False (and `out` cleared) for an address of 2 characters or fewer, without "://" after a
// non-empty scheme, with nothing after "://", or with an empty host.
bool parseUrl(const std::string& address, UrlParts* out);
// scheme + "://" + host (with its port, as written); empty when the address does not parse.
std::string originOf(const std::string& address);
// One allow-list entry against a host: "*" matches every host, "*.d" every host below d (not d
// itself), anything else the same host. Ports are ignored, letter case too.
bool hostMatches(const std::string& entry, const std::string& host);
std::string stripPort(const std::string& host);
bool isLoopbackHost(const std::string& host);
std::string asciiLower(const std::string& text);

// Whether a transfer to or from `address` may go ahead: http(s) only, no ".." or "\" in the
// path, a host from `downloadHosts` (with an empty list: loopback and the hosts of `pluginUrl`
// and `answerUploadUrl`) unless skipHostCheck, or the same scheme and host as sameOriginUrl; an
// upload's path must end with one of `allowedUploadPaths`. On refusal `error` (may be null) names
// the first check that failed. The lists are read from `config` as given.
bool checkUrl(const CapabilityConfig& config, const std::string& address, bool isUpload, std::string* error,
              bool skipHostCheck = false, const std::string& sameOriginUrl = std::string());

} // namespace cv_op
