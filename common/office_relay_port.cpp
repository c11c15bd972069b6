#include "common/office_relay_port.h"

#include <cstdlib>

namespace cv_common {

int officeRelayPort() {
    const char* text = std::getenv(kOfficeRelayPortVariable);
    if (!text || !*text) return kDefaultOfficeRelayPort;
    long value = 0;
    for (const char* p = text; *p; ++p) {
        if (*p < '0' || *p > '9') return kDefaultOfficeRelayPort;
        value = value * 10 + (*p - '0');
        if (value > 65535) return kDefaultOfficeRelayPort;
    }
    return value >= 1 ? static_cast<int>(value) : kDefaultOfficeRelayPort;
}

std::string officeRelayBaseUrl() { return "http://127.0.0.1:" + std::to_string(officeRelayPort()); }

} // namespace cv_common
