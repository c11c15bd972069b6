#include "common/http_policy.h"

namespace cv_common::http_policy {

const char* errorName(int32_t code) {
    switch (code) {
    case NoError: return "NoError";
    case Timeout: return "Timeout";
    case DnsFailed: return "DnsFailed";
    case ConnectionRefused: return "ConnectionRefused";
    case SslError: return "SslError";
    case NetworkError: return "NetworkError";
    case InvalidUrl: return "InvalidUrl";
    case InvalidConfig: return "InvalidConfig";
    case Aborted: return "Aborted";
    case FileTooLarge: return "FileTooLarge";
    case BadRequest: return "BadRequest";
    case Unauthorized: return "Unauthorized";
    case Forbidden: return "Forbidden";
    case NotFound: return "NotFound";
    case MethodNotAllowed: return "MethodNotAllowed";
    case RequestTimeout: return "RequestTimeout";
    case Conflict: return "Conflict";
    case ClientError: return "ClientError";
    case InternalError: return "InternalError";
    case NotImplemented: return "NotImplemented";
    case BadGateway: return "BadGateway";
    case ServiceUnavailable: return "ServiceUnavailable";
    case GatewayTimeout: return "GatewayTimeout";
    case ServerError: return "ServerError";
    default: return "Unknown";
    }
}

bool isTransientNetworkError(int32_t code) {
    return code == Timeout || code == DnsFailed || code == ConnectionRefused || code == NetworkError;
}

bool isServerError(int32_t code) { return (code >= InternalError && code <= GatewayTimeout) || code == ServerError; }

bool isTransientError(int32_t code) { return isTransientNetworkError(code) || isServerError(code); }

bool shouldRetry(int32_t code, const RetryRule& rule) {
    if (rule.maxRetries <= 0) return false;
    if (rule.retryOnTimeout && code == Timeout) return true;
    if (rule.retryOnNetworkError && isTransientNetworkError(code)) return true;
    if (rule.retryOnServerError && isServerError(code)) return true;
    return false;
}

int attemptCount(const RetryRule& rule) { return rule.maxRetries > 0 ? rule.maxRetries + 1 : 1; }

int runAttempts(const RetryRule& rule, const std::function<int32_t(int attempt)>& attempt,
                const std::function<bool(int failedAttempt, int32_t code)>& beforeRetry) {
    const int attempts = attemptCount(rule);
    for (int n = 1;; ++n) {
        const int32_t code = attempt(n);
        if (code == NoError || n >= attempts || !shouldRetry(code, rule)) return n;
        if (beforeRetry && !beforeRetry(n, code)) return n;
    }
}

std::string finalMessage(int32_t maxRetries, const std::string& lastMessage) {
    if (maxRetries <= 0) return lastMessage;
    const std::string prefix = "retry exhausted after " + std::to_string(maxRetries + 1) + " attempts";
    return lastMessage.empty() ? prefix : prefix + ": " + lastMessage;
}

} // namespace cv_common::http_policy
