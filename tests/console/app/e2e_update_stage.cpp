// The built console in an install folder of its own: the update stage's refusals and the recovery
// pre-scan, with a stand-in updater program (a shell script installed with a matching sidecar).
#include "common/build_info.h"
#include "common/update/file_lock.h"
#include "common/update/staged_updater.h"
#include "common/update/update_paths.h"

#include "tests/console/app/app_test_support.h"
#include "tests/support/test_support.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <QElapsedTimer>
#include <QProcess>

#include <sys/stat.h>
#include <unistd.h>

#include <ctime>
#include <filesystem>
#include <string>
#include <thread>

namespace fs = std::filesystem;

namespace {

class UpdateStageE2E : public ::testing::Test {
protected:
    void SetUp() override {
        install = tmp.file("install");
        fs::create_directories(install);
        fs::copy_file(cv_test::binaryDir() + "/bin/cv_mivo", install + "/cv_mivo");
        ::chmod((install + "/cv_mivo").c_str(), 0755);
        paths = cv_update::UpdatePaths(install, tmp.file("data/corvelware"), "cv_mivo");
        ASSERT_TRUE(cv_test::writeFile(tmp.file("data/corvelware/cv_mivo/cv_cfg/cv_mivo.ini"),
                                       "[center]\nserver_addr=http://127.0.0.1:1/mivo\n"
                                       "[update]\nupdate_base=http://127.0.0.1:1\n"));
    }

    void TearDown() override {
        if (console.state() != QProcess::NotRunning) {
            console.kill();
            console.waitForFinished(3000);
        }
    }

    // A stand-in updater that notes its arguments and runs `body`, installed with a sidecar that
    // names it (so the bootstrap stays off the network and the stage trusts it).
    void installUpdater(const std::string& body) {
        const std::string exe = paths.updaterExe();
        ASSERT_TRUE(cv_test::writeFile(exe, "#!/bin/sh\necho \"$@\" >> '" + tmp.file("updater.args") + "'\n" + body));
        ::chmod(exe.c_str(), 0755);
        std::string sha;
        ASSERT_TRUE(cv_common::sha256FileHex(exe, sha));
        ASSERT_TRUE(cv_update::writeUpdaterSidecar(paths.updaterVersionJson(), "cv_mivo", "1.0.0", "20261123144802",
                                                   std::time(nullptr), static_cast<int64_t>(fs::file_size(exe)), sha));
    }

    // The status line a stand-in writes: phase and error word, stamped now.
    std::string statusCommand(const std::string& phase, const std::string& error) const {
        return "mkdir -p '" + paths.updateDir() + "'\nprintf '{\"schema\":1,\"app\":\"cv_mivo\",\"txid\":\"t1\","
               "\"phase\":\"" + phase + "\",\"kind\":\"in_place\",\"current\":{\"version\":\"3.0.0\",\"build\":\"1\"},"
               "\"target\":{\"version\":\"3.0.1\",\"build\":\"2\"},\"package\":{\"size\":0,\"downloaded\":0},"
               "\"installer\":{\"url\":\"\",\"version\":\"\",\"build\":\"\",\"size\":0,\"sha256\":\"\"},"
               "\"message\":\"\",\"error\":\"" + error + "\",\"updated_at\":%s}' \"$(date +%s)\" > '" +
               paths.statusJson() + ".tmp' && mv '" + paths.statusJson() + ".tmp' '" + paths.statusJson() + "'\n";
    }

    // Runs the console until it ends (-1 when it does not within the time).
    int runConsole(int timeoutMs, qint64* tookMs = nullptr) {
        console.setProcessEnvironment(cv_app_test::consoleEnvironment(tmp.file("data")));
        console.setProcessChannelMode(QProcess::MergedChannels);
        QElapsedTimer clock;
        clock.start();
        console.start(QString::fromStdString(install + "/cv_mivo"), QStringList());
        if (!console.waitForFinished(timeoutMs)) return -1;
        if (tookMs) *tookMs = clock.elapsed();
        return console.exitStatus() == QProcess::NormalExit ? console.exitCode() : -1;
    }

    std::string output() { return console.readAll().toStdString(); }

    cv_test::TempDir tmp{"stagee2e"};
    std::string install;
    cv_update::UpdatePaths paths;
    QProcess console;
};

TEST_F(UpdateStageE2E, BusyUpdateLockEndsWith23AfterAboutTwoSeconds) {
    installUpdater("exit 0\n");
    cv_update::FileLock lock;
    ASSERT_EQ(lock.tryAcquire(paths.updateLock()), cv_update::LockResult::Acquired);
    qint64 took = 0;
    EXPECT_EQ(runConsole(30000, &took), 23) << output();
    EXPECT_GE(took, 1900);
    EXPECT_FALSE(cv_test::fileExists(tmp.file("updater.args")));
}

TEST_F(UpdateStageE2E, ReadOnlyInstallFolderEndsWith14) {
    // Root writes into read-only folders: the case runs without root's file rights.
    cv_test::withoutRootFileRights([&] {
        installUpdater("exit 0\n");
        ::chmod(install.c_str(), 0555);
        EXPECT_EQ(runConsole(30000), 14) << output();
        ::chmod(install.c_str(), 0755);
    });
}

TEST_F(UpdateStageE2E, UpdaterFailingWithLockBusyEndsWith23) {
    installUpdater(statusCommand("failed", "lock_busy") + "exit 0\n");
    EXPECT_EQ(runConsole(30000), 23) << output();
    const std::string args = cv_test::readFile(tmp.file("updater.args"));
    // The channel is the built-in template's; a user's file cannot change it.
    EXPECT_EQ(args.rfind("--auto --app cv_mivo --channel beta --install-root " + install + " --wait-pid ", 0), 0u)
        << args;
    EXPECT_NE(args.find("--relaunch --update-base http://127.0.0.1:1 --kill-timeout 30"), std::string::npos) << args;
}

TEST_F(UpdateStageE2E, PendingJournalHandsTheStartToTheRecovery) {
    installUpdater(statusCommand("recovering", "") + "exit 0\n");
    ASSERT_TRUE(cv_test::writeFile(paths.journalJson(), "{}"));
    qint64 took = 0;
    EXPECT_EQ(runConsole(30000, &took), 0) << output();
    EXPECT_LT(took, 10000);
    EXPECT_EQ(cv_test::readFile(tmp.file("updater.args")),
              "--recover --app cv_mivo --install-root " + install + " --wait-pid 0 --relaunch\n");
}

TEST_F(UpdateStageE2E, UpdaterThatDiffersFromItsSidecarIsNotStarted) {
    installUpdater("exit 0\n");
    ASSERT_TRUE(cv_test::writeFile(paths.updaterExe(), "#!/bin/sh\necho tampered > '" + tmp.file("updater.args") + "'\n"));
    ::chmod(paths.updaterExe().c_str(), 0755);
    ASSERT_TRUE(cv_test::writeFile(paths.journalJson(), "{}"));   // the pre-scan refuses it too
    console.setProcessEnvironment(cv_app_test::consoleEnvironment(tmp.file("data")));
    console.setProcessChannelMode(QProcess::MergedChannels);
    console.start(QString::fromStdString(install + "/cv_mivo"), QStringList());
    std::string failure;
    for (int i = 0; i < 300 && failure.empty(); ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        failure = cv_test::readFile(paths.lastFailureJson());
    }
    ASSERT_FALSE(failure.empty()) << output();
    EXPECT_EQ(nlohmann::json::parse(failure)["reason"], "updater_unavailable");
    EXPECT_FALSE(cv_test::fileExists(tmp.file("updater.args")));
}

} // namespace
