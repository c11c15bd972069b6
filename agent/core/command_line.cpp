#include "agent/core/command_line.h"

#include "agent/core/agent_msg_catalog.h"
#include "common/cv_log.h"
#include "common/platform/platform_id.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>

namespace cv_agent {

namespace {

bool is(const char* arg, const char* option) { return std::strcmp(arg, option) == 0; }

// Leading blanks, an optional sign, then digits up to the first other character. False when no
// digit follows, or the value leaves 0..65535.
bool readPort(const char* text, int32_t* out) {
    const char* p = text;
    while (*p == ' ' || *p == '\t' || *p == '\n' || *p == '\r' || *p == '\f' || *p == '\v') ++p;
    bool negative = false;
    if (*p == '+' || *p == '-') {
        negative = *p == '-';
        ++p;
    }
    if (*p < '0' || *p > '9') return false;
    long long value = 0;
    while (*p >= '0' && *p <= '9') {
        value = value * 10 + (*p - '0');
        if (value > 65535) return false;
        ++p;
    }
    if (negative && value != 0) return false;
    *out = static_cast<int32_t>(value);
    return true;
}

// Splits at every comma: pieces before a comma are kept even when empty, the last one only when
// it is not empty.
void appendOrigins(const std::string& text, std::vector<std::string>& out) {
    size_t start = 0;
    for (;;) {
        const size_t comma = text.find(',', start);
        if (comma == std::string::npos) {
            if (start < text.size()) out.push_back(text.substr(start));
            return;
        }
        out.push_back(text.substr(start, comma - start));
        start = comma + 1;
    }
}

} // namespace

bool hasCliFlag(int argc, char** argv, const char* flag) {
    for (int i = 1; i < argc; ++i)
        if (argv[i] && is(argv[i], flag)) return true;
    return false;
}

int printVersion(const AgentProfile& profile, bool asJson) {
    const std::string osArch = cv_update::currentPlatform();
    if (asJson)
        std::printf("{\"schema\":1,\"app\":\"%s\",\"version\":\"%s\",\"build\":\"%s\",\"os-arch\":\"%s\"}\n",
                    profile.appId.c_str(), profile.version.c_str(), profile.build.c_str(), osArch.c_str());
    else
        std::printf("%s %s (build %s) os-arch=%s\n", profile.appId.c_str(), profile.version.c_str(),
                    profile.build.c_str(), osArch.c_str());
    std::fflush(stdout);
    return 0;
}

bool parseCommandLine(int argc, char** argv, CliOptions& options) {
    if (argc < 2) return true;
    for (int i = 1; i < argc; ++i) {
        const char* arg = argv[i] ? argv[i] : "";
        const bool takesValue = is(arg, "--teacher-host") || is(arg, "--port") || is(arg, "--bind-address") ||
                                is(arg, "--allowed-origins");
        if (takesValue) {
            const char* errorKey = is(arg, "--teacher-host") ? "agent.cli.err.teacherHostArg"
                                   : is(arg, "--port")       ? "agent.cli.err.portArg"
                                   : is(arg, "--bind-address") ? "agent.cli.err.bindArg"
                                                               : "agent.cli.err.originsArg";
            if (i + 1 >= argc || !argv[i + 1]) {
                CVLOG_ERROR << msgText(errorKey);
                return false;
            }
            const std::string value = argv[++i];
            if (is(arg, "--teacher-host")) {
                options.teacherHost = value;
            } else if (is(arg, "--bind-address")) {
                options.bindAddress = value;
            } else if (is(arg, "--allowed-origins")) {
                appendOrigins(value, options.allowedOrigins);
            } else if (!readPort(value.c_str(), &options.port)) {
                CVLOG_ERROR << msgText(errorKey) << value;
                return false;
            }
            continue;
        }
        if (is(arg, "--help")) {
            options.help = true;
        } else if (is(arg, "--no-tray")) {
            options.noTray = true;
        } else if (is(arg, "--after-update")) {
            options.afterUpdate = true;
        } else {
            CVLOG_ERROR << msgText("agent.cli.err.unknownOption") << arg;
            return false;
        }
    }
    return true;
}

bool isTerminalOrPipe(int fd) {
    struct stat st {};
    return ::isatty(fd) == 1 || (::fstat(fd, &st) == 0 && S_ISFIFO(st.st_mode));
}

void printUsage(const std::string& programName, const AgentProfile& profile) {
    // Each line's items with the one blank apart that the log puts after each.
    const std::vector<std::string> lines = {
        msgText("agent.cli.usage") + " " + programName + " [options]",
        msgText("agent.cli.options"),
        msgText("agent.cli.opt.teacherHost"),
        msgText("agent.cli.opt.port") + " " + std::to_string(profile.localPort) + " )",
        msgText("agent.cli.opt.bind"),
        msgText("agent.cli.opt.origins"),
        msgText("agent.cli.opt.noTray"),
        msgText("agent.cli.opt.version"),
        msgText("agent.cli.opt.help"),
    };
    for (const std::string& line : lines) CVLOG_INFO << line;
    if (!isTerminalOrPipe(STDOUT_FILENO)) return;
    for (const std::string& line : lines) std::fputs((line + "\n").c_str(), stdout);
    std::fflush(stdout);
}

} // namespace cv_agent
