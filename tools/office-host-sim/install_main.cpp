// cv_office_host_install: installs the simulated office suite (see host_install.h) for the
// current data root, taking cv_office_host and wpscloudsvr.exe from its own folder.
//   cv_office_host_install --root <InstallRoot> [--hive HKEY_CURRENT_USER|HKEY_LOCAL_MACHINE]
//                          [--version <version>] [--no-version-value] [--relay-port <port>]
// Exit codes: 0 installed, 1 failed, 2 bad arguments.

#include "tools/office-host-sim/host_install.h"

#include "common/platform/registry_file.h"

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

namespace {

std::string ownFolder() {
    char buf[4096];
    const ssize_t n = readlink("/proc/self/exe", buf, sizeof buf - 1);
    if (n <= 0) return ".";
    std::string self(buf, static_cast<size_t>(n));
    const size_t slash = self.rfind('/');
    return slash == std::string::npos ? "." : self.substr(0, slash);
}

void usage(FILE* out) {
    std::fprintf(out,
                 "Usage: cv_office_host_install --root <InstallRoot> [--hive HKEY_CURRENT_USER|HKEY_LOCAL_MACHINE]\n"
                 "                              [--version <version>] [--no-version-value] [--relay-port <port>]\n");
}

} // namespace

int main(int argc, char** argv) {
    cv_office_host_sim::InstallOptions opt;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        if (a == "--help" || a == "-h") {
            usage(stdout);
            return 0;
        }
        if (a == "--no-version-value") {
            opt.recordVersion = false;
            continue;
        }
        if (a != "--root" && a != "--hive" && a != "--version" && a != "--relay-port") {
            std::fprintf(stderr, "[office-host-install] unknown argument: %s\n", a.c_str());
            usage(stderr);
            return 2;
        }
        if (i + 1 >= argc) {
            std::fprintf(stderr, "[office-host-install] %s needs a value\n", a.c_str());
            return 2;
        }
        const std::string v = argv[++i];
        if (a == "--root") {
            opt.installRoot = v;
        } else if (a == "--hive") {
            opt.hive = v;
        } else if (a == "--version") {
            opt.version = v;
        } else {
            char* end = nullptr;
            const long p = std::strtol(v.c_str(), &end, 10);
            if (v.empty() || !end || *end != '\0' || p < 1 || p > 65535) {
                std::fprintf(stderr, "[office-host-install] invalid port: %s\n", v.c_str());
                return 2;
            }
            opt.relayPort = static_cast<int>(p);
        }
    }
    if (opt.installRoot.empty()) {
        usage(stderr);
        return 2;
    }
    const std::string dir = ownFolder();
    opt.hostProgram = dir + "/cv_office_host";
    opt.relayProgram = dir + "/wpscloudsvr.exe";
    std::string error;
    if (!cv_office_host_sim::installOfficeHost(opt, &error)) {
        std::fprintf(stderr, "[office-host-install] %s\n", error.c_str());
        return 1;
    }
    std::printf("[office-host-install] installed in %s (registry %s)\n", opt.installRoot.c_str(),
                cv_common::platform::registryDataBase().c_str());
    return 0;
}
