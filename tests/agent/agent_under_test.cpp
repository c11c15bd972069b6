// The agent under test: the agent program as agentMain runs it (the shipped profile, its version
// and build), except that the console's port is the one in CV_TEST_TEACHER_PORT, so that tests can
// run a real console on a free loopback port. Everything else comes from the command line
// (--no-tray, --port, --teacher-host) and the environment (LOCALAPPDATA, XDG_RUNTIME_DIR).
//
//   CV_TEST_TEACHER_PORT=41234 cv_agent_under_test --no-tray --port 41235
#include "agent/agent_main.h"
#include "agent/agent_run.h"
#include "agent/core/agent_profile.h"

#include <cstdlib>
#include <iostream>
#include <string>

int main(int argc, char** argv) {
    cv_agent::AgentProfile profile = cv_agent::defaultAgentProfile();
    profile.version = cv_agent::kAgentVersion;
    profile.build = cv_agent::kAgentBuild;
    if (const char* text = std::getenv("CV_TEST_TEACHER_PORT")) {
        char* end = nullptr;
        const long port = std::strtol(text, &end, 10);
        if (end == text || *end != '\0' || port < 1 || port > 65535) {
            std::cerr << "CV_TEST_TEACHER_PORT must be a port number, not \"" << text << "\"\n";
            return 2;
        }
        profile.teacherPort = static_cast<int>(port);
    }
    return cv_agent::Agent::run(profile, argc, argv);
}
