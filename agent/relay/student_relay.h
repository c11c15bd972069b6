// The student relay: the exam page calls the agent at "/local/mivo/student/<tail>" and the agent
// forwards the call to the console at "/api/mivo/student/<tail>". Only whitelisted tails pass
// (exact, case-sensitive). On its way a call is completed where the agent has something to add or
// check: the system sample on the configured sample tails, the environment check before "start"
// (the console never sees a start this machine cannot run, nor "envQuesTypes"), the machine's LAN
// address on "login" and "start"; before a hand-in ("submit/paper", "submit", "end") the
// pre-submit hooks and the finalizing of open operation sessions run. The destination is always
// the configured console (ConfigLoader::teacherBaseUrl, read per call): no header, body member or
// query of the page picks another host. The console's reply comes back with its status and body
// (content type JSON, no other console header) and is shown to the relay response observer.
//
//   registerStudentRelay(server, relayConfig);   // once, before the server listens
#pragma once

#include "agent/core/run_records.h"
#include "common/cv_http.h"

#include <nlohmann/json.hpp>

#include <functional>
#include <string>
#include <vector>

namespace httplib {
struct Request;
struct Response;
}

namespace cv_agent {

class AgentServer;

// What the registered handler owns: the settings as given and their effective values.
struct RelayRoute {
    StudentRelayConfig config;
    std::string localPrefix;                 // "/local/mivo/student/" when the setting is empty
    std::string apiPrefix;                   // "/api/mivo/student/" when the setting is empty
    std::vector<std::string> whitelist;      // defaultRelayWhitelist when the setting is empty
    AgentServer* server = nullptr;
};

// The effective values of a configuration.
RelayRoute makeRelayRoute(const StudentRelayConfig& config, AgentServer* server);

// Registers the relay for POST (and GET with allowGet) on "<local prefix>.*".
void registerStudentRelay(AgentServer& server, const StudentRelayConfig& config);

// The thirteen tails the exam page uses, built once.
const std::vector<std::string>& defaultRelayWhitelist();

// The console call's time-out of a tail in ms (30000 unless the tail is a hand-in or an upload).
int relayTimeoutFor(const std::string& tail);

// The path after the route's local prefix; "" for a path that does not begin with it.
std::string relayTail(const RelayRoute& route, const std::string& path);
bool isRelayTailAllowed(const RelayRoute& route, const std::string& tail);

// The handler of one relayed call.
void handleStudentRelay(const RelayRoute& route, const httplib::Request& request, httplib::Response& response);

struct RelayForwardResult {
    bool ok = false;       // a reply arrived
    int status = 0;        // its HTTP status; 0 when none
    std::string body;      // its body; empty when none
};

// retries + 1 attempts of buildTeacherCall, 200 ms (relay clock) apart, until a reply arrives;
// one "teacher_api" line (none for a quiet path's 2xx success).
RelayForwardResult forwardToTeacher(const std::string& url, const httplib::Request& request, const std::string& body,
                                    const std::string& contentType, int timeoutMs, int retries);

// One console call: GET for an incoming GET, else POST; the incoming headers but the dropped ones;
// a non-empty body of a POST with its content type (application/octet-stream when none).
cv_common::Http::Response buildTeacherCall(const std::string& url, const httplib::Request& request,
                                           const std::string& body, const std::string& contentType, int timeoutMs);

// "host", "content-length", "connection", "transfer-encoding", "accept-encoding" and
// "content-type" in any letter case.
bool isDroppedRelayHeader(const std::string& name);

// The content type contains "json", or the first non-blank character of the body is "{".
bool looksLikeJsonBody(const std::string& contentType, const std::string& body);

// Puts a non-empty object sample under "sys" (a body that is no object becomes {} first); true
// when the body changed.
bool mergeSysSample(nlohmann::json& body, const nlohmann::json& sample);

// The first local network address that is not virtual, not 127.x and a dotted quad; "" when none.
std::string firstLanIpv4();

// Sets `key` of an object body to a non-empty `value` unless the page sent a non-empty string
// there; true when the body changed.
bool fillClientMember(nlohmann::json& body, const char* key, const std::string& value);
// fillClientMember for "ip".
bool injectClientIp(nlohmann::json& body, const std::string& address);

// After a relayed answer on a configured gate tail that the console accepted (code "0"): the
// answer gate of the body's questionId/subId is reset.
void resetAnswerGateAfterRelay(const std::string& tail, const std::string& requestBody, const std::string& replyBody,
                               bool inAnswerGateTails);

// The system sample merged on the sample tails; the run installs it before registering the
// relay. Without one no sample is merged.
void setRelaySysSampleSource(std::function<nlohmann::json()> source);

} // namespace cv_agent
