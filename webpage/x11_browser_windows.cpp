// Browser windows on X11 through an EWMH window manager: finding, activating, maximising and
// closing them, and the work area. One display connection per call.
#include "webpage/platform_ops.h"

#include "common/cv_log.h"
#include "common/path_cfg.h"
#include "common/x11/ewmh.h"
#include "common/x11/x_errors.h"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>

#include <chrono>
#include <thread>

namespace cv_webpage {

namespace {

constexpr int kMaximizeAttempts = 40;
constexpr int kMaximizeWaitMs = 100;
constexpr int kActivateChecks = 30;
constexpr int kActivateCheckMs = 50;
constexpr size_t kTitleChars = 512;
const char* const kNoDisplay = "no X display";

// One display connection per call; its X errors are recorded on it (common/x11) and never end the
// process.
class XConnection {
public:
    XConnection() : x_(cv_common::readEnvVar("DISPLAY")) {}
    XConnection(const XConnection&) = delete;
    XConnection& operator=(const XConnection&) = delete;

    explicit operator bool() const { return static_cast<bool>(x_); }
    Display* display() const { return x_.display(); }
    Window root() const { return x_.root(); }
    Atom atom(const char* name) const { return XInternAtom(x_.display(), name, False); }
    bool hasError() const { return x_.hasError(); }
    void clearErrors() const { x_.clearErrors(); }

private:
    mutable cv_x11::XDisplayConnection x_;
};

// The 32-bit items of a property (windows, cardinals, atoms); empty when absent or on an error.
std::vector<unsigned long> longProperty(const XConnection& x, Window w, Atom property, Atom type) {
    std::vector<unsigned long> out;
    Atom actualType = None;
    int format = 0;
    unsigned long count = 0, after = 0;
    unsigned char* data = nullptr;
    x.clearErrors();
    const int rc = XGetWindowProperty(x.display(), w, property, 0, 1L << 16, False, type, &actualType, &format,
                                      &count, &after, &data);
    if (rc == Success && !x.hasError() && data && format == 32) {
        const unsigned long* items = reinterpret_cast<const unsigned long*>(data);
        out.assign(items, items + count);
    }
    if (data) XFree(data);
    return out;
}

std::string firstChars(const std::string& text, size_t chars) {
    size_t seen = 0;
    for (size_t i = 0; i < text.size(); ++i) {
        if ((static_cast<unsigned char>(text[i]) & 0xC0) != 0x80) {
            if (seen == chars) return text.substr(0, i);
            ++seen;
        }
    }
    return text;
}

// _NET_WM_NAME, else WM_NAME (in UTF-8); empty when the window has none or is gone.
std::string windowTitle(const XConnection& x, Window w) {
    std::string title;
    Atom actualType = None;
    int format = 0;
    unsigned long count = 0, after = 0;
    unsigned char* data = nullptr;
    x.clearErrors();
    if (XGetWindowProperty(x.display(), w, x.atom("_NET_WM_NAME"), 0, 4096, False, x.atom("UTF8_STRING"),
                           &actualType, &format, &count, &after, &data) == Success &&
        !x.hasError() && data && format == 8)
        title.assign(reinterpret_cast<const char*>(data), count);
    if (data) XFree(data);
    if (title.empty() && !x.hasError()) {
        XTextProperty prop{};
        if (XGetWMName(x.display(), w, &prop) && !x.hasError() && prop.value) {
            char** list = nullptr;
            int n = 0;
            if (Xutf8TextPropertyToTextList(x.display(), &prop, &list, &n) >= Success && list && n > 0 && list[0])
                title = list[0];
            if (list) XFreeStringList(list);
        }
        if (prop.value) XFree(prop.value);
    }
    return x.hasError() ? std::string() : firstChars(toWideLenient(title), kTitleChars);
}

int windowPid(const XConnection& x, Window w) {
    const std::vector<unsigned long> v = longProperty(x, w, x.atom("_NET_WM_PID"), XA_CARDINAL);
    return v.empty() ? 0 : static_cast<int>(v.front());
}

std::vector<Window> clientList(const XConnection& x) {
    const std::vector<unsigned long> v = longProperty(x, x.root(), x.atom("_NET_CLIENT_LIST"), XA_WINDOW);
    return std::vector<Window>(v.begin(), v.end());
}

Window findOn(const XConnection& x, int pid, const std::string& title, std::string* how, int* foundPid) {
    const std::vector<Window> windows = clientList(x);
    if (!title.empty()) {
        const std::string wanted = toWideLenient(title);
        if (wanted.empty()) {
            CVLOG_WARN << "browser: title_match is not valid UTF-8/ACP, skip title match";
        } else {
            for (const Window w : windows) {
                const std::string text = windowTitle(x, w);
                if (text.empty() || text.find(wanted) == std::string::npos) continue;
                const int p = windowPid(x, w);
                if (p <= 0 || !isBrowserProcess(p)) continue;
                if (how) *how = "title match";
                if (foundPid) *foundPid = p;
                return w;
            }
        }
    }
    if (pid > 0) {
        for (const Window w : windows) {
            if (windowPid(x, w) != pid || !isBrowserProcess(pid)) continue;
            if (how) *how = "pid match";
            if (foundPid) *foundPid = pid;
            return w;
        }
    }
    return 0;
}

bool sendToRoot(const XConnection& x, Window w, Atom type, long l0, long l1, long l2, long l3) {
    return cv_x11::sendRootMessage(x.display(), w, type, l0, l1, l2, l3);
}

bool isMinimized(const XConnection& x, Window w) {
    const Atom wmState = x.atom("WM_STATE");
    const std::vector<unsigned long> state = longProperty(x, w, wmState, wmState);
    if (!state.empty() && state.front() == IconicState) return true;
    const Atom hidden = x.atom("_NET_WM_STATE_HIDDEN");
    for (const unsigned long a : longProperty(x, w, x.atom("_NET_WM_STATE"), XA_ATOM))
        if (a == hidden) return true;
    return false;
}

void sleepMs(int ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); }

} // namespace

unsigned long findBrowserWindow(int pid, const std::string& title, std::string* how, int* foundPid) {
    XConnection x;
    if (!x) {
        if (how) *how = kNoDisplay;
        return 0;
    }
    return findOn(x, pid, title, how, foundPid);
}

bool activateWindow(int pid, const std::string& title, std::string* text) {
    if (pid < 1) pid = 0;
    XConnection x;
    if (!x) {
        if (text) *text = kNoDisplay;
        return false;
    }
    std::string how;
    const Window w = findOn(x, pid, title, &how, nullptr);
    if (!w) {
        if (text) *text = "no matching window";
        return false;
    }
    x.clearErrors();
    if (isMinimized(x, w)) XMapWindow(x.display(), w);   // back to the normal state
    cv_x11::requestActivation(x.display(), w, cv_x11::kSourcePager);
    XRaiseWindow(x.display(), w);
    XWindowAttributes attrs{};
    if (XGetWindowAttributes(x.display(), w, &attrs) && !x.hasError() && attrs.map_state == IsViewable)
        XSetInputFocus(x.display(), w, RevertToParent, CurrentTime);
    XSync(x.display(), False);
    for (int i = 0; i < kActivateChecks; ++i) {
        if (cv_x11::activeWindow(x.display()) == w) {
            if (text) *text = how;
            return true;
        }
        sleepMs(kActivateCheckMs);
    }
    if (text) *text = "activate refused";
    return false;
}

bool readWorkArea(int* width, int* height) {
    XConnection x;
    if (!x) return false;
    cv_x11::WorkArea area;
    if (!cv_x11::readWorkArea(x.display(), &area)) return false;
    if (width) *width = area.width;
    if (height) *height = area.height;
    return true;
}

bool maximizeWindow(int pid, const std::string& title, std::string* text) {
    if (pid < 1) pid = 0;
    XConnection x;
    if (!x) {
        if (text) *text = kNoDisplay;
        return false;
    }
    for (int attempt = 1; attempt <= kMaximizeAttempts; ++attempt) {
        std::string how;
        const Window w = findOn(x, pid, title, &how, nullptr);
        if (w) {
            sendToRoot(x, w, x.atom("_NET_WM_STATE"), 1 /* add */, static_cast<long>(x.atom("_NET_WM_STATE_MAXIMIZED_VERT")),
                       static_cast<long>(x.atom("_NET_WM_STATE_MAXIMIZED_HORZ")), cv_x11::kSourcePager);
            XSync(x.display(), False);
            if (text) *text = "maximized via " + how;
            return true;
        }
        if (attempt < kMaximizeAttempts) sleepMs(kMaximizeWaitMs);
    }
    if (text) *text = "no matching window";
    return false;
}

int closeBrowserWindows(int pid, const std::string& title, std::string* text) {
    if (pid < 1) {
        if (text) *text = "invalid pid";
        return 0;
    }
    XConnection x;
    if (!x) {
        if (text) *text = kNoDisplay;
        return 0;
    }
    std::string filter;
    if (!title.empty()) {
        filter = toWideLenient(title);
        if (filter.empty()) CVLOG_WARN << "browser: title_match is not valid UTF-8/ACP, pid-only close";
    }
    const Atom closeAtom = x.atom("_NET_CLOSE_WINDOW");
    int browser = -1;   // not asked yet
    auto pass = [&](const std::string& f) {
        int count = 0;
        for (const Window w : clientList(x)) {
            if (windowPid(x, w) != pid) continue;
            if (browser < 0) browser = isBrowserProcess(pid) ? 1 : 0;
            if (!browser) return 0;
            if (!f.empty() && windowTitle(x, w).find(f) == std::string::npos) continue;
            if (sendToRoot(x, w, closeAtom, CurrentTime, cv_x11::kSourcePager, 0, 0)) ++count;
        }
        return count;
    };
    int count = pass(filter);
    if (count == 0 && !filter.empty()) {
        CVLOG_WARN << "browser: title mismatch, close by pid";
        count = pass(std::string());
    }
    XSync(x.display(), False);
    if (text) *text = count < 1 ? "no matching window" : "close requested";
    return count;
}

int findBrowserByTitle(const std::string& title, std::string* text) {
    if (title.empty()) {
        if (text) *text = "empty title";
        return 0;
    }
    XConnection x;
    if (!x) {
        if (text) *text = kNoDisplay;
        return 0;
    }
    std::string how;
    int pid = 0;
    const Window w = findOn(x, 0, title, &how, &pid);
    if (!w || pid == 0) {
        if (text) *text = "no matching window";
        return 0;
    }
    if (text) *text = how;
    return pid;
}

} // namespace cv_webpage
