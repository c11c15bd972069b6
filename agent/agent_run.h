// Agent::run: the body of the student agent, from the first instruction to the exit code, on the
// main thread. Every part of the agent is brought up here in a fixed order and torn down in a
// fixed order.
//
// Built so far: the identity (--version), the data folders and the log, the message catalogue,
// the command line, the single-instance guard and the configuration file. After those the run
// shuts down as it would with nothing else started.
#pragma once

#include "agent/core/agent_profile.h"

namespace cv_agent {

class Agent {
public:
    // Exit codes: 0 after a normal shutdown, --help, --version, or when another agent already
    // runs; 1 after a command-line error or a failed single-instance guard.
    static int run(AgentProfile& profile, int argc, char** argv);
};

} // namespace cv_agent
