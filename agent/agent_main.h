// The student agent's entry: agentMain builds this product's profile and runs the agent.
#pragma once

namespace cv_agent {

// Version and build of this release, written into the profile by agentMain.
inline constexpr char kAgentVersion[] = "3.0.0";
inline constexpr char kAgentBuild[] = "20261123144859";

// defaultAgentProfile with version and build filled in, handed to Agent::run; returns run's
// exit code unchanged.
int agentMain(int argc, char** argv);

} // namespace cv_agent
