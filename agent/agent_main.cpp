#include "agent/agent_main.h"

#include "agent/agent_run.h"
#include "agent/core/agent_profile.h"

namespace cv_agent {

int agentMain(int argc, char** argv) {
    AgentProfile profile = defaultAgentProfile();
    profile.version = kAgentVersion;
    profile.build = kAgentBuild;
    return Agent::run(profile, argc, argv);
}

} // namespace cv_agent
