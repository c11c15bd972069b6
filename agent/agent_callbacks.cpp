#include "agent/agent_callbacks.h"

#include "agent/core/agent_msg_catalog.h"
#include "agent/core/agent_state.h"
#include "agent/tray/tray_placeholder.h"
#include "common/cv_log.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>

namespace cv_agent {

void onSecondInstance(TrayIcon* tray) {
    if (tray) tray->postNotification(msgText("agent.tray.appTitle"), msgText("agent.tray.alreadyRunning"));
    else CVLOG_INFO << "[Agent] second instance launch detected (headless)";
}

void onTeacherPinnedTray(TrayIcon* tray) {
    if (tray) tray->setSettingsEnabled(false);
}

void requestAgentQuit() {
    agentRunning = false;
    if (TrayIcon* tray = activeTray.load()) tray->postQuit();
}

namespace {

int gSignalPipe[2] = {-1, -1};
struct sigaction gOldTerm;
struct sigaction gOldInt;

extern "C" void onQuitSignal(int sig) {
    const int saved = errno;
    const unsigned char byte = static_cast<unsigned char>(sig);
    if (gSignalPipe[1] >= 0) {
        ssize_t ignored = ::write(gSignalPipe[1], &byte, 1);
        (void)ignored;
    }
    errno = saved;
}

} // namespace

QuitSignalWatcher::~QuitSignalWatcher() {
    stop();
}

bool QuitSignalWatcher::start() {
    if (started_) return true;
    if (::pipe2(gSignalPipe, O_CLOEXEC | O_NONBLOCK) != 0) {
        CVLOG_WARN << "[Agent] quit signals not watched: pipe failed, errno=" << errno;
        return false;
    }
    struct sigaction sa {};
    sa.sa_handler = onQuitSignal;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = SA_RESTART;
    ::sigaction(SIGTERM, &sa, &gOldTerm);
    ::sigaction(SIGINT, &sa, &gOldInt);
    const int readFd = gSignalPipe[0];
    thread_ = std::thread([readFd] {
        for (;;) {
            pollfd p{readFd, POLLIN, 0};
            if (::poll(&p, 1, -1) < 0 && errno != EINTR) return;
            unsigned char byte = 0;
            const ssize_t n = ::read(readFd, &byte, 1);
            if (n == 1 && byte == 0) return;   // stop()
            if (n == 1) {
                CVLOG_INFO << "[Agent] quit requested by signal" << static_cast<int>(byte);
                requestAgentQuit();
            }
        }
    });
    started_ = true;
    return true;
}

void QuitSignalWatcher::stop() {
    if (!started_) return;
    started_ = false;
    ::sigaction(SIGTERM, &gOldTerm, nullptr);
    ::sigaction(SIGINT, &gOldInt, nullptr);
    const unsigned char stopByte = 0;
    ssize_t ignored = ::write(gSignalPipe[1], &stopByte, 1);
    (void)ignored;
    if (thread_.joinable()) thread_.join();
    ::close(gSignalPipe[0]);
    ::close(gSignalPipe[1]);
    gSignalPipe[0] = gSignalPipe[1] = -1;
}

} // namespace cv_agent
