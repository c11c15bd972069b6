#include "agent/core/agent_state.h"

#include <mutex>

namespace cv_agent {

std::atomic<bool> agentRunning{true};
std::atomic<TrayIcon*> activeTray{nullptr};
std::atomic<AgentServer*> activeServer{nullptr};

namespace {

std::mutex& relaunchMutex() {
    static std::mutex mu;
    return mu;
}

std::string& relaunchPath() {
    static std::string path;
    return path;
}

} // namespace

void setPendingRelaunchPath(const std::string& path) {
    std::lock_guard<std::mutex> lock(relaunchMutex());
    relaunchPath() = path;
}

std::string takePendingRelaunchPath() {
    std::lock_guard<std::mutex> lock(relaunchMutex());
    std::string out;
    out.swap(relaunchPath());
    return out;
}

} // namespace cv_agent
