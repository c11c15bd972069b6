#include "common/x11/x_errors.h"

#include <X11/Xlib.h>

#include <atomic>
#include <mutex>
#include <unordered_map>

namespace cv_x11 {

namespace {

struct DisplayRecord {
    bool error = false;
    int lastCode = 0;
    bool lost = false;
};

struct Registry {
    std::mutex mu;
    std::unordered_map<Display*, DisplayRecord> displays;
    XErrorHandler previousError = nullptr;
    XIOErrorHandler previousIo = nullptr;
};

Registry& registry() {
    static Registry* r = new Registry;   // outlives every connection, also at exit
    return *r;
}

std::atomic<int> gLostConnections{0};

int onXError(Display* display, XErrorEvent* event) {
    Registry& r = registry();
    XErrorHandler next = nullptr;
    {
        std::lock_guard<std::mutex> lock(r.mu);
        auto it = r.displays.find(display);
        if (it != r.displays.end()) {
            it->second.error = true;
            it->second.lastCode = event ? event->error_code : 0;
            return 0;
        }
        next = r.previousError;
    }
    return next ? next(display, event) : 0;
}

int onXIoError(Display* display) {
    Registry& r = registry();
    XIOErrorHandler next = nullptr;
    {
        std::lock_guard<std::mutex> lock(r.mu);
        auto it = r.displays.find(display);
        if (it != r.displays.end()) {
            it->second.lost = true;
            return 0;
        }
        next = r.previousIo;
    }
    return next ? next(display) : 0;
}

// Called by Xlib after the I/O error handler, in place of exit(): the display stays marked as
// broken and every later request on it returns at once.
void onXIoErrorExit(Display* display, void*) {
    Registry& r = registry();
    std::lock_guard<std::mutex> lock(r.mu);
    auto it = r.displays.find(display);
    if (it != r.displays.end()) it->second.lost = true;
    gLostConnections.fetch_add(1);
}

} // namespace

void initXErrorHandling() {
    static std::once_flag once;
    std::call_once(once, [] {
        XInitThreads();
        Registry& r = registry();
        const XErrorHandler previousError = XSetErrorHandler(onXError);
        const XIOErrorHandler previousIo = XSetIOErrorHandler(onXIoError);
        std::lock_guard<std::mutex> lock(r.mu);
        if (previousError != onXError) r.previousError = previousError;
        if (previousIo != onXIoError) r.previousIo = previousIo;
    });
}

XDisplayConnection::XDisplayConnection(const std::string& name) {
    initXErrorHandling();
    if (name.empty()) return;
    display_ = XOpenDisplay(name.c_str());
    if (!display_) return;
    XSetIOErrorExitHandler(display_, onXIoErrorExit, nullptr);
    Registry& r = registry();
    std::lock_guard<std::mutex> lock(r.mu);
    r.displays[display_] = DisplayRecord();
}

XDisplayConnection::~XDisplayConnection() {
    if (!display_) return;
    XCloseDisplay(display_);
    Registry& r = registry();
    std::lock_guard<std::mutex> lock(r.mu);
    r.displays.erase(display_);
}

unsigned long XDisplayConnection::root() const {
    return display_ ? DefaultRootWindow(display_) : 0;
}

bool XDisplayConnection::hasError() const {
    if (!display_) return false;
    Registry& r = registry();
    std::lock_guard<std::mutex> lock(r.mu);
    auto it = r.displays.find(display_);
    return it != r.displays.end() && (it->second.error || it->second.lost);
}

int XDisplayConnection::lastErrorCode() const {
    if (!display_) return 0;
    Registry& r = registry();
    std::lock_guard<std::mutex> lock(r.mu);
    auto it = r.displays.find(display_);
    return it != r.displays.end() ? it->second.lastCode : 0;
}

void XDisplayConnection::clearErrors() {
    if (!display_) return;
    Registry& r = registry();
    std::lock_guard<std::mutex> lock(r.mu);
    auto it = r.displays.find(display_);
    if (it == r.displays.end()) return;
    it->second.error = false;
    it->second.lastCode = 0;
}

bool XDisplayConnection::syncHadError() {
    if (!display_) return true;
    if (!lost()) XSync(display_, False);
    return hasError();
}

bool XDisplayConnection::lost() const {
    if (!display_) return false;
    Registry& r = registry();
    std::lock_guard<std::mutex> lock(r.mu);
    auto it = r.displays.find(display_);
    return it != r.displays.end() && it->second.lost;
}

int lostConnectionCount() {
    return gLostConnections.load();
}

} // namespace cv_x11
