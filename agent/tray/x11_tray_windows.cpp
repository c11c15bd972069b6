// The tray's windows on X11: the painter (Xft text, flat rectangles), the menu, the balloon
// notice, the tooltip, the quit confirmation and information box, the teacher settings dialog,
// and the desktop notice of a process without a tray.
#include "agent/tray/x11_tray.h"

#include "agent/core/agent_msg_catalog.h"
#include "common/cv_log.h"
#include "common/x11/ewmh.h"

#include <X11/Xatom.h>
#include <X11/Xresource.h>
#include <X11/Xutil.h>
#include <X11/keysym.h>

#include <poll.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <thread>

namespace cv_agent {

namespace {

using Clock = std::chrono::steady_clock;

constexpr uint32_t kFace = 0xF0F0F0;
constexpr uint32_t kWindowBg = 0xFFFFFF;
constexpr uint32_t kText = 0x000000;
constexpr uint32_t kGrayText = 0x8C8C8C;
constexpr uint32_t kButton = 0xE1E1E1;
constexpr uint32_t kButtonHot = 0xE5F1FB;
constexpr uint32_t kButtonBorder = 0xADADAD;
constexpr uint32_t kDefaultBorder = 0x0078D7;
constexpr uint32_t kFocusFrame = 0x3C3C3C;
constexpr uint32_t kSelection = 0x0078D7;
constexpr uint32_t kSelectionText = 0xFFFFFF;
constexpr uint32_t kListBorder = 0x7A7A7A;
constexpr uint32_t kErrorText = 0xD93025;   // RGB(217, 48, 37)
constexpr uint32_t kMenuBorder = 0xA0A0A0;

Atom atom(Display* d, const char* name) { return XInternAtom(d, name, False); }

std::string gtkTheme() {
    const char* v = std::getenv("GTK_THEME");
    return v ? v : "";
}

// The UTF-8 characters of a text, one string each.
std::vector<std::string> characters(const std::string& text) {
    std::vector<std::string> out;
    for (size_t i = 0; i < text.size();) {
        const unsigned char c = static_cast<unsigned char>(text[i]);
        size_t len = c < 0x80 ? 1 : c < 0xE0 ? 2 : c < 0xF0 ? 3 : 4;
        if (i + len > text.size()) len = text.size() - i;
        out.push_back(text.substr(i, len));
        i += len;
    }
    return out;
}

} // namespace

// ---------------------------------------------------------------------------------------------
// DPI, font, painter

int dpiForDisplay(Display* display) {
    if (!display) return 96;
    const char* resources = XResourceManagerString(display);
    return dpiFromXftResource(resources ? resources : "");
}

XftFont* createUiFont(Display* display, int screen, int dpi) {
    if (!display) return nullptr;
    // 9 pt, the size of the desktop's message font; WenQuanYi first for the Chinese texts.
    const int pixels = std::max(8, dpx(12, dpi));
    const std::string pattern = "WenQuanYi Micro Hei,Noto Sans CJK SC,DejaVu Sans,sans-serif:pixelsize=" +
                                std::to_string(pixels);
    XftFont* font = XftFontOpenName(display, screen, pattern.c_str());
    if (!font) font = XftFontOpenName(display, screen, ("sans-serif:pixelsize=" + std::to_string(pixels)).c_str());
    return font;
}

int fontHeight(XftFont* font, int dpi) {
    if (!font) return dpx(16, dpi);
    const int h = font->ascent + font->descent;
    return h > 0 ? h : dpx(16, dpi);
}

X11Painter::X11Painter(Display* display, int screen, int dpi) : display_(display), screen_(screen), dpi_(dpi) {
    font_ = createUiFont(display, screen, dpi);
    gc_ = XCreateGC(display, RootWindow(display, screen), 0, nullptr);
}

X11Painter::~X11Painter() {
    for (auto& c : colors_)
        XftColorFree(display_, DefaultVisual(display_, screen_), DefaultColormap(display_, screen_), &c.second);
    if (font_) XftFontClose(display_, font_);
    XFreeGC(display_, gc_);
}

int X11Painter::lineHeight() const { return fontHeight(font_, dpi_); }

int X11Painter::textWidth(const std::string& text) const {
    if (!font_ || text.empty()) return 0;
    XGlyphInfo g{};
    XftTextExtentsUtf8(display_, font_, reinterpret_cast<const FcChar8*>(text.data()), static_cast<int>(text.size()), &g);
    return g.xOff;
}

std::string X11Painter::ellipsize(const std::string& text, int maxWidth) const {
    if (textWidth(text) <= maxWidth) return text;
    const std::string dots = "…";
    std::vector<std::string> chars = characters(text);
    while (!chars.empty()) {
        chars.pop_back();
        std::string s;
        for (const std::string& c : chars) s += c;
        if (textWidth(s + dots) <= maxWidth) return s + dots;
    }
    return dots;
}

std::vector<std::string> X11Painter::wrap(const std::string& text, int maxWidth) const {
    std::vector<std::string> lines;
    std::string line;
    for (const std::string& c : characters(text)) {
        if (c == "\n") {
            lines.push_back(line);
            line.clear();
            continue;
        }
        if (c == "\r") continue;
        if (!line.empty() && textWidth(line + c) > maxWidth) {
            // Prefer a break after the last space of the line.
            const size_t space = line.rfind(' ');
            if (space != std::string::npos && space > 0) {
                lines.push_back(line.substr(0, space));
                line = line.substr(space + 1);
            } else {
                lines.push_back(line);
                line.clear();
            }
        }
        line += c;
    }
    if (!line.empty() || lines.empty()) lines.push_back(line);
    return lines;
}

XftDraw* X11Painter::drawFor(Window window) const {
    return XftDrawCreate(display_, window, DefaultVisual(display_, screen_), DefaultColormap(display_, screen_));
}

unsigned long X11Painter::pixel(uint32_t rgb) const {
    XColor c{};
    c.red = static_cast<unsigned short>(((rgb >> 16) & 0xFF) * 257);
    c.green = static_cast<unsigned short>(((rgb >> 8) & 0xFF) * 257);
    c.blue = static_cast<unsigned short>((rgb & 0xFF) * 257);
    c.flags = DoRed | DoGreen | DoBlue;
    if (XAllocColor(display_, DefaultColormap(display_, screen_), &c)) return c.pixel;
    return BlackPixel(display_, screen_);
}

void X11Painter::fill(Window window, int x, int y, int w, int h, uint32_t rgb) const {
    if (w <= 0 || h <= 0) return;
    XSetForeground(display_, gc_, pixel(rgb));
    XFillRectangle(display_, window, gc_, x, y, static_cast<unsigned>(w), static_cast<unsigned>(h));
}

void X11Painter::frame(Window window, int x, int y, int w, int h, uint32_t rgb) const {
    if (w <= 1 || h <= 1) return;
    XSetForeground(display_, gc_, pixel(rgb));
    XDrawRectangle(display_, window, gc_, x, y, static_cast<unsigned>(w - 1), static_cast<unsigned>(h - 1));
}

void X11Painter::text(XftDraw* draw, const std::string& text, int x, int y, int h, uint32_t rgb) const {
    if (!draw || !font_ || text.empty()) return;
    auto it = colors_.find(rgb);
    if (it == colors_.end()) {
        XRenderColor rc{static_cast<unsigned short>(((rgb >> 16) & 0xFF) * 257),
                        static_cast<unsigned short>(((rgb >> 8) & 0xFF) * 257),
                        static_cast<unsigned short>((rgb & 0xFF) * 257), 0xFFFF};
        XftColor color{};
        XftColorAllocValue(display_, DefaultVisual(display_, screen_), DefaultColormap(display_, screen_), &rc, &color);
        it = colors_.emplace(rgb, color).first;
    }
    const int top = h > 0 ? y + (h - lineHeight()) / 2 : y;
    XftDrawStringUtf8(draw, &it->second, font_, x, top + font_->ascent, reinterpret_cast<const FcChar8*>(text.data()),
                      static_cast<int>(text.size()));
}

// ---------------------------------------------------------------------------------------------
// Windows

X11TrayWindow::X11TrayWindow(TrayIconX11& tray, bool overrideRedirect, int x, int y, int w, int h)
    : tray_(tray), dpy_(tray.display()), w_(std::max(1, w)), h_(std::max(1, h)) {
    const int screen = DefaultScreen(dpy_);
    XSetWindowAttributes a{};
    a.background_pixel = WhitePixel(dpy_, screen);
    a.override_redirect = overrideRedirect ? True : False;
    a.save_under = overrideRedirect ? True : False;
    a.event_mask = ExposureMask | ButtonPressMask | ButtonReleaseMask | KeyPressMask | PointerMotionMask |
                   StructureNotifyMask | LeaveWindowMask | FocusChangeMask;
    win_ = XCreateWindow(dpy_, RootWindow(dpy_, screen), x, y, static_cast<unsigned>(w_), static_cast<unsigned>(h_), 0,
                         CopyFromParent, InputOutput, CopyFromParent,
                         CWBackPixel | CWOverrideRedirect | CWSaveUnder | CWEventMask, &a);
    draw_ = tray.painter().drawFor(win_);
    tray_.registerWindow(win_, this);
}

X11TrayWindow::~X11TrayWindow() {
    tray_.unregisterWindow(win_);
    if (draw_) XftDrawDestroy(draw_);
    XDestroyWindow(dpy_, win_);
    XFlush(dpy_);
}

void X11TrayWindow::onEvent(XEvent& e) {
    if (e.type == Expose && e.xexpose.count == 0) paint();
    // A dialog takes the keyboard once the window manager has mapped it.
    if (e.type == MapNotify && isDialog_) XSetInputFocus(dpy_, win_, RevertToParent, CurrentTime);
    if (e.type == ClientMessage && static_cast<Atom>(e.xclient.data.l[0]) == atom(dpy_, "WM_DELETE_WINDOW"))
        closeRequested_ = true;
}

void X11TrayWindow::show() {
    XMapRaised(dpy_, win_);
    XFlush(dpy_);
}

void X11TrayWindow::moveResize(int x, int y, int w, int h) {
    w_ = std::max(1, w);
    h_ = std::max(1, h);
    XMoveResizeWindow(dpy_, win_, x, y, static_cast<unsigned>(w_), static_cast<unsigned>(h_));
    // The window manager may place a dialog itself: ask for this position.
    XSizeHints hints{};
    hints.flags = USPosition | PPosition | PSize | PMinSize | PMaxSize;
    hints.x = x;
    hints.y = y;
    hints.width = hints.min_width = hints.max_width = w_;
    hints.height = hints.min_height = hints.max_height = h_;
    XSetWMNormalHints(dpy_, win_, &hints);
}

void X11TrayWindow::makeDialog(const std::string& title, const std::string& wmClass) {
    isDialog_ = true;
    XClassHint hint;
    std::string cls = wmClass;
    hint.res_name = &cls[0];
    hint.res_class = &cls[0];
    XSetClassHint(dpy_, win_, &hint);
    XChangeProperty(dpy_, win_, atom(dpy_, "_NET_WM_NAME"), atom(dpy_, "UTF8_STRING"), 8, PropModeReplace,
                    reinterpret_cast<const unsigned char*>(title.data()), static_cast<int>(title.size()));
    XStoreName(dpy_, win_, title.c_str());
    const Atom type = atom(dpy_, "_NET_WM_WINDOW_TYPE_DIALOG");
    XChangeProperty(dpy_, win_, atom(dpy_, "_NET_WM_WINDOW_TYPE"), XA_ATOM, 32, PropModeReplace,
                    reinterpret_cast<const unsigned char*>(&type), 1);
    const Atom above = atom(dpy_, "_NET_WM_STATE_ABOVE");
    XChangeProperty(dpy_, win_, atom(dpy_, "_NET_WM_STATE"), XA_ATOM, 32, PropModeReplace,
                    reinterpret_cast<const unsigned char*>(&above), 1);
    XSetTransientForHint(dpy_, win_, tray_.leaderWindow());
    Atom del = atom(dpy_, "WM_DELETE_WINDOW");
    XSetWMProtocols(dpy_, win_, &del, 1);
    XWMHints wm{};
    wm.flags = InputHint | WindowGroupHint;
    wm.input = True;
    wm.window_group = tray_.leaderWindow();
    XSetWMHints(dpy_, win_, &wm);
    XSetWindowBackground(dpy_, win_, 0xF0F0F0);
}

namespace {

// A flat push button.
struct Button {
    int id = 0;
    std::string text;
    LayoutRect rect;
    bool enabled = true;
    bool isDefault = false;
};

void paintButton(X11Painter& p, Window w, XftDraw* d, const Button& b, bool focused, bool pressed) {
    p.fill(w, b.rect.x, b.rect.y, b.rect.w, b.rect.h, pressed ? 0xCCE4F7 : (focused ? kButtonHot : kButton));
    p.frame(w, b.rect.x, b.rect.y, b.rect.w, b.rect.h, (b.isDefault || focused) && b.enabled ? kDefaultBorder : kButtonBorder);
    if (focused && b.enabled)
        p.frame(w, b.rect.x + p.px(3), b.rect.y + p.px(3), b.rect.w - 2 * p.px(3), b.rect.h - 2 * p.px(3), kFocusFrame);
    const std::string label = p.ellipsize(b.text, b.rect.w - p.px(8));
    const int tw = p.textWidth(label);
    p.text(d, label, b.rect.x + (b.rect.w - tw) / 2, b.rect.y, b.rect.h, b.enabled ? kText : kGrayText);
}

unsigned keyModifiers(const XKeyEvent& k) { return k.state & (ShiftMask | ControlMask | Mod1Mask); }

// A modal box: text and buttons; Escape and the close box give `escapeId`.
class X11MessageBox : public X11TrayWindow {
public:
    X11MessageBox(TrayIconX11& tray, const std::string& title, const std::string& text, std::vector<Button> buttons,
                  int defaultId, int escapeId, const std::string& wmClass)
        : X11TrayWindow(tray, false, 0, 0, 10, 10), buttons_(std::move(buttons)), escapeId_(escapeId) {
        X11Painter& p = tray.painter();
        const int width = p.px(380), margin = p.px(16), bw = p.px(75), bh = std::max(p.px(23), p.lineHeight() + p.px(8));
        lines_ = p.wrap(text, width - 2 * margin);
        const int textH = static_cast<int>(lines_.size()) * (p.lineHeight() + p.px(2));
        const int by = margin + textH + p.px(18);
        int x = width - margin;
        for (size_t i = buttons_.size(); i-- > 0;) {
            x -= bw;
            buttons_[i].rect = {x, by, bw, bh};
            buttons_[i].isDefault = buttons_[i].id == defaultId;
            if (buttons_[i].id == defaultId) focus_ = static_cast<int>(i);
            x -= p.px(7);
        }
        makeDialog(title, wmClass);
        const LayoutRect area = tray.workArea();
        const int height = by + bh + p.px(12);
        moveResize(area.x + std::max(0, (area.w - width) / 2), area.y + std::max(0, (area.h - height) / 2), width, height);
    }
    int result() const { return result_; }
    bool done() const { return result_ != 0; }

    void paint() override {
        X11Painter& p = tray_.painter();
        p.fill(win_, 0, 0, w_, h_, kWindowBg);
        const int bandTop = buttons_.empty() ? h_ : buttons_[0].rect.y - p.px(10);
        p.fill(win_, 0, bandTop, w_, h_ - bandTop, kFace);
        int y = p.px(16);
        for (const std::string& l : lines_) {
            p.text(draw_, l, p.px(16), y, 0, kText);
            y += p.lineHeight() + p.px(2);
        }
        for (size_t i = 0; i < buttons_.size(); ++i)
            paintButton(p, win_, draw_, buttons_[i], static_cast<int>(i) == focus_, static_cast<int>(i) == pressed_);
        XFlush(dpy_);
    }

    void onEvent(XEvent& e) override {
        X11TrayWindow::onEvent(e);
        if (closeRequested_) {
            result_ = escapeId_;
            return;
        }
        if (e.type == ButtonPress && e.xbutton.button == Button1) {
            pressed_ = hit(e.xbutton.x, e.xbutton.y);
            if (pressed_ >= 0) focus_ = pressed_;
            paint();
        } else if (e.type == ButtonRelease && e.xbutton.button == Button1) {
            const int at = hit(e.xbutton.x, e.xbutton.y);
            if (at >= 0 && at == pressed_) result_ = buttons_[static_cast<size_t>(at)].id;
            pressed_ = -1;
            if (!done()) paint();
        } else if (e.type == KeyPress) {
            const KeySym sym = XLookupKeysym(&e.xkey, 0);
            const int n = static_cast<int>(buttons_.size());
            if (sym == XK_Escape) {
                result_ = escapeId_;
            } else if (sym == XK_Return || sym == XK_KP_Enter || sym == XK_space) {
                if (focus_ >= 0) result_ = buttons_[static_cast<size_t>(focus_)].id;
            } else if (sym == XK_Tab || sym == XK_ISO_Left_Tab || sym == XK_Left || sym == XK_Right || sym == XK_Up ||
                       sym == XK_Down) {
                const bool back = sym == XK_ISO_Left_Tab || sym == XK_Left || sym == XK_Up ||
                                  (sym == XK_Tab && (keyModifiers(e.xkey) & ShiftMask));
                if (n > 0) focus_ = ((focus_ < 0 ? 0 : focus_) + (back ? n - 1 : 1)) % n;
                paint();
            }
        }
    }

private:
    int hit(int x, int y) const {
        for (size_t i = 0; i < buttons_.size(); ++i)
            if (buttons_[i].rect.contains(x, y)) return static_cast<int>(i);
        return -1;
    }
    std::vector<std::string> lines_;
    std::vector<Button> buttons_;
    int escapeId_;
    int focus_ = 0;
    int pressed_ = -1;
    int result_ = 0;
};

// The popup menu: grabs pointer and keyboard; a click outside or Escape closes it without a command.
class X11Menu : public X11TrayWindow {
public:
    X11Menu(TrayIconX11& tray, std::vector<TrayMenuItem> items, int px, int py)
        : X11TrayWindow(tray, true, 0, 0, 10, 10), items_(std::move(items)) {
        X11Painter& p = tray.painter();
        itemH_ = p.lineHeight() + p.px(10);
        sepH_ = p.px(9);
        int width = p.px(160);
        for (const TrayMenuItem& i : items_) width = std::max(width, p.textWidth(i.text) + p.px(48));
        int height = p.px(4);
        for (const TrayMenuItem& i : items_) height += i.command ? itemH_ : sepH_;
        // Below and right of the pointer when it fits, else above or left of it.
        const int sw = DisplayWidth(dpy_, DefaultScreen(dpy_)), sh = DisplayHeight(dpy_, DefaultScreen(dpy_));
        int x = px, y = py;
        if (x + width > sw) x = std::max(0, px - width);
        if (y + height > sh) y = std::max(0, py - height);
        XClassHint hint;
        std::string cls = tray.trayName() + "_menu";
        hint.res_name = &cls[0];
        hint.res_class = &cls[0];
        XSetClassHint(dpy_, win_, &hint);
        moveResize(x, y, width, height);
    }
    bool done() const { return done_; }
    int command() const { return command_; }

    bool grab() {
        for (int attempt = 0; attempt < 20; ++attempt) {
            const int pg = XGrabPointer(dpy_, win_, False, ButtonPressMask | ButtonReleaseMask | PointerMotionMask,
                                        GrabModeAsync, GrabModeAsync, None, None, CurrentTime);
            const int kg = pg == GrabSuccess ? XGrabKeyboard(dpy_, win_, False, GrabModeAsync, GrabModeAsync, CurrentTime)
                                             : GrabNotViewable;
            if (pg == GrabSuccess && kg == GrabSuccess) return true;
            if (pg == GrabSuccess) XUngrabPointer(dpy_, CurrentTime);
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return false;
    }
    void ungrab() {
        XUngrabKeyboard(dpy_, CurrentTime);
        XUngrabPointer(dpy_, CurrentTime);
        XFlush(dpy_);
    }

    void paint() override {
        X11Painter& p = tray_.painter();
        p.fill(win_, 0, 0, w_, h_, kFace);
        p.frame(win_, 0, 0, w_, h_, kMenuBorder);
        int y = p.px(2);
        for (size_t i = 0; i < items_.size(); ++i) {
            if (!items_[i].command) {
                p.fill(win_, p.px(8), y + sepH_ / 2, w_ - p.px(16), 1, 0xD0D0D0);
                y += sepH_;
                continue;
            }
            const bool hot = static_cast<int>(i) == hot_;
            if (hot) p.fill(win_, p.px(2), y, w_ - p.px(4), itemH_, 0x91C9F7);
            p.text(draw_, items_[i].text, p.px(28), y, itemH_, kText);
            y += itemH_;
        }
        XFlush(dpy_);
    }

    void onEvent(XEvent& e) override {
        X11TrayWindow::onEvent(e);
        switch (e.type) {
        case MotionNotify: {
            const int at = itemAt(e.xmotion.x, e.xmotion.y);
            if (at != hot_) {
                hot_ = at;
                paint();
            }
            break;
        }
        case ButtonPress:
            if (e.xbutton.x < 0 || e.xbutton.y < 0 || e.xbutton.x >= w_ || e.xbutton.y >= h_) done_ = true;
            break;
        case ButtonRelease: {
            const int at = itemAt(e.xbutton.x, e.xbutton.y);
            if (at >= 0) {
                command_ = items_[static_cast<size_t>(at)].command;
                done_ = true;
            }
            break;
        }
        case KeyPress: {
            const KeySym sym = XLookupKeysym(&e.xkey, 0);
            if (sym == XK_Escape) {
                done_ = true;
            } else if (sym == XK_Down || sym == XK_Up) {
                move(sym == XK_Down ? 1 : -1);
            } else if ((sym == XK_Return || sym == XK_KP_Enter || sym == XK_space) && hot_ >= 0) {
                command_ = items_[static_cast<size_t>(hot_)].command;
                done_ = true;
            }
            break;
        }
        default:
            break;
        }
    }

private:
    int itemAt(int x, int y) const {
        if (x < 0 || x >= w_) return -1;
        int top = tray_.painter().px(2);
        for (size_t i = 0; i < items_.size(); ++i) {
            const int h = items_[i].command ? itemH_ : sepH_;
            if (y >= top && y < top + h) return items_[i].command ? static_cast<int>(i) : -1;
            top += h;
        }
        return -1;
    }
    void move(int step) {
        const int n = static_cast<int>(items_.size());
        int i = hot_;
        for (int k = 0; k < n; ++k) {
            i = (i < 0 ? (step > 0 ? 0 : n - 1) : (i + step + n) % n);
            if (items_[static_cast<size_t>(i)].command) break;
        }
        hot_ = i;
        paint();
    }
    std::vector<TrayMenuItem> items_;
    int itemH_ = 0, sepH_ = 0;
    int hot_ = -1;
    bool done_ = false;
    int command_ = 0;
};

// The lines of a notice: the title, then the text wrapped.
struct NoticeText {
    std::string title;
    std::vector<std::string> lines;
    int width = 0, height = 0;
};

NoticeText layoutNotice(const X11Painter& p, const std::string& title, const std::string& text) {
    NoticeText n;
    n.width = p.px(320);
    const int inner = n.width - 2 * p.px(12);
    n.title = p.ellipsize(cutUtf16Units(title, 63), inner);
    n.lines = p.wrap(cutUtf16Units(text, 255), inner);
    if (n.lines.size() > 6) n.lines.resize(6);
    n.height = 2 * p.px(10) + p.lineHeight() + p.px(6) + static_cast<int>(n.lines.size()) * (p.lineHeight() + p.px(2));
    return n;
}

void paintNotice(const X11Painter& p, Window w, XftDraw* d, const NoticeText& n) {
    const TooltipColors c = tooltipColors(gtkTheme());
    p.fill(w, 0, 0, n.width, n.height, c.background);
    p.frame(w, 0, 0, n.width, n.height, c.border);
    int y = p.px(10);
    p.text(d, n.title, p.px(12), y, 0, c.text);
    y += p.lineHeight() + p.px(6);
    for (const std::string& l : n.lines) {
        p.text(d, l, p.px(12), y, 0, c.text);
        y += p.lineHeight() + p.px(2);
    }
}

class X11Notice : public X11TrayWindow {
public:
    X11Notice(TrayIconX11& tray, const std::string& title, const std::string& text)
        : X11TrayWindow(tray, true, 0, 0, 10, 10), n_(layoutNotice(tray.painter(), title, text)) {
        XClassHint hint;
        std::string cls = tray.trayName() + "_notice";
        hint.res_name = &cls[0];
        hint.res_class = &cls[0];
        XSetClassHint(dpy_, win_, &hint);
        const TrayPoint at = placeNearTrayIcon(tray.iconRect(), tray.panelEdge(), tray.workArea(), n_.width, n_.height,
                                           tray.painter().dpi());
        moveResize(at.x, at.y, n_.width, n_.height);
    }
    void paint() override {
        paintNotice(tray_.painter(), win_, draw_, n_);
        XFlush(dpy_);
    }
    void onEvent(XEvent& e) override {
        X11TrayWindow::onEvent(e);
        if (e.type == ButtonRelease) XUnmapWindow(dpy_, win_);   // a click dismisses it
    }

private:
    NoticeText n_;
};

class X11Tooltip : public X11TrayWindow {
public:
    X11Tooltip(TrayIconX11& tray, std::string text) : X11TrayWindow(tray, true, 0, 0, 10, 10), text_(std::move(text)) {
        XClassHint hint;
        std::string cls = tray.trayName() + "_tip";
        hint.res_name = &cls[0];
        hint.res_class = &cls[0];
        XSetClassHint(dpy_, win_, &hint);
    }
    bool place() {
        X11Painter& p = tray_.painter();
        const int w = p.textWidth(text_) + 2 * p.px(10), h = p.lineHeight() + 2 * p.px(6);
        if (w <= 2 * p.px(10) || h <= 0) return false;
        std::optional<TrayPoint> cursor;
        Window r, c;
        int rx, ry, wx, wy;
        unsigned mask;
        if (XQueryPointer(dpy_, DefaultRootWindow(dpy_), &r, &c, &rx, &ry, &wx, &wy, &mask)) cursor = TrayPoint{rx, ry};
        const std::optional<TrayPoint> at = placeTooltip(tray_.iconRect(), cursor, tray_.workArea(), w, h, p.dpi(),
                                                         tray_.panelEdge() == ScreenEdge::Top);
        if (!at) return false;
        moveResize(at->x, at->y, w, h);
        return true;
    }
    void paint() override {
        X11Painter& p = tray_.painter();
        const TooltipColors c = tooltipColors(gtkTheme());
        p.fill(win_, 0, 0, w_, h_, c.background);
        p.frame(win_, 0, 0, w_, h_, c.border);
        p.text(draw_, p.ellipsize(text_, w_ - 2 * p.px(10)), p.px(10), 0, h_, c.text);
        XFlush(dpy_);
    }

private:
    std::string text_;
};

} // namespace

// The settings dialog's window over its state.
class X11SettingsDialog : public X11TrayWindow {
public:
    X11SettingsDialog(TrayIconX11& tray, TeacherEndpoint* out, const SettingsLayout& layout)
        : X11TrayWindow(tray, false, 0, 0, layout.width, layout.height),
          state_(out, tray.dispatch_.callbacks().onTrayFindTeacher), l_(layout) {
        makeDialog(msgText("agent.settings.title"), tray.trayName() + "_settings");
        buttons_[0] = {kCtlSearch, msgText("agent.button.search"), l_.search, true, false};
        buttons_[1] = {kCtlOk, msgText("agent.button.ok"), l_.ok, true, true};
        buttons_[2] = {kCtlCancel, msgText("agent.button.cancel"), l_.cancel, true, false};
    }
    ~X11SettingsDialog() override {
        state_.cancel();
        if (pushed_) tray_.onTrayWindowDestroyed(win_);
    }
    // Its token is on the arbiter's stack (removed when the window goes).
    void setPushed() { pushed_ = true; }
    SettingsDialogState& state() { return state_; }
    void focusList() {
        state_.setFocus(kCtlList);
        paint();
    }

    void paint() override {
        X11Painter& p = tray_.painter();
        buttons_[0].enabled = state_.searchEnabled();
        p.fill(win_, 0, 0, w_, h_, kFace);
        p.text(draw_, p.ellipsize(state_.nameLabelText(), l_.nameLabel.w), l_.nameLabel.x, l_.nameLabel.y, l_.nameLabel.h,
               kText);
        p.text(draw_, p.ellipsize(state_.addressLabelText(), l_.addressLabel.w), l_.addressLabel.x, l_.addressLabel.y,
               l_.addressLabel.h, kText);
        paintList(p);
        p.text(draw_, p.ellipsize(state_.statusText(), l_.status.w), l_.status.x, l_.status.y, l_.status.h,
               state_.error() ? kErrorText : kText);
        for (int i = 0; i < 3; ++i)
            paintButton(p, win_, draw_, buttons_[i], state_.focus() == buttons_[i].id, pressed_ == buttons_[i].id);
        XFlush(dpy_);
    }

    void onEvent(XEvent& e) override {
        X11TrayWindow::onEvent(e);
        if (closeRequested_) {
            state_.cancel();
            return;
        }
        if (e.type == ButtonPress && e.xbutton.button == Button1) {
            pressed_ = buttonAt(e.xbutton.x, e.xbutton.y);
            if (pressed_) {
                state_.setFocus(pressed_);
            } else if (l_.list.contains(e.xbutton.x, e.xbutton.y)) {
                state_.setFocus(kCtlList);
                const int index = top_ + (e.xbutton.y - l_.list.y - edge()) / l_.itemHeight;
                state_.select(index);
            }
            paint();
        } else if (e.type == ButtonRelease && e.xbutton.button == Button1) {
            const int at = buttonAt(e.xbutton.x, e.xbutton.y);
            const int was = pressed_;
            pressed_ = 0;
            if (at && at == was) command(at);
            if (!state_.done()) paint();
        } else if (e.type == ButtonPress && (e.xbutton.button == Button4 || e.xbutton.button == Button5)) {
            scroll(e.xbutton.button == Button4 ? -1 : 1);
        } else if (e.type == KeyPress) {
            onKey(e.xkey);
        }
    }

    // A command of the dialog: the search button, OK or Cancel.
    void command(int id) {
        if (id == kCtlSearch) {
            if (state_.startSearch()) top_ = 0;
        } else if (id == kCtlOk) {
            state_.ok();
        } else if (id == kCtlCancel) {
            state_.cancel();
        }
    }

private:
    int edge() const { return tray_.painter().px(2); }

    int buttonAt(int x, int y) const {
        for (const Button& b : buttons_)
            if (b.enabled && b.rect.contains(x, y)) return b.id;
        return 0;
    }

    void scroll(int step) {
        const int n = static_cast<int>(state_.candidates().size());
        top_ = std::max(0, std::min(top_ + step, std::max(0, n - 4)));
        paint();
    }

    void paintList(X11Painter& p) {
        const LayoutRect& r = l_.list;
        p.fill(win_, r.x, r.y, r.w, r.h, kWindowBg);
        p.frame(win_, r.x, r.y, r.w, r.h, state_.focus() == kCtlList ? kDefaultBorder : kListBorder);
        const std::vector<std::string> lines = state_.lines();
        const int sel = state_.selection();
        if (sel >= 0 && sel < top_) top_ = sel;
        if (sel >= top_ + 4) top_ = sel - 3;
        for (int row = 0; row < 4; ++row) {
            const int i = top_ + row;
            if (i >= static_cast<int>(lines.size())) break;
            const int y = r.y + edge() + row * l_.itemHeight;
            const bool selected = i == sel;
            if (selected) p.fill(win_, r.x + edge(), y, r.w - 2 * edge(), l_.itemHeight, kSelection);
            const std::string& line = lines[static_cast<size_t>(i)];
            const size_t tab = line.find('\t');
            const std::string first = line.substr(0, tab);
            const std::string second = tab == std::string::npos ? std::string() : line.substr(tab + 1);
            const int left = r.x + p.px(6);
            const int right = r.x + r.w - p.px(6);
            const int firstW = std::min(p.px(130), right - left);
            const uint32_t color = selected ? kSelectionText : kText;
            p.text(draw_, p.ellipsize(first, firstW), left, y, l_.itemHeight, color);
            const int secondX = left + firstW + p.px(8);
            if (!second.empty() && right > secondX)
                p.text(draw_, p.ellipsize(second, right - secondX), secondX, y, l_.itemHeight, color);
        }
        if (static_cast<int>(lines.size()) > 4) {
            // A thin bar for the part of the list in view.
            const int trackH = r.h - 2 * edge();
            const int barH = std::max(p.px(8), trackH * 4 / static_cast<int>(lines.size()));
            const int barY = r.y + edge() + (trackH - barH) * top_ / std::max(1, static_cast<int>(lines.size()) - 4);
            p.fill(win_, r.x + r.w - edge() - p.px(4), barY, p.px(3), barH, 0xC0C0C0);
        }
    }

    void onKey(XKeyEvent& k) {
        const KeySym sym = XLookupKeysym(&k, 0);
        if (sym == XK_Escape) {
            state_.cancel();
            return;
        }
        if (sym == XK_Return || sym == XK_KP_Enter) {
            switch (SettingsDialogState::enterAction(state_.focus())) {
            case SettingsDialogState::EnterAction::Search: command(kCtlSearch); break;
            case SettingsDialogState::EnterAction::Cancel: command(kCtlCancel); break;
            case SettingsDialogState::EnterAction::Ignore: break;
            case SettingsDialogState::EnterAction::Ok: command(kCtlOk); break;
            }
            if (!state_.done()) paint();
            return;
        }
        if (sym == XK_space && (state_.focus() == kCtlSearch || state_.focus() == kCtlOk || state_.focus() == kCtlCancel)) {
            command(state_.focus());
            if (!state_.done()) paint();
            return;
        }
        if (sym == XK_Tab || sym == XK_ISO_Left_Tab) {
            std::vector<int> order;
            if (state_.searchEnabled()) order.push_back(kCtlSearch);
            order.push_back(kCtlList);
            order.push_back(kCtlOk);
            order.push_back(kCtlCancel);
            const bool back = sym == XK_ISO_Left_Tab || (keyModifiers(k) & ShiftMask);
            auto it = std::find(order.begin(), order.end(), state_.focus());
            int i = it == order.end() ? 0 : static_cast<int>(it - order.begin());
            const int n = static_cast<int>(order.size());
            i = it == order.end() ? 0 : (i + (back ? n - 1 : 1)) % n;
            state_.setFocus(order[static_cast<size_t>(i)]);
            paint();
            return;
        }
        if (state_.focus() == kCtlList && (sym == XK_Down || sym == XK_Up || sym == XK_Home || sym == XK_End)) {
            const int n = static_cast<int>(state_.candidates().size());
            if (n == 0) return;
            int sel = state_.selection();
            if (sym == XK_Down) sel = sel < 0 ? 0 : std::min(n - 1, sel + 1);
            else if (sym == XK_Up) sel = sel < 0 ? 0 : std::max(0, sel - 1);
            else if (sym == XK_Home) sel = 0;
            else sel = n - 1;
            state_.select(sel);
            paint();
        }
    }

    SettingsDialogState state_;
    SettingsLayout l_;
    Button buttons_[3];
    int pressed_ = 0;
    int top_ = 0;
    bool pushed_ = false;
};

// ---------------------------------------------------------------------------------------------
// The tray's windows

void TrayIconX11::showPopupMenu() {
    if (!runtime_ || !arbiter_ || !dpy_) return;
    if (!dispatch_.menuMayOpen()) return;
    AdmitResult r;
    arbiter_->admit(r, kTrayMenu, 0);
    if (!r.proceed) {
        if (arbiter_->lastRefusedFull()) scheduleSurfaceRetry();
        return;
    }
    std::vector<TrayMenuItem> items = trayMenuItems(settingsEnabled_.load(), arbiter_->contains(kTraySettingsDialog));
    if (!arbiter_->push(kTrayMenu, kMenuToken)) {
        CVLOG_WARN << "[Tray] popup menu: tray window stack full, request deferred";
        scheduleSurfaceRetry();
        return;
    }
    hideTrayTooltip();
    int x = DisplayWidth(dpy_, screen_) / 2, y = DisplayHeight(dpy_, screen_) / 2;
    {
        Window rw, cw;
        int wx, wy;
        unsigned mask;
        int rx, ry;
        if (XQueryPointer(dpy_, root_, &rw, &cw, &rx, &ry, &wx, &wy, &mask)) {
            x = rx;
            y = ry;
        }
    }
    int command = 0;
    {
        X11Menu menu(*this, std::move(items), x, y);
        menu.show();
        XSync(dpy_, False);
        if (!menu.grab()) CVLOG_WARN << "[Tray] popup menu: pointer grab failed";
        menu.paint();
        while (!menu.done() && !closing_) pumpOnce(100);
        menu.ungrab();
        command = menu.done() ? menu.command() : 0;
    }
    arbiter_->remove(kMenuToken);
    dispatch_.menuClosed();
    // A dialog under the menu gets the focus back.
    if (const Window top = windowForToken(arbiter_->top())) activate(top);
    if (command && !closing_) {
        runtime_->post([this, command] {
            if (!closing_) dispatch_.onMenuCommand(command);
        });
    }
}

void TrayIconX11::showTrayTooltip() {
    if (!dpy_ || !painter_) return;
    const std::string text = msgText("agent.app.tooltip");
    if (text.empty()) return;
    if (!tooltip_) tooltip_ = std::make_unique<X11Tooltip>(*this, text);
    auto* tip = static_cast<X11Tooltip*>(tooltip_.get());
    if (!tip->place()) return;
    tip->show();
    tip->paint();
}

void TrayIconX11::hideTrayTooltip() {
    if (tooltip_ && dpy_) {
        XUnmapWindow(dpy_, tooltip_->window());
        XFlush(dpy_);
    }
}

void TrayIconX11::showNotification(const std::string& title, const std::string& text) {
    if (!iconAdded_ || !dpy_ || !painter_) return;
    balloon_.reset();
    balloon_ = std::make_unique<X11Notice>(*this, title, text);
    balloon_->show();
    balloon_->paint();
    const unsigned generation = ++balloonGeneration_;
    if (runtime_)
        runtime_->postDelayed(kBalloonMs, [this, generation] {
            if (generation == balloonGeneration_) balloon_.reset();
        });
}

bool TrayIconX11::confirm(const std::string& title, const std::string& text) {
    if (!arbiter_ || !dpy_) return false;
    AdmitResult r;
    arbiter_->admit(r, kTrayConfirmDialog, 0);
    if (!r.proceed) {
        CVLOG_INFO << "[Tray] confirm: surfaced the existing tray window, treated as cancel";
        if (arbiter_->lastRefusedFull()) scheduleSurfaceRetry();
        return false;
    }
    if (arbiter_->contains(kTrayMenu)) {
        CVLOG_WARN << "[Tray] confirm: menu is open, request rejected";
        return false;
    }
    if (!arbiter_->push(kTrayConfirmDialog, kConfirmToken)) {
        CVLOG_WARN << "[Tray] confirm: tray window stack full, request deferred";
        scheduleSurfaceRetry();
        return false;
    }
    int result = 0;
    {
        X11MessageBox box(*this, title, text, {Button{1, msgText("agent.button.quit"), {}, true, false}, Button{2, msgText("agent.button.cancel"), {}, true, false}}, 2,
                          2, name_ + "_confirm");
        confirmWin_ = box.window();
        box.show();
        activate(box.window());
        box.paint();
        while (!box.done() && !closing_) pumpOnce(100);
        result = closing_ ? 2 : box.result();
        confirmWin_ = 0;
    }
    arbiter_->remove(kConfirmToken);
    return result == 1;
}

void TrayIconX11::showMessageDialog(const std::string& title, const std::string& text) {
    if (!arbiter_ || !dpy_) return;
    AdmitResult r;
    arbiter_->admit(r, kTrayMessageDialog, 0);
    if (!r.proceed) {
        CVLOG_INFO << "[Tray] showMessageDialog: surfaced the existing tray window";
        if (arbiter_->lastRefusedFull()) scheduleSurfaceRetry();
        return;
    }
    if (arbiter_->contains(kTrayMenu)) {
        CVLOG_WARN << "[Tray] showMessageDialog: menu is open, request rejected";
        return;
    }
    if (!arbiter_->push(kTrayMessageDialog, kMessageToken)) {
        CVLOG_WARN << "[Tray] showMessageDialog: tray window stack full, request deferred";
        scheduleSurfaceRetry();
        return;
    }
    const Window previous = messageWin_;
    {
        X11MessageBox box(*this, title, text, {Button{1, msgText("agent.button.ok"), {}, true, false}}, 1, 1, name_ + "_message");
        messageWin_ = box.window();
        box.show();
        activate(box.window());
        box.paint();
        while (!box.done() && !closing_) pumpOnce(100);
    }
    messageWin_ = previous;
    arbiter_->remove(kMessageToken);
}

bool TrayIconX11::showSettingsDialog(TeacherEndpoint& endpoint, const std::vector<TeacherEndpoint>& candidates) {
    if (!arbiter_ || !runtime_ || !dpy_) return false;
    AdmitResult r;
    arbiter_->admit(r, kTraySettingsDialog, 0);
    if (!r.proceed) {
        CVLOG_INFO << "[Tray] showSettingsDialog: existing tray window surfaced (endpoint unchanged)";
        if (arbiter_->lastRefusedFull()) scheduleSurfaceRetry();
        return false;
    }
    if (arbiter_->contains(kTrayMenu)) {
        CVLOG_WARN << "[Tray] showSettingsDialog: menu is open, request rejected";
        return false;
    }
    const SettingsLayout layout = settingsLayout(painter_->dpi(), painter_->lineHeight(), painter_->px(2));
    bool accepted = false;
    {
        X11SettingsDialog dialog(*this, &endpoint, layout);
        if (!arbiter_->push(kTraySettingsDialog, static_cast<unsigned>(dialog.window()))) {
            CVLOG_WARN << "[Tray] settings dialog: tray window stack full, destroying it";
            dialog.state().cancel();
            scheduleSurfaceRetry();
            return false;
        }
        dialog.setPushed();
        dialog.state().open(endpoint, candidates, pending_);
        openSettings_ = &dialog;
        const TrayPoint at = placeNearTrayIcon(iconRect(), panelEdge(), workArea(), layout.width, layout.height, painter_->dpi());
        dialog.moveResize(at.x, at.y, layout.width, layout.height);
        dialog.show();
        activate(dialog.window());
        dialog.paint();
        while (!dialog.state().done() && !closing_) {
            pumpOnce(100);
            if (openSettings_ != &dialog) break;
            if (dialog.state().tick(pending_)) dialog.paint();
        }
        accepted = dialog.state().accepted() && !closing_;
    }
    openSettings_ = nullptr;
    return accepted;
}

void TrayIconX11::appendToOpenSettings(size_t n) {
    if (!openSettings_) return;
    openSettings_->state().appendCandidates(pending_, n);
    openSettings_->paint();
}

const SettingsDialogState* TrayIconX11::openSettingsState() const {
    return openSettings_ ? &openSettings_->state() : nullptr;
}

void TrayIconX11::postToTrayThread(std::function<void()> task) {
    if (runtime_) runtime_->post(std::move(task));
}

Window TrayIconX11::openSettingsWindow() const { return openSettings_ ? openSettings_->window() : 0; }

void TrayIconX11::focusSettingsList() {
    if (openSettings_) openSettings_->focusList();
}

// ---------------------------------------------------------------------------------------------
// The desktop notice without a tray

void showDesktopNotice(const std::string& title, const std::string& text) {
    const char* name = std::getenv("DISPLAY");
    cv_x11::XDisplayConnection conn(name ? name : "");
    Display* dpy = conn.display();
    if (!dpy) {
        CVLOG_INFO << "[Tray] desktop notice (no display):" << title << "|" << text;
        return;
    }
    CVLOG_INFO << "[Tray] desktop notice:" << title << "|" << text;
    {
        const int screen = DefaultScreen(dpy);
        X11Painter painter(dpy, screen, dpiForDisplay(dpy));
        const NoticeText n = layoutNotice(painter, title, text);
        cv_x11::WorkArea area;
        if (!cv_x11::readWorkArea(dpy, &area))
            area = cv_x11::WorkArea{0, 0, DisplayWidth(dpy, screen), DisplayHeight(dpy, screen)};
        const TrayPoint at = placeNearTrayIcon(std::nullopt, ScreenEdge::Bottom, LayoutRect{area.x, area.y, area.width, area.height},
                                           n.width, n.height, painter.dpi());
        XSetWindowAttributes a{};
        a.override_redirect = True;
        a.background_pixel = WhitePixel(dpy, screen);
        a.event_mask = ExposureMask | ButtonReleaseMask;
        const Window w = XCreateWindow(dpy, RootWindow(dpy, screen), at.x, at.y, static_cast<unsigned>(n.width),
                                       static_cast<unsigned>(n.height), 0, CopyFromParent, InputOutput, CopyFromParent,
                                       CWOverrideRedirect | CWBackPixel | CWEventMask, &a);
        XClassHint hint;
        std::string cls = "CvAgentDesktopNotify";
        hint.res_name = &cls[0];
        hint.res_class = &cls[0];
        XSetClassHint(dpy, w, &hint);
        XftDraw* draw = painter.drawFor(w);
        XMapRaised(dpy, w);
        XFlush(dpy);
        const Clock::time_point until = Clock::now() + std::chrono::milliseconds(4000);
        bool closed = false;
        while (!closed && Clock::now() < until) {
            while (XPending(dpy)) {
                XEvent e;
                XNextEvent(dpy, &e);
                if (e.type == Expose && e.xexpose.count == 0) paintNotice(painter, w, draw, n);
                if (e.type == ButtonRelease) closed = true;
            }
            XFlush(dpy);
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now()).count();
            if (left <= 0) break;
            pollfd fd{ConnectionNumber(dpy), POLLIN, 0};
            ::poll(&fd, 1, static_cast<int>(std::min<long long>(left, 100)));
        }
        XftDrawDestroy(draw);
        XDestroyWindow(dpy, w);
        XSync(dpy, False);
    }
}

} // namespace cv_agent
