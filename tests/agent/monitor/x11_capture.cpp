// The screen capture against a real X server: Xvfb 1920x1080x24 with openbox, a full-screen test
// window showing a known picture.
#include "agent/monitor/screen_capture.h"

#include "common/x11/x_errors.h"
#include "tests/support/test_support.h"
#include "tests/support/x_desktop.h"

#include <gtest/gtest.h>
#include <webp/decode.h>
// Xlib last: its macros (None, Status...) clash with gtest's names.
#include <X11/Xlib.h>
#include <X11/Xutil.h>

#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"
#pragma GCC diagnostic ignored "-Wunused-function"
#define STB_IMAGE_IMPLEMENTATION
#define STB_IMAGE_STATIC
#include <stb_image.h>
#pragma GCC diagnostic pop

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <thread>

namespace {

using namespace cv_agent;

constexpr int kW = 1920, kH = 1080;

// The test picture: colour blocks of 120 pixels with a fine stripe in each, so that both exact and
// lossy comparisons have something to find.
void patternAt(int x, int y, unsigned char* r, unsigned char* g, unsigned char* b) {
    const int bx = x / 120, by = y / 120;
    *r = static_cast<unsigned char>((bx * 37 + 20) & 255);
    *g = static_cast<unsigned char>((by * 53 + 10) & 255);
    *b = static_cast<unsigned char>(((bx + by) * 29 + (x % 120 < 4 ? 100 : 0)) & 255);
}

// A full-screen override-redirect window whose background is the picture (the server paints it).
class PatternWindow {
public:
    explicit PatternWindow(const std::string& display) : x_(display) {
        if (!x_) return;
        Display* d = x_.display();
        const int screen = DefaultScreen(d);
        Visual* visual = DefaultVisual(d, screen);
        const int depth = DefaultDepth(d, screen);
        char* data = static_cast<char*>(std::malloc(static_cast<size_t>(kW) * kH * 4));
        XImage* image = XCreateImage(d, visual, static_cast<unsigned>(depth), ZPixmap, 0, data, kW, kH, 32, 0);
        for (int y = 0; y < kH; ++y)
            for (int x = 0; x < kW; ++x) {
                unsigned char r, g, b;
                patternAt(x, y, &r, &g, &b);
                XPutPixel(image, x, y, (static_cast<unsigned long>(r) << 16) | (static_cast<unsigned long>(g) << 8) | b);
            }
        const Pixmap pixmap = XCreatePixmap(d, x_.root(), kW, kH, static_cast<unsigned>(depth));
        XPutImage(d, pixmap, DefaultGC(d, screen), image, 0, 0, 0, 0, kW, kH);
        XDestroyImage(image);
        XSetWindowAttributes attrs;
        attrs.override_redirect = True;
        attrs.background_pixmap = pixmap;
        window_ = XCreateWindow(d, x_.root(), 0, 0, kW, kH, 0, CopyFromParent, InputOutput, CopyFromParent,
                                CWOverrideRedirect | CWBackPixmap, &attrs);
        XMapRaised(d, window_);
        XSync(d, False);
    }
    explicit operator bool() const { return static_cast<bool>(x_); }

    // Paints a rectangle of one colour over the picture, or the picture again (its background).
    void fill(int x, int y, int w, int h, unsigned long rgb) {
        Display* d = x_.display();
        const GC gc = XCreateGC(d, window_, 0, nullptr);
        XSetForeground(d, gc, rgb);
        XFillRectangle(d, window_, gc, x, y, static_cast<unsigned>(w), static_cast<unsigned>(h));
        XFreeGC(d, gc);
        XSync(d, False);
    }
    void restore(int x, int y, int w, int h) {
        XClearArea(x_.display(), window_, x, y, static_cast<unsigned>(w), static_cast<unsigned>(h), False);
        XSync(x_.display(), False);
    }

private:
    cv_x11::XDisplayConnection x_;
    Window window_ = 0;
};

// A rectangle painted in one colour over the test picture.
struct Painted {
    int x = 0, y = 0, w = 0, h = 0;
    unsigned long rgb = 0;
};

// Pixels that differ from the picture (with `painted` over it, when given).
int mismatches(const CapturedFrame& f, const Painted& painted = Painted()) {
    int n = 0;
    for (int y = 0; y < f.height; ++y)
        for (int x = 0; x < f.width; ++x) {
            const unsigned char* p = reinterpret_cast<const unsigned char*>(&f.pixels[static_cast<size_t>(y) * f.stride + x * 4]);
            unsigned char r, g, b;
            patternAt(x, y, &r, &g, &b);
            if (x >= painted.x && x < painted.x + painted.w && y >= painted.y && y < painted.y + painted.h) {
                r = static_cast<unsigned char>(painted.rgb >> 16);
                g = static_cast<unsigned char>(painted.rgb >> 8);
                b = static_cast<unsigned char>(painted.rgb);
            }
            if (p[0] != b || p[1] != g || p[2] != r || p[3] != 255) ++n;
        }
    return n;
}

struct XCapture : ::testing::Test {
    cv_test::XDesktop desktop;
    std::unique_ptr<cv_test::ScopedEnv> display;
    cv_test::ScopedEnv wayland{"WAYLAND_DISPLAY", std::nullopt};
    std::unique_ptr<PatternWindow> window;

    void start(const cv_test::XDesktop::Options& options) {
        std::string why;
        if (!desktop.start(options, &why)) CV_SKIP_OR_FAIL(why);
        display = std::make_unique<cv_test::ScopedEnv>("DISPLAY", desktop.display());
        window = std::make_unique<PatternWindow>(desktop.display());
        ASSERT_TRUE(*window);
    }
    static cv_test::XDesktop::Options fullHd() {
        cv_test::XDesktop::Options o;
        o.width = kW;
        o.height = kH;
        return o;
    }
    // The first capture that shows the picture (the window is mapped a moment after the request).
    CapturedFrame captureShown() {
        CapturedFrame f;
        std::string error;
        // Polls until the picture shows; the minute is only a guard for a loaded machine.
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        while (!(captureVirtualScreen(&f, &error) && mismatches(f) == 0) && std::chrono::steady_clock::now() < until)
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        return f;
    }
};

TEST_F(XCapture, ShmFrameAndTheEncodersRoundTrip) {
    start(fullHd());
    if (IsSkipped()) return;
    int w = 0, h = 0;
    std::string error;
    ASSERT_TRUE(virtualScreenSize(&w, &h, &error)) << error;
    EXPECT_EQ(w, kW);
    EXPECT_EQ(h, kH);
    EXPECT_FALSE(virtualScreenSize(&w, nullptr, &error));
    EXPECT_EQ(error, "virtual screen metrics unavailable");

    const CapturedFrame f = captureShown();
    ASSERT_EQ(f.width, kW);
    ASSERT_EQ(f.height, kH);
    EXPECT_EQ(f.stride, kW * 4);
    EXPECT_TRUE(f.opaque);
    EXPECT_EQ(mismatches(f), 0) << "BGRA, alpha 255";
    EXPECT_EQ(lastCaptureMethod(), "shm");

    std::string png;
    ASSERT_TRUE(encodePng(f, &png, &error)) << error;
    int n = 0;
    unsigned char* rgba = stbi_load_from_memory(reinterpret_cast<const unsigned char*>(png.data()),
                                                static_cast<int>(png.size()), &w, &h, &n, 4);
    ASSERT_NE(rgba, nullptr);
    int bad = 0;
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) {
            unsigned char r, g, b;
            patternAt(x, y, &r, &g, &b);
            const unsigned char* p = rgba + (static_cast<size_t>(y) * w + x) * 4;
            if (p[0] != r || p[1] != g || p[2] != b || p[3] != 255) ++bad;
        }
    stbi_image_free(rgba);
    EXPECT_EQ(bad, 0) << "PNG round-trips exactly";

    // Lossy: the centre of every block within a tolerance, channel by channel.
    std::string jpeg, webp;
    ASSERT_TRUE(encodeJpeg(f, 85, &jpeg, &error)) << error;
    ASSERT_TRUE(encodeWebp(f, 85, false, &webp, &error)) << error;
    unsigned char* rgb = stbi_load_from_memory(reinterpret_cast<const unsigned char*>(jpeg.data()),
                                               static_cast<int>(jpeg.size()), &w, &h, &n, 3);
    ASSERT_NE(rgb, nullptr);
    uint8_t* wp = WebPDecodeRGBA(reinterpret_cast<const uint8_t*>(webp.data()), webp.size(), &w, &h);
    ASSERT_NE(wp, nullptr);
    int far = 0;
    for (int by = 0; by < kH / 120; ++by)
        for (int bx = 0; bx < kW / 120; ++bx) {
            const int x = bx * 120 + 60, y = by * 120 + 60;
            unsigned char r, g, b;
            patternAt(x, y, &r, &g, &b);
            const unsigned char* j = rgb + (static_cast<size_t>(y) * kW + x) * 3;
            const unsigned char* v = wp + (static_cast<size_t>(y) * kW + x) * 4;
            for (int c = 0; c < 3; ++c) {
                const int want = c == 0 ? r : (c == 1 ? g : b);
                if (std::abs(j[c] - want) > 10 || std::abs(v[c] - want) > 10) ++far;
            }
        }
    stbi_image_free(rgb);
    WebPFree(wp);
    EXPECT_EQ(far, 0);
}

TEST_F(XCapture, GetImageWithoutMitShm) {
    cv_test::XDesktop::Options o = fullHd();
    o.extensionsOff = {"MIT-SHM"};
    start(o);
    if (IsSkipped()) return;
    const CapturedFrame f = captureShown();
    ASSERT_EQ(f.width, kW);
    EXPECT_EQ(mismatches(f), 0);
    EXPECT_EQ(lastCaptureMethod(), "getimage");
}

TEST_F(XCapture, OtherVisualsAreRefused) {
    cv_test::XDesktop::Options o;
    o.width = 320;
    o.height = 200;
    o.depth = 16;
    std::string why;
    if (!desktop.start(o, &why)) CV_SKIP_OR_FAIL(why);
    cv_test::ScopedEnv d("DISPLAY", desktop.display());
    CapturedFrame f;
    std::string error;
    EXPECT_FALSE(captureVirtualScreen(&f, &error));
    EXPECT_EQ(error, "unsupported visual");
    EXPECT_TRUE(f.pixels.empty());
}

TEST(XCaptureNoServer, NoDisplayAndWayland) {
    cv_test::ScopedEnv display("DISPLAY", std::nullopt);
    cv_test::ScopedEnv wayland("WAYLAND_DISPLAY", std::nullopt);
    CapturedFrame f;
    f.width = 3;
    std::string error;
    EXPECT_FALSE(captureVirtualScreen(&f, &error));
    EXPECT_EQ(error, "noDisplay");
    EXPECT_EQ(f.width, 0) << "the frame is reset";
    int w = 0, h = 0;
    EXPECT_FALSE(virtualScreenSize(&w, &h, &error));
    EXPECT_EQ(error, "noDisplay");
    {
        cv_test::ScopedEnv way("WAYLAND_DISPLAY", std::string("wayland-0"));
        EXPECT_FALSE(captureVirtualScreen(&f, &error));
        EXPECT_EQ(error, "wayland");
    }
    const int unused = cv_test::claimUnusedDisplayNumber();
    ASSERT_GE(unused, 0);
    cv_test::ScopedEnv gone("DISPLAY", ":" + std::to_string(unused));
    EXPECT_FALSE(captureVirtualScreen(&f, &error));
    EXPECT_EQ(error, "XOpenDisplay failed");
    EXPECT_FALSE(captureVirtualScreen(nullptr, &error));
    EXPECT_EQ(error, "null frame");
}

TEST_F(XCapture, TheServerGoneBetweenCapturesAndUnderAConnection) {
    cv_test::XDesktop::Options o;
    o.width = 640;
    o.height = 480;
    std::string why;
    if (!desktop.start(o, &why)) CV_SKIP_OR_FAIL(why);
    cv_test::ScopedEnv d("DISPLAY", desktop.display());
    CapturedFrame f;
    std::string error;
    ASSERT_TRUE(captureVirtualScreen(&f, &error)) << error;
    cv_x11::XDisplayConnection held(desktop.display());
    ASSERT_TRUE(held);
    const int lostBefore = cv_x11::lostConnectionCount();
    desktop.stop();
    EXPECT_FALSE(captureVirtualScreen(&f, &error));
    EXPECT_EQ(error, "XOpenDisplay failed");
    EXPECT_TRUE(f.pixels.empty());
    // The held connection breaks: recorded, and the process goes on.
    EXPECT_TRUE(held.syncHadError());
    EXPECT_TRUE(held.lost());
    EXPECT_EQ(cv_x11::lostConnectionCount(), lostBefore + 1);
    EXPECT_TRUE(held.syncHadError()) << "later requests fail at once";
}

// A kept-open capturer makes its connection and segment once; a new display (the old one gone, the
// new one of another size) gets a new connection and a segment of the new size.
TEST_F(XCapture, AKeptOpenCapturerReusesItsConnectionAndFollowsTheDisplay) {
    cv_test::XDesktop::Options o;
    o.width = 640;
    o.height = 480;
    std::string why;
    if (!desktop.start(o, &why)) CV_SKIP_OR_FAIL(why);
    auto d = std::make_unique<cv_test::ScopedEnv>("DISPLAY", desktop.display());
    ScreenCapturer capturer;
    CapturedFrame f;
    std::string error;
    for (int i = 0; i < 5; ++i) {
        ASSERT_TRUE(capturer.capture(&f, &error)) << error;
        EXPECT_EQ(f.width, 640);
        EXPECT_EQ(f.height, 480);
    }
    EXPECT_EQ(lastCaptureMethod(), "shm");
    EXPECT_EQ(capturer.connectionsMade(), 1);
    EXPECT_EQ(capturer.segmentsMade(), 1);

    desktop.stop();
    EXPECT_FALSE(capturer.capture(&f, &error));
    EXPECT_TRUE(f.pixels.empty());

    cv_test::XDesktop bigger;
    o.width = 800;
    o.height = 600;
    ASSERT_TRUE(bigger.start(o, &why)) << why;
    d.reset();
    d = std::make_unique<cv_test::ScopedEnv>("DISPLAY", bigger.display());
    ASSERT_TRUE(capturer.capture(&f, &error)) << error;
    EXPECT_EQ(f.width, 800);
    EXPECT_EQ(f.height, 600);
    EXPECT_EQ(f.pixels.size(), 800u * 600u * 4u);
    ASSERT_TRUE(capturer.capture(&f, &error)) << error;
    EXPECT_EQ(capturer.connectionsMade(), 2);
    EXPECT_EQ(capturer.segmentsMade(), 2);
}

// A kept-open capturer reads only what was drawn since its last capture (nothing when nothing
// was), and every frame it hands out shows the screen as it was at that capture, also a frame a
// caller still holds while the screen changes. Without DAMAGE (or without MIT-SHM) the frames are
// the same, read whole.
TEST_F(XCapture, AKeptOpenCapturerReadsWhatWasDrawnSinceTheLastCapture) {
    struct Case {
        const char* off;   // extension switched off, or ""
        bool tracked;
        const char* method;
    };
    for (const Case& c : {Case{"", true, "shm"}, Case{"DAMAGE", false, "shm"}, Case{"MIT-SHM", true, "getimage"}}) {
        SCOPED_TRACE(std::string("extension off: ") + c.off);
        cv_test::XDesktop::Options o = fullHd();
        if (*c.off) o.extensionsOff = {c.off};
        window.reset();
        display.reset();
        desktop.stop();
        start(o);
        if (IsSkipped()) return;
        ScreenCapturer capturer;
        CapturedFrame shown;
        std::string error;
        for (int i = 0; i < 50; ++i) {
            ASSERT_TRUE(capturer.capture(&shown, &error)) << error;
            if (mismatches(shown) == 0) break;
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        ASSERT_EQ(mismatches(shown), 0);
        EXPECT_EQ(capturer.tracksChanges(), c.tracked);
        const int64_t whole = static_cast<int64_t>(kW) * kH;

        CapturedFrame again;
        ASSERT_TRUE(capturer.capture(&again, &error)) << error;
        EXPECT_EQ(mismatches(again), 0);
        EXPECT_EQ(capturer.lastReadPixels(), c.tracked ? 0 : whole);
        EXPECT_EQ(lastCaptureMethod(), c.method);

        // `shown` is still held while a rectangle is painted, then the picture comes back.
        const Painted box{300, 200, 100, 50, 0x10e060};
        window->fill(box.x, box.y, box.w, box.h, box.rgb);
        CapturedFrame painted;
        ASSERT_TRUE(capturer.capture(&painted, &error)) << error;
        EXPECT_EQ(mismatches(painted, box), 0);
        EXPECT_EQ(mismatches(shown), 0) << "a frame handed out earlier keeps its pixels";
        if (c.tracked) {
            EXPECT_GE(capturer.lastReadPixels(), int64_t{box.w} * box.h);
            EXPECT_LT(capturer.lastReadPixels(), whole / 10);
        } else {
            EXPECT_EQ(capturer.lastReadPixels(), whole);
        }
        window->restore(box.x, box.y, box.w, box.h);
        ASSERT_TRUE(capturer.capture(&painted, &error)) << error;
        EXPECT_EQ(mismatches(painted), 0);
        EXPECT_EQ(capturer.connectionsMade(), 1);
    }
}

} // namespace
