// cv_updater: the updater program that the console starts to install its releases.
//   cv_updater --version --json   prints {"schema":1,"app":"cv_updater","version","build","os-arch"}
// The update and recovery runs come with the console's update stage. Exit codes: 0 done, 2 bad
// arguments.

#include "common/platform/platform_id.h"

#include <cstdio>
#include <cstring>

int main(int argc, char** argv) {
    if (argc == 3 && std::strcmp(argv[1], "--version") == 0 && std::strcmp(argv[2], "--json") == 0) {
        const std::string platform = cv_update::currentPlatform();
        std::printf("{\"schema\":1,\"app\":\"cv_updater\",\"version\":\"%s\",\"build\":\"%s\",\"os-arch\":\"%s\"}\n",
                    CV_UPDATER_VERSION, CV_UPDATER_BUILD, platform.c_str());
        std::fflush(stdout);
        return 0;
    }
    std::fputs("Usage: cv_updater --version --json\n", stderr);
    return 2;
}
