// cv_central_sim: the simulated central school platform as a program.
//   cv_central_sim --port <port> [--bind <address>] [--storage <folder>] [--fixture <file>]
//                  [--min-version <version>] [--s3-port <port> --s3-upstream http://<host>:<port>]
//                  [--bucket-root <folder>]
// Runs until SIGINT or SIGTERM. Exit codes: 0 after a signal, 1 when it cannot start, 2 for bad
// arguments.

#include "tools/central-sim/sim_server.h"

#include <pthread.h>
#include <signal.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

void usage(FILE* out) {
    std::fprintf(out,
                 "Usage: cv_central_sim --port <port> [--bind <address>] [--storage <folder>]\n"
                 "                      [--fixture <file>] [--min-version <version>]\n"
                 "                      [--s3-port <port> --s3-upstream http://<host>:<port>]\n"
                 "                      [--bucket-root <folder>]\n"
                 "  --port          port to listen on (0: any free port; the chosen one is printed)\n"
                 "  --bind          address to listen on (default 127.0.0.1)\n"
                 "  --storage       folder for uploaded files (default: a temporary folder, removed at exit)\n"
                 "  --fixture       fixture file (default: the demo fixture)\n"
                 "  --min-version   client version floor served by /sysCommonConfig/getVersion (default 3.0.0)\n"
                 "  --s3-port       port of the S3 front (0: any free port); needs --s3-upstream\n"
                 "  --s3-upstream   the S3-compatible store the front forwards to\n"
                 "  --bucket-root   release bucket folder served under /corvelware_update/ (default: none)\n");
}

} // namespace

int main(int argc, char** argv) {
    cv_central_sim::SimOptions opt;
    opt.logRequests = true;
    bool havePort = false;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        if (a == "--help" || a == "-h") {
            usage(stdout);
            return 0;
        }
        if (a != "--port" && a != "--bind" && a != "--storage" && a != "--fixture" && a != "--min-version"
            && a != "--s3-port" && a != "--s3-upstream"
            && a != "--bucket-root") {
            std::fprintf(stderr, "[central-sim] unknown argument: %s\n", a.c_str());
            usage(stderr);
            return 2;
        }
        if (i + 1 >= argc) {
            std::fprintf(stderr, "[central-sim] %s needs a value\n", a.c_str());
            return 2;
        }
        const std::string v = argv[++i];
        if (a == "--port" || a == "--s3-port") {
            char* end = nullptr;
            const long p = std::strtol(v.c_str(), &end, 10);
            if (v.empty() || !end || *end != '\0' || p < 0 || p > 65535) {
                std::fprintf(stderr, "[central-sim] invalid port: %s\n", v.c_str());
                return 2;
            }
            if (a == "--port") {
                opt.port = static_cast<int>(p);
                havePort = true;
            } else {
                opt.s3Port = static_cast<int>(p);
            }
        } else if (a == "--s3-upstream") {
            opt.s3Upstream = v;
        } else if (a == "--bind") {
            opt.bind = v;
        } else if (a == "--storage") {
            opt.storageDir = v;
        } else if (a == "--fixture") {
            opt.fixturePath = v;
        } else if (a == "--bucket-root") {
            opt.bucketRoot = v;
        } else {
            opt.minVersion = v;
        }
    }
    if ((opt.s3Port >= 0) != !opt.s3Upstream.empty()) {
        std::fprintf(stderr, "[central-sim] --s3-port and --s3-upstream go together\n");
        return 2;
    }
    if (!havePort) {
        std::fprintf(stderr, "[central-sim] --port is required\n");
        usage(stderr);
        return 2;
    }

    // Block the stop signals in every thread; the main thread waits for them below.
    sigset_t stopSignals;
    sigemptyset(&stopSignals);
    sigaddset(&stopSignals, SIGINT);
    sigaddset(&stopSignals, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);

    cv_central_sim::CentralSim sim(opt);
    std::string error;
    if (!sim.start(&error)) {
        std::fprintf(stderr, "[central-sim] cannot start: %s\n", error.c_str());
        return 1;
    }
    std::printf("[central-sim] listening on %s (storage %s, min version %s)\n", sim.baseUrl().c_str(),
                sim.storageDir().c_str(), sim.minVersion().c_str());
    if (sim.s3Port() > 0)
        std::printf("[central-sim] S3 front on %s -> %s\n", sim.s3BaseUrl().c_str(), opt.s3Upstream.c_str());
    std::fflush(stdout);

    int sig = 0;
    sigwait(&stopSignals, &sig);
    std::printf("[central-sim] stopping (%s)\n", sig == SIGINT ? "SIGINT" : "SIGTERM");
    std::fflush(stdout);
    sim.stop();
    return 0;
}
