// TEMPORARY stand-in for the operation engine in the agent until it is built: no engine and no
// operation routes, and a session sweep that only counts its calls.
#pragma once

#include "agent/core/agent_profile.h"

#include <memory>

namespace cv_op {
class Capability;
}

namespace cv_agent {

class AgentServer;

// Builds the operation engine and registers its seven routes; for now neither: no engine.
std::shared_ptr<cv_op::Capability> assembleOpCapability(const AgentProfile& profile, AgentServer& server);

// The periodic clean-up of operation session records; for now it only counts its calls.
void sweepOpSessions();
long sweepOpSessionsCount();

} // namespace cv_agent
