// The exam monitor's cost on a student machine. On an Xvfb 1920x1080x24 of its own showing a test
// picture (gradients, colour blocks and fine stripes, not a blank screen):
//   - captures on a kept-open capturer (the whole call, as the monitor makes it) in three cases:
//     nothing drawn since the last capture, a 480x40 part drawn (a line of typing), the whole
//     screen drawn anew (the picture copied again, shifted by a pixel each time); beside them one
//     bare XShmGetImage of the whole screen into a kept segment, the server's copy alone;
//   - the WebP encoding at quality 85 of the whole-screen frames, beside `cwebp -q 85` on the first
//     of them written as PNG, one run after each of our rounds: times (medians over as many runs
//     on either side), sizes, the ratios and whether the two files of that frame are the same
//     bytes (verdicts: a kept-open capture under 1 ms when nothing or a part was drawn; capture
//     of the whole drawn screen plus encoding at most 0.8 of cwebp's time, the same bytes);
//   - a Monitor armed at the default policy with monitoring and screenshots on, for 5 s, against
//     a loopback sink that takes its uploads (the capture at arming, its upload, idle ticks): the
//     process's CPU seconds beside those of one bare capture and JPEG encoding, and their ratio.
//
//   bench_monitor
#include "agent/monitor/monitor.h"
#include "agent/monitor/monitor_outbox.h"
#include "common/path_cfg.h"
#include "common/x11/x_errors.h"

#include "bench/verdict.h"
#include "common/httplib_serve.h"

#include <httplib.h>

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XShm.h>
#include <sys/ipc.h>
#include <sys/shm.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;
constexpr int kW = 1920, kH = 1080;

double ms(Clock::duration d) {
    return std::chrono::duration<double, std::milli>(d).count();
}

// The median of `samples` (the mean of the middle two for an even count); 0 for none.
double median(std::vector<double> samples) {
    if (samples.empty()) return 0;
    std::sort(samples.begin(), samples.end());
    const size_t n = samples.size();
    return n % 2 ? samples[n / 2] : (samples[n / 2 - 1] + samples[n / 2]) / 2;
}

double cpuSeconds() {
    rusage u{};
    getrusage(RUSAGE_SELF, &u);
    return u.ru_utime.tv_sec + u.ru_stime.tv_sec + (u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

std::string findOnPath(const std::string& name) {
    const char* path = std::getenv("PATH");
    std::string p = path ? path : "/usr/bin:/bin";
    size_t start = 0;
    while (start <= p.size()) {
        size_t stop = p.find(':', start);
        if (stop == std::string::npos) stop = p.size();
        const std::string candidate = p.substr(start, stop - start) + "/" + name;
        start = stop + 1;
        if (::access(candidate.c_str(), X_OK) == 0) return candidate;
    }
    return std::string();
}

// Xvfb on a display it picks itself (-displayfd); the display name, or empty.
std::string startXvfb(pid_t* pid) {
    const std::string xvfb = findOnPath("Xvfb");
    if (xvfb.empty()) return std::string();
    int fds[2];
    if (::pipe(fds) != 0) return std::string();
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, fds[1], 3);
    posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
    std::vector<std::string> args = {xvfb, "-displayfd", "3", "-screen", "0", "1920x1080x24", "-nolisten", "tcp"};
    std::vector<char*> argv;
    for (std::string& a : args) argv.push_back(&a[0]);
    argv.push_back(nullptr);
    const int rc = posix_spawn(pid, xvfb.c_str(), &fa, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&fa);
    ::close(fds[1]);
    std::string number;
    char c;
    while (rc == 0 && ::read(fds[0], &c, 1) == 1 && c != '\n') number.push_back(c);
    ::close(fds[0]);
    return number.empty() ? std::string() : ":" + number;
}

// The test picture, shifted right by `shift` pixels, in a pixmap of the screen's size.
Pixmap picture(Display* d, Window root, int shift) {
    const int screen = DefaultScreen(d);
    char* data = static_cast<char*>(std::malloc(static_cast<size_t>(kW) * kH * 4));
    XImage* image = XCreateImage(d, DefaultVisual(d, screen), static_cast<unsigned>(DefaultDepth(d, screen)), ZPixmap, 0,
                                 data, kW, kH, 32, 0);
    for (int y = 0; y < kH; ++y)
        for (int sx = 0; sx < kW; ++sx) {
            const int px = (sx + kW - shift) % kW;
            const unsigned long r = static_cast<unsigned long>(px * 255 / kW);
            const unsigned long g = static_cast<unsigned long>((y / 60) % 2 ? 200 : 40 + y * 150 / kH);
            const unsigned long b = static_cast<unsigned long>(((px / 90 + y / 90) % 3) * 100 + (px % 7 == 0 ? 50 : 0));
            XPutPixel(image, sx, y, (r << 16) | (g << 8) | (b & 255));
        }
    const Pixmap pixmap = XCreatePixmap(d, root, kW, kH, static_cast<unsigned>(DefaultDepth(d, screen)));
    XPutImage(d, pixmap, DefaultGC(d, screen), image, 0, 0, 0, 0, kW, kH);
    XDestroyImage(image);
    return pixmap;
}

// A full-screen window showing the test picture, and what draws on it; kept open by `x`.
class Scene {
public:
    explicit Scene(cv_x11::XDisplayConnection& x) : d_(x.display()) {
        pictures_[0] = picture(d_, x.root(), 0);
        pictures_[1] = picture(d_, x.root(), 1);
        XSetWindowAttributes attrs;
        attrs.override_redirect = True;
        attrs.background_pixmap = pictures_[0];
        window_ = XCreateWindow(d_, x.root(), 0, 0, kW, kH, 0, CopyFromParent, InputOutput, CopyFromParent,
                                CWOverrideRedirect | CWBackPixmap, &attrs);
        gc_ = XCreateGC(d_, window_, 0, nullptr);
        XMapRaised(d_, window_);
        XSync(d_, False);
    }
    // A line of typing: a 480x40 field in one of two colours.
    void drawPart() {
        XSetForeground(d_, gc_, (++n_ % 2) ? 0xf0f0f0 : 0x202020);
        XFillRectangle(d_, window_, gc_, 400, 300, 480, 40);
        XSync(d_, False);
    }
    // The whole picture again, shifted by one pixel from the last time.
    void drawWhole() {
        XCopyArea(d_, pictures_[++n_ % 2], window_, gc_, 0, 0, kW, kH, 0, 0);
        XSync(d_, False);
    }

private:
    Display* d_;
    Pixmap pictures_[2] {};
    Window window_ = 0;
    GC gc_ {};
    int n_ = 0;
};

// The server's copy alone: XShmGetImage of the whole root into a segment attached once, the
// average of `rounds` reads in ms; 0 when MIT-SHM does not work.
double bareShmReadMs(const std::string& display, int rounds) {
    cv_x11::XDisplayConnection x(display);
    Display* d = x.display();
    if (!x || !XShmQueryExtension(d)) return 0;
    const int screen = DefaultScreen(d);
    XShmSegmentInfo info {};
    XImage* image = XShmCreateImage(d, DefaultVisual(d, screen), static_cast<unsigned>(DefaultDepth(d, screen)),
                                    ZPixmap, nullptr, &info, kW, kH);
    if (!image) return 0;
    info.shmid = shmget(IPC_PRIVATE, static_cast<size_t>(image->bytes_per_line) * image->height, IPC_CREAT | 0600);
    info.shmaddr = image->data = static_cast<char*>(shmat(info.shmid, nullptr, 0));
    info.readOnly = False;
    XShmAttach(d, &info);
    XSync(d, False);
    shmctl(info.shmid, IPC_RMID, nullptr);
    XShmGetImage(d, x.root(), image, 0, 0, AllPlanes);
    const auto t0 = Clock::now();
    for (int i = 0; i < rounds; ++i) XShmGetImage(d, x.root(), image, 0, 0, AllPlanes);
    const double each = ms(Clock::now() - t0) / rounds;
    XShmDetach(d, &info);
    XSync(d, False);
    shmdt(info.shmaddr);
    image->data = nullptr;
    XDestroyImage(image);
    return each;
}

} // namespace

int main() {
    pid_t xvfb = -1;
    const std::string display = startXvfb(&xvfb);
    if (display.empty()) {
        std::printf("bench_monitor: Xvfb not available\n");
        return 1;
    }
    setenv("DISPLAY", display.c_str(), 1);
    unsetenv("WAYLAND_DISPLAY");
    char tmpl[] = "/tmp/cvbenchmonitor.XXXXXX";
    const std::string dir = ::mkdtemp(tmpl) ? tmpl : "/tmp";
    setenv("LOCALAPPDATA", dir.c_str(), 1);
    int failures = 0;
    cv_bench::Verdicts verdicts;
    {
        cv_x11::XDisplayConnection x(display);
        Scene scene(x);
        std::this_thread::sleep_for(std::chrono::milliseconds(300));

        // The first capture opens the display connection and the shared-memory segment, the later
        // ones reuse them as the monitor does. Each case's time is the whole capture call.
        cv_agent::CapturedFrame frame;
        std::string error, webp, png, jpeg;
        const int rounds = 8;
        double firstMs = 0, oneShotMs = 0;
        cv_agent::ScreenCapturer capturer;
        {
            auto t0 = Clock::now();
            if (!capturer.capture(&frame, &error)) {
                std::printf("capture failed: %s\n", error.c_str());
                ++failures;
            }
            firstMs = ms(Clock::now() - t0);
            t0 = Clock::now();
            cv_agent::CapturedFrame once;
            cv_agent::captureVirtualScreen(&once, &error);
            oneShotMs = ms(Clock::now() - t0);
        }
        // Average ms of a capture after `draw`, and of its encoding to WebP when `encode`; beside
        // them the medians of the rounds' encodings and of capture + encoding, to set beside the
        // median of as many cwebp runs (one slow round on a shared machine moves a mean). `after`
        // runs after each round's timing, the frame still held.
        struct Times {
            double captureMs = 0, readMs = 0, encodeMs = 0;
            int64_t pixels = 0;
            std::vector<double> encodes, totals;
        };
        const auto captures = [&](const std::function<void()>& draw, bool encode,
                                  const std::function<void(int)>& after = nullptr) {
            Times t;
            for (int i = 0; i < rounds && failures == 0; ++i) {
                if (draw) draw();
                const auto t0 = Clock::now();
                if (!capturer.capture(&frame, &error)) {
                    std::printf("capture failed: %s\n", error.c_str());
                    ++failures;
                    break;
                }
                const auto t1 = Clock::now();
                t.captureMs += ms(t1 - t0) / rounds;
                t.readMs += capturer.lastReadMs() / rounds;
                t.pixels += capturer.lastReadPixels() / rounds;
                if (encode) {
                    cv_agent::encodeWebp(frame, 85, false, &webp, &error);
                    const auto t2 = Clock::now();
                    t.encodeMs += ms(t2 - t1) / rounds;
                    t.encodes.push_back(ms(t2 - t1));
                    t.totals.push_back(ms(t2 - t0));
                }
                if (after) after(i);
                // As the monitor does: the frame is let go once encoded.
                if (i + 1 < rounds) frame.reset();
            }
            return t;
        };
        const Times still = captures(nullptr, false);
        const Times part = captures([&] { scene.drawPart(); }, false);
        // cwebp on the first whole-screen frame written as PNG, run once after each of our rounds:
        // a load that comes and goes on a shared machine then falls on both sides alike.
        const std::string cwebp = findOnPath("cwebp");
        const std::string pngPath = dir + "/frame.png", outPath = dir + "/frame.webp";
        const std::string cmd = "'" + cwebp + "' -quiet -q 85 '" + pngPath + "' -o '" + outPath + "'";
        std::string firstWebp;
        std::vector<double> runs;
        int rc = 0;
        const auto besideCwebp = [&](int i) {
            if (cwebp.empty() || rc != 0) return;
            if (i == 0) {
                cv_agent::encodePng(frame, &png, &error);
                std::ofstream(pngPath, std::ios::binary) << png;
                firstWebp = webp;
            }
            const auto t0 = Clock::now();
            rc = std::system(cmd.c_str());
            runs.push_back(ms(Clock::now() - t0));
        };
        const Times whole = captures([&] { scene.drawWhole(); }, true, besideCwebp);
        const double bareMs = bareShmReadMs(display, rounds);
        std::printf("capture 1920x1080 (%s, changes %s), first %.1f ms, a connection per capture %.1f ms; kept open:\n",
                    cv_agent::lastCaptureMethod().c_str(), capturer.tracksChanges() ? "tracked" : "not tracked",
                    firstMs, oneShotMs);
        const auto row = [](const char* what, const Times& t) {
            std::printf("  %-28s %7.3f ms  (reading and converting %7.3f ms, %9lld pixels read)\n", what, t.captureMs,
                        t.readMs, static_cast<long long>(t.pixels));
        };
        row("nothing drawn since", still);
        row("a 480x40 part drawn", part);
        row("the whole screen drawn", whole);
        std::printf("  bare XShmGetImage of the whole screen (the server's copy): %.3f ms; whole-screen capture / bare %.2f\n",
                    bareMs, bareMs > 0 ? whole.captureMs / bareMs : 0.0);
        const double encodeMedianMs = median(whole.encodes), totalMedianMs = median(whole.totals);
        std::printf("webp q85 encode:          %8.1f ms  %8zu bytes, the first frame %zu (median of %zu: %.1f ms, with the capture %.1f ms)\n",
                    whole.encodeMs, webp.size(), firstWebp.size(), whole.encodes.size(), encodeMedianMs, totalMedianMs);
        verdicts.below("kept-open capture, nothing drawn since the last, ms", still.captureMs, 1.0);
        verdicts.below("kept-open capture, a 480x40 part drawn, ms", part.captureMs, 1.0);
        if (cwebp.empty()) {
            std::printf("cwebp not installed (Debian package webp): no comparison\n");
            verdicts.holds("capture + encode against cwebp", false, "cwebp missing");
        } else {
            // The median of as many runs as our rounds, set beside our median.
            const double cwebpMs = median(runs);
            const auto size = rc == 0 ? std::filesystem::file_size(outPath) : 0;
            std::printf("cwebp -q 85 (PNG in, process, median of %zu): %8.1f ms  %8ju bytes\n", runs.size(), cwebpMs, static_cast<uintmax_t>(size));
            if (size > 0) {
                std::printf("ratio ours/cwebp (medians): time %.2f (capture of the whole drawn screen included %.2f)  size %.2f\n",
                            encodeMedianMs / cwebpMs, totalMedianMs / cwebpMs,
                            static_cast<double>(firstWebp.size()) / static_cast<double>(size));
                verdicts.atMost("capture + encode / cwebp time", totalMedianMs / cwebpMs, 0.8);
                // The same frame at the same settings: the same file, byte for byte.
                std::ifstream in(outPath, std::ios::binary);
                const std::string theirs((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
                verdicts.holds("WebP bytes equal cwebp's", theirs == firstWebp);
            } else {
                verdicts.holds("capture + encode against cwebp", false, "cwebp failed");
            }
        }

        // One bare capture and JPEG encoding: its CPU seconds.
        double c0 = cpuSeconds();
        cv_agent::captureVirtualScreen(&frame, &error);
        cv_agent::encodeJpeg(frame, 85, &jpeg, &error);
        const double bare = cpuSeconds() - c0;
        frame.reset();

        // A Monitor armed for 5 s at the default policy with monitoring and screenshots on.
        httplib::Server sink;
        std::atomic<int> received{0};
        sink.Post("/api/mivo/student/upload/screen", [&](const httplib::Request&, httplib::Response& res) {
            ++received;
            res.set_content(R"({"code":"0"})", "application/json");
        });
        const int port = sink.bind_to_any_port("127.0.0.1");
        std::thread server = cv_common::serveInBackground(sink);
        cv_common::PathCfg::instance().init("corvelware", "cv_agent_mivo");
        cv_agent::MonitorCredentials::instance().updateFromLogin(
            nlohmann::json::parse(R"({"data":{"serviceInfo":{"id":"s"},"studentInfo":{"studentCode":"B1"},"token":"t"}})"), "");
        {
            cv_agent::Monitor monitor;
            monitor.setTeacherHostProvider([] { return std::string(); });
            cv_agent::AgentMonitorPolicy policy;
            policy.enabled = true;
            policy.screenshot.enabled = true;
            monitor.init(policy, "127.0.0.1", port, "/api/mivo");
            monitor.start();
            c0 = cpuSeconds();
            const auto t0 = Clock::now();
            monitor.arm(true, "command", "bench");
            std::this_thread::sleep_for(std::chrono::seconds(5));
            const double armed = cpuSeconds() - c0;
            const double wall = ms(Clock::now() - t0) / 1000;
            std::printf("monitor armed %.1f s: %.3f CPU s (%d upload(s), outbox %zu)\n", wall, armed, received.load(),
                        cv_agent::listOutbox().size());
            std::printf("one bare capture + jpeg: %.3f CPU s; ratio armed/bare %.2f\n", bare, bare > 0 ? armed / bare : 0.0);
            verdicts.holds("armed monitor uploaded its capture", received.load() >= 1);
            monitor.stop();
        }
        sink.stop();
        server.join();
    }
    kill(xvfb, SIGTERM);
    waitpid(xvfb, nullptr, 0);
    std::filesystem::remove_all(dir);
    verdicts.holds("captures without failure", failures == 0);
    return verdicts.exitCode();
}
