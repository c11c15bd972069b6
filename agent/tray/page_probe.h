// The student page's reachability gate: before the page opens, one GET to the page address within
// 2000 ms; any HTTP answer lets it open. Callable from any thread; each probe owns its client.
#pragma once

#include "webpage/page_open.h"

#include <string>

namespace cv_agent {

// The parts of an http URL the probe needs.
struct ParsedHttpUrl {
    std::string host;        // for a bracketed IPv6 literal, the text between the brackets
    int port = 80;
    std::string path = "/";  // path with query and fragment, always starting with "/"
};

enum class ProbeKind { Ok, EmptyHost, InvalidUrl, Refused, Timeout, Other };

struct ProbeResult {
    bool ok = false;          // the host answered with any HTTP response
    std::string host;         // as far as parsing got
    int port = 80;
    ProbeKind kind = ProbeKind::Other;
    int httpStatus = 0;       // the answer's status when ok
    std::string message;      // empty when ok
};

// A strict http URL parser: scheme "http" (any letter case), user information dropped, a host
// without blanks or "/", a port of 1..65535 (80 when none). On failure *error gets the kind
// (EmptyHost or InvalidUrl), the message ("missing scheme", "unsupported scheme", "empty host",
// "unterminated IPv6 literal", "invalid authority", "invalid host", "invalid port") and the host
// and port as far as they were parsed.
bool parseHttpUrl(const std::string& url, ParsedHttpUrl* out, ProbeResult* error);

// One GET of the URL's path: connection time-out the smaller of the budget and 800 ms, read
// time-out the rest but at least 200 ms, the whole call within connection plus read time-out;
// the status comes from the head and no body is read. A budget of 0 or less is 2000 ms. A failed
// connection is Refused ("connect failed"), a time-out Timeout ("timed out"), anything else Other
// ("probe failed").
ProbeResult probeEndpoint(const std::string& url, int budgetMs);

// "invalid" (empty host, invalid URL), "refused", "timeout" or "other".
std::string probeReasonWord(ProbeKind kind);

// The page opener's gate: true when the console answers; otherwise the result becomes outcome 4
// with the probe's host, port, message as detail and reason word, and the page does not open.
bool classifyProbeOutcome(const std::string& url, cv_webpage::OpenResult& result);

} // namespace cv_agent
