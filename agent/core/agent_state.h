// The agent's process-wide run state, published by the run function for the other parts:
//
//   agentRunning        true until a quit request or the shutdown clears it; every worker loop
//                       reads it at least once a second
//   activeTray          the tray object while the tray runs (null in headless mode)
//   activeServer        the local HTTP server while it runs
//   pendingRelaunchPath the executable to start with "--after-update" at shutdown
//
// Other parts end the agent only by clearing agentRunning and posting a quit to activeTray.
#pragma once

#include <atomic>
#include <string>

namespace cv_agent {

class TrayIcon;
class AgentServer;

extern std::atomic<bool> agentRunning;
extern std::atomic<TrayIcon*> activeTray;
extern std::atomic<AgentServer*> activeServer;

// Under its own mutex.
void setPendingRelaunchPath(const std::string& path);
// The stored path, leaving it empty.
std::string takePendingRelaunchPath();

} // namespace cv_agent
