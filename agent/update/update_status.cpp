#include "agent/update/update_status.h"

namespace cv_agent {

std::string updateStateName(int state) {
    switch (state) {
    case UpdateDownloaded: return "downloaded";
    case UpdateApplying: return "applying";
    case UpdateFailed: return "failed";
    default: return "idle";
    }
}

AgentUpdateStatus& AgentUpdateStatus::instance() {
    static AgentUpdateStatus* s = new AgentUpdateStatus;
    return *s;
}

void AgentUpdateStatus::set(int state, const std::string& version, const std::string& error) {
    std::lock_guard<std::mutex> lock(mu_);
    s_.state = state;
    s_.version = version;
    s_.error = error;
}

void AgentUpdateStatus::setInstallerTarget(const std::string& path) {
    std::lock_guard<std::mutex> lock(mu_);
    s_.installerTarget = path;
}

AgentUpdateStatus::Snapshot AgentUpdateStatus::snapshot() const {
    std::lock_guard<std::mutex> lock(mu_);
    return s_;
}

} // namespace cv_agent
