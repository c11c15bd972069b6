// The agent's process-wide update status, reported by GET /local/status: one state with the
// release it concerns and the last error, and the executable the installer replaces. Every
// access holds the status's mutex.
#pragma once

#include <mutex>
#include <string>

namespace cv_agent {

enum AgentUpdateState : int { UpdateIdle = 0, UpdateDownloaded = 1, UpdateApplying = 2, UpdateFailed = 3 };

// "idle", "downloaded", "applying", "failed"; any other state "idle".
std::string updateStateName(int state);

class AgentUpdateStatus {
public:
    struct Snapshot {
        int state = UpdateIdle;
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

} // namespace cv_agent
