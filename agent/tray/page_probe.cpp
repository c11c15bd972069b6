#include "agent/tray/page_probe.h"

#include "agent/tray/client_watchdog.h"

#include <httplib.h>

#include <algorithm>
#include <chrono>
#include <cctype>

namespace cv_agent {

namespace {

bool fail(ProbeResult* error, ProbeKind kind, const char* message) {
    if (error) {
        error->ok = false;
        error->kind = kind;
        error->message = message;
    }
    return false;
}

} // namespace

bool parseHttpUrl(const std::string& url, ParsedHttpUrl* out, ProbeResult* error) {
    ParsedHttpUrl parsed;
    if (error) {
        error->host.clear();
        error->port = 80;
    }
    const size_t sep = url.find("://");
    if (url.size() < 3 || sep == std::string::npos) return fail(error, ProbeKind::InvalidUrl, "missing scheme");
    std::string scheme = url.substr(0, sep);
    std::transform(scheme.begin(), scheme.end(), scheme.begin(),
                   [](unsigned char c) { return c < 0x80 ? static_cast<char>(std::tolower(c)) : static_cast<char>(c); });
    if (scheme != "http") return fail(error, ProbeKind::InvalidUrl, "unsupported scheme");

    const std::string rest = url.substr(sep + 3);
    const size_t cut = rest.find_first_of("/?#");
    std::string authority = rest.substr(0, cut);
    if (cut != std::string::npos) {
        const std::string remainder = rest.substr(cut);
        parsed.path = remainder[0] == '/' ? remainder : "/" + remainder;
    }
    const size_t at = authority.rfind('@');
    if (at != std::string::npos) authority.erase(0, at + 1);
    if (authority.empty()) return fail(error, ProbeKind::EmptyHost, "empty host");

    std::string host;
    std::string portText;
    bool hasPort = false;
    if (authority[0] == '[') {
        const size_t close = authority.find(']');
        if (close == std::string::npos) return fail(error, ProbeKind::InvalidUrl, "unterminated IPv6 literal");
        host = authority.substr(1, close - 1);
        const std::string after = authority.substr(close + 1);
        if (!after.empty()) {
            if (after[0] != ':') return fail(error, ProbeKind::InvalidUrl, "invalid authority");
            portText = after.substr(1);
            hasPort = true;
        }
    } else {
        const size_t colon = authority.rfind(':');
        if (colon == std::string::npos) {
            host = authority;
        } else {
            host = authority.substr(0, colon);
            portText = authority.substr(colon + 1);
            hasPort = true;
        }
    }
    if (host.empty()) return fail(error, ProbeKind::EmptyHost, "empty host");
    if (host.find(' ') != std::string::npos || host.find('/') != std::string::npos)
        return fail(error, ProbeKind::InvalidUrl, "invalid host");
    parsed.host = host;
    if (error) error->host = host;
    if (hasPort) {
        long value = 0;
        const bool digits = !portText.empty() && portText.size() <= 5 &&
                            std::all_of(portText.begin(), portText.end(), [](char c) { return c >= '0' && c <= '9'; });
        if (digits) value = std::stol(portText);
        if (!digits || value < 1 || value > 65535) return fail(error, ProbeKind::InvalidUrl, "invalid port");
        parsed.port = static_cast<int>(value);
    }
    if (error) error->port = parsed.port;
    if (out) *out = parsed;
    return true;
}

ProbeResult probeEndpoint(const std::string& url, int budgetMs) {
    ProbeResult r;
    ParsedHttpUrl parsed;
    if (!parseHttpUrl(url, &parsed, &r)) return r;
    r.host = parsed.host;
    r.port = parsed.port;
    const int budget = budgetMs > 0 ? budgetMs : 2000;
    const int connectMs = std::min(budget, 800);
    const int readMs = std::max(budget - connectMs, 200);

    httplib::Client client(parsed.host, parsed.port);
    client.set_connection_timeout(std::chrono::milliseconds(connectMs));
    client.set_read_timeout(std::chrono::milliseconds(readMs));
    client.set_keep_alive(false);
    int status = 0;
    bool headSeen = false;
    httplib::Error error = httplib::Error::Unknown;
    bool late = false;
    const auto started = std::chrono::steady_clock::now();
    {
        ClientWatchdog watchdog(client, std::chrono::milliseconds(connectMs + readMs));
        // The head is enough: its status is taken and the body is left unread.
        const httplib::Result reply = client.Get(
            parsed.path,
            [&](const httplib::Response& head) {
                status = head.status;
                headSeen = true;
                return false;
            },
            [](const char*, size_t) { return false; });
        late = watchdog.finish();
        if (reply) {
            status = reply->status;
            headSeen = true;
        }
        error = reply.error();
    }
    if (headSeen) {
        r.ok = true;
        r.kind = ProbeKind::Ok;
        r.httpStatus = status;
        r.message.clear();
        return r;
    }
    if (late) {
        r.kind = ProbeKind::Timeout;
        r.message = "timed out";
        return r;
    }
    switch (error) {
    case httplib::Error::Connection:
        r.kind = ProbeKind::Refused;
        r.message = "connect failed";
        break;
    case httplib::Error::ConnectionTimeout:
        r.kind = ProbeKind::Timeout;
        r.message = "timed out";
        break;
    case httplib::Error::Read:
        // A read that failed only once the read time-out had passed is a time-out; a peer that
        // closed or reset the connection earlier is another failure.
        if (std::chrono::steady_clock::now() - started >= std::chrono::milliseconds(readMs)) {
            r.kind = ProbeKind::Timeout;
            r.message = "timed out";
        } else {
            r.kind = ProbeKind::Other;
            r.message = "probe failed";
        }
        break;
    default:
        r.kind = ProbeKind::Other;
        r.message = "probe failed";
        break;
    }
    return r;
}

std::string probeReasonWord(ProbeKind kind) {
    switch (kind) {
    case ProbeKind::EmptyHost:
    case ProbeKind::InvalidUrl: return "invalid";
    case ProbeKind::Refused: return "refused";
    case ProbeKind::Timeout: return "timeout";
    default: return "other";
    }
}

bool classifyProbeOutcome(const std::string& url, cv_webpage::OpenResult& result) {
    const ProbeResult probe = probeEndpoint(url, 2000);
    if (probe.ok) return true;
    result.outcome = cv_webpage::Blocked;
    result.host = probe.host;
    result.port = probe.port;
    result.detail = probe.message;
    result.reason = probeReasonWord(probe.kind);
    return false;
}

} // namespace cv_agent
