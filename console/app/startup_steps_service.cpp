#include "console/app/startup_steps_service.h"

#include "common/path_cfg.h"
#include "common/qt/cv_log_qt.h"
#include "common/qt/msg_catalog.h"
#include "common/qt/ui_prompter.h"
#include "console/app/config/mivo_config.h"
#include "console/app/exit_codes.h"
#include "console/app/startup_steps.h"
#include "console/app/update_step.h"
#include "console/cloud/cloud_config_resolver.h"
#include "console/scoring/scoring_engine.h"
#include "common/update/install_record.h"
#include "common/update/install_tree.h"
#include "common/update/update_paths.h"
#include "console/service/data_purge_service.h"
#include "console/update/update_dialogs.h"
#include "webpage/qt/web_resources.h"

#include <string>

namespace cv_mivo {

namespace {

using cv_update_qt::ServiceFloorReason;
using cv_update_qt::ServiceFloorResult;

QString trService(const char* key) { return cv_common_qt::MsgCatalog::translate(QString::fromLatin1(key)); }

cv_update_qt::ServerConfigDialogTexts floorDialogTexts(const ServiceFloorResult& result, const QString& address,
                                                       const QString& detail, const QString& minimumText) {
    cv_update_qt::ServerConfigDialogTexts t;
    if (result.reason == ServiceFloorReason::BelowFloor) {
        t.title = trService("mivo.startup.version.tooLowTitle");
        t.headline = trService("mivo.startup.version.tooLowHeadline");
        t.hint = trService("mivo.startup.version.tooLowHint").arg(minimumText);
    } else {
        t.title = trService("mivo.startup.unreachable.title");
        t.headline = trService("mivo.startup.unreachable.headline");
        t.hint = trService("mivo.startup.unreachable.hint");
    }
    t.detail = detail;
    t.currentAddress = address;
    t.fieldLabel = trService("mivo.config.serverAddrLabel");
    t.placeholder = QString::fromLatin1(kServerAddrPlaceholder);
    t.saveButton = trService("mivo.config.saveAndRetry");
    t.quitButton = trService("mivo.ui.quit");
    t.errEmpty = trService("mivo.config.validate.addrEmpty");
    t.errInvalidChars = trService("mivo.config.validate.addrInvalidChars");
    t.errSchemeRequired = trService("mivo.config.validate.addrSchemeRequired");
    return t;
}

} // namespace

// ---- stage 6 --------------------------------------------------------------------------------

StartupResult httpClient() { return httpClient(cv_common_qt::HttpConfig()); }

StartupResult httpClient(const cv_common_qt::HttpConfig& config) {
    using cv_common_qt::Http;
    if (!Http::initialize(config)) {
        CVLOGQT_ERROR << "FATAL: Http::initialize failed — server-mode outbound requests unavailable";
        return StartupResult::fail(ExitHttpClient);
    }
    const cv_common_qt::HttpConfig active = Http::config();
    CVLOGQT_INFO << "Http client initialized, backend=" << active.backendType << " timeoutMs="
                 << active.defaultTimeoutMs;
    return StartupResult::ok();
}

// ---- stage 7 --------------------------------------------------------------------------------

StartupResult serviceFloor() { return serviceFloor(MivoConfig::instance(), cv_update_qt::ServiceFloorHooks()); }

StartupResult serviceFloor(MivoConfig& config, const cv_update_qt::ServiceFloorHooks& hooks) {
    std::string installDir;
    cv_update::executableDir(&installDir);
    const cv_update::UpdatePaths paths(installDir, cv_common::PathCfg::instance().orgRoot(), "cv_mivo");
    const cv_update::InstallInfo info = cv_update::currentInstallInfo("cv_mivo", kBuiltInVersion, kBuiltInBuild);

    for (;;) {
        const QString address = config.serverAddr();
        if (address.isEmpty()) {
            CVLOGQT_ERROR << "[service-floor] server_addr missing — blocked";
            return StartupResult::fail(ExitConfig);
        }

        const ServiceFloorResult result =
            cv_update_qt::probeServiceFloor({address.toStdString(), info.version, 10000}, hooks);

        if (result.reason == ServiceFloorReason::Ok) {
            std::string error;
            if (!paths.isValid()) {
                CVLOGQT_WARN << "[service-floor] cannot write service_health.ok:" << "install folder not found";
            } else if (!cv_update_qt::writeServiceHealth({"cv_mivo", "", info.version, info.build, paths.serviceHealthOk()},
                                                         &error)) {
                CVLOGQT_WARN << "[service-floor] cannot write service_health.ok:" << error;
            }
            CVLOGQT_INFO << "[service-floor] passed (server requires" << result.minVersion << ")";
            return StartupResult::ok();
        }

        // Every blocked attempt rewrites the failure record; a write failure changes nothing.
        if (paths.isValid())
            cv_update_qt::writeServiceFloorFailure(paths.lastFailureFloorJson(), "cv_mivo", "", result, nullptr);

        const QString reasonName = QLatin1String(cv_update_qt::serviceFloorReasonName(result.reason));
        const QString minimumText =
            result.minVersion.empty() ? trService("mivo.startup.version.unknown") : QString::fromStdString(result.minVersion);
        const QString detail = trService("mivo.startup.version.detail")
                                   .arg(QString::fromStdString(info.version), minimumText, reasonName,
                                        config.userIniPath());
        CVLOGQT_ERROR << "[service-floor] blocked: reason=" << reasonName << "minVersion=" << minimumText
                      << "server=" << address;

        const cv_update_qt::ServerConfigDialogTexts texts = floorDialogTexts(result, address, detail, minimumText);
        // Shown again after a failed save; left for the next probe otherwise.
        for (;;) {
            QString entered;
            if (!cv_update_qt::showServerConfigDialog(texts, &entered))
                return StartupResult::fail(ExitHttpClient);
            if (entered == address) break;   // same address: probe again, nothing written

            QString error;
            if (config.persistServerAddr(entered, &error)) {
                CVLOGQT_INFO << "[service-floor] server_addr updated by user, retry";
                break;
            }
            CVLOGQT_ERROR << "[service-floor] persist server_addr failed:" << error;
            cv_common_qt::warningBox(trService("mivo.settings.saveFailedTitle"),
                                     trService("mivo.startup.serverAddr.saveFailedBody").arg(error));
        }
    }
}

// ---- stages 8 and 9 -------------------------------------------------------------------------

StartupResult appConfig(MivoConfig& config) {
    if (!config.loadAppConfig()) {
        CVLOGQT_ERROR << "FATAL: MivoConfig loadAppConfig failed";
        return StartupResult::fail(ExitConfig);
    }
    CVLOGQT_INFO << "App config loaded, port:" << config.port();
    return StartupResult::ok();
}

StartupResult keyStoreAndServer(MivoConfig& config) {
    // False also when the key store cannot be initialised: nothing encrypted could be read then.
    if (!config.initKeyStoreAndServerConfig()) {
        CVLOGQT_ERROR << "FATAL: MivoConfig initKeyStoreAndServerConfig failed";
        return StartupResult::fail(ExitConfig);
    }
    if (config.isServerConfigured())
        CVLOGQT_INFO << "Server configured, baseUrl=" << config.serverBaseUrl();
    else
        CVLOGQT_INFO << "Server not configured (ini [center] server_addr missing)"
                     << "— 出站请求将直接报错（create/拉取/上传不可用）";
    return StartupResult::ok();
}

// ---- stages 10 to 13 ------------------------------------------------------------------------

StartupResult cloudInit() {
    initCloudAtStartup();
    return StartupResult::ok();
}

StartupResult webResources() {
    cv_webpage::ensureWebResources(QString(), QString());
    return StartupResult::ok();
}

StartupResult scoringEngine() {
    using cv_question::scoring::ScoringEngine;
    ScoringEngine::registerDefaults(ScoringEngine::registry());
    CVLOGQT_INFO << "ScoringEngine strategies registered";
    return StartupResult::ok();
}

StartupResult purgeAtStartup() {
    DataPurgeService::instance().autoPurgeAtStartup(nullptr);
    return StartupResult::ok();
}

// ---- the table ------------------------------------------------------------------------------

void fillServiceStartupSteps(StartupSteps& steps, StartupContext& ctx) {
    steps.set(StageUpdateCheck, [] { return updateCheck(); });
    steps.set(StageHttpClient, [] { return httpClient(); });
    steps.set(StageServiceFloor, [] { return serviceFloor(); });
    steps.set(StageAppConfig, [&ctx] { return appConfig(*ctx.config); });
    steps.set(StageKeyStoreAndServer, [&ctx] { return keyStoreAndServer(*ctx.config); });
    steps.set(StageCloudInit, [] { return cloudInit(); });
    steps.set(StageWebResources, [] { return webResources(); });
    steps.set(StageScoringEngine, [] { return scoringEngine(); });
    steps.set(StagePurgeAtStartup, [] { return purgeAtStartup(); });
}

} // namespace cv_mivo
