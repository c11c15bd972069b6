#include "common/x11/ewmh.h"

#include <X11/Xatom.h>

#include <vector>

namespace cv_x11 {

namespace {

std::vector<unsigned long> rootCardinals(Display* display, const char* name, Atom type) {
    std::vector<unsigned long> out;
    Atom actualType = None;
    int format = 0;
    unsigned long count = 0, after = 0;
    unsigned char* data = nullptr;
    const Atom property = XInternAtom(display, name, False);
    if (XGetWindowProperty(display, DefaultRootWindow(display), property, 0, 1L << 16, False, type, &actualType,
                           &format, &count, &after, &data) == Success &&
        data && format == 32) {
        const unsigned long* items = reinterpret_cast<const unsigned long*>(data);
        out.assign(items, items + count);
    }
    if (data) XFree(data);
    return out;
}

} // namespace

bool sendRootMessage(Display* display, Window window, Atom type, long l0, long l1, long l2, long l3) {
    if (!display) return false;
    XEvent e{};
    e.xclient.type = ClientMessage;
    e.xclient.window = window;
    e.xclient.message_type = type;
    e.xclient.format = 32;
    e.xclient.data.l[0] = l0;
    e.xclient.data.l[1] = l1;
    e.xclient.data.l[2] = l2;
    e.xclient.data.l[3] = l3;
    return XSendEvent(display, DefaultRootWindow(display), False, SubstructureRedirectMask | SubstructureNotifyMask,
                      &e) != 0;
}

bool requestActivation(Display* display, Window window, long source, Time time) {
    if (!display || !window) return false;
    return sendRootMessage(display, window, XInternAtom(display, "_NET_ACTIVE_WINDOW", False), source,
                           static_cast<long>(time), 0, 0);
}

bool readWorkArea(Display* display, WorkArea* out) {
    if (!display) return false;
    WorkArea a;
    const std::vector<unsigned long> desk = rootCardinals(display, "_NET_CURRENT_DESKTOP", XA_CARDINAL);
    const std::vector<unsigned long> area = rootCardinals(display, "_NET_WORKAREA", XA_CARDINAL);
    const size_t d = desk.empty() ? 0 : desk.front();
    if (area.size() >= 4 * (d + 1)) {
        a.x = static_cast<int>(static_cast<long>(area[4 * d]));
        a.y = static_cast<int>(static_cast<long>(area[4 * d + 1]));
        a.width = static_cast<int>(area[4 * d + 2]);
        a.height = static_cast<int>(area[4 * d + 3]);
    }
    if (a.width <= 0 || a.height <= 0) {
        const int screen = DefaultScreen(display);
        a = WorkArea{0, 0, DisplayWidth(display, screen), DisplayHeight(display, screen)};
    }
    if (a.width <= 0 || a.height <= 0) return false;
    if (out) *out = a;
    return true;
}

Window activeWindow(Display* display) {
    if (!display) return 0;
    const std::vector<unsigned long> v = rootCardinals(display, "_NET_ACTIVE_WINDOW", XA_WINDOW);
    return v.empty() ? 0 : static_cast<Window>(v.front());
}

} // namespace cv_x11
