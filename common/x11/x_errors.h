// Process-wide X error handling. An X protocol error (a window gone mid-call) or a lost X server
// never ends the process: errors of the displays opened through XDisplayConnection are recorded
// on that display, and a lost connection marks the display lost, so that every later request on
// it fails instead of the library calling exit(). Errors of displays opened elsewhere (a GUI
// toolkit's) go on to the handler that was installed before.
//
// Xlib's thread support (XInitThreads) is switched on before the first connection.
//
//   cv_x11::XDisplayConnection x(cv_common::readEnvVar("DISPLAY"));
//   if (!x) return fail("XOpenDisplay failed");
//   ... requests ...
//   if (x.syncHadError()) ...   // XSync, then whether an error arrived since the last clearErrors()
#pragma once

#include <string>

// Xlib's own types, without its macros (Status, Bool...) in every includer.
struct _XDisplay;

namespace cv_x11 {

// XInitThreads and the process's error and I/O error handlers, once. Every XDisplayConnection calls
// it; call it earlier when other code of the process opens displays of its own.
void initXErrorHandling();

// One display connection, opened by name, closed on destruction. Not copyable; meant for one thread
// at a time.
class XDisplayConnection {
public:
    // An empty name opens nothing.
    explicit XDisplayConnection(const std::string& name);
    ~XDisplayConnection();
    XDisplayConnection(const XDisplayConnection&) = delete;
    XDisplayConnection& operator=(const XDisplayConnection&) = delete;

    explicit operator bool() const { return display_ != nullptr; }
    _XDisplay* display() const { return display_; }
    unsigned long root() const;   // the default screen's root window

    // An X error arrived for this display since the last clearErrors() (or the opening).
    bool hasError() const;
    // The error code of the last such error (BadWindow, BadMatch...), 0 when none.
    int lastErrorCode() const;
    void clearErrors();
    // XSync, then hasError().
    bool syncHadError();
    // The connection to the server broke; every later request on it fails.
    bool lost() const;

private:
    _XDisplay* display_ = nullptr;
};

// Tests: how many I/O errors (lost connections) the process has survived.
int lostConnectionCount();

} // namespace cv_x11
