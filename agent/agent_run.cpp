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
#include "op/session/capability.h"
#include "webpage/page_opener.h"

#include <chrono>
#include <memory>
#include <string>
#include <thread>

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

void sleepOneSecond() {
    std::this_thread::sleep_for(std::chrono::seconds(1));
}

void joinIfStarted(std::thread& t) {
    if (t.joinable()) t.join();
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
    cv_common::raiseOpenFileLimit();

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
    // The new executable after an update starts as this one was started.
    const std::vector<std::string> relaunchArgs = relaunchArguments(argc, argv);

    // 6. Single instance.
    auto guard = std::make_unique<SingleInstance>(profile.singleInstanceKey);
    switch (guard->acquire()) {
    case SingleInstance::Acquired:
        break;
    case SingleInstance::AlreadyRunning:
        CVLOG_INFO << "[Agent] another agent is already running on this machine; exiting";
        showDesktopNotice(profile.displayName, msgText("agent.tray.alreadyRunning"));
        CvLog::instance().shutdown();
        guard.reset();
        return 0;
    default:
        CVLOG_ERROR << "[Agent] single-instance guard failed to initialize; aborting";
        showDesktopNotice(profile.displayName, msgText("agent.err.guardInitFailed"));
        CvLog::instance().shutdown();
        guard.reset();
        return 1;
    }
    agentRunning = true;
    QuitSignalWatcher signals;
    signals.start();

    // 7. Configuration, with the hooks it calls above itself installed first.
    ConfigLoader& config = ConfigLoader::instance();
    config.setMetricsIntervalHook(setSysInfoInterval);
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
    config.setProfile(profile);
    config.load();
    const std::string level = config.logLevel();
    if (level.empty()) {
        CVLOG_WARN << "[log] unknown level in config; falling back to info (valid: debug|info|warn|error)";
    } else {
        CVLOG_INFO << "[log] level=" << level;
        CvLog::instance().setLevel(logLevelNumber(level));
    }

    // 8. The console's client configuration as last seen.
    ClientCfg& clientCfg = ClientCfg::instance();
    clientCfg.loadSnapshot();

    // 9. Command-line overrides.
    config.applyCommandLine(options.teacherHost, options.port, options.bindAddress, options.allowedOrigins);

    // 10. HTTP client facade.
    if (!cv_common::Http::initialize(cv_common::HttpConfig()))
        CVLOG_WARN << "[Agent] Http::initialize failed; self-update network fetch/download may fail";

    // 11. Teacher host.
    const std::string teacherHost = config.teacherHost();
    const bool teacherHostEmptyAtStart = teacherHost.empty();
    if (teacherHostEmptyAtStart)
        CVLOG_WARN << "[Agent] teacher host not configured; starting anyway (auto-discovery and tray settings remain "
                      "available)";

    // 12. Development tree.
    const std::string exeDir = agentExeDir();
    const bool devTree = isDevelopmentBuildTree(exeDir);
    if (devTree)
        CVLOG_WARN << "[update] development build tree detected at" << exeDir
                   << "— self-update wiring skipped (development tree)";

    // 13. Update installer.
    auto installer = std::make_unique<UpdateInstaller>();
    installer->setExePath(currentExePath());
    const std::string installerTarget = installer->exePath();
    AgentUpdateStatus::instance().setInstallerTarget(installerTarget);
    if (!installerTarget.empty()) {
        CVLOG_DEBUG << "[update] installer target:" << installerTarget;
        installer->cleanupPreviousBinary();
    }
    if (profile.teacherPort == 29291) {
        const AgentProfile probeProfile = profile;
        installer->setExamActivityProbe([&config, probeProfile] { return examActivityProvider(config, probeProfile); });
    }

    // 14. Update checker.
    auto checker = std::make_unique<UpdateChecker>();
    const bool selfUpdateWired = readUpdateEnabled(config) && !devTree;
    if (selfUpdateWired) {
        const UpdateConfig updateConfig = buildUpdateConfig(config, profile);
        checker->setConfig(updateConfig);
        checker->setTeacherBaseProvider([&config] { return config.teacherBaseUrl(); });
        checker->setDownloadDir(resolveDownloadDir(exeDir, updateConfig.download_path));
        checker->setCurrentVersion(profile.version, profile.build);
        if (!installerTarget.empty()) {
            checker->setStagingPath(stagingPathFor(installerTarget));
            if (!updateConfig.download_path.empty())
                CVLOG_DEBUG << "[update] download_path ignored in staging mode:" << updateConfig.download_path
                            << "(payload goes next to the exe)";
        } else {
            CVLOG_WARN << "[update] cannot resolve executable path; falling back to versioned copy — "
                          "self-replacement disabled";
        }
        CVLOG_INFO << "[update] enabled: interval=" << updateConfig.check_interval
                   << "min policy_override=" << updateConfig.policy_override << "selfDir=" << exeDir
                   << "staging=" << installer->stagedPath();
    }

    // 15. Reporter.
    auto reporter = std::make_unique<AgentReporter>();
    reporter->setConfig(buildReportConfig(config, profile));
    reporter->setTeacherBaseProvider([&config] { return config.teacherBaseUrl(); });

    // 16. Banner.
    CVLOG_INFO << "===" << profile.appId << "starting" << "platform=" << platformName() << "===";
    CVLOG_INFO << "[Agent] teacherHost:" << (teacherHostEmptyAtStart ? std::string("<unconfigured>") : teacherHost)
               << "teacherPort:" << profile.teacherPort << "localPort:" << config.localPort()
               << "bind:" << config.bindAddress();

    // 17. Relay hooks, each to the monitor's entry.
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

    // 18. Local HTTP server and its routes.
    std::unique_ptr<AgentServer> server;
    std::shared_ptr<cv_op::Capability> engine;
    if (profile.enableHttpServer) {
        server = std::make_unique<AgentServer>();
        server->m_port = config.localPort();
        server->setBindAddress(config.bindAddress());
        server->setKeepAliveTimeoutMs(config.keepAliveTimeoutSec() * 1000);
        server->setTeacherPort(profile.teacherPort);
        CorsOptions cors;
        cors.allowedOrigins = buildAllowedOrigins(config.allowedOrigins(), config.teacherHost(), profile.knownTeacherPorts);
        server->setAllowedOrigins(cors);
        server->setAllowedPorts(buildAllowedPorts(profile));
        registerControlRoutes(*server);
        server->Post("/local/update/apply", handleUpdateApply(*installer, selfUpdateWired));
        engine = assembleOpCapability(profile, *server);
        setRelaySysSampleSource([] { return buildSysInfoSample(); });
        registerStudentRelay(*server, buildRelayConfig(profile));
        for (const ProxyRoute& p : profile.proxies) server->addProxy(p.prefix, config.teacherHost(), p.port);
        registerStatusAndMonitorRoutes(*server);
    } else {
        CVLOG_WARN << "[Agent] HTTP server disabled by profile.enableHttpServer=false";
    }

    // 19.
    CVLOG_DEBUG << "[Agent] config loaded, agentId:" << config.agentId();

    // 20. Key store.
    cv_common::KeyStore::instance().init();

    // 21. Process blacklist.
    if (config.isServiceEnabled("processBlacklist")) {
        ProcessBlacklist::instance().init(config.serviceConfig("processBlacklist"));
        ProcessBlacklist::instance().start();
    }

    // 22. Shortcut blacklist.
    const bool shortcutsEnabled =
        config.isServiceEnabled("shortcutKeyBlacklist") && clientCfg.serviceEnabled("shortcutKeyBlacklist", true);
    if (shortcutsEnabled) {
        nlohmann::json shortcut = config.serviceConfig("shortcutKeyBlacklist");
        const nlohmann::json monitorEntry = config.serviceConfig("monitor");
        if (!shortcut.contains("mode") && !shortcut.contains("shortcut_mode") && monitorEntry.is_object() &&
            monitorEntry.contains("shortcut_mode"))
            shortcut["mode"] = monitorEntry["shortcut_mode"];
        ShortcutBlacklist::instance().init(shortcut);
    }

    // 23. Screen monitor.
    const AgentMonitorPolicy policy = readMonitorPolicy(config.serviceConfig("monitor"));
    monitor.init(policy, config.teacherHost(), profile.teacherPort, monitorApiPrefix(profile.teacherRelayPrefix));
    monitor.setShortcutHook(shortcutHook);
    monitor.setShortcutStatusProvider(shortcutStatus);
    if (!policy.enabled && shortcutsEnabled) {
        CVLOG_INFO << "[Agent] monitor disabled; shortcut blacklist starts eagerly";
        ShortcutBlacklist::instance().setActive(true);
    }
    monitor.start();

    // 24. Start the server.
    if (server) {
        CVLOG_DEBUG << "[Agent] starting HTTP server...";
        CvLog::instance().flush();
        bool started = false;
        try {
            started = server->start();
        } catch (const std::exception& e) {
            CVLOG_ERROR << "[Agent] exception in server.start():" << e.what();
        } catch (...) {
            CVLOG_ERROR << "[Agent] unknown exception in server.start()";
        }
        if (!started) {
            CVLOG_ERROR << "[Agent] failed to start HTTP server";
            CvLog::instance().flush();
            signals.stop();
            guard->setActivationCallback(nullptr);
            guard->stop();
            monitor.stop();
            CvLog::instance().shutdown();
            return 1;
        }
        CVLOG_INFO << "[Agent] HTTP server started on port" << server->boundPort();
        CvLog::instance().flush();
    }

    // 25. Operation ticker.
    std::thread ticker;
    if (engine) {
        std::shared_ptr<cv_op::Capability> own = engine;
        ticker = std::thread([own]() mutable {
            runOpTicker(agentRunning, [&own] { own->tick(); }, sweepOpSessions,
                        [](std::chrono::steady_clock::time_point t) { std::this_thread::sleep_until(t); });
            own.reset();
        });
    }

    // 26. Publish the server.
    activeServer = server.get();
    CVLOG_DEBUG << "[Agent] entering tray init...";
    CvLog::instance().flush();

    // 27. Tray object.
    std::unique_ptr<TrayIcon> tray;
    TrayIcon* trayPtr = nullptr;
    if (!options.noTray) {
        tray = TrayIcon::create(profile.windowClassBase);
        trayPtr = tray.get();
        activeTray = trayPtr;
    }

    // 28. Pinning and the tray.
    if (server) {
        server->setOnTeacherPinned([&trayPtr] { onTeacherPinnedTray(trayPtr); });
        // An unconfirmed pin (a run-only one) leaves the settings item, so it can be confirmed there.
        if (trayPtr && config.isTeacherHostPinned() && config.isTeacherPinConfirmed())
            trayPtr->setSettingsEnabled(false);
    }

    // 29. A page of the console may have pinned a host since the server started.
    if (!config.teacherHost().empty()) clientCfg.startRefresh(2000);

    // 30. Page opener: the reachability gate, then the client configuration, then the open.
    auto opener = std::make_unique<cv_webpage::PageOpener>(cv_webpage::PageOpener::OpenFunction(),
                                                           classifyProbeOutcome, applyClientCfgBeforeOpen);

    // 32. A second start, in both modes.
    guard->setActivationCallback([&trayPtr] { onSecondInstance(trayPtr); });

    // 33.
    if (options.noTray) {
        CVLOG_INFO << "[Agent] --no-tray specified, running headless";
    } else {
        CVLOG_DEBUG << "[Agent] creating tray icon...";
        if (trayPtr) CVLOG_DEBUG << "[Agent] tray object created, calling init...";
    }

    // 34. Pending update.
    if (installer->hasPendingUpdate()) {
        std::string stagedVersion, stagedBuild, stagedDigest;
        installer->readStagedMeta(stagedVersion, stagedBuild, stagedDigest);
        AgentUpdateStatus::instance().set(UpdateDownloaded, stagedVersion, std::string());
        CVLOG_INFO << "[update] pending update found at startup:" << installer->stagedPath()
                   << "version=" << (stagedVersion.empty() ? std::string("unknown") : stagedVersion)
                   << "— apply via POST /local/update/apply";
    }

    auto discovery = std::make_unique<Discovery>();
    auto candidates = std::make_unique<TeacherCandidateList>();
    DiscoveryContext discoveryContext;
    discoveryContext.discovery = discovery.get();
    discoveryContext.config = &config;
    discoveryContext.candidates = candidates.get();
    discoveryContext.tray = trayPtr ? &trayPtr : nullptr;

    // 31. Tray callbacks.
    TrayCallbacks callbacks;
    if (trayPtr) {
        const int teacherPort = profile.teacherPort;
        cv_webpage::PageOpener* openerPtr = opener.get();
        TeacherCandidateList* candidateList = candidates.get();
        callbacks.onOpenStudentPage = [openerPtr, trayPtr, teacherPort] {
            onOpenStudentPage(*openerPtr, trayPtr, teacherPort);
        };
        callbacks.onSettings = [trayPtr, candidateList, teacherPort] { onSettings(trayPtr, *candidateList, teacherPort); };
        DiscoveryContext* context = &discoveryContext;
        callbacks.onTrayFindTeacher = [context](std::function<void(const std::vector<TeacherEndpoint>&)> done) {
            onTrayFindTeacher(*context, done);
        };
        callbacks.onShowInfo = [trayPtr] { onShowInfo(trayPtr); };
        callbacks.onAbout = [trayPtr] { onAbout(trayPtr); };
        callbacks.onQuit = [] { onQuit(); };
    }

    // 35. Mode.
    if (trayPtr && trayPtr->init(std::string(), callbacks)) {
        CVLOG_DEBUG << "[Agent] tray icon initialized, entering run()";
        trayPtr->showNotification(msgText("agent.tray.appTitle"), msgText("agent.tray.started"));
        if (teacherHostEmptyAtStart)
            trayPtr->showNotification(msgText("agent.tray.firstRun.title"), msgText("agent.tray.firstRun.body"));
        startTeacherDiscovery(discoveryContext);
        const ThreadPlan plan = planThreads(true, teacherHostEmptyAtStart, selfUpdateWired,
                                            readUpdateCheckInterval(config), readUpdateReportInterval(config));
        std::thread retryThread, updateThread, reportThread;
        if (plan.discoveryRetry) {
            CVLOG_DEBUG << "[Agent] discovery retry thread started";
            retryThread = std::thread([&discoveryContext] { discoveryRetryLoop(discoveryContext); });
        }
        if (selfUpdateWired)
            updateThread = startUpdateChecks(*checker, *installer, trayPtr, selfUpdateWired,
                                             plan.updateCheck ? readUpdateCheckInterval(config) : 0);
        reporter->report();
        if (plan.report) {
            CVLOG_DEBUG << "[Agent] report thread started";
            const int interval = readUpdateReportInterval(config);
            const std::function<void()> step = reportLoopStep ? reportLoopStep : std::function<void()>(sleepOneSecond);
            reportThread = std::thread([&reporter, interval, step] {
                runReportLoop(agentRunning, interval, [&reporter] { reporter->report(); }, step);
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
    } else {
        // A tray that could not start is no tray: notices go to the desktop, a second start is logged.
        activeTray = nullptr;
        trayPtr = nullptr;
        CVLOG_INFO << "[Agent] no tray, running headless";
        startTeacherDiscovery(discoveryContext);
        std::thread updateThread;
        if (selfUpdateWired) updateThread = startUpdateChecks(*checker, *installer, nullptr, true, 0);
        reporter->report();
        if (!activeServer.load()) {
            CVLOG_WARN << "[Agent] HTTP server disabled and no tray; exiting";
        } else {
            CVLOG_INFO << "===" << profile.appId << "ready ===";
            CvLog::instance().flush();
            while (agentRunning.load() && activeServer.load() && activeServer.load()->isRunning()) sleepOneSecond();
        }
        // A quit during the start-up check waits for it (its pause, then the download).
        joinIfStarted(updateThread);
    }

    // Shutdown.
    activeTray = nullptr;
    guard->setActivationCallback(nullptr);
    guard->stop();
    if (AgentServer* s = activeServer.load()) {
        s->stop();
        activeServer = nullptr;
    }
    agentRunning = false;
    signals.stop();
    joinIfStarted(ticker);
    engine.reset();
    discovery->stop();
    ProcessBlacklist::instance().stop();
    ShortcutBlacklist::instance().shutdown();
    monitor.stop();
    clientCfg.joinRefresh();
    CVLOG_INFO << "===" << profile.appId << "stopped ===";
    const std::string relaunch = takePendingRelaunchPath();
    if (!relaunch.empty()) {
        std::string error;
        std::string line;
        for (const std::string& a : relaunchArgs) line += (line.empty() ? "" : " ") + a;
        if (relaunchAfterUpdate(relaunch, relaunchArgs, error))
            CVLOG_INFO << "[update] relaunched new instance:" << relaunch << line;
        else
            CVLOG_ERROR << "[update] failed to relaunch" << relaunch + ":" << error;
    }
    CvLog::instance().shutdown();
    callbacks = TrayCallbacks();
    opener.reset();
    tray.reset();
    trayPtr = nullptr;
    candidates.reset();
    discovery.reset();
    server.reset();
    reporter.reset();
    checker.reset();
    installer.reset();
    guard.reset();
    return 0;
}

} // namespace cv_agent
