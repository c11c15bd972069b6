// What the programs ask of an EWMH window manager over Xlib: client messages to the root window,
// activating a window, and the work area of the current desktop. The caller owns the display
// connection (and its error handling).
#pragma once

#include <X11/Xlib.h>

namespace cv_x11 {

// EWMH source indications.
constexpr long kSourceApplication = 1;
constexpr long kSourcePager = 2;   // a pager: the user's own request

struct WorkArea {
    int x = 0, y = 0, width = 0, height = 0;
};

// A 32-bit client message of `type` about `window`, sent to the root window for the window
// manager (substructure redirect and notify).
bool sendRootMessage(Display* display, Window window, Atom type, long l0, long l1 = 0, long l2 = 0, long l3 = 0);

// Asks the window manager to activate `window` (_NET_ACTIVE_WINDOW).
bool requestActivation(Display* display, Window window, long source = kSourcePager, Time time = CurrentTime);

// The work area of the current desktop (_NET_WORKAREA), else the default screen; false when
// neither has a positive size.
bool readWorkArea(Display* display, WorkArea* out);

// The window manager's active window (_NET_ACTIVE_WINDOW of the root); 0 when unknown.
Window activeWindow(Display* display);

} // namespace cv_x11
