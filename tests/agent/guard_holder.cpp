// A second program for the single-instance tests: takes the agent's guard and reports.
//
//   cv_agent_guard_holder <key>   prints "acquired <result>", then "activated" for each ACTIVATE,
//                                 until its standard input closes
#include "agent/core/single_instance.h"

#include <unistd.h>

#include <cstdio>

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: %s <key>\n", argv[0]);
        return 2;
    }
    cv_agent::SingleInstance guard(argv[1]);
    guard.setActivationCallback([] {
        std::printf("activated\n");
        std::fflush(stdout);
    });
    const int r = guard.acquire();
    std::printf("acquired %d\n", r);
    std::fflush(stdout);
    if (r != cv_agent::SingleInstance::Acquired) return 1;
    char buf[64];
    while (::read(STDIN_FILENO, buf, sizeof buf) > 0) {
    }
    guard.stop();
    return 0;
}
