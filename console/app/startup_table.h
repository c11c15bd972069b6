// fillStartupSteps: the one place where the console's step functions are put into the start-up
// table, each bound to the context objects it uses.
//
// A step function lives with its subsystem and is a plain function returning StartupResult;
// a subsystem that lands adds its line to fillStartupSteps (startup_table.cpp) and nothing else.
// A stage without a line keeps its default (passes; the final step returns 0).
//
//   stage step                   bound to                       undo
//   0     preScanLog             -
//   1     initLogging            -
//   2     acquireSingleInstance  ctx.instanceManager
//   3     configPhase1           ctx.config
//   4     requireServerAddr      ctx.config
//   5     updateCheck            -
//   6     httpClient             -
//   7     serviceFloor           -
//   8     appConfig              ctx.config
//   9     keyStoreAndServer      ctx.config
//   10-13 cloudInit, webResources, scoringEngine, purgeAtStartup
//   14    controllers            the six controller holders     empties them
//   15-17 restoreSessions, restoreCenterSession, reconcileServices
//   18    httpServer             server holder, controllers,    empties the server holder, then
//                                ctx.agentRelease, ctx.config,  the operation engine's
//                                op engine
//   19    agentReleaseRefresh    ctx.agentRelease
//   20    tray                   controllers, ctx.agentRelease, empties the tray holder
//                                tray holder, server, app, manager
//   21    workers                ctx.application, keep-alive    empties the keep-alive holder
//   22    eventLoop (final)      ctx.application, server holder, ctx.instanceManager
//
// The undos run in reverse after the event loop, or after the step that ended start-up.
#pragma once

#include "console/app/startup_context.h"
#include "console/app/startup_runner.h"

namespace cv_mivo {

void fillStartupSteps(StartupSteps& steps, StartupContext& ctx);

} // namespace cv_mivo
