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
#include <thread>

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
// policy "silent", a message dialog for "force", a balloon otherwise. Off the tray's thread
// (onTrayThread false) the notice is posted as a balloon for either policy.
void reportUpdateCheckOutcome(const UpdateCheckResult& result, TrayIcon* tray, bool onTrayThread = true);
// A Downloaded result: its metadata written beside the executable, the status downloaded.
void recordStagedUpdate(const UpdateCheckResult& result, UpdateInstaller& installer);

// The periodic-check thread: while agentRunning, waits the interval (minutes) in `step` calls of
// one second each, checks (never downloads) and announces a published release through the tray.
void periodicUpdateCheck(UpdateChecker& checker, int intervalMinutes, TrayIcon* tray,
                         const std::function<void()>& step = std::function<void()>());

// The update checks of a run, on a thread of their own so that the loopback API and the tray are
// up meanwhile: with `startupCheck` one checkAndDownload (its pause of up to a minute and the
// download), its outcome reported off the tray's thread and a staged release recorded; then,
// with an interval of at least 1 minute, periodicUpdateCheck. One thread uses the checker.
std::thread startUpdateChecks(UpdateChecker& checker, UpdateInstaller& installer, TrayIcon* tray, bool startupCheck,
                              int intervalMinutes);

// POST /local/update/apply.
AgentServer::Handler handleUpdateApply(UpdateInstaller& installer, bool selfUpdateActive);

// The installer's exam-activity probe: the teacher host's exam-state endpoint on the profile's
// teacher port; Unknown without a teacher host.
ExamActivity examActivityProvider(const ConfigLoader& config, const AgentProfile& profile);

} // namespace cv_agent
