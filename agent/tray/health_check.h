// The teacher health check: GET /api/health on a host's teacher port, accepted only when the reply
// names a console of this suite ("corvelware") of version 3.0.0 or later. Callable from any thread;
// each call owns its client.
#pragma once

#include <string>

namespace cv_agent {

// The result of a passed check.
struct HealthInfo {
    bool ok = false;            // set only when the host passed
    std::string teacherName;    // the console's teacher name, cleaned (cleanTeacherName); may be empty
};

// The oldest console version the agent works with.
constexpr const char* kMinTeacherVersion = "3.0.0";

// The whole check lasts at most this long, whatever the peer sends.
constexpr int kHealthDeadlineMs = 2300;

// A health reply larger than this fails unread.
constexpr size_t kMaxHealthBodyBytes = 64 * 1024;

// A teacher name as the agent shows it: control characters (tab included) become spaces, blanks
// are trimmed from both ends, and the rest is cut to at most 64 bytes without splitting a UTF-8
// character.
std::string cleanTeacherName(const std::string& raw);

// The reply test: status 200 and a JSON object with code "0" (a string), data an object,
// data.from "corvelware" and data.version a version not below 3.0.0 (a lower one is logged as a
// WARN naming host:port). On success *info (when given) gets ok and the cleaned data.teacherName.
bool readHealthReply(int status, const std::string& body, const std::string& host, int port, HealthInfo* info);

// The check against host:port: connect 300 ms, read and write 2 s, the whole call within
// kHealthDeadlineMs. An empty host or a port outside 1..65535 fails without traffic; while the
// test networks are set (net_util::testNetworksActive) so does every host that is not an IPv4
// literal inside 127.0.0.0/8. *info (when given) is cleared first.
bool checkTeacherHealth(const std::string& host, int port, HealthInfo* info);

} // namespace cv_agent
