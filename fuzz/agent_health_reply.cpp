// Fuzz target: the agent's test of a console's /api/health reply (teacher discovery and the
// origin probe read it from any host on the local network), and the teacher-name cleaning.
#include "agent/tray/health_check.h"

#include <cstddef>
#include <cstdint>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string body(reinterpret_cast<const char*>(data), size);
    cv_agent::HealthInfo info;
    if (cv_agent::readHealthReply(200, body, "127.0.0.2", 29292, &info) && info.teacherName.size() > 64) __builtin_trap();
    cv_agent::readHealthReply(200, body, "127.0.0.2", 29292, nullptr);
    if (cv_agent::cleanTeacherName(body).size() > 64) __builtin_trap();
    return 0;
}
