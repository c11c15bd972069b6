// A small X client for the window tests: one top-level window with a UTF-8 title and
// _NET_WM_PID, shown after an optional delay (and optionally minimised), that ends when the
// window manager asks it to close (WM_DELETE_WINDOW). Copied under a browser-like name or not, it
// stands for a browser's window or another program's.
//
//   x_test_window --title "Exam page" [--delay-ms 1000] [--iconic]
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

int main(int argc, char** argv) {
    std::string title = "x_test_window";
    int delayMs = 0;
    bool iconic = false;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        if (a == "--title" && i + 1 < argc) title = argv[++i];
        else if (a == "--delay-ms" && i + 1 < argc) delayMs = std::atoi(argv[++i]);
        else if (a == "--iconic") iconic = true;
    }
    Display* d = XOpenDisplay(nullptr);
    if (!d) return 2;
    const Window w = XCreateSimpleWindow(d, DefaultRootWindow(d), 0, 0, 320, 200, 0, 0, 0xffffff);
    const Atom utf8 = XInternAtom(d, "UTF8_STRING", False);
    XChangeProperty(d, w, XInternAtom(d, "_NET_WM_NAME", False), utf8, 8, PropModeReplace,
                    reinterpret_cast<const unsigned char*>(title.data()), static_cast<int>(title.size()));
    XChangeProperty(d, w, XA_WM_NAME, utf8, 8, PropModeReplace, reinterpret_cast<const unsigned char*>(title.data()),
                    static_cast<int>(title.size()));
    const unsigned long pid = static_cast<unsigned long>(getpid());
    XChangeProperty(d, w, XInternAtom(d, "_NET_WM_PID", False), XA_CARDINAL, 32, PropModeReplace,
                    reinterpret_cast<const unsigned char*>(&pid), 1);
    Atom del = XInternAtom(d, "WM_DELETE_WINDOW", False);
    XSetWMProtocols(d, w, &del, 1);
    XWMHints* hints = XAllocWMHints();
    hints->flags = StateHint;
    hints->initial_state = iconic ? IconicState : NormalState;
    XSetWMHints(d, w, hints);
    XFree(hints);
    if (delayMs > 0) usleep(static_cast<useconds_t>(delayMs) * 1000);
    XMapWindow(d, w);
    XFlush(d);
    std::printf("mapped 0x%lx\n", static_cast<unsigned long>(w));
    std::fflush(stdout);
    for (;;) {
        XEvent e;
        XNextEvent(d, &e);
        if (e.type == ClientMessage && static_cast<Atom>(e.xclient.data.l[0]) == del) break;
    }
    XCloseDisplay(d);
    return 0;
}
