#include "agent/agent_run.h"

#include "agent/core/agent_msg_catalog.h"
#include "agent/core/command_line.h"
#include "agent/core/config_loader.h"
#include "agent/core/single_instance.h"
#include "agent/tray/tray_placeholder.h"
#include "agent/update/agent_app_text.h"
#include "common/build_info.h"
#include "common/cv_file.h"
#include "common/cv_log.h"
#include "common/path_cfg.h"

#include <string>

namespace cv_agent {

namespace {

constexpr char kOrganisation[] = "corvelware";

// A standard output and error started from a terminal are already on it: nothing to attach.
void attachParentConsole() {}

int logLevelNumber(const std::string& level) {
    if (level == "debug") return cv_common::CvLog::Debug;
    if (level == "warn") return cv_common::CvLog::Warn;
    if (level == "error") return cv_common::CvLog::Error;
    return cv_common::CvLog::Info;
}

} // namespace

int Agent::run(AgentProfile& profile, int argc, char** argv) {
    using cv_common::CvLog;

    // 1. Console.
    attachParentConsole();

    // 2. Identity: nothing else is done, no folder and no log.
    if (hasCliFlag(argc, argv, "--version")) return printVersion(profile, hasCliFlag(argc, argv, "--json"));

    // 3. Data folders and logging.
    cv_common::PathCfg::instance().init(kOrganisation, profile.appId);
    const std::string logDir = cv_common::PathCfg::instance().appRoot() + "/logs";
    cv_common::CvFile::mkdirs(logDir);
    CvLog::instance().init(logDir, profile.logFileName, logDir + "/data", 5, 5, 10, 20, 10);
    CVLOG_INFO << cv_common::buildInfoLine(profile.appId, profile.version);
    CvLog::instance().setLevel(CvLog::Info);

    // 4. Catalogue.
    registerAgentMessages(profile);
    setAgentAppText(profile.appId);

    // 5. Command line.
    CliOptions options;
    options.port = profile.localPort;
    if (!parseCommandLine(argc, argv, options)) {
        CvLog::instance().shutdown();
        return 1;
    }
    if (options.help) {
        printUsage(argc > 0 && argv[0] ? argv[0] : profile.appId, profile);
        CvLog::instance().shutdown();
        return 0;
    }
    if (options.afterUpdate) CVLOG_INFO << "[update] started as post-update instance (--after-update)";

    // 6. Single instance.
    SingleInstance guard(profile.singleInstanceKey);
    switch (guard.acquire()) {
    case SingleInstance::Acquired:
        break;
    case SingleInstance::AlreadyRunning:
        CVLOG_INFO << "[Agent] another agent is already running on this machine; exiting";
        showDesktopNotice(profile.displayName, msgText("agent.tray.alreadyRunning"));
        CvLog::instance().shutdown();
        return 0;
    default:
        CVLOG_ERROR << "[Agent] single-instance guard failed to initialize; aborting";
        showDesktopNotice(profile.displayName, msgText("agent.err.guardInitFailed"));
        CvLog::instance().shutdown();
        return 1;
    }

    // 7. Configuration.
    ConfigLoader& config = ConfigLoader::instance();
    config.setProfile(profile);
    config.load();
    const std::string level = config.logLevel();
    if (level.empty()) {
        CVLOG_WARN << "[log] unknown level in config; falling back to info (valid: debug|info|warn|error)";
    } else {
        CVLOG_INFO << "[log] level=" << level;
        CvLog::instance().setLevel(logLevelNumber(level));
    }

    // Shutdown, with nothing else started.
    guard.setActivationCallback(nullptr);
    guard.stop();
    CVLOG_INFO << "===" << profile.appId << "stopped ===";
    CvLog::instance().shutdown();
    return 0;
}

} // namespace cv_agent
