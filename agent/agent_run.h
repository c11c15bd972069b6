// Agent::run: the body of the student agent, from the first instruction to the exit code, on the
// main thread. Every part of the agent is brought up by one table of named start-up steps
// (cv_common::StepRunner), each with its undo, in a fixed order; nothing of the agent is started
// anywhere else.
//
// Start-up: identity (--version), data folders and the log, the message catalogue, the command
// line, the single-instance guard, the configuration, the self-update and report wiring, the
// relay hooks, the local HTTP server with its routes, the monitoring parts, the server start, the
// operation ticker, the tray. Then tray mode (the tray's loop, with the discovery-retry,
// update-check and report threads) or headless mode (one-second waits while the server runs),
// until a quit request (the quit routes, the tray, SIGTERM or SIGINT). The teardown, after the
// running mode or after the step that ended start-up, runs the undos of the steps that passed in
// reverse: second starts, discovery and the server stop first; every thread the run started is
// joined before the parts those threads use go away; the log is shut down last.
#pragma once

#include "agent/core/agent_profile.h"

namespace cv_agent {

class Agent {
public:
    // Exit codes: 0 after a normal shutdown, --help, --version, or when another agent already
    // runs; 1 after a command-line error, a failed single-instance guard or a failed server start.
    static int run(AgentProfile& profile, int argc, char** argv);
};

} // namespace cv_agent
