// Fuzz target: the agent's test of a console's /api/health reply (teacher discovery and the
// origin probe read it from any host on the local network).
#include "agent/tray/tray_placeholder.h"

#include <cstddef>
#include <cstdint>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string body(reinterpret_cast<const char*>(data), size);
    cv_agent::TeacherEndpoint found;
    cv_agent::Discovery::isSuiteHealthReply(200, body, &found);
    cv_agent::Discovery::isSuiteHealthReply(200, body, nullptr);
    return 0;
}
