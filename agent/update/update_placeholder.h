// TEMPORARY stand-in for the agent's self-update until it is built: an installer with nothing staged, a checker that finds no update, a reporter that skips, an apply route that answers "agent.api.update.notActive"; the update-section readers, the platform name, the executable path and the staging path are real.
#pragma once

#include "agent/core/agent_profile.h"
#include "agent/core/agent_server.h"
#include "agent/core/run_records.h"

#include <functional>
#include <mutex>
#include <string>

namespace cv_agent {

class ConfigLoader;
class TrayIcon;

// "linux".
std::string platformName();
// The full path of the running executable; empty when unknown.
std::string currentExePath();
// The path followed by ".new"; empty for an empty path.
std::string stagingPathFor(const std::string& path);

// The update section of the effective configuration, one key each, under the configuration's
// mutex. A missing or non-object section, a missing key, or a value of another type gives the
// default: enabled true, check_interval 360, report_interval 30 (minutes; integers also take a
// boolean as 0/1 and a real cut to an integer), policy_override "none", manifest_path the
// profile's release-manifest route, download_path "".
bool readUpdateEnabled(const ConfigLoader& config);
int readUpdateCheckInterval(const ConfigLoader& config);
int readUpdateReportInterval(const ConfigLoader& config);
std::string readUpdatePolicyOverride(const ConfigLoader& config);
std::string readUpdateManifestPath(const ConfigLoader& config, const AgentProfile& profile);
std::string readUpdateDownloadPath(const ConfigLoader& config);

// The process-wide update status: 0 idle, 1 downloaded, 2 applying, 3 failed.
class AgentUpdateStatus {
public:
    struct Snapshot {
        int state = 0;
        std::string version;
        std::string error;
        std::string installerTarget;
    };
    static AgentUpdateStatus& instance();
    void set(int state, const std::string& version, const std::string& error);
    void setInstallerTarget(const std::string& path);
    Snapshot snapshot() const;

private:
    mutable std::mutex mu_;
    Snapshot s_;
};

struct StagedMeta {
    std::string version;
    std::string build;
    std::string digest;
};

// Installs a staged update over the running executable; nothing is ever staged for now.
class UpdateInstaller {
public:
    void setExePath(const std::string& path) { exePath_ = path; }
    std::string exePath() const { return exePath_.empty() ? currentExePath() : exePath_; }
    void cleanupPreviousBinary() {}
    std::string stagedPath() const { return stagingPathFor(exePath()); }
    bool hasPendingUpdate() const { return false; }
    bool readStagedMeta(StagedMeta* meta) const;

private:
    std::string exePath_;
};

struct UpdateCheckResult {
    bool ok = false;
    bool updateAvailable = false;
    bool downloaded = false;
    std::string version;
    std::string message;
};

// Checks the console for a newer release; finds none for now.
class UpdateChecker {
public:
    void setConfig(const UpdateConfig& config) { config_ = config; }
    void setTeacherBaseProvider(std::function<std::string()> provider) { baseProvider_ = std::move(provider); }
    void setDownloadDir(const std::string& dir) { downloadDir_ = dir; }
    void setCurrentVersion(const std::string& version, const std::string& build) {
        version_ = version;
        build_ = build;
    }
    void setStagingPath(const std::string& path) { stagingPath_ = path; }
    UpdateCheckResult checkAndDownload();

    const UpdateConfig& config() const { return config_; }
    const std::string& downloadDir() const { return downloadDir_; }

private:
    UpdateConfig config_;
    std::function<std::string()> baseProvider_;
    std::string downloadDir_;
    std::string version_;
    std::string build_;
    std::string stagingPath_;
};

// Reports the agent to the console; skips with a log line for now.
class AgentReporter {
public:
    void setConfig(const ReportConfig& config) { config_ = config; }
    void setTeacherBaseProvider(std::function<std::string()> provider) { baseProvider_ = std::move(provider); }
    void report();
    const ReportConfig& config() const { return config_; }

private:
    ReportConfig config_;
    std::function<std::string()> baseProvider_;
};

void reportUpdateCheckOutcome(const UpdateCheckResult& result, TrayIcon* tray);
void recordStagedUpdate(const UpdateCheckResult& result, UpdateInstaller& installer);

// The update-check thread: waits the interval (minutes) in steps of `stepMs` while the agent
// runs, checks, and repeats until agentRunning is false.
void periodicUpdateCheck(UpdateChecker& checker, int intervalMinutes, TrayIcon* tray, int stepMs = 1000);

// POST /local/update/apply: for now always "agent.api.update.notActive".
AgentServer::Handler handleUpdateApply(UpdateInstaller& installer, bool selfUpdateWired);

// Starts the executable with "--after-update"; for now always false with the reason.
bool relaunchAfterUpdate(const std::string& exePath, std::string* error);

} // namespace cv_agent
