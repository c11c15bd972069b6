// http_policy: the error types of both HTTP facades and the one rule that decides whether a
// failed request is tried again. Standard types only: the agent's facade (common/cv_http.h) and
// the console's Qt facade (common/qt/http.h) both run their calls through it.
//
//   const cv_common::http_policy::RetryRule rule{policy.maxRetries, policy.retryOnTimeout,
//                                                policy.retryOnNetworkError, policy.retryOnServerError};
//   Response last;
//   cv_common::http_policy::runAttempts(
//       rule, [&](int) { last = client.get(request); return last.errorType; },
//       [&](int failedAttempt, int32_t type) { /* log, pause */ return true; });
//   last.message = cv_common::http_policy::finalMessage(rule.maxRetries, last.message);
#pragma once

#include <cstdint>
#include <functional>
#include <string>

namespace cv_common::http_policy {

// The error codes. 17, 18 and 25 to 28 are unused; FileTooLarge arises only in the console (the
// agent reports an oversized download as Aborted); UnmappedStatus only in the agent.
enum ErrorCode : int32_t {
    NoError = 0,
    Timeout = 1,
    DnsFailed = 2,
    ConnectionRefused = 3,
    SslError = 4,
    NetworkError = 5,
    InvalidUrl = 6,
    InvalidConfig = 7,
    Aborted = 8,
    FileTooLarge = 9,
    BadRequest = 10,
    Unauthorized = 11,
    Forbidden = 12,
    NotFound = 13,
    MethodNotAllowed = 14,
    RequestTimeout = 15,
    Conflict = 16,
    ClientError = 19,
    InternalError = 20,
    NotImplemented = 21,
    BadGateway = 22,
    ServiceUnavailable = 23,
    GatewayTimeout = 24,
    ServerError = 29,
    UnmappedStatus = 99,   // an HTTP status outside the mapping (a 3xx, 600 and above)
};

// "NoError" ... "ServerError" as the enumerators above are spelt; "Unknown" for any other value,
// UnmappedStatus included.
const char* errorName(int32_t code);

// Timeout, DnsFailed, ConnectionRefused, NetworkError.
bool isTransientNetworkError(int32_t code);
// InternalError ... GatewayTimeout and ServerError.
bool isServerError(int32_t code);
// Either of the two above: what a caller with retries of its own tries again.
bool isTransientError(int32_t code);

// The part of a retry policy that decides; the pause between attempts is the caller's.
struct RetryRule {
    int32_t maxRetries = 0;   // retries after the first attempt
    bool retryOnTimeout = true;
    bool retryOnNetworkError = true;
    bool retryOnServerError = true;
};

// Never when maxRetries <= 0. A Timeout when retryOnTimeout or retryOnNetworkError (a time-out is
// a network error too); the other transient network errors when retryOnNetworkError; server
// errors when retryOnServerError. TLS, URL, configuration, abort, size and 4xx errors never.
bool shouldRetry(int32_t code, const RetryRule& rule);

// maxRetries + 1 when maxRetries > 0, else 1.
int attemptCount(const RetryRule& rule);

// Calls attempt(1), attempt(2), ... until one returns NoError, the rule refuses the returned code,
// the attempts run out, or beforeRetry (called with the failed attempt's number and code before
// each further attempt; it logs and pauses) returns false. Returns the number of attempts made.
int runAttempts(const RetryRule& rule, const std::function<int32_t(int attempt)>& attempt,
                const std::function<bool(int failedAttempt, int32_t code)>& beforeRetry);

// The message a failed call ends with: under a policy that allows retries (maxRetries > 0)
// "retry exhausted after <maxRetries + 1> attempts", followed by ": " and the last message when
// that is not empty, whether or not retries were actually made; otherwise the last message as is.
std::string finalMessage(int32_t maxRetries, const std::string& lastMessage);

} // namespace cv_common::http_policy
