// What the X11 tray tests do on the test desktop: find windows by their class, read where they
// are, and click and type through XTest.
#pragma once

#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>

#include <chrono>
#include <functional>
#include <string>
#include <thread>

namespace cv_tray_test {

struct WindowBox {
    Window window = 0;
    int x = 0, y = 0, w = 0, h = 0;
    Window parent = 0;
};

class DesktopInput {
public:
    // Windows may go while they are looked at: X errors are ignored (in the whole process, before
    // any tray of this process installs its own handler over it).
    explicit DesktopInput(const std::string& display) : d_(XOpenDisplay(display.c_str())) {
        XSetErrorHandler([](Display*, XErrorEvent*) { return 0; });
    }
    ~DesktopInput() {
        if (d_) XCloseDisplay(d_);
    }
    DesktopInput(const DesktopInput&) = delete;
    DesktopInput& operator=(const DesktopInput&) = delete;
    explicit operator bool() const { return d_ != nullptr; }
    Display* display() const { return d_; }

    // The first viewable window (depth first from the root) whose WM_CLASS name is `cls`.
    WindowBox find(const std::string& cls) {
        WindowBox box;
        findIn(DefaultRootWindow(d_), cls, &box);
        return box;
    }
    bool waitFor(const std::string& cls, bool present, int ms, WindowBox* out = nullptr) {
        const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
        for (;;) {
            const WindowBox b = find(cls);
            if ((b.window != 0) == present) {
                if (out) *out = b;
                return true;
            }
            if (std::chrono::steady_clock::now() >= until) return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
    }

    void moveTo(int x, int y) {
        XTestFakeMotionEvent(d_, -1, x, y, CurrentTime);
        XFlush(d_);
        pause(30);
    }
    void click(int x, int y, unsigned button = 1) {
        moveTo(x, y);
        XTestFakeButtonEvent(d_, button, True, CurrentTime);
        XFlush(d_);
        pause(30);
        XTestFakeButtonEvent(d_, button, False, CurrentTime);
        XFlush(d_);
        pause(60);
    }
    void doubleClick(int x, int y) {
        moveTo(x, y);
        for (int i = 0; i < 2; ++i) {
            XTestFakeButtonEvent(d_, 1, True, CurrentTime);
            XFlush(d_);
            pause(20);
            XTestFakeButtonEvent(d_, 1, False, CurrentTime);
            XFlush(d_);
            pause(60);
        }
    }
    void centre(const WindowBox& b, unsigned button = 1) { click(b.x + b.w / 2, b.y + b.h / 2, button); }
    void key(KeySym sym, bool shift = false) {
        const KeyCode shiftCode = XKeysymToKeycode(d_, XK_Shift_L);
        if (shift) XTestFakeKeyEvent(d_, shiftCode, True, CurrentTime);
        const KeyCode code = XKeysymToKeycode(d_, sym);
        XTestFakeKeyEvent(d_, code, True, CurrentTime);
        XTestFakeKeyEvent(d_, code, False, CurrentTime);
        if (shift) XTestFakeKeyEvent(d_, shiftCode, False, CurrentTime);
        XFlush(d_);
        pause(80);
    }
    static void pause(int ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); }

private:
    bool findIn(Window w, const std::string& cls, WindowBox* out) {
        Window root = 0, parent = 0;
        Window* children = nullptr;
        unsigned n = 0;
        if (!XQueryTree(d_, w, &root, &parent, &children, &n)) return false;
        bool found = false;
        for (unsigned i = 0; i < n && !found; ++i) {
            XClassHint hint{};
            if (XGetClassHint(d_, children[i], &hint)) {
                const bool match = hint.res_name && cls == hint.res_name;
                if (hint.res_name) XFree(hint.res_name);
                if (hint.res_class) XFree(hint.res_class);
                XWindowAttributes a{};
                if (match && XGetWindowAttributes(d_, children[i], &a) && a.map_state == IsViewable) {
                    int x = 0, y = 0;
                    Window child = 0;
                    XTranslateCoordinates(d_, children[i], DefaultRootWindow(d_), 0, 0, &x, &y, &child);
                    *out = WindowBox{children[i], x, y, a.width, a.height, w};
                    found = true;
                    break;
                }
            }
            found = findIn(children[i], cls, out);
        }
        if (children) XFree(children);
        return found;
    }
    Display* d_;
};

} // namespace cv_tray_test
