// WorkerShutdown: what the console does with its background workers when it quits.
//
// The workers step registers, in start order, the upload thread, the media-upload thread, the
// statistics worker and (when configured) the keep-alive service; run() is connected to
// QCoreApplication::aboutToQuit and stops them in that order:
//   a worker thread   asked to quit, waited for at most 5000 ms; still busy: the warning is
//                     logged, the worker is asked to stop and its in-flight requests are aborted,
//                     and it gets a second wait of 1000 ms;
//   keep-alive        stop(2000).
// A worker that is still running after its second wait cannot be destroyed safely (its thread
// would run on under freed objects, and the database layer's exit handler would block on it):
// once every stop has run, the logs are flushed and the process ends at once with the quit's exit
// code (the hard exit) instead of returning into the tear-down.
//
//   auto* shutdown = new WorkerShutdown(&app);
//   shutdown->addThreadWorker(WorkerShutdown::threadWorker(thread, worker, warningText));
//   QObject::connect(&app, &QCoreApplication::aboutToQuit, shutdown, &WorkerShutdown::run);
#pragma once

#include <QObject>
#include <QString>

#include <functional>
#include <vector>

class QThread;

namespace cv_mivo {

class WorkerShutdown : public QObject {
    Q_OBJECT
public:
    struct ThreadWorker {
        QString warning;                  // logged when the first wait runs out
        std::function<void()> quit;       // asks the thread's event loop to quit
        std::function<bool(int ms)> wait; // true when the thread has finished
        std::function<void()> abort;      // asks the worker to stop and aborts its requests
        int waitMs = 0;                   // > 0: this worker's first wait instead of threadWaitMs
    };

    explicit WorkerShutdown(QObject* parent = nullptr);

    // A worker moved to `thread`; `requestStop` is called from the GUI thread while the worker
    // may still be busy on its own.
    static ThreadWorker threadWorker(QThread* thread, std::function<void()> requestStop, const QString& warning);

    void addThreadWorker(ThreadWorker worker);
    void addKeepalive(std::function<void(int waitMs)> stop);

    // The waits (tests shorten them).
    int threadWaitMs = 5000;
    int abortWaitMs = 1000;
    int keepaliveWaitMs = 2000;

    // Flushes the logs and ends the process with the given code; replaced by tests.
    std::function<void(int exitCode)> hardExit;
    int exitCode = 0;

    // The stuck workers of the last run (0 after a clean run).
    int stuckCount() const { return stuck_; }

public slots:
    void run();

private:
    struct Action {
        bool isThread = true;
        ThreadWorker worker;
        std::function<void(int)> keepaliveStop;
    };
    std::vector<Action> actions_;
    int stuck_ = 0;
    bool ran_ = false;
};

// Flushes the console's logs and standard streams, then _exit(code).
[[noreturn]] void flushLogsAndExit(int code);

} // namespace cv_mivo
