// The student's upload credentials as the relayed login reply gave them (or, when the agent holds
// none, as a relayed call that the console accepted carried them), whether the console has paused
// the exam service, and the readers of relayed console replies that arm the monitor. The token is
// never logged or reported.
#pragma once

#include <nlohmann/json.hpp>

#include <mutex>
#include <string>

namespace cv_agent {

// The msgKeys that mean the student's login is no longer accepted.
extern const char* const kAuthFailureMsgKeys[7];
bool isAuthFailureMsgKey(const std::string& msgKey);
// The console closed the student's service (a pause: the login stays good), and finished it.
extern const char* const kServicePausedMsgKey;
extern const char* const kServiceFinishedMsgKey;

class MonitorCredentials {
public:
    struct Snapshot {
        std::string serviceId;
        std::string studentCode;
        std::string token;
        bool valid = false;
        bool paused = false;   // the service is closed for now: nothing is uploaded
    };

    static MonitorCredentials& instance();

    // Empties the cache first; then takes serviceInfo.id, studentInfo.studentCode (else the
    // fallback) and token (else studentInfo.token) of the reply's data (else the reply itself).
    // True when all three were present.
    bool updateFromLogin(const nlohmann::json& reply, const std::string& fallbackStudentCode);
    // Only while the cache holds none: serviceId, studentCode and token of a relayed request
    // (a JSON object whose three members are non-empty strings) that the console accepted. True
    // when it took them.
    bool adoptFromRequest(const nlohmann::json& request);
    // True when the pause state changed.
    bool setPaused(bool paused);
    Snapshot get() const;
    // Empties the cache; the pause ends with it.
    void clear();
    // "serviceId=... studentCode=... token=***" ("<none>" in place of "***" when not valid).
    std::string describe() const;

private:
    mutable std::mutex mu_;
    Snapshot s_;
};

// The reply's "code" as text: a string as it is, an integer in decimal; empty otherwise.
std::string monitorReplyCode(const nlohmann::json& reply);
// data.needLogin is the boolean true.
bool replyNeedsLogin(const nlohmann::json& reply);
// value[outer][inner] when it is a string; empty otherwise.
std::string nestedJsonString(const nlohmann::json& value, const char* outer, const char* inner);
// data.serviceConfig.monitor, else data.monitor, when an object; else null.
nlohmann::json loginMonitorPolicyJson(const nlohmann::json& reply);

} // namespace cv_agent
