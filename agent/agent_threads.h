// What the run function prepares for the local server and the worker threads it starts: the
// allowed origins and teacher ports, the update and report settings, and the bodies of the
// operation ticker and the report thread.
#pragma once

#include "agent/core/agent_profile.h"
#include "agent/core/run_records.h"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace cv_agent {

class ConfigLoader;

// "http://<host>:<port>" for each known teacher port; nothing without a host.
std::vector<std::string> assembleAllowedOrigins(const std::string& teacherHost, const std::vector<int32_t>& knownPorts);

// The configured origins, the teacher host's origins, then "http://127.0.0.1:<port>" and
// "http://localhost:<port>" for each known port; empty entries and repeats dropped, order kept.
std::vector<std::string> buildAllowedOrigins(const std::vector<std::string>& configured, const std::string& teacherHost,
                                             const std::vector<int32_t>& knownPorts);

// The profile's teacher port first, then every other known port in the profile's order.
std::vector<int32_t> buildAllowedPorts(const AgentProfile& profile);

// The update folder: the executable's folder, replaced by an absolute download path ("/" first or
// ":" second) or by any path when the folder is unknown, else folder + "/" + path.
std::string resolveDownloadDir(const std::string& exeDir, const std::string& downloadPath);

UpdateConfig buildUpdateConfig(const ConfigLoader& config, const AgentProfile& profile);
ReportConfig buildReportConfig(const ConfigLoader& config, const AgentProfile& profile);
StudentRelayConfig buildRelayConfig(const AgentProfile& profile);

// The monitor's upload prefix from the teacher API prefix: a trailing "student/" and then every
// trailing "/" removed; "/api/mivo" when nothing is left.
std::string monitorApiPrefix(const std::string& teacherApiPrefix);

// Which of the run's own worker threads start (the operation ticker aside, which runs in both
// modes whenever there is an engine).
struct ThreadPlan {
    bool discoveryRetry = false;
    bool updateCheck = false;
    bool report = false;
};
ThreadPlan planThreads(bool trayMode, bool teacherHostEmptyAtStart, bool selfUpdateWired, int checkIntervalMinutes,
                       int reportIntervalMinutes);

using SleepUntil = std::function<void(std::chrono::steady_clock::time_point)>;

// The operation ticker: while `running`, sleeps until one second after now, then (still running)
// ticks; every 30th tick is followed by a sweep.
void runOpTicker(const std::atomic<bool>& running, const std::function<void()>& tick,
                 const std::function<void()>& sweep, const SleepUntil& sleepUntil);

// The report thread: while `running`, waits intervalMinutes x 60 steps (each `step`, stopping
// early once `running` is false), then reports when still running.
void runReportLoop(const std::atomic<bool>& running, int intervalMinutes, const std::function<void()>& report,
                   const std::function<void()>& step);

// The step of the tray-mode report thread; empty: one second. Set before Agent::run starts (an
// in-process run that must not wait real minutes between reports).
extern std::function<void()> reportLoopStep;

} // namespace cv_agent
