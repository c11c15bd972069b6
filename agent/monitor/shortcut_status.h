// What the shortcut lock reports to the monitor's status: copied field by field from the blocker's
// own status by the provider that the agent's start-up installs.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace cv_agent {

struct ShortcutStatus {
    bool applied = false;
    std::string mode;        // "hook" or "grab"
    std::string coverage;    // "none", "partial" or "full"
    std::vector<std::string> uncovered;   // combinations the lock lets through
    int32_t keys = 0;        // shortcuts in force
    std::string lastError;
};

} // namespace cv_agent
