// The agent's command line: the flag test, the identity printer, the option parser with its
// error lines, and the usage text.
//
//   --help  --teacher-host <IP>  --port <port>  --bind-address <addr>  --allowed-origins <list>
//   --no-tray  --after-update  --version [--json]
//
// "--version" is handled before anything else exists (no folders, no log); the parser and the
// usage run after the logger and the message catalogue are up, so their lines go to the log (the
// usage also to a terminal or a pipe).
#pragma once

#include "agent/core/agent_profile.h"

#include <cstdint>
#include <string>
#include <vector>

namespace cv_agent {

struct CliOptions {
    int32_t port = 0;                         // the run function sets the profile's port first
    std::string bindAddress;
    std::string teacherHost;
    std::vector<std::string> allowedOrigins;
    bool help = false;
    bool noTray = false;
    bool afterUpdate = false;
};

// True when an argument after the program name is byte for byte the flag.
bool hasCliFlag(int argc, char** argv, const char* flag);

// One line to standard output, flushed: "<app> <version> (build <build>) os-arch=<arch>", or with
// `asJson` {"schema":1,"app":...,"version":...,"build":...,"os-arch":...}. Returns 0.
int printVersion(const AgentProfile& profile, bool asJson);

// Fills `options` from the arguments; false after logging the first error. Options are compared
// exactly; an option's argument is the next argument whatever it looks like. A --port argument
// is read like a decimal integer (leading blanks, a sign, digits up to the first non-digit); one
// without digits or outside 0..65535 is an error.
bool parseCommandLine(int argc, char** argv, CliOptions& options);

// The usage as nine info lines of the log; the same lines on standard output when that is a
// terminal or a pipe (a person or a program reading it), not when it goes to a file or nowhere.
void printUsage(const std::string& programName, const AgentProfile& profile);
// True when `fd` is a terminal or a pipe.
bool isTerminalOrPipe(int fd);

} // namespace cv_agent
