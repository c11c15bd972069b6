// The refresh against the simulator's release bucket, each release signed with the fixture key.
#include "tests/console/update/agent_release/agent_release_test_support.h"

#include "console/app/config/mivo_config.h"
#include "console/app/startup_steps_late.h"
#include "console/app/worker_shutdown.h"
#include "tests/support/log_capture.h"

#include <QElapsedTimer>
#include <QThread>

#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <thread>

namespace {

using namespace artest;
using cv_agent_release::RefreshKind;
using cv_agent_release::RefreshResult;
using cv_test::countOf;

class RefreshTest : public BucketTest {
protected:
    // Folder names in the slot folder and in its versions folder.
    std::vector<std::string> entries(const std::string& dir) const {
        std::vector<std::string> names;
        std::error_code ec;
        for (const auto& e : std::filesystem::directory_iterator(dir, ec)) names.push_back(e.path().filename());
        std::sort(names.begin(), names.end());
        return names;
    }
    bool hasStaging(const std::string& platform) const {
        for (const std::string& n : entries(slotDir(platform)))
            if (n.rfind(".staging_", 0) == 0) return true;
        return false;
    }

    RefreshResult refreshWith(const std::string& platforms, QStringList bases = QStringList()) {
        if (bases.isEmpty()) bases = QStringList{base()};
        service().configure(config(platforms, bases));
        return service().refresh();
    }
};

TEST_F(RefreshTest, InstallsANewReleaseThenFindsItUpToDateAndRefusesAnOlderOne) {
    Release v1;
    v1.files = {{"cv_agent_mivo.exe", std::string(70000, 'x') + "v1"}};
    publish(bucket.path(), v1);

    cv_test::LogCapture capture;
    RefreshResult r = refreshWith("win-x86");
    EXPECT_EQ(r.kind, RefreshKind::Updated) << s(r.message);
    EXPECT_EQ(r.message, "updated");
    EXPECT_EQ(r.version, "3.0.1");
    EXPECT_EQ(r.build, "20261201080000");
    EXPECT_EQ(countOf(capture.take(), "AgentReleaseService::refresh updated beta win-x86 3.0.1 20261201080000"), 1);

    const std::string version = slotDir("win-x86") + "/versions/" + v1.key();
    EXPECT_EQ(cv_test::readFile(slotDir("win-x86") + "/current"), v1.key());
    EXPECT_EQ(cv_test::readFile(version + "/cv_agent_mivo.exe"), v1.files[0].content);
    EXPECT_EQ(cv_test::readFile(version + "/manifest.json"), v1.manifest());
    EXPECT_EQ(cv_test::readFile(version + "/manifest.json.sig"),
              cv_test::readFile(bucket.path() + "/corvelware_update/cv_agents/cv_agent_mivo/beta/win-x86/manifest.json.sig"));
    EXPECT_EQ(entries(slotDir("win-x86")), (std::vector<std::string>{"current", "versions"}));
    QByteArray served;
    ASSERT_TRUE(service().manifestBytes("win-x86", &served));
    EXPECT_EQ(served.toStdString(), v1.manifest());

    // The same release again: nothing is downloaded.
    clearJournal();
    r = service().refresh();
    EXPECT_EQ(r.kind, RefreshKind::UpToDate);
    EXPECT_EQ(r.message, "already up to date");
    EXPECT_EQ(fetched().size(), 2u);   // manifest and signature only

    // A newer one moves the pointer; the old version stays.
    Release v2 = v1;
    v2.version = "3.0.2";
    v2.files = {{"cv_agent_mivo.exe", "v2"}};
    publish(bucket.path(), v2);
    r = service().refresh();
    EXPECT_EQ(r.kind, RefreshKind::Updated);
    EXPECT_EQ(cv_test::readFile(slotDir("win-x86") + "/current"), v2.key());
    EXPECT_EQ(entries(slotDir("win-x86") + "/versions"), (std::vector<std::string>{v1.key(), v2.key()}));

    // An older build of the same version is refused without a download.
    Release older = v2;
    older.build = "20261101080000";
    publish(bucket.path(), older);
    clearJournal();
    r = service().refresh();
    EXPECT_EQ(r.kind, RefreshKind::Rejected);
    EXPECT_EQ(r.message, "downgrade rejected");
    EXPECT_EQ(r.version, "3.0.2");
    EXPECT_EQ(r.build, "20261101080000");
    EXPECT_EQ(fetched().size(), 2u);
    EXPECT_EQ(cv_test::readFile(slotDir("win-x86") + "/current"), v2.key());
}

TEST_F(RefreshTest, RefusesTamperedReleasesAndKeepsThePreviousVersion) {
    Release v1;
    publish(bucket.path(), v1);
    ASSERT_EQ(refreshWith("win-x86").kind, RefreshKind::Updated);
    const std::string v1Dir = slotDir("win-x86") + "/versions/" + v1.key();
    const std::string v1File = cv_test::readFile(v1Dir + "/cv_agent_mivo.exe");

    Release v2 = v1;
    v2.version = "3.0.5";
    v2.files = {{"cv_agent_mivo.exe", "the new agent, 3.0.5"}};
    const std::string filePath =
        bucket.path() + "/corvelware_update/cv_agents/cv_agent_mivo/beta/3.0.5/win-x86/cv_agent_mivo.exe";
    const std::string base = s(this->base());

    struct Case {
        const char* name;
        std::function<void()> tamper;
        std::string message;
    };
    const Case cases[] = {
        {"signature",
         [&] { publish(bucket.path(), v2, "", v2.manifest(), fixture.sign(v2.manifest() + " ")); },
         "manifest signature verification failed: " + base},
        {"manifest byte",
         [&] {
             std::string m = v2.manifest();
             const std::string sig = fixture.sign(m);
             m[m.find("3.0.5")] = '4';
             publish(bucket.path(), v2, "", m, sig);
         },
         "manifest signature verification failed: " + base},
        {"file size",
         [&] {
             publish(bucket.path(), v2);
             ASSERT_TRUE(cv_test::writeFile(filePath, v2.files[0].content.substr(1)));
         },
         "size mismatch: cv_agent_mivo.exe"},
        {"file digest",
         [&] {
             publish(bucket.path(), v2);
             std::string c = v2.files[0].content;
             c[3] ^= 0x20;
             ASSERT_TRUE(cv_test::writeFile(filePath, c));
         },
         "sha256 mismatch: cv_agent_mivo.exe"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        c.tamper();
        cv_test::LogCapture capture;
        const RefreshResult r = service().refresh();
        const std::string log = capture.take();
        EXPECT_EQ(r.kind, RefreshKind::Failed);
        EXPECT_EQ(s(r.message), "win-x86: " + c.message);
        EXPECT_EQ(countOf(log, "AgentReleaseService::refreshPlatform failed: win-x86 " + c.message), 1) << log;
        EXPECT_FALSE(hasStaging("win-x86"));
        EXPECT_EQ(cv_test::readFile(slotDir("win-x86") + "/current"), v1.key());
        EXPECT_EQ(entries(slotDir("win-x86") + "/versions"), std::vector<std::string>{v1.key()});
        EXPECT_EQ(cv_test::readFile(v1Dir + "/cv_agent_mivo.exe"), v1File);
        QByteArray served;
        ASSERT_TRUE(service().manifestBytes("win-x86", &served));
        EXPECT_EQ(served.toStdString(), v1.manifest());
        const QJsonObject status = service().statusJson();
        ASSERT_EQ(status.value("failures").toArray().size(), 1);
        EXPECT_EQ(s(status.value("failures").toArray()[0].toObject().value("error").toString()), c.message);
    }
}

TEST_F(RefreshTest, WalksTheBasesUntilOneAnswers) {
    Release v1;
    publish(bucket.path(), v1);
    const QString dead = QStringLiteral("http://127.0.0.1:%1").arg(cv_test::freeLoopbackPort());

    // Unreachable, then the bucket: the release comes from the second.
    {
        cv_test::LogCapture capture;
        const RefreshResult r = refreshWith("win-x86", {dead + "/", QString(), base()});
        const std::string log = capture.take();
        EXPECT_EQ(r.kind, RefreshKind::Updated) << s(r.message);
        EXPECT_EQ(countOf(log, "AgentReleaseService::refreshPlatform: source unreachable: win-x86 manifest fetch failed: " +
                                   s(dead)),
                  1)
            << log;
        EXPECT_EQ(countOf(log, "— trying next"), 1);
    }

    // A base that answers 404 ends the walk: the bucket after it is never asked.
    service().reset();
    std::filesystem::remove_all(cacheRoot());
    clearJournal();
    cv_test::LogCapture capture;
    const RefreshResult r = refreshWith("win-x86", {base() + "/elsewhere", base()});
    const std::string log = capture.take();
    EXPECT_EQ(r.kind, RefreshKind::Failed);
    EXPECT_EQ(r.message.left(static_cast<int>(("win-x86: manifest fetch failed: " + s(base()) + "/elsewhere (").size())),
              q("win-x86: manifest fetch failed: " + s(base()) + "/elsewhere ("));
    EXPECT_EQ(countOf(log, "source reachable but unusable: win-x86 manifest fetch failed:"), 1) << log;
    EXPECT_EQ(fetched(), std::vector<std::string>{"/elsewhere/corvelware_update/cv_agents/cv_agent_mivo/beta/win-x86/manifest.json"});

    // A signature that does not verify on the first base ends the walk too.
    const std::string other = root_.file("other-bucket");
    publish(other, v1, "", v1.manifest(), fixture.sign("not this"));
    cv_central_sim::SimOptions opt;
    opt.bucketRoot = other;
    cv_central_sim::CentralSim second(opt);
    std::string error;
    ASSERT_TRUE(second.start(&error)) << error;
    const RefreshResult bad = refreshWith("win-x86", {q(second.baseUrl()), base()});
    EXPECT_EQ(s(bad.message), "win-x86: manifest signature verification failed: " + second.baseUrl());
}

TEST_F(RefreshTest, RefusesAForeignAppOrChannelAndFilesInFolders) {
    struct Case {
        const char* name;
        std::function<void(Release&)> change;
        std::string message;
    };
    const Case cases[] = {
        {"app", [](Release& r) { r.app = "cv_other"; }, "manifest app mismatch: cv_other"},
        {"channel", [](Release& r) { r.channel = "alpha"; }, "manifest channel mismatch: alpha"},
        {"folder", [](Release& r) { r.files = {{"cv_agent_mivo.exe", "a"}, {"lib/helper.dll", "b"}}; },
         "write failed: lib/helper.dll"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Release published;
        c.change(published);
        // Always under this app's and channel's URL, whatever the manifest says.
        Release at = published;
        at.app = kApp;
        at.channel = "beta";
        publish(bucket.path(), at, "", published.manifest());
        const std::string files = bucket.path() + "/corvelware_update/cv_agents/cv_agent_mivo/beta/" + at.version + "/win-x86";
        for (const ReleaseFile& f : at.files) ASSERT_TRUE(cv_test::writeFile(files + "/" + f.path, f.content));
        const RefreshResult r = refreshWith("win-x86");
        EXPECT_EQ(r.kind, RefreshKind::Failed);
        EXPECT_EQ(s(r.message), "win-x86: " + c.message);
        EXPECT_FALSE(hasStaging("win-x86"));
        EXPECT_FALSE(std::filesystem::exists(slotDir("win-x86") + "/current"));
    }
}

TEST_F(RefreshTest, ReportsPartialAndTotalFailuresAndFollowsTheManifestsPlatform) {
    Release win;
    publish(bucket.path(), win);
    RefreshResult r = refreshWith("win-x86,uos-amd64");
    EXPECT_EQ(r.kind, RefreshKind::Updated);
    EXPECT_TRUE(r.message.startsWith("updated (partial failures: uos-amd64: manifest fetch failed: " + base())) << s(r.message);
    EXPECT_TRUE(r.message.endsWith(")"));
    QJsonArray failures = service().statusJson().value("failures").toArray();
    ASSERT_EQ(failures.size(), 1);
    EXPECT_EQ(failures[0].toObject().value("os-arch").toString(), "uos-amd64");

    cv_test::LogCapture capture;
    r = service().refresh();   // win-x86 up to date, uos-amd64 still failing
    const std::string log = capture.take();
    EXPECT_EQ(r.kind, RefreshKind::Failed);
    EXPECT_TRUE(r.message.startsWith("uos-amd64: manifest fetch failed: ")) << s(r.message);
    EXPECT_EQ(countOf(log, "AgentReleaseService::refresh: all platforms failed:"), 1) << log;

    // A manifest asked for under uos-amd64 that names kylin-amd64 fills the kylin-amd64 slot.
    Release kylin;
    kylin.osArch = "kylin-amd64";
    publish(bucket.path(), kylin, "uos-amd64");
    r = service().refresh();
    EXPECT_EQ(r.kind, RefreshKind::Updated) << s(r.message);
    EXPECT_EQ(r.message, "updated");
    EXPECT_EQ(cv_test::readFile(slotDir("kylin-amd64") + "/current"), kylin.key());
    EXPECT_FALSE(std::filesystem::exists(slotDir("uos-amd64") + "/current"));
    EXPECT_TRUE(service().statusJson().value("failures").toArray().isEmpty());

    // Nothing to do at all.
    service().configure(config("win-x86", {}));
    r = service().refresh();
    EXPECT_EQ(r.kind, RefreshKind::Failed);
    EXPECT_EQ(r.message, "no update_base configured");
    service().setFetchHook({});
    service().configure(config("win-x86", {base()}));
    EXPECT_EQ(service().refresh().message, "no fetch function configured");
}

TEST_F(RefreshTest, ASecondRefreshIsBusyAndAStopEndsARunningOne) {
    Release r2;
    r2.files = {{"cv_agent_mivo.exe", "x"}};
    publish(bucket.path(), r2);
    service().configure(config("win-x86", {base()}));

    std::mutex mu;
    std::condition_variable cv;
    bool entered = false;
    bool release = false;
    service().setFetchHook([&](const QString& url) {
        {
            std::unique_lock<std::mutex> lock(mu);
            entered = true;
            cv.notify_all();
            cv.wait(lock, [&] { return release; });
        }
        return cv_agent_release::AgentReleaseService::defaultFetch(url);
    });
    RefreshResult first;
    std::thread runner([&] { first = service().refresh(); });
    {
        std::unique_lock<std::mutex> lock(mu);
        cv.wait(lock, [&] { return entered; });
    }
    QElapsedTimer timer;
    timer.start();
    const RefreshResult busy = service().refresh();
    EXPECT_LT(timer.elapsed(), 1000);
    EXPECT_EQ(busy.kind, RefreshKind::Busy);
    EXPECT_EQ(busy.message, "refresh already in progress");
    {
        std::lock_guard<std::mutex> lock(mu);
        release = true;
    }
    cv.notify_all();
    runner.join();
    EXPECT_EQ(first.kind, RefreshKind::Updated) << s(first.message);

    // A stop asked for while the first file downloads ends the refresh before the next one.
    Release two;
    two.version = "3.0.9";
    two.files = {{"a.bin", "a"}, {"b.bin", "b"}};
    publish(bucket.path(), two);
    int fileFetches = 0;
    service().setFetchHook([&](const QString& url) {
        if (url.endsWith("a.bin") || url.endsWith("b.bin")) {
            ++fileFetches;
            service().requestStop();
        }
        return cv_agent_release::AgentReleaseService::defaultFetch(url);
    });
    const RefreshResult stopped = service().refresh();
    EXPECT_EQ(stopped.kind, RefreshKind::Failed);
    EXPECT_EQ(stopped.message, "win-x86: refresh stopped");
    EXPECT_EQ(fileFetches, 1);
    EXPECT_FALSE(hasStaging("win-x86"));
    EXPECT_EQ(cv_test::readFile(slotDir("win-x86") + "/current"), r2.key());
}

TEST_F(RefreshTest, TheStartupThreadRunsOnlyWithBothSwitchesOn) {
    std::atomic<int> calls{0};
    struct Case {
        bool release;
        bool autoRefresh;
    };
    for (const Case c : {Case{false, false}, Case{true, false}, Case{false, true}, Case{true, true}}) {
        SCOPED_TRACE(std::to_string(c.release) + "/" + std::to_string(c.autoRefresh));
        calls = 0;
        cv_agent_release::AgentReleaseConfig settings = config("win-x86", {base()});
        settings.releaseEnabled = c.release;
        settings.autoRefreshOnStart = c.autoRefresh;
        service().configure(settings);
        service().setFetchHook([&](const QString&) {
            ++calls;
            return cv_agent_release::AgentReleaseService::FetchResult{};
        });
        cv_test::LogCapture capture;
        QPointer<QThread> thread;
        EXPECT_EQ(cv_mivo::agentReleaseRefresh(settings, &thread).code, 0);
        const std::string log = capture.take();
        const bool runs = c.release && c.autoRefresh;
        EXPECT_EQ(static_cast<bool>(thread), runs);
        EXPECT_EQ(countOf(log, "agent_release: startup refresh scheduled (async)"), runs ? 1 : 0);
        if (thread) {
            EXPECT_TRUE(thread->wait(10000));
        }
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        EXPECT_EQ(calls.load(), runs ? 1 : 0);
    }
}

// At quit the start-up refresh is asked to stop and waited for: it ends after the request it is
// in, before the next platform.
TEST_F(RefreshTest, QuitStopsTheStartupRefreshAfterItsRunningRequest) {
    cv_agent_release::AgentReleaseConfig settings = config("win-x86,uos-amd64,uos-arm64", {base()});
    settings.autoRefreshOnStart = true;
    service().configure(settings);
    std::atomic<int> calls{0};
    std::atomic<bool> entered{false};
    service().setFetchHook([&](const QString&) {
        ++calls;
        entered = true;
        QThread::msleep(500);
        return cv_agent_release::AgentReleaseService::FetchResult{};
    });
    QPointer<QThread> thread;
    ASSERT_EQ(cv_mivo::agentReleaseRefresh(settings, &thread).code, 0);
    ASSERT_TRUE(thread);
    QElapsedTimer wait;
    wait.start();
    while (!entered && wait.elapsed() < 5000) QThread::msleep(5);
    ASSERT_TRUE(entered);

    auto* app = qobject_cast<QApplication*>(QCoreApplication::instance());
    ASSERT_NE(app, nullptr);
    cv_mivo::MivoConfig mivo;
    std::unique_ptr<cv_mivo::KeepaliveService> keepalive;
    ASSERT_EQ(cv_mivo::workers(*app, keepalive, mivo, thread.data()).code, 0);
    const auto shutdowns = app->findChildren<cv_mivo::WorkerShutdown*>();
    ASSERT_FALSE(shutdowns.isEmpty());
    cv_mivo::WorkerShutdown* shutdown = shutdowns.last();
    int hardExits = 0;
    shutdown->hardExit = [&hardExits](int) { ++hardExits; };
    QElapsedTimer quit;
    quit.start();
    shutdown->run();
    EXPECT_LT(quit.elapsed(), 10000);
    EXPECT_EQ(shutdown->stuckCount(), 0);
    EXPECT_EQ(hardExits, 0);
    EXPECT_TRUE(!thread || thread->isFinished());
    EXPECT_EQ(calls.load(), 1);   // the first platform's manifest request, then nothing
    EXPECT_FALSE(service().refreshRunning());
    delete shutdown;
}

} // namespace
