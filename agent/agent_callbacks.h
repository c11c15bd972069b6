// The small callables the run function hands out: a second start of the agent, a pinned teacher,
// and the quit request of SIGTERM and SIGINT.
#pragma once

#include <atomic>
#include <thread>

namespace cv_agent {

class TrayIcon;

// A second start sent "ACTIVATE": the tray's "already running" notice, or a log line headless.
void onSecondInstance(TrayIcon* tray);

// The teacher host was pinned: the tray stops offering its settings item.
void onTeacherPinnedTray(TrayIcon* tray);

// Clears agentRunning and posts a quit to activeTray (when one is published).
void requestAgentQuit();

// SIGTERM and SIGINT as a quit request: the handlers only write to a pipe; a watcher thread reads
// it and calls requestAgentQuit. stop() (also the destructor) puts the previous handlers back.
class QuitSignalWatcher {
public:
    QuitSignalWatcher() = default;
    ~QuitSignalWatcher();
    QuitSignalWatcher(const QuitSignalWatcher&) = delete;
    QuitSignalWatcher& operator=(const QuitSignalWatcher&) = delete;

    bool start();
    void stop();

private:
    std::thread thread_;
    bool started_ = false;
};

} // namespace cv_agent
