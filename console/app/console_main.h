#pragma once

namespace cv_mivo {

// The console's entry: parses the command line and runs the chosen mode; the result is the
// process exit code.
int consoleMain(int argc, char** argv);

} // namespace cv_mivo
