#include "console/app/startup_steps_late.h"

#include "common/qt/app_instance_manager.h"
#include "common/qt/cv_log_qt.h"
#include "console/app/config/mivo_config.h"
#include "console/app/config/mivo_path_cfg.h"
#include "console/app/config/server_config.h"
#include "console/app/http_setup.h"
#include "console/app/quit_signals.h"
#include "console/app/startup_context.h"
#include "console/app/system_tray.h"
#include "console/app/worker_shutdown.h"
#include "console/cloud/keepalive_service.h"
#include "console/cloud/server_api_client.h"
#include "console/cloud/upload_service.h"
#include "console/httpsvr/http_server.h"
#include "console/service/auth_service.h"
#include "console/service/exam_service.h"
#include "console/service/final_paper_file.h"
#include "console/service/parse_service.h"
#include "console/service/service_runtime.h"
#include "console/stats/statistics_service.h"
#include "webpage/page_open.h"

#include <QApplication>
#include <QMetaObject>
#include <QThread>
#include <QTimer>

namespace cv_mivo {

namespace {

// The longest request of a refresh (one GET) plus a little.
constexpr int kAgentReleaseRefreshWaitMs = 30000;

// What a termination signal does: the tray's confirmed quit when there is a tray, else a plain
// quit of the event loop.
std::function<void()>& confirmedQuitAction() {
    static std::function<void()> action;
    return action;
}

template <typename Worker>
void startWorkerThread(WorkerShutdown* shutdown, const QString& warning) {
    auto* thread = new QThread();
    thread->setObjectName(QString::fromLatin1(Worker::staticMetaObject.className()));
    auto* worker = new Worker();
    worker->moveToThread(thread);
    QObject::connect(thread, &QThread::finished, thread, &QObject::deleteLater);
    thread->start(QThread::InheritPriority);
    QMetaObject::invokeMethod(worker, "start", Qt::QueuedConnection);
    // The worker is never deleted: it may still be busy when the process ends.
    shutdown->addThreadWorker(WorkerShutdown::threadWorker(thread, [worker] { worker->requestStop(); }, warning));
}

} // namespace

UploadHooks resultUploadHooks() {
    UploadHooks h;
    h.writeFinalPaper = &writeFinalPaperEnz;
    h.writeParsedResult = &ParseService::buildAndWriteEnz;
    h.currentTeacher = [] { return AuthService::instance().currentTeacher(); };
    h.rosterEntry = [](const QString& serviceId, const QString& studentCode, UploadRosterEntry* out) {
        ServiceRuntime& runtime = ServiceRuntime::instance();
        RuntimeStudent student;
        if (runtime.serviceId() != serviceId || !runtime.findStudent(studentCode, &student))
            return false;
        out->studentId = student.studentId;
        out->name = student.name;
        out->classId = student.classId;
        return true;
    };
    return h;
}

void ControllerHolders::reset() {
    clientConfig.reset();
    monitor.reset();
    common.reset();
    family.reset();
    student.reset();
    teacher.reset();
}

StartupResult controllers(ControllerHolders& holders) {
    holders.teacher.reset(new TeacherController(nullptr));
    holders.student.reset(new StudentController(nullptr));
    holders.family.reset(new FamilyController(nullptr));
    holders.common.reset(new CommonController(nullptr));
    holders.monitor.reset(new MonitorController(nullptr));
    holders.clientConfig.reset(new ClientConfigController(nullptr));
    return StartupResult::ok();
}

StartupResult restoreSessions() {
    AuthService::instance().restoreAllFromDisk();
    return StartupResult::ok();
}

StartupResult restoreCenterSession() {
    const QString id = AuthService::instance().currentTeacherWebSessionId();
    if (!id.isEmpty()) {
        ServerApiClient::instance().setSessionId(id);
        CVLOGQT_INFO << "boot: restored teacher webSessionId into ServerApiClient";
    } else {
        CVLOGQT_INFO << "boot: no persisted teacher webSessionId, outbound requests need login";
    }
    return StartupResult::ok();
}

StartupResult reconcileServices() {
    const QString teacher = AuthService::instance().currentTeacher();
    if (!teacher.isEmpty()) ExamService::instance().reconcileRunningServices(teacher);
    return StartupResult::ok();
}

StartupResult agentReleaseRefresh(const cv_agent_release::AgentReleaseConfig& settings, QPointer<QThread>* out) {
    if (!settings.releaseEnabled || !settings.autoRefreshOnStart) return StartupResult::ok();
    QThread* thread = QThread::create([] { (void)cv_agent_release::AgentReleaseService::instance().refresh(); });
    thread->setObjectName(QStringLiteral("agent_release_refresh"));
    QObject::connect(thread, &QThread::finished, thread, &QObject::deleteLater);
    if (out) *out = thread;
    thread->start(QThread::InheritPriority);
    CVLOGQT_INFO << "agent_release: startup refresh scheduled (async)";
    return StartupResult::ok();
}

QStringList serviceRouteList(bool releaseEnabled, bool reportEnabled) {
    static const char* const kAlways[] = {
        "GET/POST /api/mivo/teacher/service/create",
        "GET/POST /api/mivo/teacher/service/list",
        "GET/POST /api/mivo/teacher/service/close",
        "GET/POST /api/mivo/teacher/service/activate",
        "GET/POST /api/mivo/teacher/service/finish",
        "GET/POST /api/mivo/teacher/class",
        "GET/POST /api/mivo/teacher/students",
        "GET/POST /api/mivo/teacher/examining",
        "GET/POST /api/mivo/teacher/change-pc",
        "GET/POST /api/mivo/teacher/overview",
        "GET/POST /api/mivo/teacher/force-end",
        "GET/POST /api/mivo/teacher/add-time",
        "GET/POST /api/mivo/teacher/command/list",
        "GET/POST /api/mivo/teacher/monitor/policy",
        "GET/POST /api/mivo/teacher/retest/reset",
        "GET/POST /api/mivo/teacher/retest/apply",
        "GET/POST /api/mivo/teacher/retest/query",
        "GET/POST /api/mivo/teacher/machine-info",
        "POST /api/mivo/teacher/file/parse",
        "GET/POST /api/mivo/student/login",
        "GET/POST /api/mivo/student/start",
        "GET/POST /api/mivo/student/info/manual",
        "GET/POST /api/mivo/student/info/paper",
        "GET/POST /api/mivo/student/info/analysis",
        "GET/POST /api/mivo/student/submit/answer",
        "GET/POST /api/mivo/student/submit/paper",
        "GET/POST /api/mivo/student/heartbeat",
        "GET/POST /api/mivo/student/countdown/get",
        "GET/POST /api/mivo/student/upload/video",
        "GET/POST /api/mivo/student/upload/trace",
        "GET/POST /api/mivo/student/upload/screen",
        "GET/POST /api/mivo/family/papers",
        "GET/POST /api/mivo/family/start",
        "GET/POST /api/mivo/family/submit",
        "GET/POST /api/mivo/common/login",
        "GET/POST /api/mivo/common/logout",
    };
    static const char* const kRelease[] = {
        "GET /api/mivo/agent/release/manifest",
        "GET /api/mivo/agent/release/manifest.sig",
        "GET /api/mivo/agent/release/download",
        "POST /api/mivo/agent/release/status",
        "POST /api/mivo/agent/release/refresh",
        "GET/POST /api/mivo/agent/release/export",
    };
    static const char* const kReport[] = {
        "POST /api/mivo/agent/report",
        "GET /api/mivo/agent/report/list",
    };
    QStringList routes;
    for (const char* r : kAlways) routes.append(QString::fromLatin1(r));
    if (releaseEnabled) {
        for (const char* r : kRelease) routes.append(QString::fromLatin1(r));
    }
    if (reportEnabled) {
        for (const char* r : kReport) routes.append(QString::fromLatin1(r));
    }
    return routes;
}

StartupResult tray(ControllerHolders& holders, const cv_agent_release::AgentReleaseConfig& settings,
                   std::unique_ptr<SystemTray>& trayHolder, const std::unique_ptr<cv_httpsvr::HttpServer>& server,
                   QApplication& app, cv_common_qt::AppInstanceManager& instanceManager) {
    (void)holders;   // the route list is fixed; the controllers are not asked for it
    QStringList addresses = ServerConfig::lanIpv4List();
    addresses.append(QStringLiteral("127.0.0.1"));
    const QStringList routes = serviceRouteList(settings.releaseEnabled, settings.reportEnabled);

    trayHolder.reset();
    trayHolder.reset(new SystemTray(nullptr));
    SystemTray* t = trayHolder.get();
    t->setServiceInfo(addresses, server ? server->config().port : 0, routes);

    QObject::connect(t, &SystemTray::quitRequested, &app, &QCoreApplication::quit);
    QObject::connect(&instanceManager, &cv_common_qt::AppInstanceManager::activationRequested, t,
                     &SystemTray::onActivationRequested);
    // A termination signal is a quit the user has already confirmed: close the console's pages,
    // then quit as the tray's Yes does.
    confirmedQuitAction() = [t] {
        std::string detail;
        const int closed = cv_webpage::closePage(SystemTray::browserConfigFrom(MivoConfig::instance()), &detail);
        CVLOGQT_INFO << "exit: closed pages=" << closed << detail;
        emit t->quitRequested();
    };

    t->showReadyNotice();
    t->scheduleAutoOpen();
    return StartupResult::ok();
}

StartupResult workers(QApplication& app, std::unique_ptr<KeepaliveService>& keepalive, const MivoConfig& config,
                      QThread* refreshThread) {
    auto* shutdown = new WorkerShutdown(&app);
    UploadService::instance().setHooks(resultUploadHooks());
    if (refreshThread) {
        // The start-up refresh ends at its next platform or file, after the request it is in.
        const auto stop = [] { cv_agent_release::AgentReleaseService::instance().requestStop(); };
        WorkerShutdown::ThreadWorker refresh = WorkerShutdown::threadWorker(
            refreshThread, stop, QStringLiteral("app_core: agent release refresh did not stop within 30s"));
        refresh.quit = stop;
        refresh.waitMs = kAgentReleaseRefreshWaitMs;
        shutdown->addThreadWorker(std::move(refresh));
    }
    startWorkerThread<UploadWorker>(shutdown, QStringLiteral("app_core: upload worker did not stop within 5s"));
    startWorkerThread<MediaUploadWorker>(shutdown, QStringLiteral("app_core: media upload worker did not stop within 5s"));
    {
        // The statistics backfill thread: at quit no further pending report starts, and the one
        // being uploaded is waited for like the upload workers.
        WorkerShutdown::ThreadWorker stats;
        stats.warning = QStringLiteral("app_core: statistics worker did not stop within 5s");
        stats.quit = [] {};
        stats.wait = [](int ms) { return StatisticsService::instance().stopWorker(ms); };
        shutdown->addThreadWorker(std::move(stats));
    }

    if (config.backendKeepalive()) {
        keepalive.reset();
        // The keep-alive probes the session of whichever teacher is logged in at each cycle.
        keepalive.reset(new KeepaliveService([] { return AuthService::instance().currentTeacherWebSessionId(); },
                                             nullptr));
        keepalive->configure(config.keepaliveMin() * 60, config.keepaliveJitterSec());
        keepalive->start();
        KeepaliveService* service = keepalive.get();
        shutdown->addKeepalive([service](int waitMs) { service->stop(waitMs); });
    }
    QObject::connect(&app, &QCoreApplication::aboutToQuit, shutdown, &WorkerShutdown::run);
    return StartupResult::ok();
}

void postStartWork() {
    StatisticsService& stats = StatisticsService::instance();
    stats.pruneEmptyStatsDirs(MivoPathCfg::instance().statsRoot());
    // The uploads themselves run on the statistics worker, never on this thread.
    stats.backfillTimerSlot();
}

int eventLoop(QApplication& app, const std::unique_ptr<cv_httpsvr::HttpServer>& server,
              cv_common_qt::AppInstanceManager& instanceManager) {
    (void)instanceManager;
    QTimer::singleShot(0, &app, &postStartWork);
    CVLOGQT_INFO << "=== cv_mivo ready" << " port:" << (server ? server->config().port : 0) << " ===";
    installQuitSignalHandlers(&app, [](int) {
        if (confirmedQuitAction()) {
            confirmedQuitAction()();
        } else {
            QCoreApplication::quit();
        }
    });
    return app.exec();
}

void fillLateStartupSteps(StartupSteps& steps, StartupContext& ctx) {
    steps.set(
        StageControllers, [&ctx] { return controllers(ctx.controllers); }, [&ctx] { ctx.controllers.reset(); });
    steps.set(StageRestoreSessions, [] { return restoreSessions(); });
    steps.set(StageRestoreCenterSession, [] { return restoreCenterSession(); });
    steps.set(StageReconcileServices, [] { return reconcileServices(); });
    steps.set(
        StageHttpServer,
        [&ctx] { return httpServer(ctx.httpServer, ctx.controllers, ctx.agentRelease, *ctx.config, ctx.opCapability); },
        [&ctx] {
            ctx.httpServer.reset();   // its destructor stops it
            ctx.opCapability.reset();
        });
    steps.set(StageAgentReleaseRefresh,
              [&ctx] { return agentReleaseRefresh(ctx.agentRelease, &ctx.agentReleaseRefreshThread); });
    steps.set(
        StageTray,
        [&ctx] {
            return tray(ctx.controllers, ctx.agentRelease, ctx.tray, ctx.httpServer, ctx.application,
                        ctx.instanceManager);
        },
        [&ctx] { ctx.tray.reset(); });
    steps.set(
        StageWorkers,
        [&ctx] { return workers(ctx.application, ctx.keepalive, *ctx.config, ctx.agentReleaseRefreshThread.data()); },
        [&ctx] { ctx.keepalive.reset(); });
    steps.setFinal([&ctx] { return eventLoop(ctx.application, ctx.httpServer, ctx.instanceManager); });
}

} // namespace cv_mivo
