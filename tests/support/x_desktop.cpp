#include "tests/support/x_desktop.h"

#include "tests/support/test_support.h"

#include <X11/Xlib.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <thread>

extern char** environ;

namespace cv_test {

namespace {

using Clock = std::chrono::steady_clock;

// How long the desktop's programs may take to come up. Only a guard: each step goes on as soon
// as the display answers, the window manager announces itself or the tray holds its selection;
// a loaded two-core machine takes many times the usual second.
constexpr int kDesktopStartGuardMs = 60000;
// One xprop call: it returns as soon as it has printed.
constexpr int kXpropGuardMs = 20000;

// The current environment with DISPLAY replaced (or added).
std::vector<std::string> envWithDisplay(const std::string& display) {
    std::vector<std::string> env;
    for (char** e = environ; *e; ++e)
        if (std::strncmp(*e, "DISPLAY=", 8) != 0) env.emplace_back(*e);
    if (!display.empty()) env.push_back("DISPLAY=" + display);
    return env;
}

std::vector<char*> cstrings(std::vector<std::string>& v) {
    std::vector<char*> out;
    for (std::string& s : v) out.push_back(&s[0]);
    out.push_back(nullptr);
    return out;
}

// Starts argv with stdin and stderr on /dev/null, stdout on `outFd` (-1: /dev/null), and the
// descriptor `extraFd` as 3 when given. -1 when it cannot start.
pid_t spawn(std::vector<std::string> argv, const std::string& display, int outFd, int extraFd = -1) {
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
    if (outFd >= 0) posix_spawn_file_actions_adddup2(&fa, outFd, 1);
    else posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
    if (extraFd >= 0) posix_spawn_file_actions_adddup2(&fa, extraFd, 3);
    posix_spawn_file_actions_addclosefrom_np(&fa, extraFd >= 0 ? 4 : 3);
    std::vector<std::string> env = envWithDisplay(display);
    std::vector<char*> args = cstrings(argv);
    std::vector<char*> envp = cstrings(env);
    pid_t pid = -1;
    const int rc = posix_spawn(&pid, argv[0].c_str(), &fa, nullptr, args.data(), envp.data());
    posix_spawn_file_actions_destroy(&fa);
    return rc == 0 ? pid : -1;
}

bool exited(pid_t pid, int waitMs) {
    const auto end = Clock::now() + std::chrono::milliseconds(waitMs);
    do {
        const pid_t r = waitpid(pid, nullptr, WNOHANG);
        if (r == pid || (r < 0 && errno == ECHILD)) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    } while (Clock::now() < end);
    return false;
}

void end(pid_t& pid) {
    if (pid <= 0) return;
    kill(pid, SIGTERM);
    if (!exited(pid, 3000)) {
        kill(pid, SIGKILL);
        exited(pid, 2000);
    }
    pid = -1;
}

// Reads from fd until `done(text)` holds, the writer closes, or ms pass.
template <typename Done>
std::string readUntil(int fd, int ms, Done done) {
    std::string text;
    const auto deadline = Clock::now() + std::chrono::milliseconds(ms);
    while (!done(text)) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
        if (left <= 0) break;
        pollfd p{fd, POLLIN, 0};
        if (poll(&p, 1, static_cast<int>(left)) <= 0) continue;
        char buf[4096];
        const ssize_t n = read(fd, buf, sizeof buf);
        if (n <= 0) break;
        text.append(buf, static_cast<size_t>(n));
    }
    return text;
}

bool waitUntil(int ms, const std::function<bool()>& done);

} // namespace

std::string findProgram(const std::string& name) {
    const char* path = std::getenv("PATH");
    std::string p = path ? path : "";
    size_t start = 0;
    while (start <= p.size()) {
        size_t stop = p.find(':', start);
        if (stop == std::string::npos) stop = p.size();
        const std::string dir = p.substr(start, stop - start);
        start = stop + 1;
        if (dir.empty()) continue;
        const std::string candidate = dir + "/" + name;
        struct stat st{};
        if (stat(candidate.c_str(), &st) == 0 && S_ISREG(st.st_mode) && access(candidate.c_str(), X_OK) == 0)
            return candidate;
    }
    return std::string();
}

std::string quietChromium(const std::string& dir, std::string* why) {
    struct stat st{};
    if (stat("/usr/bin/chromium", &st) != 0) {
        *why = "chromium not installed";
        return std::string();
    }
    const std::string base = geteuid() == 0 ? std::string(CV_SOURCE_DIR) + "/scripts/root-chromium/chromium"
                                            : std::string("/usr/bin/chromium");
    const std::string home = dir + "/chromium-home";
    const std::string path = dir + "/chromium";
    const std::string script = "#!/bin/sh\n"
                               "export HOME='" + home + "' XDG_CONFIG_HOME='" + home + "/.config' XDG_CACHE_HOME='" +
                               home + "/.cache'\n"
                               "exec '" + base + "' --disable-background-networking --disable-component-update "
                               "--disable-sync --disable-quic --disable-gpu --no-pings --disable-domain-reliability "
                               "--disable-client-side-phishing-detection --disable-default-apps --password-store=basic "
                               "\"$@\"\n";
    if (!writeFile(path, script) || chmod(path.c_str(), 0755) != 0) {
        *why = "cannot write " + path;
        return std::string();
    }
    return path;
}

bool waitForTray(const std::string& display, int ms) {
    Display* d = XOpenDisplay(display.c_str());
    if (!d) return false;
    const Atom selection = XInternAtom(d, "_NET_SYSTEM_TRAY_S0", False);
    const bool up = waitUntil(ms, [&] { return XGetSelectionOwner(d, selection) != None; });
    XCloseDisplay(d);
    return up;
}

int claimUnusedDisplayNumber() {
    for (int n = 200; n < 5000; ++n) {
        const std::string socket = "/tmp/.X11-unix/X" + std::to_string(n);
        const std::string lock = "/tmp/.X" + std::to_string(n) + "-lock";
        if (::access(socket.c_str(), F_OK) == 0 || ::access(lock.c_str(), F_OK) == 0) continue;
        if (claimForTestRun("x11-display-" + std::to_string(n))) return n;
    }
    return -1;
}

XDesktop::~XDesktop() { stop(); }

void XDesktop::stopTray() { end(tray_); }

bool XDesktop::restartTray() {
    end(tray_);
    const std::string trayer = findProgram("trayer");
    if (trayer.empty() || display_.empty()) return false;
    tray_ = spawn({trayer, "--edge", "top", "--SetDockType", "true"}, display_, -1);
    return tray_ > 0 && waitForTray(display_, kDesktopStartGuardMs);
}

void XDesktop::stop() {
    end(tray_);
    end(wm_);
    end(xvfb_);
}

std::string XDesktop::run(const std::vector<std::string>& argv, int timeoutMs) const {
    if (argv.empty()) return std::string();
    std::vector<std::string> a = argv;
    if (a[0].find('/') == std::string::npos) a[0] = findProgram(a[0]);
    if (a[0].empty()) return std::string();
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0) return std::string();
    pid_t pid = spawn(a, display_, fds[1]);
    close(fds[1]);
    std::string out;
    if (pid > 0) out = readUntil(fds[0], timeoutMs, [](const std::string&) { return false; });
    close(fds[0]);
    if (pid > 0) end(pid);
    return out;
}

bool XDesktop::start(const Options& options, std::string* why) {
    const std::string xvfb = findProgram("Xvfb");
    const std::string openbox = findProgram("openbox");
    const std::string trayer = options.withTray ? findProgram("trayer") : std::string();
    if (xvfb.empty() || openbox.empty() || (options.withTray && trayer.empty()) || findProgram("xprop").empty()) {
        *why = options.withTray ? "Xvfb, openbox, trayer or xprop not installed" : "Xvfb, openbox or xprop not installed";
        return false;
    }

    // On a claimed number; -displayfd: Xvfb writes the number once it accepts clients. A server
    // that ends at once found the number taken by a program outside the tests (an abstract socket
    // leaves no file to see): the next claimed number is tried.
    const std::string screen = std::to_string(options.width) + "x" + std::to_string(options.height) + "x" +
                               std::to_string(options.depth);
    std::string number;
    std::string tried;
    for (int attempt = 0; attempt < 5 && number.find('\n') == std::string::npos; ++attempt) {
        const int claimed = claimUnusedDisplayNumber();
        if (claimed < 0) break;
        tried += (tried.empty() ? " on :" : ", :") + std::to_string(claimed);
        int fds[2];
        if (pipe2(fds, O_CLOEXEC) != 0) {
            *why = "pipe failed";
            return false;
        }
        std::vector<std::string> argv = {xvfb, ":" + std::to_string(claimed), "-displayfd", "3", "-screen", "0",
                                         screen, "-nolisten", "tcp"};
        for (const std::string& name : options.extensionsOff) {
            argv.push_back("-extension");
            argv.push_back(name);
        }
        xvfb_ = spawn(argv, std::string(), -1, fds[1]);
        close(fds[1]);
        number = xvfb_ > 0 ? readUntil(fds[0], kDesktopStartGuardMs,
                                       [](const std::string& t) { return t.find('\n') != std::string::npos; })
                           : std::string();
        close(fds[0]);
        if (number.find('\n') == std::string::npos) end(xvfb_);
    }
    if (number.find('\n') == std::string::npos) {
        *why = tried.empty() ? "no free X display number to start Xvfb on" : "Xvfb did not start" + tried;
        stop();
        return false;
    }
    display_ = ":" + number.substr(0, number.find('\n'));

    // A window manager that ends before it announced itself is started again while the guard
    // lasts; the reason then says how it ended.
    const auto wmGuardEnd = Clock::now() + std::chrono::milliseconds(kDesktopStartGuardMs);
    std::string wmEnded;
    bool wmUp = false;
    while (!wmUp && Clock::now() < wmGuardEnd) {
        wm_ = spawn({openbox}, display_, -1);
        if (wm_ <= 0) break;
        int status = 0;
        bool ended = false;
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(wmGuardEnd - Clock::now()).count();
        wmUp = waitUntil(static_cast<int>(left), [&] {
            ended = waitpid(wm_, &status, WNOHANG) == wm_;
            return ended ||
                   run({"xprop", "-root", "_NET_SUPPORTING_WM_CHECK"}, kXpropGuardMs).find("window id") != std::string::npos;
        }) && !ended;
        if (ended) {
            wm_ = -1;
            wmEnded = WIFEXITED(status) ? " (it exited with " + std::to_string(WEXITSTATUS(status)) + ")"
                                        : " (it ended by signal " + std::to_string(WTERMSIG(status)) + ")";
        }
    }
    if (!wmUp) {
        const bool xGone = xvfb_ > 0 && waitpid(xvfb_, nullptr, WNOHANG) == xvfb_;
        if (xGone) xvfb_ = -1;
        *why = "openbox did not start" + wmEnded + (xGone ? "; Xvfb ended" : "");
        stop();
        return false;
    }
    // The window manager announces itself a moment before it manages new windows, and a window
    // mapped in between stays unmanaged for good: a probe window (xev's) is shown until one is
    // in the client list, then closed, and the list is empty again before anything else starts.
    // A probe that stays unlisted is replaced by a new one, each given twice the time of the one
    // before, until the guard runs out: a slow machine gets the long wait it needs, and a probe
    // that came too early does not hold the start up for long.
    const std::string xev = findProgram("xev");
    if (!xev.empty()) {
        const auto listed = [&] {
            const std::string list = run({"xprop", "-root", "_NET_CLIENT_LIST"}, kXpropGuardMs);
            const size_t hash = list.find('#');
            return hash != std::string::npos && list.find("0x", hash) != std::string::npos;
        };
        const auto guardEnd = Clock::now() + std::chrono::milliseconds(kDesktopStartGuardMs);
        bool managed = false;
        for (int waitMs = 2000; !managed && Clock::now() < guardEnd; waitMs *= 2) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(guardEnd - Clock::now()).count();
            pid_t probe = spawn({xev}, display_, -1);
            managed = probe > 0 && waitUntil(static_cast<int>(std::min<long long>(waitMs, left)), listed);
            end(probe);
        }
        if (!managed || !waitUntil(kDesktopStartGuardMs, [&] { return !listed(); })) {
            *why = "openbox does not manage windows";
            stop();
            return false;
        }
    }
    if (options.withTray) {
        if (!restartTray()) {
            *why = "trayer did not start";
            stop();
            return false;
        }
    }
    return true;
}

namespace {

bool waitUntil(int ms, const std::function<bool()>& done) {
    const auto deadline = Clock::now() + std::chrono::milliseconds(ms);
    while (!done()) {
        if (Clock::now() >= deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return true;
}

} // namespace

} // namespace cv_test
