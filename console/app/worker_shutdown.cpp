#include "console/app/worker_shutdown.h"

#include "common/cv_log.h"
#include "common/qt/cv_log_qt.h"

#include <QPointer>
#include <QThread>

#include <cstdio>
#include <unistd.h>

namespace cv_mivo {

WorkerShutdown::WorkerShutdown(QObject* parent) : QObject(parent), hardExit(&flushLogsAndExit) {}

WorkerShutdown::ThreadWorker WorkerShutdown::threadWorker(QThread* thread, std::function<void()> requestStop,
                                                          const QString& warning) {
    QPointer<QThread> guarded(thread);
    ThreadWorker w;
    w.warning = warning;
    w.quit = [guarded] {
        if (guarded) guarded->quit();
    };
    w.wait = [guarded](int ms) { return !guarded || guarded->wait(static_cast<unsigned long>(ms)); };
    w.abort = std::move(requestStop);
    return w;
}

void WorkerShutdown::addThreadWorker(ThreadWorker worker) {
    Action a;
    a.isThread = true;
    a.worker = std::move(worker);
    actions_.push_back(std::move(a));
}

void WorkerShutdown::addKeepalive(std::function<void(int)> stop) {
    Action a;
    a.isThread = false;
    a.keepaliveStop = std::move(stop);
    actions_.push_back(std::move(a));
}

void WorkerShutdown::run() {
    if (ran_) return;   // aboutToQuit is emitted once, but be safe against a second call
    ran_ = true;
    stuck_ = 0;
    for (Action& a : actions_) {
        if (!a.isThread) {
            if (a.keepaliveStop) a.keepaliveStop(keepaliveWaitMs);
            continue;
        }
        ThreadWorker& w = a.worker;
        if (w.quit) w.quit();
        if (!w.wait || w.wait(w.waitMs > 0 ? w.waitMs : threadWaitMs)) continue;
        CVLOGQT_WARN << w.warning;
        if (w.abort) w.abort();
        if (w.quit) w.quit();
        if (w.wait(abortWaitMs)) continue;
        ++stuck_;
        CVLOGQT_ERROR << "app_core: worker still running after stop request:" << w.warning;
    }
    if (stuck_ > 0) {
        CVLOGQT_ERROR << "app_core:" << stuck_ << "worker(s) still running — ending the process without tear-down";
        if (hardExit) hardExit(exitCode);
    }
}

void flushLogsAndExit(int code) {
    cv_common::CvLog::instance().flush();
    std::fflush(nullptr);
    ::_exit(code);
}

} // namespace cv_mivo
