// Start-up stages 6 to 13: the central platform and the local services, before any controller
// exists. In run order (stage / step / ends start-up with):
//
//   6   httpClient         HTTP client facade with the default configuration    76
//   7   serviceFloor       the platform's minimum console version, with a        77 (no address),
//                          server-address prompt; service_health.ok on a pass    76 (user quit)
//   8   appConfig          application configuration                             77
//   9   keyStoreAndServer  key store and the central server's base URL           77
//   10  cloudInit          cloud storage from the cache of the last login        never
//   11  webResources       deploys the static web bundle                         never
//   12  scoringEngine      registers the scoring strategies                      never
//   13  purgeAtStartup     purge of outdated exam-service data                   never
//
// Every result's message is empty. GUI thread; dialogs and boxes go through
// cv_common_qt::UiPrompter.
#pragma once

#include "common/qt/http.h"
#include "console/app/startup_context.h"
#include "console/app/startup_runner.h"
#include "console/update/service_floor.h"

namespace cv_mivo {

class MivoConfig;

// The version and build the console reports when no install record lies beside the executable.
inline constexpr const char* kBuiltInVersion = "3.0.0";
inline constexpr const char* kBuiltInBuild = "20261123144802";

StartupResult httpClient();
// Stage 6 with a given facade configuration (the console passes the default one).
StartupResult httpClient(const cv_common_qt::HttpConfig& config);

StartupResult serviceFloor();
// Stage 7 on a given configuration; the hooks go to probeServiceFloor (empty: the real probe).
StartupResult serviceFloor(MivoConfig& config, const cv_update_qt::ServiceFloorHooks& hooks);

StartupResult appConfig(MivoConfig& config);
StartupResult keyStoreAndServer(MivoConfig& config);
StartupResult cloudInit();
StartupResult webResources();
StartupResult scoringEngine();
StartupResult purgeAtStartup();

// Puts stage 5 (updateCheck) and stages 6 to 13 into the table.
void fillServiceStartupSteps(StartupSteps& steps, StartupContext& ctx);

} // namespace cv_mivo
