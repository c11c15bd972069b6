// maskSecret: what a log line shows in place of a token, session id, key or password.
//
//   ""                      -> ""
//   1 to 15 characters      -> "***"
//   16 characters or more   -> "***" + the last 4 characters
//
// Characters are Unicode code points of the UTF-8 text, so a multi-byte character is never cut.
// Bytes that are not valid UTF-8 count one each.
#pragma once

#include <string>

namespace cv_common {

std::string maskSecret(const std::string& secret);

} // namespace cv_common
