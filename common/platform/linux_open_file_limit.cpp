#include "common/platform/open_file_limit.h"

#include "common/cv_log.h"

#include <sys/resource.h>

#include <cerrno>
#include <cstring>
#include <fstream>

namespace cv_common {

namespace {

// fs.nr_open: the most any process may open; 0 when it cannot be read.
uint64_t kernelOpenMax() {
    std::ifstream in("/proc/sys/fs/nr_open");
    uint64_t value = 0;
    if (!(in >> value)) return 0;
    return value;
}

} // namespace

OpenFileLimit raiseOpenFileLimit() {
    OpenFileLimit out;
    rlimit lim{};
    if (::getrlimit(RLIMIT_NOFILE, &lim) != 0) {
        out.error = std::string("getrlimit: ") + std::strerror(errno);
        CVLOG_WARN << "[limits] open files: cannot read the limit:" << out.error;
        return out;
    }
    out.before = out.soft = static_cast<uint64_t>(lim.rlim_cur);
    out.hard = static_cast<uint64_t>(lim.rlim_max);
    rlim_t target = lim.rlim_max;
    if (target == RLIM_INFINITY) {
        const uint64_t kernel = kernelOpenMax();
        if (kernel > 0) target = static_cast<rlim_t>(kernel);
    }
    if (lim.rlim_cur < target) {
        rlimit raised = lim;
        raised.rlim_cur = target;
        if (::setrlimit(RLIMIT_NOFILE, &raised) == 0) out.soft = static_cast<uint64_t>(target);
        else out.error = std::string("setrlimit: ") + std::strerror(errno);
    }
    const std::string values = std::to_string(out.soft) + " (soft limit was " + std::to_string(out.before) +
                               ", hard limit " + std::to_string(out.hard) + ")";
    if (out.error.empty()) CVLOG_INFO << "[limits] open files: " + values;
    else CVLOG_WARN << "[limits] open files: " + values + ", not raised: " + out.error;
    return out;
}

} // namespace cv_common
