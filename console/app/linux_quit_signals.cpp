// SIGTERM and SIGINT through a self-pipe: the handler only writes the signal number into the pipe;
// a QSocketNotifier on the GUI thread reads it and runs the quit callback there.
#include "console/app/quit_signals.h"

#include "common/qt/cv_log_qt.h"

#include <QObject>
#include <QSocketNotifier>

#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <unistd.h>

namespace cv_mivo {

namespace {

int g_pipe[2] = {-1, -1};
std::function<void(int)> g_onQuit;

void onSignal(int sig) {
    const int saved = errno;
    const unsigned char b = static_cast<unsigned char>(sig);
    if (g_pipe[1] >= 0) {
        ssize_t n = ::write(g_pipe[1], &b, 1);
        (void)n;
    }
    errno = saved;
}

const char* signalName(int sig) {
    switch (sig) {
    case SIGTERM: return "SIGTERM";
    case SIGINT: return "SIGINT";
    default: return "signal";
    }
}

} // namespace

bool installQuitSignalHandlers(QObject* context, std::function<void(int)> onQuit) {
    g_onQuit = std::move(onQuit);
    if (g_pipe[0] >= 0) return true;
    if (::pipe2(g_pipe, O_CLOEXEC | O_NONBLOCK) != 0) {
        CVLOGQT_WARN << "[signal] cannot create the signal pipe, errno=" << errno;
        g_pipe[0] = g_pipe[1] = -1;
        return false;
    }
    auto* notifier = new QSocketNotifier(g_pipe[0], QSocketNotifier::Read, context);
    QObject::connect(notifier, &QSocketNotifier::activated, notifier, [] {
        unsigned char b = 0;
        int last = 0;
        while (::read(g_pipe[0], &b, 1) == 1) last = b;
        if (last == 0) return;
        CVLOGQT_INFO << "[signal]" << signalName(last) << "received — quitting";
        if (g_onQuit) g_onQuit(last);
    });

    struct sigaction sa {};
    sa.sa_handler = &onSignal;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = SA_RESTART;
    bool ok = true;
    for (int sig : {SIGTERM, SIGINT}) {
        if (::sigaction(sig, &sa, nullptr) != 0) {
            CVLOGQT_WARN << "[signal] cannot install the handler for" << signalName(sig) << "errno=" << errno;
            ok = false;
        }
    }
    return ok;
}

} // namespace cv_mivo
