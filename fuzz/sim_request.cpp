// Fuzz target: the simulated central platform's handling of what a client sends on one
// connection (the platform API, the Upyun side, the release bucket, materials and the control
// API), served in memory through its connection front. The state a request leaves (sessions,
// faults, the clock) is reset after each input.
#include "tools/central-sim/sim_server.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

namespace {

cv_central_sim::CentralSim* gSim = nullptr;

const char kReset[] =
    "DELETE /__sim/faults HTTP/1.1\r\nHost: sim\r\nContent-Length: 0\r\n\r\n"
    "POST /__sim/reset HTTP/1.1\r\nHost: sim\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    cv_central_sim::SimOptions options;
    options.bind = "127.0.0.1";
    options.threads = 1;
    gSim = new cv_central_sim::CentralSim(options);
    std::string error;
    if (!gSim->start(&error)) std::abort();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string reply = gSim->serveBytes(std::string(reinterpret_cast<const char*>(data), size));
    if (!reply.empty() && reply.compare(0, 9, "HTTP/1.1 ") != 0) std::abort();
    if (gSim->serveBytes(kReset).find("HTTP/1.1 200") == std::string::npos) std::abort();
    return 0;
}
