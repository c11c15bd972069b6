#include "console/app/startup_steps.h"

#include "common/build_info.h"
#include "common/path_cfg.h"
#include "common/platform/open_file_limit.h"
#include "common/qt/app_instance_manager.h"
#include "common/qt/cv_log_qt.h"
#include "common/qt/msg_catalog.h"
#include "common/qt/ui_prompter.h"
#include "console/app/config/mivo_config.h"
#include "console/app/exit_codes.h"
#include "console/app/mivo_message_texts.h"
#include "console/app/run_application.h"
#include "console/update/update_dialogs.h"

#include <QCoreApplication>
#include <QDir>
#include <QGuiApplication>

namespace cv_mivo {

namespace {

using cv_common_qt::MsgCatalog;

QString tr(const char* key) {
    return MsgCatalog::translate(QString::fromLatin1(key));
}

cv_update_qt::ServerConfigDialogTexts missingServerAddrTexts(const MivoConfig& config) {
    cv_update_qt::ServerConfigDialogTexts t;
    t.title = tr("mivo.startup.serverAddr.missingTitle");
    t.headline = tr("mivo.startup.serverAddr.missingHeadline");
    t.detail = tr("mivo.startup.serverAddr.missingDetail").arg(config.userIniPath());
    t.currentAddress = config.serverAddr();
    t.hint = tr("mivo.startup.serverAddr.missingHint");
    t.fieldLabel = tr("mivo.config.serverAddrLabel");
    t.placeholder = QString::fromLatin1(kServerAddrPlaceholder);
    t.saveButton = tr("mivo.config.saveAndRetry");
    t.quitButton = tr("mivo.ui.quit");
    t.errEmpty = tr("mivo.config.validate.addrEmpty");
    t.errInvalidChars = tr("mivo.config.validate.addrInvalidChars");
    t.errSchemeRequired = tr("mivo.config.validate.addrSchemeRequired");
    return t;
}

} // namespace

StartupResult preScanLog() {
    const LaunchFlags flags = launchFlags();
    CVLOGQT_INFO << "startup: parameter pre-scan done" << "noUpdate=" << flags.noUpdate << "preScanned="
                 << flags.preScanned;
    return StartupResult::ok();
}

StartupResult initLogging() {
    cv_common::PathCfg& paths = cv_common::PathCfg::instance();
    if (!paths.init(QCoreApplication::organizationName().toStdString(),
                    QCoreApplication::applicationName().toStdString())) {
        CVLOGQT_ERROR << "FATAL: PathCfg init failed (logging stage)";
        return StartupResult::fail(ExitFailure);
    }

    const QString logDir = QString::fromStdString(paths.appRoot()) + QStringLiteral("/logs");
    const QString dataLogDir = logDir + QStringLiteral("/data");
    // Sized for eight hours of a 1,000-student lab: the system log (under 1 MiB per 10 minutes
    // at INFO) in 6 files of 10 MiB; each data log (the student log grows about 30 MiB per 10
    // minutes when every student beats and saves an answer every 10 s) in 30 files of 50 MiB.
    const bool started = cv_common_qt::CvLogQt::instance().init(logDir, QStringLiteral("mivo_system.log"), dataLogDir,
                                                                 10, 6, 50, 30, 10);
    if (started) {
        // The system log keeps INFO and above: per-call lines (database connections, pool
        // hand-outs) are DEBUG and would bury an exam's milestones under a lab's traffic.
        cv_common::CvLog::instance().setLevel(cv_common::CvLog::Info);
        CVLOGQT_INFO << cv_common::buildInfoLine("cv_mivo");
        CVLOGQT_INFO << " ========== Log system initialized at" << logDir;
    } else {
        CVLOGQT_WARN << " ========== Log system init fallback — logging to default" << "(check permissions at"
                     << logDir << ")";
    }
    // One socket per student machine: the usual soft limit of 1024 is far too few for a lab.
    cv_common::raiseOpenFileLimit();

    registerMivoMessageTexts();
    CVLOGQT_INFO << "MsgCatalog registered (cv_mivo business texts)";
    return StartupResult::ok();
}

StartupResult acquireSingleInstance(cv_common_qt::AppInstanceManager& manager) {
    return singleInstanceOutcome(manager.acquire());
}

StartupResult singleInstanceOutcome(const cv_common_qt::AppInstanceManager::AcquireResult& r) {
    using Manager = cv_common_qt::AppInstanceManager;
    switch (r.status) {
    case Manager::Acquired:
        return StartupResult::ok();
    case Manager::ActivatedRunning:
        // The running console has been asked to come forward; this one ends quietly.
        return StartupResult::stopWith(ExitOk);
    case Manager::Blocked: {
        const QString name =
            r.message.isEmpty() ? tr("mivo.startup.singleInstance.otherAppUnknown") : appDisplayName(r.message);
        CVLOGQT_WARN << "start blocked by another app:" << name << "pid=" << static_cast<long long>(r.peerPid);
        QString text = tr("mivo.startup.singleInstance.body").arg(name);
        if (r.peerPid > 0)
            text += tr("mivo.startup.singleInstance.pidHint").arg(QString::number(r.peerPid));
        cv_common_qt::warningBox(QGuiApplication::applicationDisplayName(), text);
        return StartupResult::fail(ExitBlockedBySuite);
    }
    default:
        return StartupResult::fail(ExitFailure);
    }
}

StartupResult configPhase1(MivoConfig& config) {
    if (!config.initPhase1(QStringLiteral("cv_mivo"), 29292)) {
        CVLOGQT_ERROR << "FATAL: MivoConfig initPhase1 failed";
        return StartupResult::fail(ExitConfig);
    }

    const cv_common::PathCfg& paths = config.pathCfg();
    const QString cfgDir = QString::fromStdString(paths.cfgDir());
    const QString dataDir = QString::fromStdString(paths.dataDir());
    CVLOGQT_INFO << "=== cv_mivo starting ===";
    CVLOGQT_INFO << "update channel:" << config.updateChannel() << "(QRC/compile-time; fixed after install)";
    CVLOGQT_INFO << "PathCfg: " << "\n" << "cvCfg =" << cfgDir << "\n" << "cvData =" << dataDir;

    if (!QDir().mkpath(cfgDir))
        CVLOGQT_WARN << "cannot create cvCfg dir:" << cfgDir;
    if (!QDir().mkpath(dataDir))
        CVLOGQT_WARN << "cannot create cvData dir:" << dataDir;
    return StartupResult::ok();
}

StartupResult requireServerAddr(MivoConfig& config) {
    if (!config.serverAddr().isEmpty()) {
        CVLOGQT_INFO << "startup: required config present (server_addr)";
        return StartupResult::ok();
    }
    CVLOGQT_ERROR << "startup: required config missing: server_addr" << "userIni=" << config.userIniPath();

    // Asked again until an address is saved or the user quits.
    for (;;) {
        QString address;
        if (!cv_update_qt::showServerConfigDialog(missingServerAddrTexts(config), &address))
            return StartupResult::fail(ExitConfig);

        QString error;
        if (config.persistServerAddr(address, &error)) {
            CVLOGQT_INFO << "startup: server_addr saved by user, continue";
            return StartupResult::ok();
        }
        CVLOGQT_ERROR << "startup: persist server_addr failed:" << error;
        cv_common_qt::warningBox(tr("mivo.settings.saveFailedTitle"),
                                 tr("mivo.startup.serverAddr.saveFailedBody").arg(error));
    }
}

} // namespace cv_mivo
