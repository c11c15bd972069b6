// The process's limit of open files (RLIMIT_NOFILE). A server that holds one socket per client
// needs more than the usual soft limit of 1024: both programs raise it to the hard limit at start.
#pragma once

#include <cstdint>
#include <string>

namespace cv_common {

struct OpenFileLimit {
    uint64_t before = 0;   // the soft limit found
    uint64_t soft = 0;     // the soft limit now
    uint64_t hard = 0;
    std::string error;     // why it could not be read or raised; empty when fine
};

// Raises the soft limit to the hard limit (to the kernel's fs.nr_open when the hard limit is
// unlimited) and writes one log line with the values.
OpenFileLimit raiseOpenFileLimit();

} // namespace cv_common
