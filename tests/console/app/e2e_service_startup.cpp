// Start-up stages 6 to 13 against the simulated central platform (the program cv_central_sim):
// the version floor passing, a floor above the console's version, an unreachable platform, and
// the console program ending start-up when its key store cannot be initialised.
#include "tests/console/app/app_test_support.h"
#include "console/app/startup_steps_service.h"

#include "common/cv_log.h"
#include "common/qt/app_instance_manager.h"
#include "common/qt/msg_catalog.h"
#include "common/qt/ui_prompter.h"
#include "console/app/config/mivo_config.h"
#include "console/app/run_application.h"
#include "console/app/startup_context.h"
#include "console/app/startup_runner.h"
#include "console/app/startup_steps.h"
#include "console/app/startup_table.h"
#include "tests/support/test_support.h"

#include <gtest/gtest.h>

#include <QApplication>
#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QRegularExpression>

#include <sys/stat.h>
#include <unistd.h>

#include <memory>
#include <string>
#include <vector>
#include "tests/support/qt_test_app.h"

using cv_common_qt::ScopedUiPrompter;
using cv_common_qt::ScriptedUiPrompter;

namespace {

using namespace cv_app_test;


void ensureApp() { cv_test::ensureQtApp<QApplication>(); }



// The simulator as a child process on a free port, stopped (SIGTERM) when this goes.
class SimProcess {
public:
    explicit SimProcess(const std::string& minVersion) {
        QStringList args{"--port", "0"};
        if (!minVersion.empty()) args << "--min-version" << QString::fromStdString(minVersion);
        process_.start(QString::fromStdString(cv_test::binaryDir() + "/bin/cv_central_sim"), args);
        if (!process_.waitForStarted(5000)) return;
        QByteArray out;
        const QRegularExpression listening(QStringLiteral("listening on (http://\\S+)"));
        for (int i = 0; i < 100 && url_.isEmpty(); ++i) {
            process_.waitForReadyRead(100);
            out += process_.readAllStandardOutput();
            const QRegularExpressionMatch m = listening.match(QString::fromUtf8(out));
            if (m.hasMatch()) url_ = m.captured(1);
        }
    }
    ~SimProcess() {
        if (process_.state() == QProcess::NotRunning) return;
        process_.terminate();
        if (!process_.waitForFinished(3000)) {
            process_.kill();
            process_.waitForFinished(1000);
        }
    }
    QString url() const { return url_; }

private:
    QProcess process_;
    QString url_;
};

class ServiceStartupE2E : public ::testing::Test {
protected:
    ServiceStartupE2E()
        : dataEnv_("LOCALAPPDATA", tmp_.path()), runtimeEnv_("XDG_RUNTIME_DIR", tmp_.path()), use_(ui_) {}

    void SetUp() override {
        ensureApp();
        QCoreApplication::setOrganizationName("corvelware");
        QCoreApplication::setApplicationName("cv_mivo");
        cv_mivo::setLaunchFlags({true, true});
    }
    void TearDown() override { cv_common::CvLog::instance().shutdown(); }

    std::string appRoot() const { return tmp_.path() + "/corvelware/cv_mivo"; }
    std::string updateDir() const { return tmp_.path() + "/corvelware/update/cv_mivo"; }
    std::string userIni() const { return appRoot() + "/cv_cfg/cv_mivo.ini"; }
    std::string systemLog() {
        cv_common::CvLog::instance().flush();
        return cv_test::readFile(appRoot() + "/logs/mivo_system.log");
    }
    void writeServerAddr(const QString& url) {
        ASSERT_TRUE(cv_test::writeFile(userIni(), "[center]\nserver_addr=" + s(url) + "\n"));
    }
    // Stages 1, 3, 6 and 8 as the console runs them, on this test's own configuration.
    void startUpTo7(cv_mivo::MivoConfig& config) {
        ASSERT_EQ(cv_mivo::initLogging().code, 0);
        ASSERT_EQ(cv_mivo::configPhase1(config).code, 0);
        ASSERT_EQ(cv_mivo::httpClient().code, 0);
    }

    cv_test::TempDir tmp_;
    cv_test::ScopedEnv dataEnv_;
    cv_test::ScopedEnv runtimeEnv_;
    ScriptedUiPrompter ui_;
    ScopedUiPrompter use_;
};

TEST_F(ServiceStartupE2E, StagesSixToThirteenPassAgainstThePlatform) {
    SimProcess sim("");
    ASSERT_FALSE(sim.url().isEmpty()) << "cv_central_sim did not start (is it built?)";
    writeServerAddr(sim.url());

    // The console's own table for stages 0 to 13; the later stages are left at their defaults.
    cv_common_qt::AppInstanceManager manager(
        "cv_mivo", QStringLiteral("cvtest-e2e-%1").arg(::getpid()), nullptr);
    cv_mivo::StartupContext ctx(*qobject_cast<QApplication*>(QCoreApplication::instance()), manager,
                                &cv_mivo::MivoConfig::instance());
    cv_mivo::StartupSteps steps = cv_mivo::startupSteps(cv_mivo::launchFlags());
    cv_mivo::fillStartupSteps(steps, ctx);
    for (int stage = cv_mivo::StageControllers; stage < cv_mivo::kStartupStageCount; ++stage) steps.set(stage, {});
    steps.setFinal({});

    EXPECT_EQ(steps.run(), 0);
    EXPECT_EQ(steps.log(),
              (std::vector<int>{0, 1, 2, 3, 4, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17, 18, 19, 20, 21, 22}));
    EXPECT_TRUE(ui_.records().isEmpty());

    const QJsonObject health = readJson(updateDir() + "/service_health.ok");
    EXPECT_EQ(health.value("schema").toInt(), 1);
    EXPECT_EQ(health.value("app").toString(), "cv_mivo");
    EXPECT_EQ(health.value("txid").toString(), "");
    EXPECT_EQ(health.value("mode").toString(), "service");
    EXPECT_EQ(health.value("version").toString(), "3.0.0");
    EXPECT_EQ(health.value("build").toString(), "20261123144802");
    EXPECT_EQ(health.value("checks").toObject(), (QJsonObject{{"http", true}, {"db", true}, {"controllers", true}}));
    EXPECT_FALSE(cv_test::fileExists(updateDir() + "/last_failure.floor.json"));

    expectInOrder(systemLog(), {
        "Http client initialized, backend= qt  timeoutMs= 30000",
        "[service-floor] service_health written (txid=  )",
        "[service-floor] passed (server requires 3.0.0 )",
        "App config loaded, port: 29292",
        "Server configured, baseUrl= " + s(sim.url()),
        "startup: no usable cloud config (server configured, cache missing/stale), "
        "uploads deferred until next successful login refresh",
        "ensureWebResources: no web source dir found (cv_tarn/static), skip",
        "ScoringEngine strategies registered",
    });
}

TEST_F(ServiceStartupE2E, FloorAboveTheConsoleRecordsTheFailureAndShowsTheTooLowDialog) {
    SimProcess sim("3.2.0");
    ASSERT_FALSE(sim.url().isEmpty()) << "cv_central_sim did not start (is it built?)";
    writeServerAddr(sim.url());
    cv_mivo::MivoConfig config;
    startUpTo7(config);
    ui_.answerDialog(ScriptedUiPrompter::reject());   // the teacher quits

    EXPECT_EQ(cv_mivo::serviceFloor(config, {}).code, 76);

    const QJsonObject f = readJson(updateDir() + "/last_failure.floor.json");
    EXPECT_EQ(f.value("schema").toInt(), 1);
    EXPECT_EQ(f.value("app").toString(), "cv_mivo");
    EXPECT_EQ(f.value("txid").toString(), "");
    EXPECT_EQ(f.value("reason").toString(), "service_floor_below_floor");
    EXPECT_EQ(f.value("message").toString(), "current 3.0.0 < required 3.2.0");
    EXPECT_EQ(f.value("min_version").toString(), "3.2.0");
    EXPECT_EQ(f.value("http_status").toInt(), 200);
    EXPECT_TRUE(f.contains("at"));
    EXPECT_FALSE(cv_test::fileExists(updateDir() + "/service_health.ok"));

    ASSERT_EQ(ui_.records().size(), 1);
    const ScriptedUiPrompter::Record& d = ui_.records().at(0);
    EXPECT_EQ(s(d.title), s(tr("mivo.startup.version.tooLowTitle")));
    EXPECT_NE(s(d.text).find(s(tr("mivo.startup.version.tooLowHint").arg("3.2.0"))), std::string::npos) << s(d.text);
    EXPECT_NE(s(d.text).find(s(tr("mivo.startup.version.detail").arg("3.0.0", "3.2.0", "below_floor", config.userIniPath()))),
              std::string::npos)
        << s(d.text);
    EXPECT_TRUE(d.buttons.contains(tr("mivo.config.saveAndRetry")));
    EXPECT_TRUE(d.buttons.contains(tr("mivo.ui.quit")));
    EXPECT_NE(systemLog().find("[service-floor] blocked: reason= below_floor minVersion= 3.2.0 server= " + s(sim.url())),
              std::string::npos);
}

TEST_F(ServiceStartupE2E, UnreachablePlatformOffersRetryUntilTheTeacherQuits) {
    const QString down = QStringLiteral("http://127.0.0.1:%1").arg(cv_test::freeLoopbackPort());
    writeServerAddr(down);
    cv_mivo::MivoConfig config;
    startUpTo7(config);
    ui_.answerDialog(ScriptedUiPrompter::typeAndAccept({down}));   // retry unchanged
    ui_.answerDialog(ScriptedUiPrompter::reject());

    EXPECT_EQ(cv_mivo::serviceFloor(config, {}).code, 76);

    ASSERT_EQ(ui_.records().size(), 2);
    for (const ScriptedUiPrompter::Record& d : ui_.records()) {
        EXPECT_EQ(s(d.title), s(tr("mivo.startup.unreachable.title")));
        EXPECT_NE(s(d.text).find(s(tr("mivo.startup.unreachable.headline"))), std::string::npos);
        EXPECT_NE(s(d.text).find(s(tr("mivo.startup.version.detail")
                                       .arg("3.0.0", tr("mivo.startup.version.unknown"), "connect_failed",
                                            config.userIniPath()))),
                  std::string::npos)
            << s(d.text);
    }
    const QJsonObject f = readJson(updateDir() + "/last_failure.floor.json");
    EXPECT_EQ(f.value("reason").toString(), "service_floor_connect_failed");
    EXPECT_EQ(f.value("http_status").toInt(), 0);
    const std::string log = systemLog();
    const std::string blocked = "[service-floor] blocked: reason= connect_failed";
    const size_t first = log.find(blocked);
    ASSERT_NE(first, std::string::npos) << log;
    EXPECT_NE(log.find(blocked, first + 1), std::string::npos) << "one line per probe\n" << log;
}

TEST_F(ServiceStartupE2E, ConsoleEndsWith77WhenItsKeyStoreCannotBeInitialised) {
    SimProcess sim("");
    ASSERT_FALSE(sim.url().isEmpty()) << "cv_central_sim did not start (is it built?)";
    writeServerAddr(sim.url());
    const std::string keyFile = appRoot() + "/cv_cfg/key_store.json";
    ASSERT_TRUE(cv_test::writeFile(keyFile, R"({"seed":"not base64!"})"));
    ASSERT_EQ(::chmod(keyFile.c_str(), 0600), 0);

    QProcess console;
    QProcessEnvironment env = consoleEnvironment(tmp_.path());
    env.insert("QT_QPA_PLATFORM", "offscreen");
    console.setProcessEnvironment(env);
    console.start(QString::fromStdString(cv_test::binaryDir() + "/bin/cv_mivo"), {"--no-update"});
    ASSERT_TRUE(console.waitForFinished(30000)) << "cv_mivo did not end";
    EXPECT_EQ(console.exitStatus(), QProcess::NormalExit);
    EXPECT_EQ(console.exitCode(), 77);

    EXPECT_TRUE(cv_test::fileExists(updateDir() + "/service_health.ok"));   // stage 7 passed first
    expectInOrder(cv_test::readFile(appRoot() + "/logs/mivo_system.log"),
                  {"[service-floor] passed (server requires 3.0.0 )", "App config loaded, port: 29292",
                   "FATAL: MivoConfig initKeyStoreAndServerConfig failed"});
}

} // namespace
