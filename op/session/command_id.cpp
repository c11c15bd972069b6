#include "op/session/command_id.h"

#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <ctime>

namespace cv_op {

std::string makeCommandId() {
    static std::atomic<uint32_t> counter{0};
    const uint32_t n = counter.fetch_add(1);
    const std::time_t now = std::time(nullptr);
    std::tm utc{};
    ::gmtime_r(&now, &utc);
    const uint32_t pid = static_cast<uint32_t>(::getpid()) & 0xFFFFu;
    const uint32_t suffix = ((pid * 0x9E37u) ^ n) & 0xFFFFu;
    char buf[40];
    std::snprintf(buf, sizeof buf, "%04d%02d%02dT%02d%02d%02d-%04x", utc.tm_year + 1900, utc.tm_mon + 1, utc.tm_mday,
                  utc.tm_hour, utc.tm_min, utc.tm_sec, static_cast<unsigned>(suffix));
    return buf;
}

} // namespace cv_op
