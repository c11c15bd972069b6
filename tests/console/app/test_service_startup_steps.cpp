// Start-up stages 6 to 13 on the GUI thread, with the platform's reply scripted through the
// probe's post operation and the dialogs answered through the scripted prompter.
#include "tests/console/app/app_test_support.h"
#include "console/app/startup_steps_service.h"

#include "common/cv_log.h"
#include "common/path_cfg.h"
#include "common/qt/msg_catalog.h"
#include "common/qt/ui_prompter.h"
#include "console/app/config/mivo_config.h"
#include "console/app/config/server_config.h"
#include "console/cloud/cloud_config_resolver.h"
#include "console/app/run_application.h"
#include "console/app/startup_steps.h"
#include "console/scoring/scoring_engine.h"
#include "tests/support/test_support.h"

#include <gtest/gtest.h>

#include <QApplication>
#include <QDir>
#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>

#include <map>
#include <string>
#include <vector>

using cv_common_qt::ScopedUiPrompter;
using cv_common_qt::ScriptedUiPrompter;
using cv_mivo::MivoConfig;
using cv_mivo::StartupResult;

namespace {

using namespace cv_app_test;





// The platform as the probe sees it: one scripted reply per address, a refused connection for
// any other address.
struct FakePlatform {
    std::map<std::string, std::string> floorByHost;   // address -> data.val
    std::vector<std::string> urls;

    cv_update_qt::ServiceFloorHooks hooks() {
        cv_update_qt::ServiceFloorHooks h;
        h.post = [this](const std::string& url, uint32_t, int* status, std::string* body, bool* timedOut,
                        std::string* error) {
            urls.push_back(url);
            for (const auto& entry : floorByHost) {
                if (url == entry.first + "/sysCommonConfig/getVersion") {
                    *status = 200;
                    *body = R"({"code":"0","msg":"ok","data":{"val":")" + entry.second + R"("}})";
                    return true;
                }
            }
            *timedOut = false;
            *error = "Connection refused";
            return false;
        };
        return h;
    }
};

class ServiceStepsTest : public ::testing::Test {
protected:
    ServiceStepsTest() : env_("LOCALAPPDATA", tmp_.path()), use_(ui_) {}

    void SetUp() override {
        ensureApp();
        QCoreApplication::setOrganizationName("corvelware");
        QCoreApplication::setApplicationName("cv_mivo");
        cv_mivo::ServerConfig::instance().setBaseUrl(QString());
    }
    void TearDown() override { cv_common::CvLog::instance().shutdown(); }

    // Stages 1 and 3 as the console runs them, with `ini` as the user INI.
    void startWith(const std::string& ini) {
        ASSERT_TRUE(cv_test::writeFile(userIni(), ini));
        ASSERT_EQ(cv_mivo::initLogging().code, 0);
        ASSERT_EQ(cv_mivo::configPhase1(config_).code, 0);
    }

    std::string appRoot() const { return tmp_.path() + "/corvelware/cv_mivo"; }
    std::string updateDir() const { return tmp_.path() + "/corvelware/update/cv_mivo"; }
    std::string userIni() const { return appRoot() + "/cv_cfg/cv_mivo.ini"; }
    std::string systemLog() {
        cv_common::CvLog::instance().flush();
        return cv_test::readFile(appRoot() + "/logs/mivo_system.log");
    }

    cv_test::TempDir tmp_;
    cv_test::ScopedEnv env_;
    ScriptedUiPrompter ui_;
    ScopedUiPrompter use_;
    MivoConfig config_;
    FakePlatform platform_;
};

TEST_F(ServiceStepsTest, HttpClientStartsWithTheDefaultsAndRefusesABadConfiguration) {
    startWith("");
    EXPECT_EQ(cv_mivo::httpClient().code, 0);

    cv_common_qt::HttpConfig bad;
    bad.backendType = QStringLiteral("curl");
    const StartupResult r = cv_mivo::httpClient(bad);
    EXPECT_EQ(r.code, 76);
    EXPECT_TRUE(r.message.empty());
    expectInOrder(systemLog(), {"Http client initialized, backend= qt  timeoutMs= 30000",
                                "FATAL: Http::initialize failed — server-mode outbound requests unavailable"});
}

TEST_F(ServiceStepsTest, FloorPassedWritesTheHealthMarker) {
    startWith("[center]\nserver_addr=http://plat.test:8080/\n");
    platform_.floorByHost["http://plat.test:8080"] = "2.5.0";

    const StartupResult r = cv_mivo::serviceFloor(config_, platform_.hooks());
    EXPECT_EQ(r.code, 0);
    EXPECT_FALSE(r.stop);
    EXPECT_TRUE(ui_.records().isEmpty());
    ASSERT_EQ(platform_.urls.size(), 1u);

    // No install record beside the test program: the built-in version and build.
    const QJsonObject health = readJson(updateDir() + "/service_health.ok");
    EXPECT_EQ(health.value("app").toString(), "cv_mivo");
    EXPECT_EQ(health.value("mode").toString(), "service");
    EXPECT_EQ(health.value("version").toString(), "3.0.0");
    EXPECT_EQ(health.value("build").toString(), "20261123144802");
    EXPECT_FALSE(cv_test::fileExists(updateDir() + "/last_failure.floor.json"));
    expectInOrder(systemLog(), {"[service-floor] service_health written (txid=  )",
                                "[service-floor] passed (server requires 2.5.0 )"});
}

TEST_F(ServiceStepsTest, FloorAboveTheConsoleShowsTheTooLowDialogAndQuitEndsWith76) {
    startWith("[center]\nserver_addr=http://plat.test\n");
    platform_.floorByHost["http://plat.test"] = "3.1.0";
    ui_.answerDialog(ScriptedUiPrompter::reject());

    EXPECT_EQ(cv_mivo::serviceFloor(config_, platform_.hooks()).code, 76);

    const QJsonObject f = readJson(updateDir() + "/last_failure.floor.json");
    EXPECT_EQ(f.value("reason").toString(), "service_floor_below_floor");
    EXPECT_EQ(f.value("min_version").toString(), "3.1.0");
    EXPECT_EQ(f.value("http_status").toInt(), 200);
    EXPECT_EQ(f.value("txid").toString(), "");
    EXPECT_FALSE(cv_test::fileExists(updateDir() + "/service_health.ok"));

    ASSERT_EQ(ui_.records().size(), 1);
    const ScriptedUiPrompter::Record& d = ui_.records().at(0);
    EXPECT_EQ(d.kind, ScriptedUiPrompter::Record::Dialog);
    EXPECT_EQ(s(d.title), s(tr("mivo.startup.version.tooLowTitle")));
    const std::string shown = s(d.text);
    EXPECT_NE(shown.find(s(tr("mivo.startup.version.tooLowHeadline"))), std::string::npos) << shown;
    EXPECT_NE(shown.find(s(tr("mivo.startup.version.tooLowHint").arg("3.1.0"))), std::string::npos) << shown;
    EXPECT_NE(shown.find(s(tr("mivo.startup.version.detail").arg("3.0.0", "3.1.0", "below_floor", config_.userIniPath()))),
              std::string::npos)
        << shown;
    EXPECT_NE(systemLog().find("[service-floor] blocked: reason= below_floor minVersion= 3.1.0 server= http://plat.test"),
              std::string::npos);
}

TEST_F(ServiceStepsTest, UnreachablePlatformRetriesOnTheSameAddressUntilTheUserQuits) {
    startWith("[center]\nserver_addr=http://down.test\n");
    const std::string iniBefore = cv_test::readFile(userIni());
    ui_.answerDialog(ScriptedUiPrompter::typeAndAccept({"http://down.test/"}));   // the same after normalising
    ui_.answerDialog(ScriptedUiPrompter::reject());

    EXPECT_EQ(cv_mivo::serviceFloor(config_, platform_.hooks()).code, 76);
    EXPECT_EQ(platform_.urls.size(), 2u);   // saving without a change probes again
    EXPECT_EQ(cv_test::readFile(userIni()), iniBefore);

    ASSERT_EQ(ui_.records().size(), 2);
    for (const ScriptedUiPrompter::Record& d : ui_.records()) {
        EXPECT_EQ(s(d.title), s(tr("mivo.startup.unreachable.title")));
        EXPECT_NE(s(d.text).find(s(tr("mivo.startup.unreachable.hint"))), std::string::npos);
        EXPECT_NE(s(d.text).find(s(tr("mivo.startup.version.detail")
                                       .arg("3.0.0", tr("mivo.startup.version.unknown"), "connect_failed",
                                            config_.userIniPath()))),
                  std::string::npos)
            << s(d.text);
    }
    EXPECT_EQ(readJson(updateDir() + "/last_failure.floor.json").value("reason").toString(),
              "service_floor_connect_failed");
    EXPECT_NE(systemLog().find("[service-floor] blocked: reason= connect_failed minVersion= " +
                               s(tr("mivo.startup.version.unknown")) + " server= http://down.test"),
              std::string::npos);
}

TEST_F(ServiceStepsTest, CorrectedAddressIsSavedAndPasses) {
    startWith("[center]\nserver_addr=http://wrong.test\n");
    platform_.floorByHost["http://right.test:9000"] = "3.0.0";
    ui_.answerDialog(ScriptedUiPrompter::typeAndAccept({"right.test:9000"}));

    EXPECT_EQ(cv_mivo::serviceFloor(config_, platform_.hooks()).code, 0);
    EXPECT_EQ(s(config_.serverAddr()), "http://right.test:9000");
    EXPECT_NE(cv_test::readFile(userIni()).find("server_addr=http://right.test:9000"), std::string::npos);
    EXPECT_TRUE(cv_test::fileExists(updateDir() + "/service_health.ok"));
    expectInOrder(systemLog(), {"[service-floor] blocked: reason= connect_failed",
                                "[service-floor] server_addr updated by user, retry",
                                "[service-floor] passed (server requires 3.0.0 )"});
}

TEST_F(ServiceStepsTest, AddressThatCannotBeSavedWarnsAndAsksAgain) {
    startWith("[center]\nserver_addr=http://wrong.test\n");
    // The user INI turns into a folder: writing it fails.
    ASSERT_TRUE(QFile::remove(QString::fromStdString(userIni())));
    ASSERT_TRUE(QDir().mkpath(QString::fromStdString(userIni())));
    ui_.answerDialog(ScriptedUiPrompter::typeAndAccept({"http://other.test"}));
    ui_.answerMessageBox(0);
    ui_.answerDialog(ScriptedUiPrompter::reject());

    EXPECT_EQ(cv_mivo::serviceFloor(config_, platform_.hooks()).code, 76);
    EXPECT_EQ(platform_.urls.size(), 1u);   // the failed save does not probe

    ASSERT_EQ(ui_.records().size(), 3);
    EXPECT_EQ(ui_.records().at(0).kind, ScriptedUiPrompter::Record::Dialog);
    const ScriptedUiPrompter::Record& box = ui_.records().at(1);
    EXPECT_EQ(box.kind, ScriptedUiPrompter::Record::MessageBox);
    EXPECT_EQ(box.icon, QMessageBox::Warning);
    EXPECT_EQ(s(box.title), s(tr("mivo.settings.saveFailedTitle")));
    EXPECT_EQ(ui_.records().at(2).kind, ScriptedUiPrompter::Record::Dialog);
    EXPECT_EQ(s(ui_.records().at(2).title), s(ui_.records().at(0).title));
    EXPECT_NE(systemLog().find("[service-floor] persist server_addr failed:"), std::string::npos);
}

TEST_F(ServiceStepsTest, NoServerAddressEndsWith77WithoutAProbe) {
    startWith("[center]\nserver_addr=\n");
    EXPECT_EQ(cv_mivo::serviceFloor(config_, platform_.hooks()).code, 77);
    EXPECT_TRUE(platform_.urls.empty());
    EXPECT_TRUE(ui_.records().isEmpty());
    EXPECT_NE(systemLog().find("[service-floor] server_addr missing — blocked"), std::string::npos);
}

TEST_F(ServiceStepsTest, AppConfigAndKeyStoreSteps) {
    startWith("[center]\nserver_addr=http://plat.test/\n");

    // The key store and server step needs the application configuration first: 77 before it.
    EXPECT_EQ(cv_mivo::keyStoreAndServer(config_).code, 77);

    EXPECT_EQ(cv_mivo::appConfig(config_).code, 0);
    EXPECT_EQ(cv_mivo::keyStoreAndServer(config_).code, 0);
    expectInOrder(systemLog(), {"FATAL: MivoConfig initKeyStoreAndServerConfig failed",
                                "App config loaded, port: 29292",
                                "Server configured, baseUrl= http://plat.test"});
}

TEST_F(ServiceStepsTest, WithoutAServerTheKeyStoreStepSaysSoAndCloudStaysOff) {
    startWith("[center]\nserver_addr=\n");
    ASSERT_EQ(cv_mivo::appConfig(config_).code, 0);
    EXPECT_EQ(cv_mivo::keyStoreAndServer(config_).code, 0);
    EXPECT_EQ(cv_mivo::cloudInit().code, 0);
    EXPECT_EQ(cv_mivo::cloudResolveState(), cv_mivo::kCloudDeferred);
    expectInOrder(systemLog(), {"Server not configured (ini [center] server_addr missing) "
                                "— 出站请求将直接报错（create/拉取/上传不可用）",
                                "startup: server not configured, cloud disabled (fail-closed)"});
}

TEST_F(ServiceStepsTest, LocalServiceStepsNeverStopStartUp) {
    startWith("[center]\nserver_addr=http://plat.test\n[maintenance]\nauto_purge_on_schema_change=true\n");
    cv_mivo::ServerConfig::instance().setBaseUrl("http://plat.test");

    EXPECT_EQ(cv_mivo::cloudInit().code, 0);
    EXPECT_EQ(cv_mivo::webResources().code, 0);
    EXPECT_EQ(cv_mivo::scoringEngine().code, 0);
    EXPECT_EQ(cv_mivo::purgeAtStartup().code, 0);

    const auto& registry = cv_question::scoring::ScoringEngine::registry();
    EXPECT_FALSE(registry.empty());
    expectInOrder(systemLog(), {"startup: no usable cloud config (server configured, cache missing/stale), "
                                "uploads deferred until next successful login refresh",
                                "ensureWebResources: no web source dir found (cv_tarn/static), skip  "
                                "(dev/green environment)",
                                "ScoringEngine strategies registered"});
}

TEST_F(ServiceStepsTest, PurgeStepRemovesServicesOfAnOlderLayoutUnlessSwitchedOff) {
    const std::string services = appRoot() + "/cv_data/users/T2026001/services";
    auto service = [&](const char* id, int schema) {
        return cv_test::writeFile(services + "/" + id + "/session.json",
                                  std::string(R"({"state":"closed","schemaVersion":)") + std::to_string(schema) + "}");
    };
    for (const bool on : {false, true}) {
        SCOPED_TRACE(on ? "switch on" : "switch off");
        ASSERT_TRUE(service("OLD", 0));
        ASSERT_TRUE(service("CUR", 1));
        ASSERT_TRUE(cv_test::writeFile(userIni(), on ? "" : "[maintenance]\nauto_purge_on_schema_change=false\n"));
        ASSERT_EQ(cv_mivo::configPhase1(MivoConfig::instance()).code, 0);
        EXPECT_EQ(cv_mivo::purgeAtStartup().code, 0);
        EXPECT_EQ(cv_test::fileExists(services + "/OLD/session.json"), !on);
        EXPECT_TRUE(cv_test::fileExists(services + "/CUR/session.json"));
    }
}

} // namespace
