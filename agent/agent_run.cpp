#include "agent/agent_run.h"

#include "agent/agent_callbacks.h"
#include "agent/agent_page.h"
#include "agent/agent_routes.h"
#include "agent/agent_threads.h"
#include "agent/core/agent_msg_catalog.h"
#include "agent/core/agent_server.h"
#include "agent/core/agent_state.h"
#include "agent/core/client_cfg.h"
#include "agent/core/command_line.h"
#include "agent/core/config_loader.h"
#include "agent/core/dev_tree_probe.h"
#include "agent/core/run_records.h"
#include "agent/core/single_instance.h"
#include "agent/monitor/monitor.h"
#include "agent/monitor/process_blacklist.h"
#include "agent/monitor/shortcut_blacklist.h"
#include "agent/relay/op_ctx.h"
#include "agent/relay/op_engine.h"
#include "agent/relay/relay_hooks.h"
#include "agent/relay/student_relay.h"
#include "agent/tray/page_probe.h"
#include "agent/tray/teacher_selection.h"
#include "agent/tray/tray_icon.h"
#include "agent/update/agent_app_text.h"
#include "agent/update/agent_reporter.h"
#include "agent/update/update_wiring.h"
#include "common/platform/open_file_limit.h"
#include "common/build_info.h"
#include "common/cv_file.h"
#include "common/cv_http.h"
#include "common/cv_log.h"
#include "common/key_store.h"
#include "common/path_cfg.h"
#include "common/step_runner.h"
#include "op/session/capability.h"
#include "webpage/page_opener.h"

#include <chrono>
#include <memory>
#include <string>
#include <thread>

namespace cv_agent {

namespace {

using cv_common::CvLog;
using cv_common::StepResult;

constexpr char kOrganisation[] = "corvelware";

// A standard output and error started from a terminal are already on it: nothing to attach.
void attachParentConsole() {}

int logLevelNumber(const std::string& level) {
    if (level == "debug") return CvLog::Debug;
    if (level == "warn") return CvLog::Warn;
    if (level == "error") return CvLog::Error;
    return CvLog::Info;
}

void sleepOneSecond() {
    std::this_thread::sleep_for(std::chrono::seconds(1));
}

void joinIfStarted(std::thread& t) {
    if (t.joinable()) t.join();
}

// What the steps of one run share. The objects are declared in the reverse of their release
// order: the state goes after the teardown (the log already shut down) and releases the tray
// callbacks, the page opener, the tray, the teacher candidates, the discovery, the server, the
// reporter, the checker, the installer and, last, the single-instance guard.
struct RunState {
    RunState(AgentProfile& p, int c, char** v) : profile(p), argc(c), argv(v) {}

    AgentProfile& profile;
    int argc;
    char** argv;

    CliOptions options;
    std::vector<std::string> relaunchArgs;   // the new executable after an update starts as this one was
    std::string teacherHost;                 // as configured at start
    bool teacherHostEmptyAtStart = false;
    std::string exeDir;
    bool devTree = false;
    std::string installerTarget;
    bool selfUpdateWired = false;
    bool shortcutsEnabled = false;

    std::unique_ptr<SingleInstance> guard;
    QuitSignalWatcher signals;
    std::unique_ptr<UpdateInstaller> installer;
    std::unique_ptr<UpdateChecker> checker;
    std::unique_ptr<AgentReporter> reporter;
    std::unique_ptr<AgentServer> server;
    std::shared_ptr<cv_op::Capability> engine;
    std::thread ticker;
    std::unique_ptr<Discovery> discovery;
    std::unique_ptr<TeacherCandidateList> candidates;
    DiscoveryContext discoveryContext;
    std::unique_ptr<TrayIcon> tray;
    TrayIcon* trayPtr = nullptr;
    std::unique_ptr<cv_webpage::PageOpener> opener;
    TrayCallbacks callbacks;
};

ConfigLoader& config() { return ConfigLoader::instance(); }

// ---- start-up steps ---------------------------------------------------------------------------

StepResult startLogging(const AgentProfile& profile) {
    cv_common::PathCfg::instance().init(kOrganisation, profile.appId);
    const std::string logDir = cv_common::PathCfg::instance().appRoot() + "/logs";
    cv_common::CvFile::mkdirs(logDir);
    CvLog::instance().init(logDir, profile.logFileName, logDir + "/data", 5, 5, 10, 20, 10);
    CVLOG_INFO << cv_common::buildInfoLine(profile.appId, profile.version);
    CvLog::instance().setLevel(CvLog::Info);
    cv_common::raiseOpenFileLimit();
    return StepResult::ok();
}

StepResult readCommandLine(RunState& run) {
    run.options.port = run.profile.localPort;
    if (!parseCommandLine(run.argc, run.argv, run.options)) return StepResult::fail(1);
    if (run.options.help) {
        printUsage(run.argc > 0 && run.argv[0] ? run.argv[0] : run.profile.appId, run.profile);
        return StepResult::stopWith(0);
    }
    if (run.options.afterUpdate) CVLOG_INFO << "[update] started as post-update instance (--after-update)";
    run.relaunchArgs = relaunchArguments(run.argc, run.argv);
    return StepResult::ok();
}

// After an applied update: the new executable, started as this one was.
void relaunchAfterAppliedUpdate(const RunState& run) {
    const std::string relaunch = takePendingRelaunchPath();
    if (relaunch.empty()) return;
    std::string error;
    std::string line;
    for (const std::string& a : run.relaunchArgs) line += (line.empty() ? "" : " ") + a;
    if (relaunchAfterUpdate(relaunch, run.relaunchArgs, error))
        CVLOG_INFO << "[update] relaunched new instance:" << relaunch << line;
    else
        CVLOG_ERROR << "[update] failed to relaunch" << relaunch + ":" << error;
}

StepResult acquireSingleInstance(RunState& run) {
    run.guard = std::make_unique<SingleInstance>(run.profile.singleInstanceKey);
    switch (run.guard->acquire()) {
    case SingleInstance::Acquired:
        return StepResult::ok();
    case SingleInstance::AlreadyRunning:
        CVLOG_INFO << "[Agent] another agent is already running on this machine; exiting";
        showDesktopNotice(run.profile.displayName, msgText("agent.tray.alreadyRunning"));
        return StepResult::stopWith(0);
    default:
        CVLOG_ERROR << "[Agent] single-instance guard failed to initialize; aborting";
        showDesktopNotice(run.profile.displayName, msgText("agent.err.guardInitFailed"));
        return StepResult::fail(1);
    }
}

void stopSingleInstance(RunState& run) {
    run.guard->setActivationCallback(nullptr);
    run.guard->stop();
}

// The hooks the configuration calls above itself are installed before it loads.
StepResult loadConfiguration(const AgentProfile& profile) {
    ConfigLoader& cfg = config();
    cfg.setMetricsIntervalHook(setSysInfoInterval);
    setTeacherHealthCheck([](const std::string& host, int port, TeacherEndpoint* found) {
        HealthInfo info;
        if (!Discovery::checkHealth(host, port, &info)) return false;
        if (found) {
            found->host = host;
            found->port = port;
            found->name = info.teacherName;
        }
        return true;
    });
    cfg.setProfile(profile);
    cfg.load();
    const std::string level = cfg.logLevel();
    if (level.empty()) {
        CVLOG_WARN << "[log] unknown level in config; falling back to info (valid: debug|info|warn|error)";
    } else {
        CVLOG_INFO << "[log] level=" << level;
        CvLog::instance().setLevel(logLevelNumber(level));
    }
    return StepResult::ok();
}

StepResult readTeacherHost(RunState& run) {
    run.teacherHost = config().teacherHost();
    run.teacherHostEmptyAtStart = run.teacherHost.empty();
    if (run.teacherHostEmptyAtStart)
        CVLOG_WARN << "[Agent] teacher host not configured; starting anyway (auto-discovery and tray settings remain "
                      "available)";
    return StepResult::ok();
}

StepResult probeDevelopmentTree(RunState& run) {
    run.exeDir = agentExeDir();
    run.devTree = isDevelopmentBuildTree(run.exeDir);
    if (run.devTree)
        CVLOG_WARN << "[update] development build tree detected at" << run.exeDir
                   << "— self-update wiring skipped (development tree)";
    return StepResult::ok();
}

StepResult setUpInstaller(RunState& run) {
    run.installer = std::make_unique<UpdateInstaller>();
    run.installer->setExePath(currentExePath());
    run.installerTarget = run.installer->exePath();
    AgentUpdateStatus::instance().setInstallerTarget(run.installerTarget);
    if (!run.installerTarget.empty()) {
        CVLOG_DEBUG << "[update] installer target:" << run.installerTarget;
        run.installer->cleanupPreviousBinary();
    }
    if (run.profile.askConsoleForExamActivity) {
        const AgentProfile probeProfile = run.profile;
        run.installer->setExamActivityProbe([probeProfile] { return examActivityProvider(config(), probeProfile); });
    }
    return StepResult::ok();
}

StepResult setUpChecker(RunState& run) {
    run.checker = std::make_unique<UpdateChecker>();
    run.selfUpdateWired = readUpdateEnabled(config()) && !run.devTree;
    if (!run.selfUpdateWired) return StepResult::ok();
    const UpdateConfig updateConfig = buildUpdateConfig(config(), run.profile);
    run.checker->setConfig(updateConfig);
    run.checker->setTeacherBaseProvider([] { return config().teacherBaseUrl(); });
    run.checker->setDownloadDir(resolveDownloadDir(run.exeDir, updateConfig.download_path));
    run.checker->setCurrentVersion(run.profile.version, run.profile.build);
    if (!run.installerTarget.empty()) {
        run.checker->setStagingPath(stagingPathFor(run.installerTarget));
        if (!updateConfig.download_path.empty())
            CVLOG_DEBUG << "[update] download_path ignored in staging mode:" << updateConfig.download_path
                        << "(payload goes next to the exe)";
    } else {
        CVLOG_WARN << "[update] cannot resolve executable path; falling back to versioned copy — "
                      "self-replacement disabled";
    }
    CVLOG_INFO << "[update] enabled: interval=" << updateConfig.check_interval
               << "min policy_override=" << updateConfig.policy_override << "selfDir=" << run.exeDir
               << "staging=" << run.installer->stagedPath();
    return StepResult::ok();
}

StepResult setUpReporter(RunState& run) {
    run.reporter = std::make_unique<AgentReporter>();
    run.reporter->setConfig(buildReportConfig(config(), run.profile));
    run.reporter->setTeacherBaseProvider([] { return config().teacherBaseUrl(); });
    return StepResult::ok();
}

StepResult logBanner(const RunState& run) {
    CVLOG_INFO << "===" << run.profile.appId << "starting" << "platform=" << platformName() << "===";
    CVLOG_INFO << "[Agent] teacherHost:" << (run.teacherHostEmptyAtStart ? std::string("<unconfigured>") : run.teacherHost)
               << "teacherPort:" << run.profile.teacherPort << "localPort:" << config().localPort()
               << "bind:" << config().bindAddress();
    return StepResult::ok();
}

// Each relay hook goes to the monitor's entry of the same name.
StepResult installRelayHooks() {
    Monitor& monitor = Monitor::instance();
    setRelayResponseObserver([&monitor](const std::string& tail, const std::string& requestBody,
                                        const std::string& replyBody) {
        monitor.onRelayResponse(tail, requestBody, replyBody);
    });
    setPreSubmitChainHook([&monitor](const std::string& tail, const std::string& requestBody) {
        monitor.onPreSubmitChain(tail, requestBody);
    });
    setPreSubmitBeginHook([&monitor](const std::string& tail, const std::string& requestBody) {
        monitor.onPreSubmitBegin(tail, requestBody);
    });
    setOpSessionHook([&monitor](const std::string& sid, const std::string& questionId, int questionType, bool opened) {
        monitor.onOpSessionHook(sid, questionId, questionType, opened);
    });
    return StepResult::ok();
}

// The local HTTP server and every route, not yet listening.
StepResult buildLocalServer(RunState& run) {
    if (!run.profile.enableHttpServer) {
        CVLOG_WARN << "[Agent] HTTP server disabled by profile.enableHttpServer=false";
        return StepResult::ok();
    }
    const AgentProfile& profile = run.profile;
    ConfigLoader& cfg = config();
    run.server = std::make_unique<AgentServer>();
    AgentServer& server = *run.server;
    server.m_port = cfg.localPort();
    server.setBindAddress(cfg.bindAddress());
    server.setKeepAliveTimeoutMs(cfg.keepAliveTimeoutSec() * 1000);
    server.setTeacherPort(profile.teacherPort);
    CorsOptions cors;
    cors.allowedOrigins = buildAllowedOrigins(cfg.allowedOrigins(), cfg.teacherHost(), profile.knownTeacherPorts);
    server.setAllowedOrigins(cors);
    server.setAllowedPorts(buildAllowedPorts(profile));
    registerControlRoutes(server);
    server.Post("/local/update/apply", handleUpdateApply(*run.installer, run.selfUpdateWired));
    run.engine = assembleOpCapability(profile, server);
    setRelaySysSampleSource([] { return buildSysInfoSample(); });
    registerStudentRelay(server, buildRelayConfig(profile));
    for (const ProxyRoute& p : profile.proxies) server.addProxy(p.prefix, cfg.teacherHost(), p.port);
    registerStatusAndMonitorRoutes(server);
    return StepResult::ok();
}

StepResult startProcessBlacklist() {
    if (config().isServiceEnabled("processBlacklist")) {
        ProcessBlacklist::instance().init(config().serviceConfig("processBlacklist"));
        ProcessBlacklist::instance().start();
    }
    return StepResult::ok();
}

StepResult initShortcutBlacklist(RunState& run) {
    ConfigLoader& cfg = config();
    run.shortcutsEnabled = cfg.isServiceEnabled("shortcutKeyBlacklist") &&
                           ClientCfg::instance().serviceEnabled("shortcutKeyBlacklist", true);
    if (!run.shortcutsEnabled) return StepResult::ok();
    nlohmann::json shortcut = cfg.serviceConfig("shortcutKeyBlacklist");
    const nlohmann::json monitorEntry = cfg.serviceConfig("monitor");
    if (!shortcut.contains("mode") && !shortcut.contains("shortcut_mode") && monitorEntry.is_object() &&
        monitorEntry.contains("shortcut_mode"))
        shortcut["mode"] = monitorEntry["shortcut_mode"];
    ShortcutBlacklist::instance().init(shortcut);
    return StepResult::ok();
}

StepResult startScreenMonitor(const RunState& run) {
    Monitor& monitor = Monitor::instance();
    const AgentMonitorPolicy policy = readMonitorPolicy(config().serviceConfig("monitor"));
    monitor.init(policy, config().teacherHost(), run.profile.teacherPort,
                 monitorApiPrefix(run.profile.teacherRelayPrefix));
    monitor.setShortcutHook(shortcutHook);
    monitor.setShortcutStatusProvider(shortcutStatus);
    if (!policy.enabled && run.shortcutsEnabled) {
        CVLOG_INFO << "[Agent] monitor disabled; shortcut blacklist starts eagerly";
        ShortcutBlacklist::instance().setActive(true);
    }
    monitor.start();
    return StepResult::ok();
}

StepResult startLocalServer(RunState& run) {
    if (!run.server) return StepResult::ok();
    CVLOG_DEBUG << "[Agent] starting HTTP server...";
    CvLog::instance().flush();
    bool started = false;
    try {
        started = run.server->start();
    } catch (const std::exception& e) {
        CVLOG_ERROR << "[Agent] exception in server.start():" << e.what();
    } catch (...) {
        CVLOG_ERROR << "[Agent] unknown exception in server.start()";
    }
    if (!started) {
        CVLOG_ERROR << "[Agent] failed to start HTTP server";
        CvLog::instance().flush();
        return StepResult::fail(1);
    }
    CVLOG_INFO << "[Agent] HTTP server started on port" << run.server->boundPort();
    CvLog::instance().flush();
    return StepResult::ok();
}

StepResult startOpTicker(RunState& run) {
    if (!run.engine) return StepResult::ok();
    std::shared_ptr<cv_op::Capability> own = run.engine;
    run.ticker = std::thread([own]() mutable {
        runOpTicker(agentRunning, [&own] { own->tick(); }, sweepOpSessions,
                    [](std::chrono::steady_clock::time_point t) { std::this_thread::sleep_until(t); });
        own.reset();
    });
    return StepResult::ok();
}

void stopOpTicker(RunState& run) {
    agentRunning = false;
    joinIfStarted(run.ticker);
    run.engine.reset();
}

StepResult publishServer(RunState& run) {
    activeServer = run.server.get();
    CVLOG_DEBUG << "[Agent] entering tray init...";
    CvLog::instance().flush();
    return StepResult::ok();
}

void stopPublishedServer() {
    if (AgentServer* s = activeServer.load()) {
        s->stop();
        activeServer = nullptr;
    }
}

StepResult createTray(RunState& run) {
    if (run.options.noTray) return StepResult::ok();
    run.tray = TrayIcon::create(run.profile.windowClassBase);
    run.trayPtr = run.tray.get();
    activeTray = run.trayPtr;
    return StepResult::ok();
}

StepResult wireTeacherPinning(RunState& run) {
    if (!run.server) return StepResult::ok();
    TrayIcon*& trayPtr = run.trayPtr;
    run.server->setOnTeacherPinned([&trayPtr] { onTeacherPinnedTray(trayPtr); });
    // An unconfirmed pin (a run-only one) leaves the settings item, so it can be confirmed there.
    if (trayPtr && config().isTeacherHostPinned() && config().isTeacherPinConfirmed())
        trayPtr->setSettingsEnabled(false);
    return StepResult::ok();
}

// A page of the console may have pinned a host since the server started.
StepResult refreshClientConfiguration() {
    if (!config().teacherHost().empty()) ClientCfg::instance().startRefresh(2000);
    return StepResult::ok();
}

// The reachability gate, then the client configuration, then the open.
StepResult createPageOpener(RunState& run) {
    run.opener = std::make_unique<cv_webpage::PageOpener>(cv_webpage::PageOpener::OpenFunction(),
                                                          classifyProbeOutcome, applyClientCfgBeforeOpen);
    return StepResult::ok();
}

StepResult prepareDiscovery(RunState& run) {
    run.discovery = std::make_unique<Discovery>();
    run.candidates = std::make_unique<TeacherCandidateList>();
    run.discoveryContext.discovery = run.discovery.get();
    run.discoveryContext.config = &config();
    run.discoveryContext.candidates = run.candidates.get();
    run.discoveryContext.tray = run.trayPtr ? &run.trayPtr : nullptr;
    return StepResult::ok();
}

StepResult fillTrayCallbacks(RunState& run) {
    TrayIcon* trayPtr = run.trayPtr;
    if (!trayPtr) return StepResult::ok();
    TrayCallbacks& callbacks = run.callbacks;
    const int teacherPort = run.profile.teacherPort;
    cv_webpage::PageOpener* openerPtr = run.opener.get();
    TeacherCandidateList* candidateList = run.candidates.get();
    callbacks.onOpenStudentPage = [openerPtr, trayPtr, teacherPort] {
        onOpenStudentPage(*openerPtr, trayPtr, teacherPort);
    };
    callbacks.onSettings = [trayPtr, candidateList, teacherPort] { onSettings(trayPtr, *candidateList, teacherPort); };
    DiscoveryContext* context = &run.discoveryContext;
    callbacks.onTrayFindTeacher = [context](std::function<void(const std::vector<TeacherEndpoint>&)> done) {
        onTrayFindTeacher(*context, done);
    };
    callbacks.onShowInfo = [trayPtr] { onShowInfo(trayPtr); };
    callbacks.onAbout = [trayPtr] { onAbout(trayPtr); };
    callbacks.onQuit = [] { onQuit(); };
    return StepResult::ok();
}

// In both modes.
StepResult answerSecondStarts(RunState& run) {
    TrayIcon*& trayPtr = run.trayPtr;
    run.guard->setActivationCallback([&trayPtr] { onSecondInstance(trayPtr); });
    return StepResult::ok();
}

StepResult logMode(const RunState& run) {
    if (run.options.noTray) {
        CVLOG_INFO << "[Agent] --no-tray specified, running headless";
    } else {
        CVLOG_DEBUG << "[Agent] creating tray icon...";
        if (run.trayPtr) CVLOG_DEBUG << "[Agent] tray object created, calling init...";
    }
    return StepResult::ok();
}

StepResult notePendingUpdate(const RunState& run) {
    if (!run.installer->hasPendingUpdate()) return StepResult::ok();
    std::string stagedVersion, stagedBuild, stagedDigest;
    run.installer->readStagedMeta(stagedVersion, stagedBuild, stagedDigest);
    AgentUpdateStatus::instance().set(UpdateDownloaded, stagedVersion, std::string());
    CVLOG_INFO << "[update] pending update found at startup:" << run.installer->stagedPath()
               << "version=" << (stagedVersion.empty() ? std::string("unknown") : stagedVersion)
               << "— apply via POST /local/update/apply";
    return StepResult::ok();
}

// ---- the two running modes ------------------------------------------------------------------

// The tray's loop on this thread, with the discovery-retry, update-check and report threads.
void runTrayMode(RunState& run) {
    TrayIcon* trayPtr = run.trayPtr;
    CVLOG_DEBUG << "[Agent] tray icon initialized, entering run()";
    trayPtr->showNotification(msgText("agent.tray.appTitle"), msgText("agent.tray.started"));
    if (run.teacherHostEmptyAtStart)
        trayPtr->showNotification(msgText("agent.tray.firstRun.title"), msgText("agent.tray.firstRun.body"));
    startTeacherDiscovery(run.discoveryContext);
    const ThreadPlan plan = planThreads(true, run.teacherHostEmptyAtStart, run.selfUpdateWired,
                                        readUpdateCheckInterval(config()), readUpdateReportInterval(config()));
    std::thread retryThread, updateThread, reportThread;
    if (plan.discoveryRetry) {
        CVLOG_DEBUG << "[Agent] discovery retry thread started";
        DiscoveryContext& discoveryContext = run.discoveryContext;
        retryThread = std::thread([&discoveryContext] { discoveryRetryLoop(discoveryContext); });
    }
    if (run.selfUpdateWired)
        updateThread = startUpdateChecks(*run.checker, *run.installer, trayPtr, run.selfUpdateWired,
                                         plan.updateCheck ? readUpdateCheckInterval(config()) : 0);
    run.reporter->report();
    if (plan.report) {
        CVLOG_DEBUG << "[Agent] report thread started";
        const int interval = readUpdateReportInterval(config());
        const std::function<void()> step = reportLoopStep ? reportLoopStep : std::function<void()>(sleepOneSecond);
        AgentReporter& reporter = *run.reporter;
        reportThread = std::thread([&reporter, interval, step] {
            runReportLoop(agentRunning, interval, [&reporter] { reporter.report(); }, step);
        });
    }
    CvLog::instance().flush();
    // A quit that came before the loop started has posted its quit already: run returns at once.
    if (agentRunning.load()) trayPtr->run();
    activeTray = nullptr;
    agentRunning = false;
    joinIfStarted(retryThread);
    joinIfStarted(updateThread);
    joinIfStarted(reportThread);
}

// A tray that could not start is no tray: notices go to the desktop, a second start is logged.
void runHeadless(RunState& run) {
    activeTray = nullptr;
    run.trayPtr = nullptr;
    CVLOG_INFO << "[Agent] no tray, running headless";
    startTeacherDiscovery(run.discoveryContext);
    std::thread updateThread;
    if (run.selfUpdateWired) updateThread = startUpdateChecks(*run.checker, *run.installer, nullptr, true, 0);
    run.reporter->report();
    if (!activeServer.load()) {
        CVLOG_WARN << "[Agent] HTTP server disabled and no tray; exiting";
    } else {
        CVLOG_INFO << "===" << run.profile.appId << "ready ===";
        CvLog::instance().flush();
        while (agentRunning.load() && activeServer.load() && activeServer.load()->isRunning()) sleepOneSecond();
    }
    // A quit during the start-up check waits for it (its pause, then the download).
    joinIfStarted(updateThread);
}

int runMode(RunState& run) {
    if (run.trayPtr && run.trayPtr->init(std::string(), run.callbacks))
        runTrayMode(run);
    else
        runHeadless(run);
    return 0;
}

// ---- the table ------------------------------------------------------------------------------

StepResult done() { return StepResult::ok(); }

// The start-up in its binding order (later steps read what earlier ones set up: the log before
// anything logs, the configuration before anything reads it, every route before the server
// starts, the server before the tray), each step with its undo. The teardown, the undos in
// reverse, first stops what answers from outside (second starts, discovery, the server), then
// the threads, then the parts those threads use, then the log.
void addAgentSteps(cv_common::StepRunner& steps, RunState& run) {
    const AgentProfile& profile = run.profile;
    steps.append("console", [] { attachParentConsole(); return done(); });
    // Identity: nothing else is done, no folder and no log.
    steps.append("version", [&run] {
        if (!hasCliFlag(run.argc, run.argv, "--version")) return done();
        return StepResult::stopWith(printVersion(run.profile, hasCliFlag(run.argc, run.argv, "--json")));
    });
    steps.append("logging", [&profile] { return startLogging(profile); }, [] { CvLog::instance().shutdown(); });
    steps.append("catalogue", [&profile] {
        registerAgentMessages(profile);
        setAgentAppText(profile.appId);
        return done();
    });
    steps.append("command line", [&run] { return readCommandLine(run); }, [&run] { relaunchAfterAppliedUpdate(run); });
    steps.append("single instance", [&run] { return acquireSingleInstance(run); }, [&run] { stopSingleInstance(run); });
    steps.append(
        "quit signals",
        [&run] {
            agentRunning = true;
            run.signals.start();
            return done();
        },
        [&run] { run.signals.stop(); });
    steps.append("configuration", [&profile] { return loadConfiguration(profile); });
    steps.append("client configuration", [] {
        ClientCfg::instance().loadSnapshot();   // as last seen
        return done();
    });
    steps.append("command-line overrides", [&run] {
        const CliOptions& o = run.options;
        config().applyCommandLine(o.teacherHost, o.port, o.bindAddress, o.allowedOrigins);
        return done();
    });
    steps.append("http client", [] {
        if (!cv_common::Http::initialize(cv_common::HttpConfig()))
            CVLOG_WARN << "[Agent] Http::initialize failed; self-update network fetch/download may fail";
        return done();
    });
    steps.append("teacher host", [&run] { return readTeacherHost(run); });
    steps.append("development tree", [&run] { return probeDevelopmentTree(run); });
    steps.append("update installer", [&run] { return setUpInstaller(run); });
    steps.append("update checker", [&run] { return setUpChecker(run); });
    steps.append("reporter", [&run] { return setUpReporter(run); });
    steps.append(
        "banner", [&run] { return logBanner(run); },
        [&profile] { CVLOG_INFO << "===" << profile.appId << "stopped ==="; });
    steps.append("relay hooks", [] { return installRelayHooks(); });
    steps.append("local server", [&run] { return buildLocalServer(run); });
    steps.append("agent id", [] {
        CVLOG_DEBUG << "[Agent] config loaded, agentId:" << config().agentId();
        return done();
    });
    steps.append("key store", [] {
        cv_common::KeyStore::instance().init();
        return done();
    });
    steps.append("process blacklist", [] { return startProcessBlacklist(); },
                 [] { ProcessBlacklist::instance().stop(); });
    steps.append("shortcut blacklist", [&run] { return initShortcutBlacklist(run); },
                 [] { ShortcutBlacklist::instance().shutdown(); });
    steps.append("screen monitor", [&run] { return startScreenMonitor(run); }, [] { Monitor::instance().stop(); });
    steps.append("server start", [&run] { return startLocalServer(run); });
    steps.append("operation ticker", [&run] { return startOpTicker(run); }, [&run] { stopOpTicker(run); });
    steps.append("publish server", [&run] { return publishServer(run); }, [] { stopPublishedServer(); });
    steps.append("tray object", [&run] { return createTray(run); }, [] { activeTray = nullptr; });
    steps.append("teacher pinning", [&run] { return wireTeacherPinning(run); });
    steps.append("client configuration refresh", [] { return refreshClientConfiguration(); },
                 [] { ClientCfg::instance().joinRefresh(); });
    steps.append("page opener", [&run] { return createPageOpener(run); });
    steps.append("teacher discovery", [&run] { return prepareDiscovery(run); }, [&run] { run.discovery->stop(); });
    steps.append("tray callbacks", [&run] { return fillTrayCallbacks(run); });
    steps.append("second start", [&run] { return answerSecondStarts(run); }, [&run] { stopSingleInstance(run); });
    steps.append("mode notice", [&run] { return logMode(run); });
    steps.append("pending update", [&run] { return notePendingUpdate(run); });
    steps.setFinal("run", [&run] { return runMode(run); });
}

} // namespace

int Agent::run(AgentProfile& profile, int argc, char** argv) {
    RunState run(profile, argc, argv);
    cv_common::StepRunner steps;
    addAgentSteps(steps, run);
    return steps.run();
}

} // namespace cv_agent
