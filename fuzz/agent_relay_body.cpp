// Fuzz target: the student relay's handling of a page's body, in process and without a console:
// the JSON test, the paper's types through the environment check, the client address, the system
// sample, the answer gate reset over the same text as the console's reply, and a whole relayed
// call of the tail with no teacher host configured (answered locally). The first byte picks the
// tail and the content type, the rest is the body.
#include "agent/core/run_records.h"
#include "agent/relay/env_check.h"
#include "agent/relay/student_relay.h"

#include <httplib.h>
#include <nlohmann/json.hpp>

#include <cstddef>
#include <cstdint>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) return 0;
    static const char* const kTails[] = {"start", "login", "heartbeat", "submit/answer", "submit/paper", "info/paper",
                                         "upload/video", "nope"};
    static const char* const kTypes[] = {"application/json", "", "text/plain", "multipart/form-data; boundary=x"};
    const std::string tail = kTails[data[0] % 8];
    const std::string type = kTypes[(data[0] >> 3) % 4];
    const std::string body(reinterpret_cast<const char*>(data + 1), size - 1);

    nlohmann::json parsed = nlohmann::json::parse(body, nullptr, false);
    const bool looksJson = cv_agent::looksLikeJsonBody(type, body);
    if (!parsed.is_discarded()) {
        const nlohmann::json types = parsed.is_object() && parsed.contains("envQuesTypes") ? parsed["envQuesTypes"] : parsed;
        const cv_agent::EnvCheckResult r = cv_agent::checkEnvironment(types, parsed);
        if (r.msgKey.rfind("agent.env.", 0) != 0 || !r.data.is_object()) __builtin_trap();
        nlohmann::json requirement;
        cv_agent::wpsInstallRequirement(parsed, &requirement);
        if (!requirement.is_object() || !requirement["installed"].is_boolean()) __builtin_trap();
        nlohmann::json withIp = parsed;
        if (cv_agent::injectClientIp(withIp, "10.1.2.3") && withIp["ip"] != "10.1.2.3") __builtin_trap();
        nlohmann::json withSys = parsed;
        if (cv_agent::mergeSysSample(withSys, parsed) && withSys["sys"] != parsed) __builtin_trap();
        if (!looksJson && parsed.is_object() && type.find("json") != std::string::npos) __builtin_trap();
    }
    cv_agent::resetAnswerGateAfterRelay(tail, body, body, true);

    static const cv_agent::RelayRoute route = [] {
        cv_agent::StudentRelayConfig config;
        config.sysMergeTails = {"heartbeat", "login"};
        config.answerGateTails = {"submit/answer"};
        return cv_agent::makeRelayRoute(config, nullptr);
    }();
    httplib::Request request;
    request.method = "POST";
    request.path = "/local/mivo/student/" + tail;
    request.target = request.path + "?a=1";
    request.body = body;
    if (!type.empty()) request.headers.emplace("Content-Type", type);
    httplib::Response response;
    cv_agent::handleStudentRelay(route, request, response);
    if (response.status != 200) __builtin_trap();
    const nlohmann::json reply = nlohmann::json::parse(response.body, nullptr, false);
    if (!reply.is_object() || reply.value("code", "") != "1") __builtin_trap();
    return 0;
}
