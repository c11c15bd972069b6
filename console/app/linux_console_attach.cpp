// Console attachment on Linux: a program started from a terminal already has its standard streams
// on it, and one started from the desktop has nowhere to write, so there is nothing to do.
#include "console/app/console_main.h"

namespace cv_mivo {

void attachParentConsole() {}

} // namespace cv_mivo
