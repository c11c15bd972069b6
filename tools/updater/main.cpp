// cv_updater: the updater program that the console starts to install its releases.
//   cv_updater --version --json   prints {"schema":1,"app":"cv_updater","version","build","os-arch"}
//   cv_updater --auto --app A --channel C --install-root R --wait-pid P [--relaunch]
//              --update-base B1,B2,... [--kill-timeout S]
//   cv_updater --recover --app A --install-root R --wait-pid 0 [--relaunch]
// Exit codes: 0 done (also no update, cancelled, recovered), 1 failed, 2 bad arguments,
// 3 rolled back, 14 install root not writable, 23 install root locked by another run.

#include "common/platform/platform_id.h"
#include "tools/updater/updater_run.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

int main(int argc, char** argv) {
    if (argc == 3 && std::strcmp(argv[1], "--version") == 0 && std::strcmp(argv[2], "--json") == 0) {
        const std::string platform = cv_update::currentPlatform();
        std::printf("{\"schema\":1,\"app\":\"cv_updater\",\"version\":\"%s\",\"build\":\"%s\",\"os-arch\":\"%s\"}\n",
                    CV_UPDATER_VERSION, CV_UPDATER_BUILD, platform.c_str());
        std::fflush(stdout);
        return 0;
    }
    std::vector<std::string> args(argv + 1, argv + argc);
    cv_updater::RunOptions options;
    std::string error;
    if (!cv_updater::parseArguments(args, &options, &error)) {
        std::fprintf(stderr, "cv_updater: %s\n", error.c_str());
        std::fputs("Usage: cv_updater --version --json | --auto ... | --recover ...\n", stderr);
        return cv_updater::kExitUsage;
    }
    // The run outlives the console that started it and writes only its log file: the console's
    // standard streams (often a pipe whose reader is gone once the console ended) are not
    // handed on to the programs it runs.
    const int devnull = ::open("/dev/null", O_RDWR | O_CLOEXEC);
    if (devnull >= 0) {
        for (int fd = 0; fd <= 2; ++fd) ::dup2(devnull, fd);
        if (devnull > 2) ::close(devnull);
    }
    // A full disk must show up as a failed write (EFBIG), not end the run.
    ::signal(SIGXFSZ, SIG_IGN);
    ::signal(SIGPIPE, SIG_IGN);
    return cv_updater::runUpdater(options);
}
