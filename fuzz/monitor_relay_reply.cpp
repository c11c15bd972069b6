// Fuzz target: the readers of relayed console replies that arm the exam monitor, cache the
// student's upload credentials and take the console's monitoring policy from a login reply, and
// the reader of a relayed request whose credentials an agent without any takes. The token never
// shows in the credentials' description.
#include "agent/monitor/monitor_credentials.h"
#include "agent/monitor/monitor_policy.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string text(reinterpret_cast<const char*>(data), size);
    const nlohmann::json reply = nlohmann::json::parse(text, nullptr, false);
    cv_agent::monitorReplyCode(reply);
    cv_agent::replyNeedsLogin(reply);
    const nlohmann::json policy = cv_agent::loginMonitorPolicyJson(reply);
    if (!policy.is_null() && !policy.is_object()) std::abort();
    cv_agent::AgentMonitorPolicy p;
    std::vector<std::string> warnings;
    cv_agent::parseExternalMonitorPolicy(p, policy, &warnings);
    if (p.screenshot.interval_secs < 10 || p.screenshot.interval_secs > 3600 || p.screenshot.quality < 1 ||
        p.screenshot.quality > 100 || p.record.fps < 1 || p.record.fps > 5)
        std::abort();
    cv_agent::policyToJson(p).dump();
    cv_agent::MonitorCredentials& creds = cv_agent::MonitorCredentials::instance();
    if (creds.updateFromLogin(reply, "fallback")) {
        const cv_agent::MonitorCredentials::Snapshot s = creds.get();
        if (s.token.empty() || s.serviceId.empty() || s.studentCode.empty()) std::abort();
        if (s.token.size() > 3 && creds.describe().find(s.token) != std::string::npos &&
            s.serviceId.find(s.token) == std::string::npos && s.studentCode.find(s.token) == std::string::npos)
            std::abort();
    }
    // The same text as a relayed request: taken only into an empty cache, and only whole.
    creds.clear();
    if (creds.adoptFromRequest(reply)) {
        const cv_agent::MonitorCredentials::Snapshot s = creds.get();
        if (!s.valid || s.paused || s.token.empty() || s.serviceId.empty() || s.studentCode.empty()) std::abort();
        if (creds.adoptFromRequest(reply)) std::abort();
    } else if (creds.get().valid) {
        std::abort();
    }
    return 0;
}
