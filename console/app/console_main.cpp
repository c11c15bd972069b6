// TEMPORARY: the real entry replaces this file.
#include "console/app/console_main.h"

namespace cv_mivo {
int consoleMain(int, char**) { return 0; }
}
