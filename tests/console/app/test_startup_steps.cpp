#include "tests/console/app/app_test_support.h"
#include "console/app/startup_steps.h"

#include "common/cv_log.h"
#include "common/qt/app_instance_manager.h"
#include "common/qt/cv_log_qt.h"
#include "common/qt/local_socket_path.h"
#include "common/qt/msg_catalog.h"
#include "common/qt/ui_prompter.h"
#include "console/app/config/mivo_config.h"
#include "console/app/run_application.h"
#include "tests/support/test_support.h"

#include <gtest/gtest.h>

#include <QApplication>
#include <QDir>
#include <QFile>

#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <functional>
#include <optional>
#include <string>
#include <vector>

using cv_common_qt::AppInstanceManager;
using cv_common_qt::ScopedUiPrompter;
using cv_common_qt::ScriptedUiPrompter;
using cv_mivo::MivoConfig;
using cv_mivo::StartupResult;
using cv_mivo::StartupSteps;

namespace {

using namespace cv_app_test;




class StartupStepsTest : public ::testing::Test {
protected:
    StartupStepsTest() : env_("LOCALAPPDATA", tmp_.path()), use_(ui_) {}

    void SetUp() override {
        ensureApp();
        QCoreApplication::setOrganizationName("corvelware");
        QCoreApplication::setApplicationName("cv_mivo");
        QGuiApplication::setApplicationDisplayName(cv_mivo::appDisplayName("cv_mivo"));
        cv_mivo::setLaunchFlags({true, true});
    }
    void TearDown() override { cv_common::CvLog::instance().shutdown(); }

    std::string appRoot() const { return tmp_.path() + "/corvelware/cv_mivo"; }
    std::string userIni() const { return appRoot() + "/cv_cfg/cv_mivo.ini"; }
    std::string systemLog() {
        cv_common::CvLog::instance().flush();
        return cv_test::readFile(appRoot() + "/logs/mivo_system.log");
    }

    // Stages 0 to 4 bound as the console binds them; `beforeStage4` runs just before stage 4.
    StartupSteps earlySteps(AppInstanceManager& manager, std::function<void()> beforeStage4 = {}) {
        StartupSteps steps = cv_mivo::startupSteps(cv_mivo::launchFlags());
        steps.set(cv_mivo::StagePreScanLog, [] { return cv_mivo::preScanLog(); });
        steps.set(cv_mivo::StageInitLogging, [] { return cv_mivo::initLogging(); });
        steps.set(cv_mivo::StageAcquireSingleInstance, [&manager] { return cv_mivo::acquireSingleInstance(manager); });
        steps.set(cv_mivo::StageConfigPhase1, [this] { return cv_mivo::configPhase1(config_); });
        steps.set(cv_mivo::StageRequireServerAddr, [this, beforeStage4] {
            if (beforeStage4) beforeStage4();
            return cv_mivo::requireServerAddr(config_);
        });
        return steps;
    }

    QString suiteKey() const {
        return QStringLiteral("cvtest-%1-%2").arg(::getpid()).arg(
            QString::fromLatin1(::testing::UnitTest::GetInstance()->current_test_info()->name()));
    }

    cv_test::TempDir tmp_;
    cv_test::ScopedEnv env_;
    ScriptedUiPrompter ui_;
    ScopedUiPrompter use_;
    MivoConfig config_;
};

TEST_F(StartupStepsTest, MissingServerAddressIsAskedForAndStartUpGoesOn) {
    ASSERT_TRUE(cv_test::writeFile(userIni(), "[center]\nserver_addr=\n"));
    ui_.answerDialog(ScriptedUiPrompter::typeAndAccept({"10.0.0.5:8080/"}));
    AppInstanceManager manager("cv_mivo", suiteKey());

    StartupSteps runner = earlySteps(manager);
    testing::internal::CaptureStderr();
    const int code = runner.run();
    const std::string early = testing::internal::GetCapturedStderr();

    EXPECT_EQ(code, 0);
    const std::vector<int> log = runner.log();
    ASSERT_GE(log.size(), 6u);
    EXPECT_EQ(std::vector<int>(log.begin(), log.begin() + 6), (std::vector<int>{0, 1, 2, 3, 4, 6}));

    // Stage 0 logs before the log files exist.
    EXPECT_NE(early.find("startup: parameter pre-scan done noUpdate= true preScanned= true"), std::string::npos)
        << early;
    expectInOrder(systemLog(), {
        "[build] app=cv_mivo",
        " ========== Log system initialized at " + appRoot() + "/logs",
        "MsgCatalog registered (cv_mivo business texts)",
        "=== cv_mivo starting ===",
        "update channel: beta (QRC/compile-time; fixed after install)",
        "cvCfg = " + appRoot() + "/cv_cfg",
        "cvData = " + appRoot() + "/cv_data",
        "startup: required config missing: server_addr userIni= " + userIni(),
        "persistServerAddr: saved http://10.0.0.5:8080 -> " + userIni(),
        "startup: server_addr saved by user, continue",
    });
    EXPECT_TRUE(QDir(QString::fromStdString(appRoot() + "/cv_data")).exists());

    EXPECT_EQ(s(config_.serverAddr()), "http://10.0.0.5:8080");
    EXPECT_NE(cv_test::readFile(userIni()).find("server_addr=http://10.0.0.5:8080\n"), std::string::npos);

    ASSERT_EQ(ui_.records().size(), 1);
    const auto& dialog = ui_.records()[0];
    EXPECT_EQ(dialog.kind, ScriptedUiPrompter::Record::Dialog);
    EXPECT_EQ(s(dialog.title), s(tr("mivo.startup.serverAddr.missingTitle")));
    EXPECT_TRUE(dialog.text.contains(tr("mivo.startup.serverAddr.missingDetail").arg(QString::fromStdString(userIni()))));
    EXPECT_TRUE(dialog.buttons.contains(tr("mivo.config.saveAndRetry")));
    EXPECT_TRUE(dialog.buttons.contains(tr("mivo.ui.quit")));
}

TEST_F(StartupStepsTest, QuittingThePromptEndsWith77AndWritesNothing) {
    const std::string before = "[center]\nserver_addr=\n";
    ASSERT_TRUE(cv_test::writeFile(userIni(), before));
    ui_.answerDialog(ScriptedUiPrompter::reject());
    AppInstanceManager manager("cv_mivo", suiteKey());

    StartupSteps runner = earlySteps(manager);
    EXPECT_EQ(runner.run(), 77);
    EXPECT_EQ(runner.lastResult().code, 77);
    EXPECT_FALSE(runner.lastResult().stop);
    EXPECT_EQ(runner.log(), (std::vector<int>{0, 1, 2, 3, 4}));
    EXPECT_EQ(cv_test::readFile(userIni()), before);
    EXPECT_EQ(ui_.unansweredCount(), 0);
}

TEST_F(StartupStepsTest, FailedSaveShowsTheErrorAndAsksAgain) {
    ASSERT_TRUE(cv_test::writeFile(userIni(), "[center]\nserver_addr=\n"));
    const QString ini = QString::fromStdString(userIni());
    // After phase 1 has read it, the INI's place is taken by a folder, so the first save fails;
    // the second dialog clears the way before it answers.
    auto blockIni = [&] {
        ASSERT_TRUE(QFile::remove(ini));
        ASSERT_EQ(::mkdir(userIni().c_str(), 0755), 0);
    };
    ui_.answerDialog(ScriptedUiPrompter::typeAndAccept({"http://first"}));
    ui_.answerMessageBox(0);
    ui_.answerDialog([this](QDialog& d) {
        ::rmdir(userIni().c_str());
        return ScriptedUiPrompter::typeAndAccept({"https://second/api"})(d);
    });
    AppInstanceManager manager("cv_mivo", suiteKey());

    StartupSteps runner = earlySteps(manager, blockIni);
    EXPECT_EQ(runner.run(), 0);

    const auto& rec = ui_.records();
    ASSERT_EQ(rec.size(), 3);
    EXPECT_EQ(rec[0].kind, ScriptedUiPrompter::Record::Dialog);
    EXPECT_EQ(rec[1].kind, ScriptedUiPrompter::Record::MessageBox);
    EXPECT_EQ(rec[1].icon, QMessageBox::Warning);
    EXPECT_EQ(s(rec[1].title), s(tr("mivo.settings.saveFailedTitle")));
    const QString error = tr("mivo.config.writeFailed").arg(ini);
    EXPECT_EQ(s(rec[1].text), s(tr("mivo.startup.serverAddr.saveFailedBody").arg(error)));
    EXPECT_EQ(rec[2].kind, ScriptedUiPrompter::Record::Dialog);

    expectInOrder(systemLog(), {"startup: persist server_addr failed: " + s(error),
                                "startup: server_addr saved by user, continue"});
    EXPECT_EQ(s(config_.serverAddr()), "https://second/api");
}

TEST_F(StartupStepsTest, PresentServerAddressNeedsNoPrompt) {
    AppInstanceManager manager("cv_mivo", suiteKey());
    StartupSteps runner = earlySteps(manager);
    EXPECT_EQ(runner.run(), 0);
    EXPECT_TRUE(ui_.records().isEmpty());
    EXPECT_NE(systemLog().find("startup: required config present (server_addr)"), std::string::npos);
    EXPECT_FALSE(cv_test::fileExists(userIni()));
}

// One socket per student machine: the logging step leaves the soft open-file limit at the hard one.
TEST_F(StartupStepsTest, LoggingStepRaisesTheOpenFileLimit) {
    cv_test::ScopedOpenFileLimit low(256);
    ASSERT_TRUE(low.lowered()) << "the test needs a hard limit above 256";
    EXPECT_EQ(cv_mivo::initLogging().code, 0);
    rlimit now{};
    ::getrlimit(RLIMIT_NOFILE, &now);
    low.restore();
    if (!low.hardUnlimited()) EXPECT_EQ(static_cast<unsigned long long>(now.rlim_cur), low.hard());
    EXPECT_NE(systemLog().find("[limits] open files: " + std::to_string(now.rlim_cur) + " (soft limit was 256"),
              std::string::npos)
        << systemLog();
}

// The console's system log keeps INFO and above; per-call DEBUG lines never reach it.
TEST_F(StartupStepsTest, SystemLogRunsAtInfo) {
    ASSERT_EQ(cv_mivo::initLogging().code, 0);
    CVLOGQT_DEBUG << "[lab-test] a debug line";
    CVLOGQT_INFO << "[lab-test] an info line";
    CVLOGQT_WARN << "[lab-test] a warning line";
    const std::string log = systemLog();
    EXPECT_EQ(log.find("[lab-test] a debug line"), std::string::npos) << log;
    EXPECT_NE(log.find("[lab-test] an info line"), std::string::npos) << log;
    EXPECT_NE(log.find("[lab-test] a warning line"), std::string::npos) << log;
}

TEST_F(StartupStepsTest, SingleInstanceOutcomes) {
    struct Case {
        int status;
        QString peer;
        qint64 pid;
        int code;
        bool stop;
        QString box;   // the warning box's text, empty = no box
    };
    const QString unknown = tr("mivo.startup.singleInstance.otherAppUnknown");
    const QString body = tr("mivo.startup.singleInstance.body");
    const Case cases[] = {
        {AppInstanceManager::Acquired, "", 0, 0, false, ""},
        {AppInstanceManager::ActivatedRunning, "cv_mivo", 77, 0, true, ""},
        {AppInstanceManager::Blocked, "", 0, 21, false, body.arg(unknown)},
        {AppInstanceManager::Blocked, "cv_setques", 4242, 21, false,
         body.arg(cv_mivo::appDisplayName("cv_setques")) + tr("mivo.startup.singleInstance.pidHint").arg("4242")},
        {AppInstanceManager::Error, "", 0, 1, false, ""},
        {9, "", 0, 1, false, ""},
    };
    for (const Case& c : cases) {
        ScriptedUiPrompter ui;
        ScopedUiPrompter use(ui);
        AppInstanceManager::AcquireResult r;
        r.status = c.status;
        r.message = c.peer;
        r.peerPid = c.pid;
        testing::internal::CaptureStderr();
        const StartupResult got = cv_mivo::singleInstanceOutcome(r);
        const std::string log = testing::internal::GetCapturedStderr();
        EXPECT_EQ(got.code, c.code) << c.status;
        EXPECT_EQ(got.stop, c.stop) << c.status;
        if (c.box.isEmpty()) {
            EXPECT_TRUE(ui.records().isEmpty()) << c.status;
            continue;
        }
        ASSERT_EQ(ui.records().size(), 1);
        EXPECT_EQ(s(ui.records()[0].title), s(cv_mivo::appDisplayName("cv_mivo")));
        EXPECT_EQ(s(ui.records()[0].text), s(c.box));
        EXPECT_EQ(ui.records()[0].buttons.size(), 1);
        const QString name = c.peer.isEmpty() ? unknown : cv_mivo::appDisplayName(c.peer);
        EXPECT_NE(log.find("start blocked by another app: " + s(name) + " pid= " + std::to_string(c.pid)),
                  std::string::npos) << log;
    }
}

// A console that is already running but whose GUI thread is busy for longer than the reply
// window (300 ms, a loaded machine): its name is listened on, connections are taken by the
// system, nobody answers. A second console then never gets past the single-instance step, so it
// never makes or serves the data folders beside the first, whatever the start-up timing.
TEST_F(StartupStepsTest, AConsoleThatGetsNoReplyStopsBeforeItsDataFolders) {
    struct Case {
        const char* label;
        bool allowConcurrent;   // the owner's name is then the program's, not the suite's
        int code;
        bool box;
    };
    const Case cases[] = {
        {"suite key: blocked by an unknown program", false, 21, true},
        {"own name: the running console counts as found", true, 0, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        cv_test::TempDir runtime("cvnoreply");
        cv_test::ScopedEnv xdg("XDG_RUNTIME_DIR", runtime.path());
        std::optional<cv_test::ScopedEnv> allow;
        if (c.allowConcurrent) allow.emplace("CV_ALLOW_CONCURRENT_APPS", std::string("1"));
        const QString key = suiteKey();
        QString path, error;
        ASSERT_TRUE(cv_common_qt::localSocketPath(c.allowConcurrent ? QStringLiteral("cv_mivo") : key, &path, &error))
            << s(error);
        const int busy = ::socket(AF_UNIX, SOCK_STREAM, 0);
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        std::strncpy(addr.sun_path, path.toStdString().c_str(), sizeof(addr.sun_path) - 1);
        ASSERT_EQ(::bind(busy, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0) << std::strerror(errno);
        ASSERT_EQ(::listen(busy, 8), 0);

        ScriptedUiPrompter ui;
        ScopedUiPrompter use(ui);
        AppInstanceManager manager("cv_mivo", key);
        StartupSteps runner = earlySteps(manager);
        testing::internal::CaptureStderr();
        const int code = runner.run();
        testing::internal::GetCapturedStderr();

        EXPECT_EQ(code, c.code);
        EXPECT_EQ(runner.log(), (std::vector<int>{0, 1, 2})) << "nothing after the single-instance step";
        EXPECT_FALSE(QDir(QString::fromStdString(appRoot() + "/cv_data")).exists());
        EXPECT_EQ(ui.records().size(), c.box ? 1 : 0);
        struct stat st {};
        EXPECT_EQ(::stat(path.toStdString().c_str(), &st), 0) << "the running console's name was left alone";
        ::close(busy);
        ::unlink(path.toStdString().c_str());
        cv_common::CvLog::instance().shutdown();   // the next case starts its logging afresh
    }
}

} // namespace
