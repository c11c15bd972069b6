// The console's first start-up steps (stages 0 to 4), plugged into the step table by
// fillStartupSteps (startup_table.h). Each runs on the GUI thread after the QApplication exists;
// boxes and dialogs go through cv_common_qt::UiPrompter.
//
//   stage 0  preScanLog             logs the launch flags                         never fails
//   stage 1  initLogging            data folders, log files, message texts        1
//   stage 2  acquireSingleInstance  one console, one suite program at a time      stop with 0; 21; 1
//   stage 3  configPhase1           configuration phase 1, configuration and data folders  77
//   stage 4  requireServerAddr      [center] server_addr, asked for when missing  77
#pragma once

#include "common/qt/app_instance_manager.h"
#include "console/app/startup_runner.h"

namespace cv_mivo {

class MivoConfig;

// The example shown in the empty address field of the server-address dialog.
inline constexpr const char* kServerAddrPlaceholder = "http://platform.example.com/mivo";

StartupResult preScanLog();
StartupResult initLogging();
StartupResult acquireSingleInstance(cv_common_qt::AppInstanceManager& manager);
// What stage 2 makes of one acquire result (the warning box for a blocked start included).
StartupResult singleInstanceOutcome(const cv_common_qt::AppInstanceManager::AcquireResult& result);
StartupResult configPhase1(MivoConfig& config);
StartupResult requireServerAddr(MivoConfig& config);

} // namespace cv_mivo
