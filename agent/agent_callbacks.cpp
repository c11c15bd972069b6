#include "agent/agent_callbacks.h"

#include "agent/agent_page.h"
#include "agent/core/agent_msg_catalog.h"
#include "agent/core/agent_state.h"
#include "agent/core/client_cfg.h"
#include "agent/core/config_loader.h"
#include "agent/tray/tray_icon.h"
#include "common/cv_log.h"
#include "webpage/page_open.h"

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
    if (tray && ConfigLoader::instance().isTeacherPinConfirmed()) tray->setSettingsEnabled(false);
}

std::string teacherHostDisplay() {
    const std::string host = ConfigLoader::instance().teacherHost();
    return host.empty() ? msgText("agent.info.unconfigured") : host;
}

void onSettings(TrayIcon* tray, TeacherCandidateList& candidates, int teacherPort) {
    ConfigLoader& config = ConfigLoader::instance();
    const bool pinned = config.isTeacherHostPinned();
    const std::string pinnedHost = config.teacherHost();
    if (pinned && config.isTeacherPinConfirmed()) {
        CVLOG_INFO << "[Agent] settings ignored: teacher endpoint pinned to" << pinnedHost << "(restart required)";
        return;
    }
    if (!tray) return;
    TeacherEndpoint endpoint;
    endpoint.host = pinnedHost;
    endpoint.port = teacherPort;
    endpoint.name = config.teacherName();
    std::vector<TeacherEndpoint> list;
    {
        std::lock_guard<std::mutex> lock(candidates.mu);
        list = candidates.list;
    }
    if (!tray->showSettingsDialog(endpoint, list)) return;
    const std::string title = msgText("agent.tray.settings.title");
    if (pinned && normalizeTeacherHost(endpoint.host) != pinnedHost) {
        // The run is pinned to its host: only that host can be saved (which confirms the pin).
        CVLOG_INFO << "[Agent] settings ignored: teacher endpoint pinned to" << pinnedHost << "(restart required)";
        tray->postNotification(title, msgText("agent.tray.save.failed"));
        return;
    }
    if (!config.setTeacherHost(endpoint.host, endpoint.name)) {
        CVLOG_ERROR << "[Agent] failed to persist teacher endpoint to config file";
        tray->postNotification(title, msgText("agent.tray.save.failed"));
        return;
    }
    ClientCfg::instance().startRefresh(2000);
    {
        std::lock_guard<std::mutex> lock(candidates.mu);
        candidates.list.clear();
    }
    if (pinned && config.isTeacherPinConfirmed()) tray->setSettingsEnabled(false);
    tray->postNotification(title, msgText("agent.tray.save.ok"));
}

std::string infoText() {
    ConfigLoader& config = ConfigLoader::instance();
    std::string services;
    for (const char* name : {"processBlacklist", "shortcutKeyBlacklist"}) {
        if (!config.isServiceEnabled(name)) continue;
        if (!services.empty()) services += ", ";
        services += name;
    }
    return msgText("agent.info.teacherHost") + teacherHostDisplay() + "\n" + msgText("agent.info.localPort") +
           std::to_string(config.localPort()) + "\n" + msgText("agent.info.heartbeat") +
           msgText("agent.info.heartbeatDisabled") + msgText("agent.info.services") +
           (services.empty() ? msgText("agent.info.none") : services);
}

std::string aboutText() {
    return msgText("agent.about.body") + msgText("agent.info.teacherHost") + teacherHostDisplay() + "\n" +
           msgText("agent.info.localPort") + std::to_string(ConfigLoader::instance().localPort());
}

void onShowInfo(TrayIcon* tray) {
    const std::string text = infoText();
    if (tray) tray->showMessageDialog(msgText("agent.tray.info.title"), text);
}

void onAbout(TrayIcon* tray) {
    const std::string text = aboutText();
    if (tray) tray->showMessageDialog(msgText("agent.tray.about.title"), text);
}

void onQuit() {
    TrayIcon* tray = activeTray.load();
    if (tray && !tray->confirm(msgText("agent.quit.confirm.title"), msgText("agent.quit.confirm.body"))) return;
    std::string detail;
    const int closed = cv_webpage::closePage(agentBrowserConfig(), &detail);
    CVLOG_INFO << "exit: closed pages=" + std::to_string(closed) << detail;
    agentRunning = false;
    if (tray) tray->postQuit();
}

void shortcutHook(bool on, const std::vector<std::string>& shortcuts) {
    ShortcutBlacklist::instance().apply(on && ClientCfg::instance().serviceEnabled("shortcutKeyBlacklist", true),
                                        shortcuts);
}

ShortcutStatus shortcutStatus() {
    const ShortcutBlacklist::Status s = ShortcutBlacklist::instance().status();
    ShortcutStatus out;
    out.applied = s.applied;
    out.mode = s.mode;
    out.coverage = s.coverage;
    out.uncovered = s.uncovered;
    out.keys = s.keys;
    out.lastError = s.lastError;
    return out;
}

void applyClientCfgBeforeOpen(const std::string&, cv_webpage::BrowserConfig& config) {
    ClientCfg::instance().fetch(500);
    applyRemoteOpenMode(config);
    applyRemoteShortcutSwitch();
}

void applyRemoteOpenMode(cv_webpage::BrowserConfig& config) {
    const std::string mode = ClientCfg::instance().openMode();
    if (mode == "app") config.openMode = cv_webpage::App;
    else if (mode == "kiosk") config.openMode = cv_webpage::Kiosk;
    if (config.openMode == cv_webpage::Kiosk) config.startMaximized = false;
}

void applyRemoteShortcutSwitch() {
    if (ClientCfg::instance().serviceEnabled("shortcutKeyBlacklist", true)) return;
    CVLOG_INFO << "[ClientCfg] shortcut blacklist disabled remotely; releasing lock";
    ShortcutBlacklist::instance().setActive(false);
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
