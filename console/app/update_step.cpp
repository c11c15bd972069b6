#include "console/app/update_step.h"

#include "common/path_cfg.h"
#include "common/qt/cv_log_qt.h"
#include "common/qt/msg_catalog.h"
#include "common/qt/ui_prompter.h"
#include "console/app/config/cloud_config.h"
#include "console/app/config/mivo_config.h"
#include "console/app/exit_codes.h"
#include "console/httpsvr/server_filters.h"
#include "common/update/install_tree.h"
#include "common/update/update_sources.h"
#include "common/update/update_paths.h"
#include "console/service/service_lifecycle.h"

#include <QCoreApplication>
#include <QEventLoop>

#include <utility>
#include <vector>

namespace cv_mivo {

namespace {

QString trUpdate(const char* key) { return cv_common_qt::MsgCatalog::translate(QString::fromLatin1(key)); }
QString q(const std::string& s) { return QString::fromStdString(s); }

} // namespace

cv_update_qt::Options buildUpdateOptions(const MivoConfig& config) {
    cv_update_qt::Options o;
    o.noUpdate = false;
    std::string exeDir;
    cv_update::executableDir(&exeDir);
    o.installRoot = exeDir;
    o.dataRoot = cv_common::PathCfg::instance().orgRoot();
    o.app = "cv_mivo";
    o.channel = config.updateChannel();

    std::string centerServer;
    if (config.updateCenterFallback()) {
        centerServer = config.serverAddr().trimmed().toStdString();
        if (centerServer.empty())
            CVLOGQT_WARN << "[update] center_fallback=on but server_addr is empty; tier3 skipped";
    }

    std::vector<std::pair<std::string, std::string>> cloudPairs;
    for (const cv_cloud::EmbeddedCloudConfig& c : cv_cloud::loadEmbeddedCloudConfigs())
        cloudPairs.emplace_back(c.name.toStdString(), c.publicBaseUrl.toStdString());

    const std::vector<cv_update::UpdateSource> sources = cv_update::buildUpdateSources(
        config.updateBase().toStdString(), cloudPairs, centerServer, config.updateCenterManifestPath().toStdString());
    o.updateBases = cv_update::sourceBaseUrls(sources);
    o.updateBase = o.updateBases.empty() ? std::string() : o.updateBases.front();
    for (const cv_update::UpdateSource& s : sources)
        CVLOGQT_INFO << "[update] tier" << s.ordinal << "(" << s.tier << ")" << s.base;

    o.updaterExe = cv_update::UpdatePaths(o.installRoot, o.dataRoot, o.app).updaterExe();
    o.waitPid = QCoreApplication::applicationPid();
    o.statusIdleTimeoutMs = 120000;
    o.decisionTimeoutMs = 30000;
    o.pollIntervalMs = 500;
    o.lockAttempts = 3;
    o.lockRetryDelayMs = 1000;
    o.vanishGraceMs = 5000;
    o.decisionPolicy = cv_update_qt::DecisionPolicy::ApplyOnTimeout;
    return o;
}

cv_update_qt::UpdateStageHooks makeUpdateStageHooks(const ProgressDialogHolder& progress) {
    cv_update_qt::UpdateStageHooks h;

    h.pumpEvents = [] { QCoreApplication::processEvents(QEventLoop::AllEvents, 20); };

    h.showDecision = [](const std::string& /*txid*/, const std::string& version, const std::string& build,
                        int seconds) {
        cv_update_qt::DecisionDialogTexts t;
        t.title = trUpdate("mivo.update.dialogTitle");
        t.headline = trUpdate("mivo.update.newVersionAvailable").arg(q(version), q(build));
        t.body = trUpdate("mivo.update.decisionBody");
        t.countdownFormat = trUpdate("mivo.update.confirmCountdown");
        t.startingText = trUpdate("mivo.update.confirmStarting");
        t.seconds = seconds > 0 ? seconds : 30;
        cv_update_qt::showDecisionDialog(t);
    };

    h.showProgress = [progress](const cv_update::UpdateStatus& status) {
        const cv_update_qt::ProgressView view = cv_update_qt::updateProgressView(status);
        const QString label = q(view.label);
        if (!*progress)
            progress->reset(new cv_update_qt::UpdateProgressDialog(label, trUpdate("mivo.update.dialogTitle"),
                                                                    trUpdate("mivo.update.cancelButton")));
        cv_update_qt::UpdateProgressDialog& dialog = **progress;
        dialog.setProgress(view.indeterminate ? -1 : view.percent, label);
        dialog.processEvents();
        return dialog.wasCanceled();
    };

    h.notifyCancelled = [] {
        cv_common_qt::informationBox(trUpdate("mivo.update.dialogTitle"), trUpdate("mivo.update.cancelledNotice"));
    };

    h.showReinstall = [](const std::string& version, const std::string& build, const std::string& installerUrl) {
        cv_update_qt::InstallerPromptTexts t;
        t.title = trUpdate("mivo.update.reinstallTitle");
        t.bodyWithUrl = trUpdate("mivo.update.reinstallBodyWithUrl");
        t.bodyNoUrl = trUpdate("mivo.update.reinstallBodyNoUrl");
        t.openButton = trUpdate("mivo.update.openDownloadPage");
        t.quitButton = trUpdate("mivo.ui.quit");
        t.failTitle = trUpdate("mivo.update.dialogTitle");
        t.failBody = trUpdate("mivo.update.openBrowserFailed");
        t.version = q(version);
        t.build = q(build);
        t.installerUrl = q(installerUrl);
        cv_update_qt::showInstallerPrompt(t);
    };

    // From here on the HTTP frame answers everything but GET and HEAD with 503.
    h.beginDrain = [] { cv_httpsvr::drainFlag()->store(true); };

    h.drainServices = [] {
        if (!ServiceLifecycle::beginTransition(ServiceState::Finished, true, 10000)) return false;
        ServiceLifecycle::commitTransition();
        return true;
    };

    h.drainUploads = [] { return true; };

    h.checkUpdateBases = [](const std::vector<std::string>& bases) { cv_cloud::checkUpdateBaseHosts(bases); };

    return h;
}

StartupResult updateOutcomeResult(const cv_update_qt::UpdateStageOutcome& outcome) {
    const std::string& message = outcome.message;
    switch (outcome.kind) {
    case cv_update_qt::UpdateStageOutcome::Continue:
        return StartupResult::ok();
    case cv_update_qt::UpdateStageOutcome::ExitQuietly:
        return StartupResult::stopWith(ExitOk, message);
    case cv_update_qt::UpdateStageOutcome::HandOff:
        return StartupResult::stopWith(ExitUpdateHandOff, message);
    default:
        return StartupResult::fail(cv_update_qt::updateStageExitCode(outcome.kind), message);
    }
}

StartupResult updateCheck() { return updateCheck(MivoConfig::instance(), UpdateStageFn()); }

StartupResult updateCheck(const MivoConfig& config, const UpdateStageFn& stage) {
    const cv_update_qt::Options options = buildUpdateOptions(config);
    auto progress = std::make_shared<std::unique_ptr<cv_update_qt::UpdateProgressDialog>>();
    const cv_update_qt::UpdateStageHooks hooks = makeUpdateStageHooks(progress);

    const cv_update_qt::UpdateStageOutcome outcome =
        stage ? stage(options, hooks) : cv_update_qt::runUpdateStage(options, hooks);

    if (*progress) (*progress)->close();
    return updateOutcomeResult(outcome);
}

} // namespace cv_mivo
