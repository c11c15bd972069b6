// Ending the office suite's processes before a deployment and at an environment reset, and the
// report of what still runs (see wps_driver.h). Only this user's processes under this program's
// data root are seen, as the SDK's by-name kill sees them.
#include "op/driver/wps_driver.h"

#include "common/cv_log.h"
#include "common/platform/process_list.h"
#include "op/wpssdk/sys_utils.h"

#include <unistd.h>

#include <chrono>
#include <mutex>
#include <thread>
#include <vector>

namespace cv_op {

namespace {

std::string lowerAscii(std::string s) {
    for (char& c : s)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return s;
}

} // namespace

void WpsDriver::recycleWpsProcesses(const std::string& why) {
    static std::mutex recycling;
    std::lock_guard<std::mutex> g(recycling);
    // The relay's cloud service stays: it is only reported.
    for (const char* name : {"wps", "et", "wpp", "wpsoffice", "wpspdf"}) cv_wpssdk::killProcessExact(name);
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    CVLOG_INFO << "wps driver: recycled WPS Office processes (" << why << ")";
    CVLOG_INFO << "[wps_filelock] recycle done why=" << why << " procs=" << findWpsProcesses();
}

std::string WpsDriver::findWpsProcesses(const std::string& procRoot) {
    std::vector<cv_common::platform::ProcessEntry> all;
    if (!cv_common::platform::listProcesses(&all, procRoot)) return "unavailable";
    const std::string root = cv_common::platform::currentDataRoot();
    const int64_t uid = static_cast<int64_t>(::getuid());
    const int64_t self = static_cast<int64_t>(::getpid());
    std::string out;
    if (!root.empty()) {
        for (const auto& p : all) {
            if (p.uid != uid || p.pid == self || p.dataRoot != root) continue;
            const std::string name = lowerAscii(p.name);
            if (name != "wps.exe" && name != "et.exe" && name != "wpp.exe" && name != "wpscloudsvr.exe") continue;
            if (!out.empty()) out += ",";
            out += p.name + "(" + std::to_string(p.pid) + ")";
        }
    }
    return out.empty() ? "none" : out;
}

} // namespace cv_op
