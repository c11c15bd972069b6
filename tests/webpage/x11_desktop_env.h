// The one X desktop (Xvfb + openbox) of the window and browser tests, started once for the whole
// run of tests_webpage_x11, and the helpers that read window state back with xprop.
#pragma once

#include "tests/support/x_desktop.h"

#include <string>
#include <vector>

namespace cv_webpage_x11 {

// Null when the desktop could not start; skipReason() then says why.
cv_test::XDesktop* desktop();
const std::string& skipReason();

// _NET_CLIENT_LIST, in order.
std::vector<unsigned long> clientWindows();
// One property of a window as xprop prints it ("" when unreadable).
std::string windowProperty(unsigned long window, const char* property);
std::string rootProperty(const char* property);
// The first client window whose title contains `title`; 0 when none.
unsigned long windowTitled(const std::string& title);
unsigned long activeWindow();

} // namespace cv_webpage_x11

#define CV_REQUIRE_DESKTOP()                                                      \
    do {                                                                          \
        if (!cv_webpage_x11::desktop()) CV_SKIP_OR_FAIL(cv_webpage_x11::skipReason()); \
    } while (0)
