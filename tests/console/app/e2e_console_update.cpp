// The console updates itself end to end: the built cv_mivo in an install folder of its own
// (.cv_install 3.0.0), a data root that trusts the test's release key, and the simulator's bucket
// with a fixture-signed cv_updater and a release 3.0.1 of the same binary. The console fetches the
// updater, starts it, counts down its decision dialog, drains and exits 75; the updater swaps the
// trees, self-checks the new copy, commits and relaunches it. The next start finds no update.
// Runs under the tests' own desktop with a system tray; skipped cleanly without it.
#include "common/build_info.h"
#include "common/cv_zip.h"
#include "common/platform/platform_id.h"
#include "common/update/install_record.h"
#include "common/update/manifest.h"
#include "common/update/update_paths.h"
#include "common/update/updater_files.h"

#include "tests/console/app/app_test_support.h"
#include "tests/support/log_capture.h"
#include "tests/support/release_fixture.h"
#include "tests/support/test_support.h"
#include "tests/support/x_desktop.h"
#include "tests/support/qt_test_helpers.h"

#include <gtest/gtest.h>

#include <QElapsedTimer>
#include <QProcess>
#include <QThread>

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

namespace fs = std::filesystem;

namespace {

const char* const kOldBuild = "20261101000000";
const char* const kNewBuild = "20261201000000";

std::string builtProgram(const char* name) { return cv_test::binaryDir() + "/bin/" + name; }

// Processes running the program file `exe` (the relaunched console is not the test's child).
std::vector<pid_t> processesOf(const std::string& exe) {
    std::vector<pid_t> out;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator("/proc", ec)) {
        const std::string name = e.path().filename().string();
        if (name.find_first_not_of("0123456789") != std::string::npos) continue;
        std::error_code lec;
        const fs::path target = fs::read_symlink(e.path() / "exe", lec);
        if (!lec && target.string() == exe) out.push_back(static_cast<pid_t>(std::stoi(name)));
    }
    return out;
}

void endProcesses(const std::string& exe) {
    for (pid_t pid : processesOf(exe)) ::kill(pid, SIGTERM);
    if (!cv_test::waitUntil([&] { return processesOf(exe).empty(); }, 20000, 100))
        for (pid_t pid : processesOf(exe)) ::kill(pid, SIGKILL);
}

void writeRecord(const std::string& tree, int patch, uint64_t build) {
    cv_update::InstallRecord rec;
    rec.app = "cv_mivo";
    rec.secondText = "beta";
    rec.thirdText = "installer";
    rec.versionA = {3, 0, static_cast<uint32_t>(patch), build};
    std::string err;
    ASSERT_TRUE(cv_update::writeInstallRecord(tree + "/.cv_install", rec, &err)) << err;
}

TEST(ConsoleUpdateE2E, TheConsoleHandsOverTheUpdaterInstallsAndTheNewVersionRuns) {
    // The release carries this build's console; a sanitizer build's is larger than a release
    // file may be.
    if (static_cast<int64_t>(fs::file_size(builtProgram("cv_mivo"))) > cv_update::kMaxReleaseFileSize)
        GTEST_SKIP() << "cv_mivo of this build is larger than a release file may be";
    cv_test::XDesktop desktop;
    std::string why;
    if (!desktop.start({true, 1280, 800}, &why)) CV_SKIP_OR_FAIL(why);
    ASSERT_TRUE(cv_test::waitForTray(desktop.display(), 10000));
    cv_test::ReleaseFixture release;
    ASSERT_TRUE(release.ok()) << release.error();

    cv_test::TempDir tmp("cvupde2e");
    const std::string data = tmp.file("data");
    const std::string install = tmp.file("lab/install");
    const std::string bucket = tmp.file("bucket");
    const cv_update::UpdatePaths paths(install, data + "/corvelware", "cv_mivo");
    const std::string appRoot = data + "/corvelware/cv_mivo";
    fs::create_directories(install);
    fs::create_directories(bucket);
    fs::copy_file(builtProgram("cv_mivo"), install + "/cv_mivo");
    ::chmod((install + "/cv_mivo").c_str(), 0755);
    writeRecord(install, 0, 20261101000000ull);
    ASSERT_TRUE(release.installPublicKey(appRoot + "/cv_cfg"));

    // The platform and its bucket.
    QProcess sim;
    const int simPort = cv_test::freeLoopbackPort();
    const std::string simUrl = "http://127.0.0.1:" + std::to_string(simPort);
    sim.setProcessChannelMode(QProcess::MergedChannels);
    sim.start(QString::fromStdString(builtProgram("cv_central_sim")),
              {QStringLiteral("--port"), QString::number(simPort), QStringLiteral("--bucket-root"),
               QString::fromStdString(bucket), QStringLiteral("--storage"), QString::fromStdString(tmp.file("storage"))});
    QByteArray simOut;
    ASSERT_TRUE(cv_test::waitUntil(
        [&] {
            sim.waitForReadyRead(50);
            simOut += sim.readAll();
            return simOut.contains("[central-sim] listening on");
        },
        10000, 100))
        << simOut.toStdString();
    struct StopSim {
        QProcess& p;
        ~StopSim() { cv_test::stopProcess(p); }
    } stopSim{sim};

    // The updater the console fetches, and the release 3.0.1 of the console's own binary.
    cv_release::UpdaterInput updater;
    updater.app = "cv_mivo";
    updater.osArch = cv_update::currentPlatform();
    ASSERT_TRUE(cv_test::programIdentity(builtProgram("cv_updater"), &updater.version, &updater.build));
    updater.payload = builtProgram("cv_updater");
    updater.baseUrl = simUrl;
    std::string error;
    ASSERT_TRUE(release.publishUpdater(bucket, updater, nullptr, &error)) << error;

    const std::string src = tmp.file("release/tree");
    fs::create_directories(src);
    fs::copy_file(builtProgram("cv_mivo"), src + "/cv_mivo");
    const std::string zip = tmp.file("release/package.zip");
    ASSERT_TRUE(cv_common::CvZip::compressDir(src, zip));
    cv_release::ReleaseInput in;
    in.folder = "cv_apps";
    in.kind = "in_place";
    in.app = "cv_mivo";
    in.channel = "beta";   // the built-in template's channel
    in.version = "3.0.1";
    in.build = kNewBuild;
    in.osArch = cv_update::currentPlatform();
    in.entry = "cv_mivo";
    in.files = {{src + "/cv_mivo", "cv_mivo", 0755}};
    in.packageSource = zip;
    in.installerUrl = "https://dl.test/cv_mivo-setup.exe";
    in.installerVersion = "3.0.1";
    ASSERT_TRUE(release.publishRelease(bucket, in, nullptr, &error)) << error;

    const int port = cv_test::freeLoopbackPort();
    ASSERT_TRUE(cv_test::writeFile(appRoot + "/cv_cfg/cv_mivo.ini",
                                   "[center]\nserver_addr=" + simUrl + "\nweb_teacher_url=\n"
                                   "[httpserver]\nport=" + std::to_string(port) + "\nbind_address=127.0.0.1\n"
                                   "[update]\nupdate_base=" + simUrl + "\n"));
    const auto systemLog = [&] { return cv_test::readFile(appRoot + "/logs/mivo_system.log"); };
    const auto updaterLog = [&] { return cv_test::readFile(paths.updateDir() + "/cv_updater.log"); };
    const auto status = [&] {
        cv_update::UpdateStatus st;
        cv_update::readStatus(paths.statusJson(), &st, nullptr);
        return st;
    };
    // Whatever the outcome, no console or updater of this test outlives it.
    struct EndConsoles {
        std::string console, updater;
        ~EndConsoles() {
            endProcesses(updater);
            endProcesses(console);
        }
    } endConsoles{install + "/cv_mivo", paths.updaterExe()};

    QProcessEnvironment env = cv_app_test::consoleEnvironment(data);
    env.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("xcb"));
    env.insert(QStringLiteral("DISPLAY"), QString::fromStdString(desktop.display()));
    QProcess console;
    console.setProcessEnvironment(env);
    console.setProcessChannelMode(QProcess::MergedChannels);
    console.start(QString::fromStdString(install + "/cv_mivo"), QStringList());
    ASSERT_TRUE(console.waitForStarted(5000));

    // Bootstrap, spawn, download; the decision dialog counts down and confirms by itself.
    ASSERT_TRUE(console.waitForFinished(150000)) << systemLog() << "\n" << updaterLog();
    EXPECT_EQ(console.exitCode(), 75) << console.readAll().toStdString() << "\n" << systemLog();
    const std::string firstLog = systemLog();
    EXPECT_NE(firstLog.find("exit 75 for updater"), std::string::npos) << firstLog;
    EXPECT_TRUE(cv_test::fileExists(paths.updaterExe()));

    // The updater swaps, self-checks, commits and relaunches.
    ASSERT_TRUE(cv_test::waitUntil([&] { return status().phase == "done" || status().phase == "rolled_back"; }, 120000, 100))
        << status().phase << "\n" << updaterLog();
    ASSERT_EQ(status().phase, "done") << updaterLog();
    const cv_update::InstallInfo now = cv_update::installRecordOf(install, "cv_mivo", "?", "?");
    EXPECT_EQ(now.version + " " + now.build, std::string("3.0.1 ") + kNewBuild);
    EXPECT_FALSE(cv_test::fileExists(paths.journalJson()));
    EXPECT_FALSE(cv_test::fileExists(paths.journalBak()));
    EXPECT_FALSE(cv_test::fileExists(install + "/.cv_tx"));
    std::vector<std::string> kept;
    for (const auto& e : fs::directory_iterator(tmp.file("lab")))
        if (e.path().filename() != "install") kept.push_back(e.path().filename().string());
    ASSERT_EQ(kept.size(), 1u);
    EXPECT_EQ(kept[0].rfind(".install.cv_old.", 0), 0u) << kept[0];
    const cv_update::InstallInfo old = cv_update::installRecordOf(tmp.file("lab/" + kept[0]), "cv_mivo", "?", "?");
    EXPECT_EQ(old.version + " " + old.build, std::string("3.0.0 ") + kOldBuild);
    const std::string log = updaterLog();
    cv_app_test::expectInOrder(log, {"phase awaiting_decision", "decision apply", "switched", "phase smoke_testing",
                                     "phase health_pending", "phase healthy", "phase committed", "phase relaunching",
                                     "phase done"});

    // The relaunched console (started with --no-update) comes up in the tray.
    ASSERT_TRUE(cv_test::waitUntil([&] { return systemLog().find("=== cv_mivo ready") != std::string::npos; }, 60000, 100))
        << systemLog();
    EXPECT_EQ(systemLog().find("system tray not available"), std::string::npos);
    EXPECT_EQ(processesOf(install + "/cv_mivo").size(), 1u);
    endProcesses(install + "/cv_mivo");

    // The next start: the updater finds nothing newer and the console starts.
    const int readyBefore = cv_test::countOf(systemLog(), "=== cv_mivo ready");
    QProcess next;
    next.setProcessEnvironment(env);
    next.setProcessChannelMode(QProcess::MergedChannels);
    next.start(QString::fromStdString(install + "/cv_mivo"), QStringList());
    ASSERT_TRUE(next.waitForStarted(5000));
    EXPECT_TRUE(cv_test::waitUntil([&] { return cv_test::countOf(systemLog(), "=== cv_mivo ready") > readyBefore; }, 60000, 100))
        << systemLog() << "\n" << updaterLog();
    EXPECT_EQ(status().phase, "no_update") << updaterLog();
    cv_test::stopProcess(next);
    EXPECT_EQ(cv_update::installRecordOf(install, "cv_mivo", "?", "?").version, "3.0.1");
}

} // namespace
