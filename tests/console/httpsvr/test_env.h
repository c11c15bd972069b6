// Shared set-up of the frame's tests: one QCoreApplication, the log written to a temporary
// folder (so tests can look for the frame's lines), and the frame's texts in the catalogue.
#pragma once

#include <string>

namespace httpsvr_test {

// Everything logged so far to the system log and to the "httpserver" data log.
std::string systemLog();
std::string httpserverLog();

// Occurrences of `needle` in `text`.
int countOf(const std::string& text, const std::string& needle);

} // namespace httpsvr_test
