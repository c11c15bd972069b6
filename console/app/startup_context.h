// The objects that runApplication owns for the whole run and lends to the start-up steps.
//
// Steps receive the members they need by reference when fillStartupSteps binds them. A step that
// creates a long-lived object stores it in its holder here (replacing what the holder had); its
// undo empties the holder again, so the run's teardown takes the objects down in the reverse of
// their making.
#pragma once

#include "console/app/config/agent_release_config.h"
#include "console/app/startup_steps_late.h"
#include "console/app/system_tray.h"
#include "console/cloud/keepalive_service.h"
#include "console/httpsvr/http_server.h"

#include <QPointer>
#include <QThread>

#include <memory>

class QApplication;

namespace cv_common_qt {
class AppInstanceManager;
}

namespace cv_op {
class Capability;
}

namespace cv_mivo {

class MivoConfig;

struct StartupContext {
    StartupContext(QApplication& app, cv_common_qt::AppInstanceManager& manager, MivoConfig* configuration)
        : application(app), instanceManager(manager), config(configuration) {}

    StartupContext(const StartupContext&) = delete;
    StartupContext& operator=(const StartupContext&) = delete;

    QApplication& application;
    cv_common_qt::AppInstanceManager& instanceManager;   // stage 2 takes the lock
    MivoConfig* config;                                  // the process-wide configuration

    // The holders, empty at first. The undos empty them in this order: the keep-alive service,
    // the tray, the HTTP server (its destructor stops it), the operation engine, then the
    // controllers (client configuration, monitor, common, family, student, teacher); members are
    // declared so that destroying the context would take the same order.
    ControllerHolders controllers;                       // stage 14
    std::shared_ptr<cv_op::Capability> opCapability;     // stage 18
    std::unique_ptr<cv_httpsvr::HttpServer> httpServer;  // stage 18
    std::unique_ptr<SystemTray> tray;                    // stage 20
    std::unique_ptr<KeepaliveService> keepalive;         // stage 21, only with backend_keepalive

    // The [agent_release] settings; the HTTP server step copies the configured values in.
    cv_agent_release::AgentReleaseConfig agentRelease;
    // Stage 19's refresh thread while it exists (it deletes itself when done); the workers step
    // has quit wait for it.
    QPointer<QThread> agentReleaseRefreshThread;
};

} // namespace cv_mivo
