// The port of the office suite's add-in relay on 127.0.0.1. The suite's own relay listens on
// 58890; the environment setting CV_WPS_RELAY_PORT names another one (tests give every relay a
// free port through it, so two runs, a demo or another user's relay never meet). The simulated
// relay, the add-in SDK's relay control and probes and the office driver's relay ownership all
// read it here.
#pragma once

#include <string>

namespace cv_common {

constexpr int kDefaultOfficeRelayPort = 58890;
constexpr const char* kOfficeRelayPortVariable = "CV_WPS_RELAY_PORT";

// The setting when it is a decimal number 1..65535, else 58890.
int officeRelayPort();
// "http://127.0.0.1:<officeRelayPort()>".
std::string officeRelayBaseUrl();

} // namespace cv_common
