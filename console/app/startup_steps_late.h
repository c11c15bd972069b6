// The console's late start-up steps (stages 14 to 21 except 18, and the final step), plugged into
// the step table by fillStartupSteps (startup_table.h). Each runs on the GUI thread; none of them
// ends start-up. Stage 18 (`httpServer`) is in http_setup.h.
//
//   stage 14  controllers           the six HTTP controllers, without parent
//   stage 15  restoreSessions       login sessions from disk
//   stage 16  restoreCenterSession  the teacher's central-platform session id
//   stage 17  reconcileServices     one running exam service per teacher
//   stage 19  agentReleaseRefresh   one agent-release refresh on its own thread
//   stage 20  tray                  tray icon with the service information
//   stage 21  workers               upload and media-upload threads, keep-alive service, quit stops
//   final     eventLoop             post-start work, "=== cv_mivo ready", the Qt event loop
#pragma once

#include "console/app/config/agent_release_config.h"
#include "console/cloud/upload_service.h"
#include "console/service/upload_worker.h"
#include "console/update/agent_release/agent_release_service.h"
#include "console/app/startup_runner.h"
#include "console/cloud/keepalive_service.h"
#include "console/controller/client_config_controller.h"
#include "console/controller/common_controller.h"
#include "console/controller/family_controller.h"
#include "console/controller/monitor_controller.h"
#include "console/controller/student_controller.h"
#include "console/controller/teacher_controller.h"

#include <QPointer>
#include <QStringList>
#include <QThread>

#include <memory>

class QApplication;

namespace cv_common_qt {
class AppInstanceManager;
}

namespace cv_httpsvr {
class HttpServer;
}

namespace cv_mivo {

class MivoConfig;
class SystemTray;
struct StartupContext;

// The six controller holders of the start-up context.
struct ControllerHolders {
    std::unique_ptr<TeacherController> teacher;
    std::unique_ptr<StudentController> student;
    std::unique_ptr<FamilyController> family;
    std::unique_ptr<CommonController> common;
    std::unique_ptr<MonitorController> monitor;
    std::unique_ptr<ClientConfigController> clientConfig;

    // Deletes them in the tear-down order: client configuration, monitor, common, family,
    // student, teacher.
    void reset();
    ~ControllerHolders() { reset(); }
};

StartupResult controllers(ControllerHolders& holders);
StartupResult restoreSessions();
StartupResult restoreCenterSession();
StartupResult reconcileServices();
// With release_enabled and auto_refresh_on_start both on: one AgentReleaseService::refresh on a
// new thread (deleted when done; `thread`, when given, receives it); otherwise nothing.
StartupResult agentReleaseRefresh(const cv_agent_release::AgentReleaseConfig& settings,
                                  QPointer<QThread>* thread = nullptr);
StartupResult tray(ControllerHolders& holders, const cv_agent_release::AgentReleaseConfig& settings,
                   std::unique_ptr<SystemTray>& trayHolder, const std::unique_ptr<cv_httpsvr::HttpServer>& server,
                   QApplication& app, cv_common_qt::AppInstanceManager& instanceManager);
// What the result upload needs from the exam services: the final-paper writer, the parsed-result
// builder, the logged-in teacher and the running service's roster.
UploadHooks resultUploadHooks();
// `refreshThread`, when still running at quit, is asked to stop and waited for first (30 s, the
// longest request it may be in).
StartupResult workers(QApplication& app, std::unique_ptr<KeepaliveService>& keepalive, const MivoConfig& config,
                      QThread* refreshThread = nullptr);
int eventLoop(QApplication& app, const std::unique_ptr<cv_httpsvr::HttpServer>& server,
              cv_common_qt::AppInstanceManager& instanceManager);

// Puts stages 14 to 21 (stage 18 from http_setup.h) and the final step into the table, each bound
// to its objects of the start-up context; the stages that fill a holder empty it as their undo.
void fillLateStartupSteps(StartupSteps& steps, StartupContext& ctx);

// The post-start work: prune the empty statistics folders, then retry the pending ones.
void postStartWork();

// The service routes the tray shows: 36 fixed lines, then the six release lines when release is
// enabled and the two report lines when report is enabled. Display only.
QStringList serviceRouteList(bool releaseEnabled, bool reportEnabled);

} // namespace cv_mivo
