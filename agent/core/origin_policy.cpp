#include "agent/core/origin_policy.h"

#include <map>
#include <mutex>

namespace cv_agent {

namespace {

constexpr int64_t kDeniedLogQuietMs = 30000;
constexpr int64_t kProbeSuppressMs = 30000;
constexpr size_t kMaxDeniedKeys = 64;
constexpr size_t kMaxProbeHosts = 32;

struct OriginTables {
    std::mutex mu;
    std::map<std::string, int64_t> deniedLog;     // origin|reason -> earliest next log
    std::map<std::string, int64_t> probeFailure;  // host -> no probe before
};

OriginTables& tables() {
    static OriginTables* t = new OriginTables;   // process-wide, used by server threads to the end
    return *t;
}

bool allDigits(const std::string& s) {
    if (s.empty()) return false;
    for (char c : s)
        if (c < '0' || c > '9') return false;
    return true;
}

} // namespace

bool parseOrigin(const std::string& origin, std::string* host, int* port) {
    std::string h;
    int p = 0;
    if (host) host->clear();
    if (port) *port = 0;
    if (origin.size() < 3) return false;
    const size_t scheme = origin.find("://");
    if (scheme == std::string::npos) return false;
    std::string rest = origin.substr(scheme + 3);
    const size_t cut = rest.find_first_of("/?#");
    if (cut != std::string::npos) rest.resize(cut);
    const size_t at = rest.rfind('@');
    if (at != std::string::npos) rest.erase(0, at + 1);
    while (!rest.empty() && (rest.back() == ' ' || rest.back() == '\t')) rest.pop_back();
    if (rest.empty()) return false;

    std::string portText;
    bool hasPort = false;
    if (rest[0] == '[') {
        const size_t close = rest.find(']');
        if (close == std::string::npos) return false;
        h = rest.substr(1, close - 1);
        if (close + 1 < rest.size()) {
            if (rest[close + 1] != ':') return false;
            portText = rest.substr(close + 2);
            hasPort = true;
        }
    } else {
        const size_t colon = rest.find(':');
        if (colon == std::string::npos) {
            h = rest;
        } else {
            h = rest.substr(0, colon);
            portText = rest.substr(colon + 1);
            hasPort = true;
        }
    }
    if (hasPort && allDigits(portText)) {
        int value = 0;
        for (char c : portText) {
            value = value * 10 + (c - '0');
            if (value > 65535) {
                value = 0;
                break;
            }
        }
        p = value;
    }
    if (h.empty()) return false;
    if (host) *host = h;
    if (port) *port = p;
    return true;
}

bool isBareOrigin(const std::string& origin) {
    const size_t scheme = origin.find("://");
    return scheme != std::string::npos && origin.find_first_of("@/?#", scheme + 3) == std::string::npos;
}

bool isLoopbackOrigin(const std::string& origin, int port, bool requirePort) {
    std::string host;
    int originPort = 0;
    if (!isBareOrigin(origin) || !parseOrigin(origin, &host, &originPort)) return false;
    if (host != "127.0.0.1" && host != "localhost" && host != "::1") return false;
    if (!requirePort || port <= 0) return true;
    return originPort >= 1 && originPort == port;
}

bool shouldLogOriginDenied(const std::string& origin, const std::string& reason, int64_t nowMs) {
    OriginTables& t = tables();
    const std::string key = origin + "|" + reason;
    std::lock_guard<std::mutex> lock(t.mu);
    auto it = t.deniedLog.find(key);
    if (it != t.deniedLog.end() && nowMs < it->second) return false;
    if (t.deniedLog.size() > kMaxDeniedKeys) t.deniedLog.clear();
    t.deniedLog[key] = nowMs + kDeniedLogQuietMs;
    return true;
}

bool probeSuppressed(const std::string& host, int64_t nowMs) {
    OriginTables& t = tables();
    std::lock_guard<std::mutex> lock(t.mu);
    auto it = t.probeFailure.find(host);
    return it != t.probeFailure.end() && nowMs < it->second;
}

void recordProbeFailure(const std::string& host, int64_t nowMs) {
    OriginTables& t = tables();
    std::lock_guard<std::mutex> lock(t.mu);
    if (t.probeFailure.size() > kMaxProbeHosts) t.probeFailure.clear();
    t.probeFailure[host] = nowMs + kProbeSuppressMs;
}

void resetOriginTables() {
    OriginTables& t = tables();
    std::lock_guard<std::mutex> lock(t.mu);
    t.deniedLog.clear();
    t.probeFailure.clear();
}

} // namespace cv_agent
