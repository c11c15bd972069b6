// The install root of the running program.
#pragma once

#include <string>

namespace cv_update {

// The normalised folder of the running executable (from /proc/self/exe). On failure false, with
// the reason in *error when given: "output pointer is null",
// "readlink /proc/self/exe failed: errno=<n> (<message>)",
// "executable path has no directory component".
bool executableDir(std::string* out, std::string* error = nullptr);

} // namespace cv_update
