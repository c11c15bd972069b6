#include "common/office_relay_port.h"

#include "common/env_setting.h"

#include <cstdlib>

namespace cv_common {

int officeRelayPort() {
    long value = 0;
    if (!wholeNumberSetting(std::getenv(kOfficeRelayPortVariable), 65535, &value) || value < 1)
        return kDefaultOfficeRelayPort;
    return static_cast<int>(value);
}

std::string officeRelayBaseUrl() { return "http://127.0.0.1:" + std::to_string(officeRelayPort()); }

} // namespace cv_common
