// Keys on a test X server: a focused window recording the keys pressed in it, and XTest presses
// as a user would make them. Include last: Xlib's macros clash with other names.
#pragma once

#include "common/x11/x_errors.h"
#include "tests/support/test_support.h"

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>
#undef Status   // Xlib's macro; the shortcut lock has a Status of its own

namespace cv_agent_test {

// Only a guard for a loaded machine: each wait ends with its event.
constexpr int kKeysGuardMs = 20000;
// Sent after a chord; neither the window manager nor the shortcut lock takes it.
constexpr KeySym kClosingKey = XK_F12;

// A focused window recording the keys pressed in it.
class KeyRecorder {
public:
    explicit KeyRecorder(const std::string& display) : x_(display) {
        if (!x_) return;
        Display* d = x_.display();
        window_ = XCreateSimpleWindow(d, x_.root(), 0, 0, 400, 300, 0, 0, 0);
        XSelectInput(d, window_, KeyPressMask | KeyReleaseMask | StructureNotifyMask);
        XMapRaised(d, window_);
        // Focus needs the window mapped; the window manager maps it in its own time.
        cv_test::waitUntil(
            [&] {
                XEvent e;
                return XCheckTypedWindowEvent(d, window_, MapNotify, &e) != 0;
            },
            kKeysGuardMs, 10);
        focus();
    }
    explicit operator bool() const { return static_cast<bool>(x_) && window_ != 0; }
    void focus() {
        XSetInputFocus(x_.display(), window_, RevertToParent, CurrentTime);
        XSync(x_.display(), False);
    }
    // The keysyms pressed in the window since the last call.
    std::set<KeySym> take() {
        std::set<KeySym> pressed;
        Display* d = x_.display();
        XSync(d, False);
        while (XPending(d) > 0) {
            XEvent e;
            XNextEvent(d, &e);
            if (e.type == KeyPress) pressed.insert(XLookupKeysym(&e.xkey, 0));
        }
        return pressed;
    }

private:
    cv_x11::XDisplayConnection x_;
    Window window_ = 0;
};

// Presses keys in order and releases them in reverse, as a user would.
class KeySender {
public:
    explicit KeySender(const std::string& display) : x_(display) {}
    explicit operator bool() const { return static_cast<bool>(x_); }
    void chord(const std::vector<KeySym>& keys) {
        Display* d = x_.display();
        for (KeySym k : keys) XTestFakeKeyEvent(d, XKeysymToKeycode(d, k), True, 0);
        for (auto it = keys.rbegin(); it != keys.rend(); ++it) XTestFakeKeyEvent(d, XKeysymToKeycode(d, *it), False, 0);
        XSync(d, False);
    }
    Display* display() const { return x_.display(); }
    unsigned long root() const { return x_.root(); }

private:
    cv_x11::XDisplayConnection x_;
};

// True when pressing `chord` in the focused window delivers `key` to it. A key nothing takes
// follows the chord: the server hands a device's keys on in order (also those the window manager
// holds back while it looks at them), so once that key is in, whatever the chord delivered is in.
inline bool chordArrives(KeyRecorder& window, KeySender& keys, const std::vector<KeySym>& chord, KeySym key) {
    window.focus();
    window.take();
    keys.chord(chord);
    keys.chord({kClosingKey});
    std::set<KeySym> pressed;
    const bool closed = cv_test::waitUntil(
        [&] {
            for (KeySym k : window.take()) pressed.insert(k);
            return pressed.count(kClosingKey) > 0;
        },
        kKeysGuardMs, 10);
    if (!closed) ADD_FAILURE() << "the closing key did not reach the window";
    return pressed.count(key) > 0;
}

// A recording window and a key sender on one display: whether a chord reaches the window.
class KeyProbe {
public:
    explicit KeyProbe(const std::string& display) : window_(display), keys_(display) {}
    explicit operator bool() const { return static_cast<bool>(window_) && static_cast<bool>(keys_); }
    // True when pressing `chord` in the focused window delivers `key` to it.
    bool arrives(const std::vector<KeySym>& chord, KeySym key) { return chordArrives(window_, keys_, chord, key); }

private:
    KeyRecorder window_;
    KeySender keys_;
};

} // namespace cv_agent_test
