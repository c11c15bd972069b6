// The console's launcher object: results come back as `finished` on the launcher's thread, once
// per open that ran.
#include "webpage/qt/webpage_launcher.h"

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QThread>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include "tests/support/qt_test_app.h"
#include "tests/support/test_support.h"

using cv_webpage::BrowserConfig;
using cv_webpage::OpenResult;
using cv_webpage::WebpageLauncher;

namespace {

void ensureApp() { cv_test::ensureQtApp(); }

bool pumpUntil(const std::function<bool()>& done, int ms) {
    QElapsedTimer t;
    t.start();
    while (!done()) {
        if (t.elapsed() > ms) return false;
        QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
        QThread::msleep(5);
    }
    return true;
}

// An open that stays in progress until released.
struct Gate {
    std::mutex mu;
    std::condition_variable cv;
    bool open = false;
    std::atomic<int> started{0};
    cv_webpage::PageOpener::OpenFunction fn() {
        return [this](const std::string& url, const BrowserConfig&) {
            ++started;
            std::unique_lock<std::mutex> lock(mu);
            cv.wait(lock, [this] { return open; });
            OpenResult r;
            r.outcome = cv_webpage::Launched;
            r.detail = "opened " + url + " 页面";
            return r;
        };
    }
    void release() {
        std::lock_guard<std::mutex> lock(mu);
        open = true;
        cv.notify_all();
    }
};

struct Finished {
    int outcome;
    QString detail;
    QThread* thread;
};

TEST(WebpageLauncherTest, IdenticalOpensDuringAnOpenGiveOneFinishedOnTheLaunchersThread) {
    ensureApp();
    Gate gate;
    WebpageLauncher launcher(gate.fn(), nullptr);
    std::vector<Finished> got;
    QObject::connect(&launcher, &WebpageLauncher::finished, [&](int outcome, QString detail) {
        got.push_back({outcome, detail, QThread::currentThread()});
    });
    BrowserConfig cfg;
    launcher.open(QStringLiteral("http://127.0.0.1:9/web_teacher/"), cfg);
    ASSERT_TRUE(pumpUntil([&] { return gate.started.load() == 1; }, cv_test::kHangGuardMs));
    launcher.open(QStringLiteral("http://127.0.0.1:9/web_teacher/"), cfg);
    launcher.open(QStringLiteral("http://127.0.0.1:9/web_teacher/"), cfg);
    gate.release();
    ASSERT_TRUE(pumpUntil([&] { return !got.empty(); }, cv_test::kHangGuardMs));
    pumpUntil([] { return false; }, 300);   // nothing else arrives
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].outcome, cv_webpage::Launched);
    EXPECT_EQ(got[0].detail, QStringLiteral("opened http://127.0.0.1:9/web_teacher/ 页面"));
    EXPECT_EQ(got[0].thread, launcher.thread());
    EXPECT_EQ(gate.started.load(), 1);
}

TEST(WebpageLauncherTest, NoSignalReachesTheOwnerOnceTheLauncherIsGone) {
    ensureApp();
    Gate gate;
    int emitted = 0;
    {
        WebpageLauncher launcher(gate.fn(), nullptr);
        QObject::connect(&launcher, &WebpageLauncher::finished, [&](int, QString) { ++emitted; });
        launcher.open(QStringLiteral("http://127.0.0.1:9/a"), BrowserConfig());
        ASSERT_TRUE(pumpUntil([&] { return gate.started.load() == 1; }, cv_test::kHangGuardMs));
        gate.release();   // the open ends while the launcher is being destroyed
    }
    pumpUntil([] { return false; }, 200);
    EXPECT_EQ(emitted, 0);
}

TEST(WebpageLauncherTest, TheDefaultOpenerReportsThroughFinished) {
    ensureApp();
    WebpageLauncher launcher;   // openPage on this platform; an invalid URL touches nothing
    std::vector<std::pair<int, QString>> got;
    QObject::connect(&launcher, &WebpageLauncher::finished, [&](int o, QString d) { got.push_back({o, d}); });
    launcher.open(QStringLiteral("ftp://127.0.0.1/x"), BrowserConfig());
    ASSERT_TRUE(pumpUntil([&] { return !got.empty(); }, cv_test::kHangGuardMs));
    EXPECT_EQ(got[0].first, cv_webpage::Failed);
    EXPECT_EQ(got[0].second, QStringLiteral("invalid url"));
}

} // namespace
