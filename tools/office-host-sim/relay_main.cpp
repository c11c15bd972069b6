// wpscloudsvr.exe: the simulated office add-in relay as a program, started through the
// ksoWPSCloudSvr protocol with the launch URL as its argument.
//   wpscloudsvr.exe [--port <port>] [--version-text <text>] [--jsaddons <folder>] [--control <file>] [<launch URL>...]
// Listens on 127.0.0.1 at the relay port setting (CV_WPS_RELAY_PORT, else 58890) unless --port.
// Runs until SIGINT or SIGTERM. Exit codes: 0 after a signal, 1 when it cannot listen (another
// relay holds the port), 2 for bad arguments.

#include "common/cv_file.h"
#include "tools/office-host-sim/office_relay.h"

#include <pthread.h>
#include <signal.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

namespace {

void usage(FILE* out) {
    std::fprintf(out,
                 "Usage: wpscloudsvr.exe [--port <port>] [--version-text <text>] [--jsaddons <folder>] [--control <file>] [<launch URL>...]\n"
                 "  --port          port on 127.0.0.1 (default: $CV_WPS_RELAY_PORT, else 58890; 0: any free port, printed)\n"
                 "  --version-text  the /version answer (default \"1.0.3\" and CR LF)\n"
                 "  --jsaddons      the add-in folder (default <roaming data>/kingsoft/wps/jsaddons)\n"
                 "  --control       a JSON file {\"reactions\": ..., \"faults\": ...} applied before serving\n");
}

} // namespace

int main(int argc, char** argv) {
    cv_office_host_sim::RelayOptions opt;
    opt.logRequests = true;
    std::vector<std::string> urls;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        if (a == "--help" || a == "-h") {
            usage(stdout);
            return 0;
        }
        if (a == "--port" || a == "--version-text" || a == "--jsaddons" || a == "--control") {
            if (i + 1 >= argc) {
                std::fprintf(stderr, "[wpscloudsvr] %s needs a value\n", a.c_str());
                return 2;
            }
            const std::string v = argv[++i];
            if (a == "--port") {
                char* end = nullptr;
                const long p = std::strtol(v.c_str(), &end, 10);
                if (v.empty() || !end || *end != '\0' || p < 0 || p > 65535) {
                    std::fprintf(stderr, "[wpscloudsvr] invalid port: %s\n", v.c_str());
                    return 2;
                }
                opt.port = static_cast<int>(p);
            } else if (a == "--version-text") {
                opt.versionText = v;
            } else if (a == "--control") {
                std::string text;
                if (!cv_common::CvFile::readFile(v, text) ||
                    !(opt.startupControl = nlohmann::json::parse(text, nullptr, false)).is_object()) {
                    std::fprintf(stderr, "[wpscloudsvr] unreadable control file: %s\n", v.c_str());
                    return 2;
                }
            } else {
                opt.jsaddonsDir = v;
            }
            continue;
        }
        if (a.size() > 1 && a[0] == '-') {
            std::fprintf(stderr, "[wpscloudsvr] unknown argument: %s\n", a.c_str());
            usage(stderr);
            return 2;
        }
        urls.push_back(a);
    }

    sigset_t stopSignals;
    sigemptyset(&stopSignals);
    sigaddset(&stopSignals, SIGINT);
    sigaddset(&stopSignals, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);

    cv_office_host_sim::OfficeRelay relay(opt);
    std::string error;
    if (!relay.start(&error)) {
        std::fprintf(stderr, "[wpscloudsvr] cannot start: %s\n", error.c_str());
        return 1;
    }
    std::string launched;
    for (const std::string& u : urls) launched += (launched.empty() ? "" : " ") + u;
    std::fprintf(stderr, "[wpscloudsvr] listening on %s (launch: %s, add-ins: %s)\n", relay.baseUrl().c_str(),
                 launched.empty() ? "-" : launched.c_str(), relay.jsaddonsDir().c_str());

    int sig = 0;
    sigwait(&stopSignals, &sig);
    std::fprintf(stderr, "[wpscloudsvr] stopping (%s)\n", sig == SIGINT ? "SIGINT" : "SIGTERM");
    relay.stop();
    return 0;
}
