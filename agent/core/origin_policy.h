// Origin texts of the exam page and the process-wide limiter of the agent server's refusal lines.
#pragma once

#include <cstdint>
#include <string>

namespace cv_agent {

// Splits an origin ("scheme://[userinfo@]host[:port][/...]") into its host (IPv6 without the
// brackets) and port (1..65535, or 0 when absent or not a plain decimal within range). False, with
// both cleared, when the text has no "://", is shorter than 3 characters, or the host is empty.
bool parseOrigin(const std::string& origin, std::string* host, int* port);

// The origin is "scheme://host[:port]" and nothing more: no user information, path, query or
// fragment after the "://". A browser sends no other form; any other counts as a foreign origin.
bool isBareOrigin(const std::string& origin);

// A bare origin whose host is exactly 127.0.0.1, localhost or ::1. With requirePort and a positive port the origin
// must carry exactly that port.
bool isLoopbackOrigin(const std::string& origin, int port, bool requirePort);

// True when a refusal of `origin` for `reason` may be logged at `nowMs` (monotonic milliseconds):
// each key is let through at most once per 30 s. The key table is cleared whole past 64 keys.
bool shouldLogOriginDenied(const std::string& origin, const std::string& reason, int64_t nowMs);

// The probe-failure table: true when no health probe of `host` may run before *until.
bool probeSuppressed(const std::string& host, int64_t nowMs);
// Records a failed probe: none of `host` again for 30 s (the table is cleared whole past 32 hosts).
void recordProbeFailure(const std::string& host, int64_t nowMs);

// Empties both tables (tests).
void resetOriginTables();

} // namespace cv_agent
