// The objects that runApplication owns for the whole run and lends to the start-up steps.
//
// Steps receive the members they need by reference when fillStartupSteps binds them. A step that
// creates a long-lived object stores it in its holder here (replacing what the holder had), so
// that runApplication can tear everything down in a fixed order after the runner returns.
#pragma once

#include "console/app/config/agent_release_config.h"

class QApplication;

namespace cv_common_qt {
class AppInstanceManager;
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

    // The [agent_release] settings; the HTTP server step copies the configured values in.
    cv_agent_release::AgentReleaseConfig agentRelease;

    // The holders of the controllers, the HTTP server, the operation engine, the tray and the
    // keep-alive service join here as owning pointers, empty at first, when their subsystems
    // land; runApplication resets them in its tear-down order.
};

} // namespace cv_mivo
