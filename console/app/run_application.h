// runApplication: the console's normal run. Creates the Qt application with the console's names
// and icon and the single-instance manager, fills the start-up table (startup_table.h), runs it
// (its undos tear the steps' objects down) and drops the start-up context. The last step runs the
// event loop.
#pragma once

#include <QIcon>
#include <QString>

namespace cv_mivo {

inline constexpr const char* kSuiteKey = "corvelware-teacher-suite";

// The suite's question-authoring program, which shares the suite key.
inline constexpr const char* kQuestionAuthoringAppId = "cv_setques";

// Returns the process exit code.
int runApplication(int argc, char** argv);

// "cv_mivo" -> "Quorin教师端", the question-authoring program's id -> its title, else the id.
QString appDisplayName(const QString& appId);

// The console icon from the built-in resources: every sized image that exists, else the
// fallback image.
QIcon loadAppIcon();

// The same from any image set: stem + "_" + N + ".png" for N = 16, 22, 24, 32, 48, 64, 128, 256,
// else stem + ".png".
QIcon loadIconSet(const QString& stem);

} // namespace cv_mivo
