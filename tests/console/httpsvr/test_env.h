// Shared set-up of the frame's tests: one QCoreApplication, the log written to a temporary
// folder (so tests can look for the frame's lines), and the frame's texts in the catalogue.
#pragma once

#include "tests/support/log_capture.h"
#include <string>

namespace httpsvr_test {

// Everything logged so far to the system log and to the "httpserver" data log.
std::string systemLog();
std::string httpserverLog();

// Occurrences of `needle` in `text`.
using cv_test::countOf;

// The signature of a handler slot `name` as the router looks it up.
inline std::string sig(const char* name) { return std::string(name) + "(cv_httpsvr::HttpRequest*,cv_httpsvr::HttpResponse*)"; }

} // namespace httpsvr_test
