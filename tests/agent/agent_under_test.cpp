// The agent under test: this build's Agent::run as a program of its own, for tests and
// benchmarks that need a whole agent beside a real console. Headless (--no-tray), on the given
// local port, its profile's teacher port the console's, version and build set as the product's
// entry sets them.
//
//   cv_agent_under_test --teacher-port <console port> --port <local port> [more agent options]
//
// The caller gives it a data root (LOCALAPPDATA), runtime folder (XDG_RUNTIME_DIR) and temporary
// folder (TMPDIR) of its own. When the data root holds no agent INI yet, one is written with the
// teacher host 127.0.0.1 and the process and shortcut blacklists off (they would act on the
// test machine's own processes and keyboard). Teacher discovery stays on this machine:
// CV_AGENT_TEST_NETWORKS is 127.0.0.1/32 unless the caller set loopback entries of its own.
// It ends on SIGTERM or /local/quit with the agent's exit code; 2 for bad arguments or a
// non-loopback network list.
#include "agent/agent_main.h"
#include "agent/agent_run.h"
#include "agent/core/agent_profile.h"
#include "tests/support/test_support.h"

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

namespace {

int usage(const char* why) {
    std::fprintf(stderr, "cv_agent_under_test: %s\nusage: cv_agent_under_test --teacher-port <port> --port <port> "
                         "[agent options]\n", why);
    return 2;
}

bool parsePort(const char* text, int* port) {
    char* end = nullptr;
    const long value = std::strtol(text, &end, 10);
    if (!end || *end != '\0' || value < 1 || value > 65535) return false;
    *port = static_cast<int>(value);
    return true;
}

} // namespace

int main(int argc, char** argv) {
    int teacherPort = 0;
    std::vector<std::string> args{"cv_agent_mivo", "--no-tray"};
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        if (a == "--teacher-port") {
            if (i + 1 >= argc || !parsePort(argv[i + 1], &teacherPort)) return usage("--teacher-port needs a port");
            ++i;
        } else {
            args.push_back(a);
        }
    }
    if (teacherPort == 0) return usage("--teacher-port is missing");
    const char* data = std::getenv("LOCALAPPDATA");
    if (!data || !*data) return usage("LOCALAPPDATA must name the agent's own data root");

    ::setenv("CV_AGENT_TEST_NETWORKS", "127.0.0.1/32", 0);
    std::string why;
    if (!cv_test::agentNetworksLoopbackOnly(&why)) return usage(why.c_str());

    const std::string cfgDir = std::string(data) + "/corvelware/cv_agent_mivo/cv_cfg";
    const std::string ini = cfgDir + "/cv_agent_mivo.ini";
    std::error_code ec;
    std::filesystem::create_directories(cfgDir, ec);
    if (!cv_test::fileExists(ini) &&
        !cv_test::writeFile(ini, "[agent]\nteacher_host=127.0.0.1\n"
                                 "[service.processBlacklist]\nenabled=false\n"
                                 "[service.shortcutKeyBlacklist]\nenabled=false\n"))
        return usage("the agent INI could not be written");

    cv_agent::AgentProfile profile = cv_agent::defaultAgentProfile();
    profile.version = cv_agent::kAgentVersion;
    profile.build = cv_agent::kAgentBuild;
    profile.teacherPort = teacherPort;
    std::vector<char*> agentArgv;
    for (std::string& a : args) agentArgv.push_back(&a[0]);
    agentArgv.push_back(nullptr);
    return cv_agent::Agent::run(profile, static_cast<int>(args.size()), agentArgv.data());
}
