// The operation engine in the agent: its settings, the engine with the office and web drivers and
// the seven local routes (assembleOpCapability, once at start-up), the path of the office
// add-in's events (the engine first, then the agent's own record and the automatic answer
// submission), and the ticker's periodic sweep of idle sessions and old run folders.
#pragma once

#include "agent/core/agent_profile.h"
#include "agent/relay/op_request.h"
#include "op/driver/web_driver.h"
#include "op/driver/wps_driver.h"
#include "op/session/capability_config.h"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <memory>
#include <string>

namespace cv_op {
class Capability;
}

namespace cv_agent {

class AgentServer;

// Everything the engine, its drivers and its routes are built with, from the profile and the
// teacher host configured now.
struct OpEngineSetup {
    cv_op::CapabilityConfig engine;
    cv_op::WpsDriverSettings wps;
    cv_op::WebDriverSettings web;
    OpRouteSettings routes;
};
OpEngineSetup makeOpEngineSetup(const AgentProfile& profile, const std::string& teacherHost);

// Builds the engine with both drivers, registers the routes on `server` and returns the engine;
// the caller keeps it for the life of the process.
std::shared_ptr<cv_op::Capability> assembleOpCapability(const AgentProfile& profile, AgentServer& server);

// The office driver's event handler: the engine (while it lives), then onAddinEvent.
void addinEventForwarder(const std::weak_ptr<cv_op::Capability>& engine, const std::string& sid,
                         const std::string& event, const nlohmann::json& payload);
void onAddinEvent(const std::string& sid, const std::string& event, const nlohmann::json& payload);

// Every 30 ticks: sessions idle for over 30 minutes finalized (on one worker), closed ones
// forgotten, run folders older than a day removed.
void sweepOpSessions();
// The run-folder part: entries of workRoot/<sid>/ that are real folders (no links) last changed
// more than 86400 s before nowSec; "vdisk" is never entered.
void sweepRunDirs(const std::string& workRoot, int64_t nowSec);
// True while an idle finalize started by the sweep still runs.
bool idleFinalizeRunning();

} // namespace cv_agent
