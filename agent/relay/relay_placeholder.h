// TEMPORARY stand-in for the agent exam relay until it is built: no operation engine and no operation routes, no student relay route, a sweep that only counts, the four hook setters, an office-suite probe that finds none, and the environment check.
#pragma once

#include "agent/core/agent_profile.h"
#include "agent/core/run_records.h"
#include "agent/relay/op_ctx.h"

#include <nlohmann/json.hpp>

#include <functional>
#include <memory>
#include <string>

namespace cv_op {
class Capability;
}

namespace cv_agent {

class AgentServer;

// Builds the operation engine and registers its seven routes; for now neither: no engine.
std::shared_ptr<cv_op::Capability> assembleOpCapability(const AgentProfile& profile, AgentServer& server);

// Registers the student relay route; for now none.
void registerStudentRelay(AgentServer& server, const StudentRelayConfig& config);

// The periodic clean-up of operation session records; for now it only counts its calls.
void sweepOpSessions();
long sweepOpSessionsCount();

// The monitor's hooks that the relay calls; each setter replaces the previous one under the
// relay's mutex. (The op-session hook is in op_ctx.h.)
using RelayResponseObserver = std::function<void(const std::string& tail, int status, const std::string& body)>;
using PreSubmitHook = std::function<void(const std::string& tail)>;

void setRelayResponseObserver(RelayResponseObserver observer);
void setPreSubmitChainHook(PreSubmitHook hook);
void setPreSubmitBeginHook(PreSubmitHook hook);

// Which hooks are installed (tests).
struct RelayHooksInstalled {
    bool responseObserver = false;
    bool preSubmitChain = false;
    bool preSubmitBegin = false;
    bool opSession = false;
};
RelayHooksInstalled relayHooksInstalled();

// The office suite's installation facts. No office suite is looked for yet: never installed.
struct WpsInstallInfo {
    bool installed = false;
    std::string version;
    std::string path;
};
WpsInstallInfo probeWpsInstall();

// The pre-exam environment check of the question types (null, an array, or anything else).
struct EnvCheckResult {
    bool passed = false;
    std::string msgKey;
    nlohmann::json data = nlohmann::json::object();   // "types" always, "wps" when an office type is asked
};
// null: "agent.env.typesMissing"; not an array, or an element that is not a non-negative integer:
// "agent.env.typesInvalid"; []: "agent.env.typesEmpty"; 21, 22 or 23 in the array: passed with
// "agent.env.passed" when the suite is installed, else "agent.env.wpsMissing", data.wps
// {installed, path, version} either way; any other array: passed.
EnvCheckResult checkEnvironment(const nlohmann::json& types, const WpsInstallInfo& wps);

} // namespace cv_agent
