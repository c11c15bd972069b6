// The X11 tray icon: the display connection, the icon window docked by the system-tray
// protocol, its events, the loop and the runtime's bindings.
#include "agent/tray/x11_tray.h"

#include "agent/core/agent_msg_catalog.h"
#include "common/cv_log.h"
#include "common/x11/ewmh.h"

#include <X11/Xatom.h>
#include <X11/Xutil.h>

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>

namespace cv_agent {

namespace {

using Clock = std::chrono::steady_clock;

constexpr long kRequestDock = 0;
constexpr unsigned long kXembedMapped = 1;

std::atomic<bool> gWakeLostLogged{false};

Atom atom(Display* d, const char* name) { return XInternAtom(d, name, False); }

} // namespace

std::unique_ptr<TrayIcon> createPlatformTray(const std::string& trayName) {
    return std::make_unique<TrayIconX11>(trayName);
}

TrayIconX11::TrayIconX11(std::string trayName) : name_(std::move(trayName)) {
    dispatch_.setShowMenu([this] { showPopupMenu(); });
}

TrayIconX11::~TrayIconX11() {
    closing_ = true;
    if (runtime_) runtime_->stop();
    removeNotifyIcon();
    publishedFd_ = -1;
    balloon_.reset();
    tooltip_.reset();
    arbiter_.reset();
    if (dpy_) {
        painter_.reset();
        if (msgWin_) XDestroyWindow(dpy_, msgWin_);
        if (ownColormap_) XFreeColormap(dpy_, iconColormap_);
        XSync(dpy_, False);
        conn_.reset();
        dpy_ = nullptr;
    }
    if (wakeFd_ >= 0) ::close(wakeFd_);
    runtime_.reset();
}

bool TrayIconX11::init(const std::string& iconPath, const TrayCallbacks& callbacks) {
    dispatch_.setCallbacks(callbacks);

    // The message window: the hidden leader the dialogs belong to.
    const char* name = std::getenv("DISPLAY");
    if (!name || !*name) {
        CVLOG_ERROR << "[Tray] failed to create message window (no X display)";
        return false;
    }
    conn_ = std::make_unique<cv_x11::XDisplayConnection>(name);
    dpy_ = conn_->display();
    if (!dpy_) {
        conn_.reset();
        CVLOG_ERROR << "[Tray] failed to create message window (cannot open display" << std::string(name) + ")";
        return false;
    }
    screen_ = DefaultScreen(dpy_);
    root_ = RootWindow(dpy_, screen_);
    msgWin_ = XCreateSimpleWindow(dpy_, root_, -10, -10, 1, 1, 0, 0, 0);
    if (!msgWin_) {
        CVLOG_ERROR << "[Tray] failed to create message window";
        return false;
    }
    {
        XClassHint hint;
        std::string cls = name_ + "_tray";
        hint.res_name = &cls[0];
        hint.res_class = &cls[0];
        XSetClassHint(dpy_, msgWin_, &hint);
    }

    wakeFd_ = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    publishedFd_ = wakeFd_;

    if (!runtime_) {
        runtime_ = std::make_shared<TrayUiRuntime>();
        runtime_->setDrainHook([] {});
        runtime_->setWakeHandler([this] { wake(); });
    }
    arbiter_ = std::make_unique<TrayUiArbiter>(runtime_.get(),
                                               [this](unsigned token, unsigned arg) { return surfaceWindow(token, arg); });
    painter_ = std::make_unique<X11Painter>(dpy_, screen_, dpiForDisplay(dpy_));

    TrayIconSources sources;
    const std::string folder = trayIconFolder();
    sources.iconPath = iconPath.empty() ? folder + "/" + name_ + ".ico" : iconPath;
    sources.pngPath = folder + "/" + name_ + ".png";
    sources.slotSize = iconSize_;
    image_ = chooseTrayImage(sources);
    if (image_.empty()) {
        CVLOG_ERROR << "[Tray] failed to create icon";
        return false;
    }

    // A new tray owner announces itself with MANAGER on the root window.
    XSelectInput(dpy_, root_, StructureNotifyMask);
    selectionAtom_ = atom(dpy_, ("_NET_SYSTEM_TRAY_S" + std::to_string(screen_)).c_str());
    const Clock::time_point until = Clock::now() + std::chrono::milliseconds(kDockWaitMs);
    while (!findManager() && Clock::now() < until) {
        while (XPending(dpy_)) {
            XEvent e;
            XNextEvent(dpy_, &e);   // announcements before the first dock need no re-dock
        }
        pollfd fd{ConnectionNumber(dpy_), POLLIN, 0};
        ::poll(&fd, 1, 100);
    }
    if (!addNotifyIcon()) {
        CVLOG_ERROR << "[Tray] cannot add icon to tray; tray unavailable";
        return false;
    }
    // The notices right after init are placed by the icon: give the tray a moment to embed it.
    const Clock::time_point embedded = Clock::now() + std::chrono::milliseconds(1000);
    while (!iconRect() && Clock::now() < embedded) {
        while (XPending(dpy_)) {
            XEvent e;
            XNextEvent(dpy_, &e);
            dispatchEvent(e);
        }
        pollfd fd{ConnectionNumber(dpy_), POLLIN, 0};
        ::poll(&fd, 1, 20);
    }
    return true;
}

Window TrayIconX11::findManager() {
    XGrabServer(dpy_);
    const Window owner = XGetSelectionOwner(dpy_, selectionAtom_);
    if (owner) XSelectInput(dpy_, owner, StructureNotifyMask);
    XUngrabServer(dpy_);
    XFlush(dpy_);
    return owner;
}

bool TrayIconX11::createIconWindow() {
    if (iconWin_) {
        unregisterWindow(iconWin_);
        XDestroyWindow(dpy_, iconWin_);
        iconWin_ = 0;
    }
    if (ownColormap_) {
        XFreeColormap(dpy_, iconColormap_);
        ownColormap_ = false;
    }
    iconVisual_ = DefaultVisual(dpy_, screen_);
    iconDepth_ = DefaultDepth(dpy_, screen_);
    iconColormap_ = DefaultColormap(dpy_, screen_);
    // An ARGB visual when the tray offers one.
    {
        Atom type = None;
        int format = 0;
        unsigned long count = 0, after = 0;
        unsigned char* data = nullptr;
        if (XGetWindowProperty(dpy_, manager_, atom(dpy_, "_NET_SYSTEM_TRAY_VISUAL"), 0, 1, False, XA_VISUALID, &type,
                               &format, &count, &after, &data) == Success &&
            data && format == 32 && count == 1) {
            XVisualInfo want{};
            want.visualid = static_cast<VisualID>(*reinterpret_cast<unsigned long*>(data));
            int n = 0;
            XVisualInfo* info = XGetVisualInfo(dpy_, VisualIDMask, &want, &n);
            if (info && n > 0 && info[0].depth == 32) {
                iconVisual_ = info[0].visual;
                iconDepth_ = 32;
                iconColormap_ = XCreateColormap(dpy_, root_, iconVisual_, AllocNone);
                ownColormap_ = true;
            }
            if (info) XFree(info);
        }
        if (data) XFree(data);
    }
    XSetWindowAttributes a{};
    unsigned long mask = CWEventMask | CWColormap | CWBorderPixel;
    a.colormap = iconColormap_;
    a.border_pixel = 0;
    a.event_mask = ButtonPressMask | ButtonReleaseMask | EnterWindowMask | LeaveWindowMask | ExposureMask |
                   StructureNotifyMask;
    if (ownColormap_) {
        a.background_pixel = 0;
        mask |= CWBackPixel;
    } else {
        a.background_pixmap = ParentRelative;
        mask |= CWBackPixmap;
    }
    iconWin_ = XCreateWindow(dpy_, root_, 0, 0, static_cast<unsigned>(iconSize_), static_cast<unsigned>(iconSize_), 0,
                             iconDepth_, InputOutput, iconVisual_, mask, &a);
    if (!iconWin_) return false;
    XClassHint hint;
    std::string cls = name_ + "_tray";
    hint.res_name = &cls[0];
    hint.res_class = &cls[0];
    XSetClassHint(dpy_, iconWin_, &hint);
    // The tray sizes the icon by its normal hints (without them some trays give it 1 px).
    XSizeHints size{};
    size.flags = PMinSize | PBaseSize;
    size.min_width = size.base_width = iconSize_;
    size.min_height = size.base_height = iconSize_;
    XSetWMNormalHints(dpy_, iconWin_, &size);
    const std::string tip = cutUtf16Units(msgText("agent.app.tooltip"), 127);
    XChangeProperty(dpy_, iconWin_, atom(dpy_, "_NET_WM_NAME"), atom(dpy_, "UTF8_STRING"), 8, PropModeReplace,
                    reinterpret_cast<const unsigned char*>(tip.data()), static_cast<int>(tip.size()));
    const unsigned long info[2] = {0, kXembedMapped};
    XChangeProperty(dpy_, iconWin_, atom(dpy_, "_XEMBED_INFO"), atom(dpy_, "_XEMBED_INFO"), 32, PropModeReplace,
                    reinterpret_cast<const unsigned char*>(info), 2);
    return true;
}

bool TrayIconX11::addNotifyIcon() {
    manager_ = findManager();
    if (!manager_) {
        CVLOG_ERROR << "[Tray] SYSTEM_TRAY_REQUEST_DOCK failed: no _NET_SYSTEM_TRAY_S" + std::to_string(screen_) +
                           " owner within 5 s";
        return false;
    }
    if (!createIconWindow()) {
        CVLOG_ERROR << "[Tray] SYSTEM_TRAY_REQUEST_DOCK failed: icon window not created";
        return false;
    }
    XEvent e{};
    e.xclient.type = ClientMessage;
    e.xclient.window = manager_;
    e.xclient.message_type = atom(dpy_, "_NET_SYSTEM_TRAY_OPCODE");
    e.xclient.format = 32;
    e.xclient.data.l[0] = CurrentTime;
    e.xclient.data.l[1] = kRequestDock;
    e.xclient.data.l[2] = static_cast<long>(iconWin_);
    XSendEvent(dpy_, manager_, False, NoEventMask, &e);
    XSync(dpy_, False);
    iconAdded_ = true;
    CVLOG_INFO << "[Tray] added to system tray";
    return true;
}

void TrayIconX11::removeNotifyIcon() {
    if (!iconAdded_ && !iconWin_) return;
    hideTrayTooltip();
    if (dpy_ && iconWin_) {
        XUnmapWindow(dpy_, iconWin_);
        XDestroyWindow(dpy_, iconWin_);
        XFlush(dpy_);
    }
    iconWin_ = 0;
    iconAdded_ = false;
}

// The image composited over the window's background (parent-relative, or transparent with an
// ARGB visual), scaled to the window's size.
void TrayIconX11::drawIcon() {
    if (!dpy_ || !iconWin_ || image_.empty()) return;
    XWindowAttributes wa{};
    if (!XGetWindowAttributes(dpy_, iconWin_, &wa) || wa.width <= 0 || wa.height <= 0) return;
    XRenderPictFormat* winFormat = XRenderFindVisualFormat(dpy_, iconVisual_);
    if (!winFormat) return;
    const Picture src = iconFromPixels(dpy_, iconWin_, image_);
    if (!src) return;
    const int side = std::min(wa.width, wa.height);
    const int dx = (wa.width - side) / 2, dy = (wa.height - side) / 2;
    if (side != image_.width || side != image_.height) {
        XTransform t{};
        t.matrix[0][0] = XDoubleToFixed(static_cast<double>(image_.width) / side);
        t.matrix[1][1] = XDoubleToFixed(static_cast<double>(image_.height) / side);
        t.matrix[2][2] = XDoubleToFixed(1.0);
        XRenderSetPictureTransform(dpy_, src, &t);
        XRenderSetPictureFilter(dpy_, src, FilterBilinear, nullptr, 0);
    }
    const Picture dst = XRenderCreatePicture(dpy_, iconWin_, winFormat, 0, nullptr);
    if (ownColormap_) {
        const XRenderColor clear{0, 0, 0, 0};
        XRenderFillRectangle(dpy_, PictOpSrc, dst, &clear, 0, 0, static_cast<unsigned>(wa.width),
                             static_cast<unsigned>(wa.height));
    } else {
        XClearWindow(dpy_, iconWin_);
    }
    XRenderComposite(dpy_, PictOpOver, src, None, dst, 0, 0, 0, 0, dx, dy, static_cast<unsigned>(side),
                     static_cast<unsigned>(side));
    XRenderFreePicture(dpy_, dst);
    XRenderFreePicture(dpy_, src);
    XFlush(dpy_);
}

Picture iconFromPixels(Display* display, Drawable drawable, const TrayImage& image) {
    if (!display || image.empty() || image.bgra.size() != static_cast<size_t>(image.width) * image.height * 4)
        return 0;
    XRenderPictFormat* argb = XRenderFindStandardFormat(display, PictStandardARGB32);
    if (!argb) return 0;
    const Pixmap pm = XCreatePixmap(display, drawable, static_cast<unsigned>(image.width),
                                    static_cast<unsigned>(image.height), 32);
    if (!pm) return 0;
    char* data = static_cast<char*>(std::malloc(image.bgra.size()));
    if (!data) {
        XFreePixmap(display, pm);
        return 0;
    }
    std::memcpy(data, image.bgra.data(), image.bgra.size());
    XImage* xi = XCreateImage(display, DefaultVisual(display, DefaultScreen(display)), 32, ZPixmap, 0, data,
                              static_cast<unsigned>(image.width), static_cast<unsigned>(image.height), 32,
                              image.width * 4);
    if (!xi) {
        std::free(data);
        XFreePixmap(display, pm);
        return 0;
    }
    xi->byte_order = LSBFirst;   // the buffer is B, G, R, A in memory: ARGB32 little-endian
    const GC gc = XCreateGC(display, pm, 0, nullptr);
    XPutImage(display, pm, gc, xi, 0, 0, 0, 0, static_cast<unsigned>(image.width), static_cast<unsigned>(image.height));
    XFreeGC(display, gc);
    XDestroyImage(xi);
    const Picture pic = XRenderCreatePicture(display, pm, argb, 0, nullptr);
    XFreePixmap(display, pm);
    return pic;
}

void TrayIconX11::postTrayEvent(int event) {
    if (!runtime_ || closing_) return;
    runtime_->post([this, event] {
        if (!closing_) dispatch_.onTrayEvent(event);
    });
}

void TrayIconX11::onIconEvent(XEvent& e) {
    switch (e.type) {
    case ButtonRelease: {
        const int code = pointer_.buttonRelease(e.xbutton.button, Clock::now());
        if (code) postTrayEvent(code);
        break;
    }
    case EnterNotify:
        showTrayTooltip();
        break;
    case LeaveNotify:
        hideTrayTooltip();
        break;
    case Expose:
        if (e.xexpose.count == 0) drawIcon();
        break;
    case MapNotify:
        drawIcon();
        break;
    case ConfigureNotify: {
        const int side = std::min(e.xconfigure.width, e.xconfigure.height);
        if (side > 0 && side != iconSize_) {
            iconSize_ = side;
            if (image_.embedded) {
                TrayImage img;
                if (embeddedIconImage(side, &img)) {
                    img.embedded = true;
                    image_ = std::move(img);
                }
            }
        }
        drawIcon();
        break;
    }
    default:
        break;
    }
}

void TrayIconX11::dispatchEvent(XEvent& e) {
    if (e.type == ClientMessage && e.xclient.window == root_ && e.xclient.message_type == atom(dpy_, "MANAGER") &&
        static_cast<Atom>(e.xclient.data.l[1]) == selectionAtom_) {
        if (closing_) return;
        CVLOG_INFO << "[Tray] TaskbarCreated received, re-adding tray icon";
        iconAdded_ = false;
        addNotifyIcon();
        return;
    }
    if (e.type == DestroyNotify && manager_ && e.xdestroywindow.window == manager_) {
        // The tray went away: our icon window would sit on the root window until a new one comes.
        CVLOG_INFO << "[Tray] system tray owner gone; waiting for a new one";
        manager_ = 0;
        removeNotifyIcon();
        return;
    }
    if (iconWin_ && e.xany.window == iconWin_) {
        onIconEvent(e);
        return;
    }
    auto it = windows_.find(e.xany.window);
    if (it != windows_.end() && it->second) it->second->onEvent(e);
}

void TrayIconX11::pumpOnce(int maxWaitMs) {
    if (runtime_) runtime_->drain();
    while (dpy_ && XPending(dpy_)) {
        XEvent e;
        XNextEvent(dpy_, &e);
        dispatchEvent(e);
        if (runtime_) runtime_->drain();
    }
    if (!dpy_) return;
    int waitMs = maxWaitMs < 0 ? 1000 : maxWaitMs;
    if (runtime_) {
        if (const auto due = runtime_->nextDue()) {
            const auto left = std::chrono::ceil<std::chrono::milliseconds>(*due - runtime_->now()).count();
            if (left < waitMs) waitMs = left < 0 ? 0 : static_cast<int>(left);
        }
    }
    XFlush(dpy_);
    if (XPending(dpy_)) return;
    pollfd fds[2] = {{ConnectionNumber(dpy_), POLLIN, 0}, {wakeFd_, POLLIN, 0}};
    const int n = ::poll(fds, wakeFd_ >= 0 ? 2 : 1, waitMs);
    if (n > 0 && wakeFd_ >= 0 && (fds[1].revents & POLLIN)) {
        uint64_t v = 0;
        ssize_t ignored = ::read(wakeFd_, &v, sizeof v);
        (void)ignored;
    }
}

void TrayIconX11::run() {
    CVLOG_INFO << "[Tray] run() started (tray callback protocol: XEmbed system tray + _NET_SYSTEM_TRAY_OPCODE)";
    running_ = true;
    while (running_ && dpy_) pumpOnce(-1);
    running_ = false;
}

void TrayIconX11::quit() {
    closing_ = true;
    if (runtime_) runtime_->stop();
    publishedFd_ = -1;
    running_ = false;
    removeNotifyIcon();
}

void TrayIconX11::postQuit() {
    if (!runtime_) return;
    runtime_->post([this] {
        if (!closing_) quit();
    });
}

void TrayIconX11::wake() {
    const int fd = publishedFd_.load();
    if (fd < 0) return;
    const uint64_t one = 1;
    if (::write(fd, &one, sizeof one) != static_cast<ssize_t>(sizeof one) && errno != EAGAIN && !closing_ &&
        !gWakeLostLogged.exchange(true))
        CVLOG_WARN << "[Tray] wake message lost: tray window already destroyed";
}

void TrayIconX11::setSettingsEnabled(bool enabled) { settingsEnabled_ = enabled; }

void TrayIconX11::postNotification(const std::string& title, const std::string& text) {
    if (!runtime_) return;
    runtime_->post([this, title, text] {
        if (!closing_) showNotification(title, text);
    });
}

void TrayIconX11::requestSettingsDialog() {
    if (!runtime_) return;
    runtime_->post([this] {
        if (closing_) return;
        CVLOG_INFO << "[Tray] requestSettingsDialog: opening settings on the tray pump thread";
        if (dispatch_.callbacks().onSettings) dispatch_.callbacks().onSettings();
    });
}

void TrayIconX11::injectSettingsCandidates(const std::vector<TeacherEndpoint>& candidates) {
    if (!runtime_) return;
    runtime_->post([this, candidates] {
        if (closing_) return;
        const size_t n = mergeCandidates(pending_, candidates);
        if (n == 0) return;
        CVLOG_INFO << "[Tray] settings candidates injected: +" + std::to_string(n) + " (pending " +
                          std::to_string(pending_.size()) + ")";
        appendToOpenSettings(n);
    });
}

void TrayIconX11::registerWindow(Window w, X11TrayWindow* owner) { windows_[w] = owner; }

void TrayIconX11::unregisterWindow(Window w) { windows_.erase(w); }

std::optional<LayoutRect> TrayIconX11::iconRect() const {
    if (!dpy_ || !iconWin_ || !iconAdded_) return std::nullopt;
    XWindowAttributes wa{};
    if (!XGetWindowAttributes(dpy_, iconWin_, &wa) || wa.map_state != IsViewable) return std::nullopt;
    int x = 0, y = 0;
    Window child = 0;
    if (!XTranslateCoordinates(dpy_, iconWin_, root_, 0, 0, &x, &y, &child)) return std::nullopt;
    return LayoutRect{x, y, wa.width, wa.height};
}

LayoutRect TrayIconX11::workArea() const {
    cv_x11::WorkArea a;
    if (dpy_ && cv_x11::readWorkArea(dpy_, &a)) return LayoutRect{a.x, a.y, a.width, a.height};
    return LayoutRect{0, 0, dpy_ ? DisplayWidth(dpy_, screen_) : 1024, dpy_ ? DisplayHeight(dpy_, screen_) : 768};
}

// The screen edge nearest the panel that holds the icon (its window below the root), which
// tells a top from a left panel also for an icon in a corner.
ScreenEdge TrayIconX11::panelEdge() const {
    const std::optional<LayoutRect> icon = iconRect();
    if (!icon || !dpy_) return ScreenEdge::Bottom;
    LayoutRect panel = *icon;
    Window w = iconWin_;
    for (int depth = 0; depth < 32; ++depth) {
        Window root = 0, parent = 0;
        Window* children = nullptr;
        unsigned n = 0;
        if (!XQueryTree(dpy_, w, &root, &parent, &children, &n)) break;
        if (children) XFree(children);
        if (!parent || parent == root_) break;
        w = parent;
    }
    XWindowAttributes wa{};
    int x = 0, y = 0;
    Window child = 0;
    if (w != iconWin_ && XGetWindowAttributes(dpy_, w, &wa) && XTranslateCoordinates(dpy_, w, root_, 0, 0, &x, &y, &child))
        panel = LayoutRect{x, y, wa.width, wa.height};
    return nearestScreenEdge(panel, DisplayWidth(dpy_, screen_), DisplayHeight(dpy_, screen_));
}

void TrayIconX11::activate(Window w) {
    if (!dpy_ || !w) return;
    XMapRaised(dpy_, w);
    cv_x11::sendRootMessage(dpy_, w, atom(dpy_, "_NET_WM_STATE"), 1, static_cast<long>(atom(dpy_, "_NET_WM_STATE_ABOVE")),
                            0, cv_x11::kSourcePager);
    cv_x11::requestActivation(dpy_, w, cv_x11::kSourcePager);
    XFlush(dpy_);
}

Window TrayIconX11::windowForToken(unsigned token) const {
    if (token == 0 || token == kMenuToken) return 0;
    if (token == kMessageToken) return messageWin_;
    if (token == kConfirmToken) return confirmWin_;
    return windows_.count(static_cast<Window>(token)) ? static_cast<Window>(token) : 0;
}

bool TrayIconX11::surfaceWindow(unsigned token, unsigned) {
    if (token == kMenuToken) return true;
    const Window w = windowForToken(token);
    if (!w) return true;
    activate(w);
    if (openSettings_ && static_cast<Window>(token) == openSettingsWindow()) focusSettingsList();
    return true;
}

void TrayIconX11::scheduleSurfaceRetry() {
    if (!runtime_ || !arbiter_) return;
    runtime_->postDelayed(250, [this] {
        if (closing_) return;
        const unsigned top = arbiter_->top();
        if (top == 0) {
            CVLOG_WARN << "[Tray] deferred surface retry: nothing to surface";
            return;
        }
        surfaceWindow(top, 0);
    });
}

void TrayIconX11::onTrayWindowDestroyed(Window w) {
    if (!arbiter_) {
        CVLOG_WARN << "[Tray] window destroyed before the tray UI arbiter existed";
        return;
    }
    if (!arbiter_->remove(static_cast<unsigned>(w)))
        CVLOG_WARN << "[Tray] window stack remove miss (stack already out of sync)";
    if (openSettings_) {
        pending_.clear();
        openSettings_ = nullptr;
    }
}

} // namespace cv_agent
