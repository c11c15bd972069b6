// Run ids of operation sessions: "YYYYMMDDTHHMMSS-xxxx" (UTC time, then 16 bits from the process
// id and a process-wide counter). Ids made by one process within one second differ as long as
// fewer than 65536 are made in that second.
#pragma once

#include <string>

namespace cv_op {

std::string makeCommandId();

} // namespace cv_op
