// The agent's self-update as the run function wires it: the update section's readers, the
// start-up check's log lines and tray notices, the recording of a staged release, the periodic
// check, the apply route and the exam-activity provider.
#pragma once

#include "agent/core/agent_profile.h"
#include "agent/core/agent_server.h"
#include "agent/core/run_records.h"
#include "agent/update/update_checker.h"
#include "agent/update/update_installer.h"
#include "agent/update/update_status.h"

#include <functional>
#include <string>

namespace cv_agent {

class ConfigLoader;
class TrayIcon;

// "linux".
std::string platformName();

// The longest check or report interval, in minutes (one week).
constexpr int kMaxUpdateIntervalMinutes = 10080;

// The update section of the effective configuration, one key each, under the configuration's
// mutex. A missing or non-object section, a missing key, or a value of another type gives the
// default: enabled true, check_interval 360, report_interval 30 (minutes; integers also take a
// boolean as 0/1 and a real cut to an integer; above a week they are a week), policy_override
// "none", manifest_path the profile's release-manifest route, download_path "".
bool readUpdateEnabled(const ConfigLoader& config);
int readUpdateCheckInterval(const ConfigLoader& config);
int readUpdateReportInterval(const ConfigLoader& config);
std::string readUpdatePolicyOverride(const ConfigLoader& config);
std::string readUpdateManifestPath(const ConfigLoader& config, const AgentProfile& profile);
std::string readUpdateDownloadPath(const ConfigLoader& config);

// The log line of a check result and, for a staged release with a tray, its notice: none for
// policy "silent", a message dialog for "force", a balloon otherwise.
void reportUpdateCheckOutcome(const UpdateCheckResult& result, TrayIcon* tray);
// A Downloaded result: its metadata written beside the executable, the status downloaded.
void recordStagedUpdate(const UpdateCheckResult& result, UpdateInstaller& installer);

// The periodic-check thread: while agentRunning, waits the interval (minutes) in `step` calls of
// one second each, checks (never downloads) and announces a published release through the tray.
void periodicUpdateCheck(UpdateChecker& checker, int intervalMinutes, TrayIcon* tray,
                         const std::function<void()>& step = std::function<void()>());

// POST /local/update/apply.
AgentServer::Handler handleUpdateApply(UpdateInstaller& installer, bool selfUpdateActive);

// The installer's exam-activity probe: the teacher host's exam-state endpoint on the profile's
// teacher port; Unknown without a teacher host.
ExamActivity examActivityProvider(const ConfigLoader& config, const AgentProfile& profile);

} // namespace cv_agent
