#include "console/app/worker_shutdown.h"

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QThread>

#include <atomic>
#include <deque>
#include <string>
#include <vector>

using cv_mivo::WorkerShutdown;

namespace {

// A worker whose waits answer from a script (true = finished) and that records every call.
struct FakeWorker {
    std::string name;
    std::deque<bool> waitAnswers;
    std::vector<std::string>* journal;

    WorkerShutdown::ThreadWorker make() {
        WorkerShutdown::ThreadWorker w;
        w.warning = QString::fromStdString(name + " did not stop");
        w.quit = [this] { journal->push_back(name + ".quit"); };
        w.wait = [this](int ms) {
            journal->push_back(name + ".wait(" + std::to_string(ms) + ")");
            const bool done = waitAnswers.empty() ? true : waitAnswers.front();
            if (!waitAnswers.empty()) waitAnswers.pop_front();
            return done;
        };
        w.abort = [this] { journal->push_back(name + ".abort"); };
        return w;
    }
};

struct Case {
    const char* title;
    std::deque<bool> upload;
    std::deque<bool> media;
    bool keepalive;
    std::vector<std::string> expected;
    bool hardExit;
};

TEST(WorkerShutdown, StopsInStartOrderWithTheirWaitsAndEndsHardOnlyWhenAWorkerIsStuck) {
    const Case cases[] = {
        {"both stop at once, keep-alive configured",
         {true}, {true}, true,
         {"upload.quit", "upload.wait(5000)", "media.quit", "media.wait(5000)", "keepalive.stop(2000)"}, false},
        {"no keep-alive service: only the two worker stops",
         {true}, {true}, false,
         {"upload.quit", "upload.wait(5000)", "media.quit", "media.wait(5000)"}, false},
        {"busy upload stops once its requests are aborted",
         {false, true}, {true}, true,
         {"upload.quit", "upload.wait(5000)", "upload.abort", "upload.quit", "upload.wait(1000)", "media.quit",
          "media.wait(5000)", "keepalive.stop(2000)"}, false},
        {"stuck media worker: every stop still runs, then the hard exit",
         {true}, {false, false}, true,
         {"upload.quit", "upload.wait(5000)", "media.quit", "media.wait(5000)", "media.abort", "media.quit",
          "media.wait(1000)", "keepalive.stop(2000)", "hardExit(0)"}, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.title);
        std::vector<std::string> journal;
        FakeWorker upload{"upload", c.upload, &journal};
        FakeWorker media{"media", c.media, &journal};
        WorkerShutdown shutdown;
        shutdown.hardExit = [&journal](int code) { journal.push_back("hardExit(" + std::to_string(code) + ")"); };
        shutdown.addThreadWorker(upload.make());
        shutdown.addThreadWorker(media.make());
        if (c.keepalive) {
            shutdown.addKeepalive([&journal](int ms) { journal.push_back("keepalive.stop(" + std::to_string(ms) + ")"); });
        }
        shutdown.run();
        EXPECT_EQ(journal, c.expected);
        EXPECT_EQ(shutdown.stuckCount() > 0, c.hardExit);
        shutdown.run();   // a second aboutToQuit changes nothing
        EXPECT_EQ(journal, c.expected);
    }
}

// A worker with a wait of its own (the start-up agent-release refresh, 30 s) gets that first
// wait; the second one after its abort is the shared one.
TEST(WorkerShutdown, AWorkersOwnWaitReplacesTheFirstWait) {
    std::vector<std::string> journal;
    FakeWorker refresh{"refresh", {false, true}, &journal};
    FakeWorker upload{"upload", {true}, &journal};
    WorkerShutdown shutdown;
    shutdown.hardExit = [&journal](int code) { journal.push_back("hardExit(" + std::to_string(code) + ")"); };
    WorkerShutdown::ThreadWorker own = refresh.make();
    own.waitMs = 30000;
    shutdown.addThreadWorker(own);
    shutdown.addThreadWorker(upload.make());
    shutdown.run();
    EXPECT_EQ(journal, (std::vector<std::string>{"refresh.quit", "refresh.wait(30000)", "refresh.abort", "refresh.quit",
                                                 "refresh.wait(1000)", "upload.quit", "upload.wait(5000)"}));
    EXPECT_EQ(shutdown.stuckCount(), 0);
}

// A real thread busy in a loop that ignores its event loop until it is asked to stop.
TEST(WorkerShutdown, AbortReachesABusyWorkerOnItsThread) {
    std::atomic<bool> stop{false};
    std::atomic<bool> running{false};
    QThread* thread = QThread::create([&] {
        running = true;
        while (!stop.load()) QThread::msleep(5);
    });
    thread->start();
    while (!running.load()) QThread::msleep(1);

    WorkerShutdown shutdown;
    shutdown.threadWaitMs = 50;
    bool hardExit = false;
    shutdown.hardExit = [&hardExit](int) { hardExit = true; };
    shutdown.addThreadWorker(WorkerShutdown::threadWorker(thread, [&stop] { stop = true; }, QStringLiteral("busy")));
    shutdown.run();
    EXPECT_TRUE(thread->isFinished());
    EXPECT_FALSE(hardExit);
    EXPECT_EQ(shutdown.stuckCount(), 0);
    delete thread;
}

} // namespace
