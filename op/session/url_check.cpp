#include "op/session/url_check.h"

#include "op/session/capability_config.h"

namespace cv_op {

namespace {

bool allDigits(const std::string& s) {
    for (char c : s) {
        if (c < '0' || c > '9') return false;
    }
    return true;
}

std::string normalHost(const std::string& host) { return asciiLower(stripPort(host)); }

bool endsWith(const std::string& text, const std::string& suffix) {
    return text.size() >= suffix.size() && text.compare(text.size() - suffix.size(), suffix.size(), suffix) == 0;
}

} // namespace

std::string asciiLower(const std::string& text) {
    std::string out = text;
    for (char& c : out) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return out;
}

bool parseUrl(const std::string& address, UrlParts* out) {
    UrlParts parts;
    if (out) *out = UrlParts();
    if (address.size() <= 2) return false;
    const size_t sep = address.find("://");
    if (sep == std::string::npos || sep == 0) return false;
    parts.scheme = asciiLower(address.substr(0, sep));
    if (parts.scheme.empty()) return false;
    const std::string rest = address.substr(sep + 3);
    if (rest.empty()) return false;
    const size_t slash = rest.find('/');
    std::string authority = slash == std::string::npos ? rest : rest.substr(0, slash);
    std::string path = slash == std::string::npos ? "/" : rest.substr(slash);
    path = path.substr(0, path.find_first_of("?#"));
    const size_t at = authority.rfind('@');
    if (at != std::string::npos) authority = authority.substr(at + 1);
    if (authority.empty()) return false;
    parts.host = authority;
    parts.path = path;
    if (out) *out = parts;
    return true;
}

std::string originOf(const std::string& address) {
    UrlParts parts;
    if (!parseUrl(address, &parts)) return std::string();
    return parts.scheme + "://" + parts.host;
}

std::string stripPort(const std::string& host) {
    if (host.empty()) return host;
    if (host[0] == '[') {
        const size_t close = host.find(']');
        return close == std::string::npos ? host : host.substr(0, close + 1);
    }
    const size_t colon = host.rfind(':');
    if (colon == std::string::npos) return host;
    const std::string tail = host.substr(colon + 1);
    if (tail.empty() || allDigits(tail)) return colon == 0 ? host : host.substr(0, colon);
    return host;
}

bool hostMatches(const std::string& entry, const std::string& host) {
    const std::string e = normalHost(entry);
    const std::string h = normalHost(host);
    if (e.empty() || h.empty()) return false;
    if (e == "*") return true;
    if (e.size() > 2 && e[0] == '*' && e[1] == '.') {
        const std::string suffix = e.substr(1);   // ".domain"
        return h.size() > suffix.size() && endsWith(h, suffix);
    }
    return e == h;
}

bool isLoopbackHost(const std::string& host) {
    std::string h = asciiLower(host);
    if (h.size() > 1 && h[0] == '[') {
        const size_t close = h.find(']');
        if (close != std::string::npos) h = h.substr(0, close + 1);
        return h == "[::1]";
    }
    const size_t colon = h.rfind(':');
    if (colon != std::string::npos) h = h.substr(0, colon);
    return h == "localhost" || h == "::1" || h == "0:0:0:0:0:0:0:1" || (h.size() >= 5 && h.compare(0, 4, "127.") == 0);
}

bool checkUrl(const CapabilityConfig& config, const std::string& address, bool isUpload, std::string* error,
              bool skipHostCheck, const std::string& sameOriginUrl) {
    auto refuse = [error](const std::string& reason) {
        if (error) *error = reason;
        return false;
    };
    UrlParts parts;
    if (!parseUrl(address, &parts)) return refuse("invalid url: " + address);
    if (parts.scheme != "http" && parts.scheme != "https") return refuse("scheme not allowed: " + parts.scheme);
    if ((parts.path.size() >= 2 && parts.path.find("..") != std::string::npos) ||
        parts.path.find('\\') != std::string::npos) {
        return refuse("path traversal not allowed: " + parts.path);
    }
    if (!skipHostCheck) {
        bool passed = false;
        UrlParts same;
        if (!sameOriginUrl.empty() && parseUrl(sameOriginUrl, &same) && normalHost(same.host) == normalHost(parts.host) &&
            same.scheme == parts.scheme) {
            passed = true;
        } else if (config.downloadHosts.empty()) {
            if (isLoopbackHost(parts.host)) {
                passed = true;
            } else {
                const std::string h = normalHost(parts.host);
                for (const std::string* trusted : {&config.pluginUrl, &config.answerUploadUrl}) {
                    UrlParts t;
                    if (parseUrl(*trusted, &t) && normalHost(t.host) == h) passed = true;
                }
            }
        } else {
            for (const std::string& entry : config.downloadHosts) {
                if (hostMatches(entry, parts.host)) {
                    passed = true;
                    break;
                }
            }
        }
        if (!passed) return refuse("host not allowed: " + parts.host);
    }
    if (isUpload) {
        bool fits = false;
        for (const std::string& allowed : config.allowedUploadPaths) {
            if (endsWith(parts.path, allowed)) {
                fits = true;
                break;
            }
        }
        if (!fits) return refuse("upload path not allowed: " + parts.path);
    }
    return true;
}

} // namespace cv_op
