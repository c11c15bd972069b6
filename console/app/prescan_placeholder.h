// TEMPORARY: stands in for the recovery pre-scan of the update subsystem until it lands in
// console/update. The real one starts the updater when an interrupted install transaction is
// found; this one always reports "nothing to do". Delete this file and its .cpp, and include the
// real header in console_main.cpp, when the pre-scan exists.
#pragma once

#include <array>
#include <cstdint>
#include <string>

namespace cv_update {

struct PreScanOptions {
    std::string installRoot;
    std::string dataRoot;
    std::string app;
    std::array<bool, 3> skipFlags{{false, false, false}};
    std::int64_t waitTimeoutMs = 0;
};

struct PreScanResult {
    bool exitNow = false;   // the updater took over: end the process with exitCode
    int exitCode = 0;
};

PreScanResult runPreScan(const PreScanOptions& options);

} // namespace cv_update
