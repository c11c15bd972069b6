// The agent's tray on an X11 desktop: an icon docked in the freedesktop system tray (XEmbed), its
// menu, balloon notices and tooltip, and the dialogs (quit confirmation, information box, teacher
// settings), all plain windows of our own drawn with Xft, on the tray thread's display
// connection. The loop waits on the connection and an eventfd (the runtime's wake) at most until
// the runtime's next due task.
#pragma once

#include "agent/tray/settings_dialog_state.h"
#include "agent/tray/tray_dispatch.h"
#include "agent/tray/tray_geometry.h"
#include "agent/tray/tray_icon.h"
#include "agent/tray/tray_icon_image.h"
#include "agent/tray/tray_ui_runtime.h"
#include "common/x11/x_errors.h"

#include <X11/Xft/Xft.h>
#include <X11/Xlib.h>
#include <X11/extensions/Xrender.h>

#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace cv_agent {

// The tray of this platform (TrayIcon::create without a factory).
std::unique_ptr<TrayIcon> createPlatformTray(const std::string& trayName);

// The tray image as an ARGB32 picture on `drawable`'s screen; 0 on failure.
Picture iconFromPixels(Display* display, Drawable drawable, const TrayImage& image);

// The DPI of a display: Xft.dpi of its resources, else 96.
int dpiForDisplay(Display* display);
// The UI font at `dpi` (owned by the caller, XftFontClose); null when none can be opened.
XftFont* createUiFont(Display* display, int screen, int dpi);
// The font's line height; 16 dpx without a font.
int fontHeight(XftFont* font, int dpi);

// Drawing on one connection: the font, colours, text measured, cut with an ellipsis and wrapped.
class X11Painter {
public:
    X11Painter(Display* display, int screen, int dpi);
    ~X11Painter();
    X11Painter(const X11Painter&) = delete;
    X11Painter& operator=(const X11Painter&) = delete;

    Display* display() const { return display_; }
    int screen() const { return screen_; }
    int dpi() const { return dpi_; }
    int px(int value) const { return dpx(value, dpi_); }
    XftFont* font() const { return font_; }
    int lineHeight() const;
    int textWidth(const std::string& text) const;
    std::string ellipsize(const std::string& text, int maxWidth) const;
    std::vector<std::string> wrap(const std::string& text, int maxWidth) const;

    // A window's drawing surface (default visual).
    XftDraw* drawFor(Window window) const;
    void fill(Window window, int x, int y, int w, int h, uint32_t rgb) const;
    void frame(Window window, int x, int y, int w, int h, uint32_t rgb) const;
    // Text with its top at y, vertically centred in `h` when h > 0.
    void text(XftDraw* draw, const std::string& text, int x, int y, int h, uint32_t rgb) const;

private:
    unsigned long pixel(uint32_t rgb) const;
    Display* display_;
    int screen_;
    int dpi_;
    XftFont* font_ = nullptr;
    GC gc_;
    mutable std::map<uint32_t, XftColor> colors_;
};

class X11TrayWindow;
class X11SettingsDialog;

class TrayIconX11 : public TrayIcon {
public:
    explicit TrayIconX11(std::string trayName);
    ~TrayIconX11() override;

    bool init(const std::string& iconPath, const TrayCallbacks& callbacks) override;
    void showNotification(const std::string& title, const std::string& text) override;
    void showMessageDialog(const std::string& title, const std::string& text) override;
    bool confirm(const std::string& title, const std::string& text) override;
    bool showSettingsDialog(TeacherEndpoint& endpoint, const std::vector<TeacherEndpoint>& candidates) override;
    void setSettingsEnabled(bool enabled) override;
    void requestSettingsDialog() override;
    void injectSettingsCandidates(const std::vector<TeacherEndpoint>& candidates) override;
    void postNotification(const std::string& title, const std::string& text) override;
    void run() override;
    void quit() override;
    void postQuit() override;

    // How long to wait for a tray owner in init.
    static constexpr int kDockWaitMs = 5000;
    static constexpr int kBalloonMs = 4000;

    // For the windows of x11_tray_windows.cpp.
    Display* display() const { return dpy_; }
    X11Painter& painter() { return *painter_; }
    Window leaderWindow() const { return msgWin_; }
    const std::string& trayName() const { return name_; }
    bool closing() const { return closing_.load(); }
    void registerWindow(Window w, X11TrayWindow* owner);
    void unregisterWindow(Window w);
    // One turn of the tray's loop: drain the runtime, handle every waiting event, then wait for
    // the connection or a wake, at most `maxWaitMs` (and not past the runtime's next due task).
    void pumpOnce(int maxWaitMs);
    // The icon's rectangle on the screen, when docked and mapped.
    std::optional<LayoutRect> iconRect() const;
    LayoutRect workArea() const;
    ScreenEdge panelEdge() const;
    // Brings a dialog window to the front (raise, _NET_ACTIVE_WINDOW, keep above).
    void activate(Window w);
    void onTrayWindowDestroyed(Window w);

    // Tests in this process: a task run on the tray thread, and (there) the open settings
    // dialog's state, null when none is open.
    void postToTrayThread(std::function<void()> task);
    const SettingsDialogState* openSettingsState() const;

private:
    friend class X11SettingsDialog;

    bool addNotifyIcon();
    void removeNotifyIcon();
    bool createIconWindow();
    void drawIcon();
    void dispatchEvent(XEvent& e);
    void onIconEvent(XEvent& e);
    void showPopupMenu();
    void showTrayTooltip();
    void hideTrayTooltip();
    void wake();
    bool surfaceWindow(unsigned token, unsigned arg);
    void appendToOpenSettings(size_t n);
    Window openSettingsWindow() const;
    void focusSettingsList();
    void scheduleSurfaceRetry();
    Window windowForToken(unsigned token) const;
    Window findManager();
    void postTrayEvent(int event);

    std::string name_;
    TrayDispatch dispatch_;
    TrayPointerMapper pointer_;
    // The tray thread's connection: an X error (a window of a tray that just went away) or a lost
    // server is recorded on it and never ends the process.
    std::unique_ptr<cv_x11::XDisplayConnection> conn_;
    Display* dpy_ = nullptr;
    int screen_ = 0;
    Window root_ = 0;
    Window msgWin_ = 0;
    Window iconWin_ = 0;
    Window manager_ = 0;
    Atom selectionAtom_ = 0;
    Visual* iconVisual_ = nullptr;
    int iconDepth_ = 0;
    Colormap iconColormap_ = 0;
    bool ownColormap_ = false;
    TrayImage image_;
    bool imageEmbedded_ = false;
    int iconSize_ = 22;
    bool iconAdded_ = false;
    bool running_ = false;
    std::shared_ptr<TrayUiRuntime> runtime_;
    std::unique_ptr<TrayUiArbiter> arbiter_;
    int wakeFd_ = -1;
    std::atomic<int> publishedFd_{-1};
    std::atomic<bool> closing_{false};
    std::atomic<bool> settingsEnabled_{true};
    std::vector<TeacherEndpoint> pending_;
    X11SettingsDialog* openSettings_ = nullptr;
    std::map<Window, X11TrayWindow*> windows_;
    std::unique_ptr<X11Painter> painter_;
    std::unique_ptr<X11TrayWindow> balloon_;
    unsigned balloonGeneration_ = 0;
    std::unique_ptr<X11TrayWindow> tooltip_;
    Window messageWin_ = 0;   // the open information box
    Window confirmWin_ = 0;   // the open confirmation
};

// A window of the tray's own (menu, notice, tooltip, dialog). Destroying it destroys the window.
class X11TrayWindow {
public:
    X11TrayWindow(TrayIconX11& tray, bool overrideRedirect, int x, int y, int w, int h);
    virtual ~X11TrayWindow();
    X11TrayWindow(const X11TrayWindow&) = delete;
    X11TrayWindow& operator=(const X11TrayWindow&) = delete;

    Window window() const { return win_; }
    virtual void onEvent(XEvent& e);
    virtual void paint() = 0;
    void show();
    void moveResize(int x, int y, int w, int h);
    int width() const { return w_; }
    int height() const { return h_; }

protected:
    // Title, dialog type, transient for the leader, close box, kept above; before show().
    void makeDialog(const std::string& title, const std::string& wmClass);
    TrayIconX11& tray_;
    Display* dpy_;
    Window win_ = 0;
    XftDraw* draw_ = nullptr;
    int w_, h_;
    bool closeRequested_ = false;
    bool isDialog_ = false;
};

} // namespace cv_agent
