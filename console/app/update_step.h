// Start-up stage 5, updateCheck: hands the console to the update stage of the update subsystem
// before any business service starts, with the console's dialogs and drain actions as the
// stage's hooks, and turns the stage's outcome into a start-up result.
//
//   outcome kind   0 continue   1 stop, 0   2 stop, 75   3..6 and others: updateStageExitCode
//
// The runner skips this stage for --no-update. GUI thread; the dialogs go through
// cv_common_qt::UiPrompter.
#pragma once

#include "console/app/startup_runner.h"
#include "console/update/update_dialogs.h"
#include "console/update/update_stage.h"

#include <functional>
#include <memory>

namespace cv_mivo {

class MivoConfig;

// The update stage as the step calls it; tests put a fake in its place.
using UpdateStageFn =
    std::function<cv_update_qt::UpdateStageOutcome(const cv_update_qt::Options&, const cv_update_qt::UpdateStageHooks&)>;

// The stage's options: install root (the executable's folder), PathCfg::orgRoot, "cv_mivo", the
// channel, the update sources in tier order (each logged), the updater path, this process's id
// and the fixed time limits.
cv_update_qt::Options buildUpdateOptions(const MivoConfig& config);

// The one progress dialog of a run, created by the first progress sample.
using ProgressDialogHolder = std::shared_ptr<std::unique_ptr<cv_update_qt::UpdateProgressDialog>>;

// The nine hooks the console supplies: pump events, decision, progress, cancelled notice,
// reinstall prompt, begin drain (sets the HTTP frame's drain flag), drain services (the exam
// service lifecycle to Finished with a 10000 ms drain), drain uploads, check update bases.
cv_update_qt::UpdateStageHooks makeUpdateStageHooks(const ProgressDialogHolder& progress);

// What an outcome means for start-up.
StartupResult updateOutcomeResult(const cv_update_qt::UpdateStageOutcome& outcome);

// Stage 5 with the process-wide configuration and the real update stage.
StartupResult updateCheck();
// The same with a given configuration and stage (an empty stage: the real one).
StartupResult updateCheck(const MivoConfig& config, const UpdateStageFn& stage);

} // namespace cv_mivo
