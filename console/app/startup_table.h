// fillStartupSteps: the one place where the console's step functions are put into the start-up
// table, each bound to the context objects it uses.
//
// A step function lives with its subsystem and is a plain function returning StartupResult;
// a subsystem that lands adds its line to fillStartupSteps (startup_table.cpp) and nothing else.
// A slot without a line keeps its default (returns ok; the final step returns 0).
//
//   slot  step                   bound to                       declared in
//   0     preScanLog             -                              console/app/startup_steps.h
//   1     initLogging            -                              console/app/startup_steps.h
//   2     acquireSingleInstance  ctx.instanceManager            console/app/startup_steps.h
//   3     configPhase1           ctx.config                     console/app/startup_steps.h
//   4     requireServerAddr      ctx.config                     console/app/startup_steps.h
//   5     updateCheck            -                              (update step)
//   6     serviceFloor           -                              (server steps)
//   7     appConfig              ctx.config                     (server steps)
//   8     keyStoreAndServer      ctx.config                     (server steps)
//   9     httpClient             -                              (server steps)
//   10-13 cloudInit, webResources, scoringEngine, purgeAtStartup
//   14    controllers            the six controller holders
//   15-17 restoreSessions, restoreCenterSession, reconcileServices
//   18    httpServer             server holder, controllers, ctx.agentRelease, ctx.config, op engine
//   19    agentReleaseRefresh    ctx.agentRelease
//   20    tray                   controllers, ctx.agentRelease, tray holder, server, app, manager
//   21    workers                ctx.application, keep-alive holder
//   22    eventLoop (final)      ctx.application, server holder, ctx.instanceManager
//
// The runner calls slot 9 before slots 6 to 8 (see startup_runner.h).
#pragma once

#include "console/app/startup_context.h"
#include "console/app/startup_runner.h"

namespace cv_mivo {

void fillStartupSteps(StartupSteps& steps, StartupContext& ctx);

} // namespace cv_mivo
