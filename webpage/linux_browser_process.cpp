// Linux processes of the launcher: starting the browser, handing a URL to the desktop's opener,
// and telling whether a running process is a browser.
#include "webpage/platform_ops.h"

#include "common/child_process.h"
#include "common/cv_log.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <climits>
#include <thread>

extern char** environ;

namespace cv_webpage {

namespace {

constexpr int kShellOpenWaitMs = 2000;
std::atomic<bool> gQueryWarned{false};

// Starts the opener in a session of its own, output to /dev/null, only the standard descriptors
// inherited. Whatever it starts (often the browser itself, in the foreground) is never ended by
// this process. -1 when it cannot start.
pid_t spawnOpener(const std::string& exe, const std::string& url) {
    posix_spawn_file_actions_t actions;
    posix_spawnattr_t attr;
    if (posix_spawn_file_actions_init(&actions) != 0) return -1;
    if (posix_spawnattr_init(&attr) != 0) {
        posix_spawn_file_actions_destroy(&actions);
        return -1;
    }
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addclosefrom_np(&actions, 3);
    sigset_t none, all;
    sigemptyset(&none);
    sigfillset(&all);
    posix_spawnattr_setsigmask(&attr, &none);
    posix_spawnattr_setsigdefault(&attr, &all);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSID | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
    std::vector<char*> argv{const_cast<char*>(exe.c_str()), const_cast<char*>(url.c_str()), nullptr};
    pid_t pid = -1;
    const int rc = posix_spawn(&pid, exe.c_str(), &actions, &attr, argv.data(), environ);
    posix_spawnattr_destroy(&attr);
    posix_spawn_file_actions_destroy(&actions);
    return rc == 0 ? pid : -1;
}

// True with the exit code (128 + signal) when the child ended within `ms`; otherwise it is
// collected in the background whenever it ends.
bool waitUpTo(pid_t pid, int ms, int* code) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    for (;;) {
        int status = 0;
        const pid_t r = ::waitpid(pid, &status, WNOHANG);
        if (r == pid) {
            *code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
            return true;
        }
        if (r < 0 && errno != EINTR) return false;
        if (std::chrono::steady_clock::now() >= deadline) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    std::thread([pid] {
        while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
        }
    }).detach();
    return false;
}

} // namespace

bool launchBrowser(const BrowserCandidate& candidate, const std::vector<std::string>& argv, int* pid, std::string* text) {
    if (argv.empty()) {
        if (text) *text = "empty argv";
        return false;
    }
    const std::string app = toWideLenient(candidate.exePath.empty() ? argv.front() : candidate.exePath);
    if (app.empty()) {
        if (text) *text = "empty browser path";
        return false;
    }
    std::vector<std::string> args;
    for (size_t i = 1; i < argv.size(); ++i) args.push_back(toWideLenient(argv[i]));

    cv_common::ChildProcess child;
    int64_t started = 0;
    if (!child.spawnDetached(app, args, "/dev/null", "/dev/null", nullptr, &started)) {
        if (text) *text = "CreateProcessW failed";
        return false;
    }
    if (pid) *pid = static_cast<int>(started);
    return true;
}

bool shellOpenUrl(const std::string& url, std::string* text) {
    const std::string u = toWideLenient(url);
    if (u.empty()) {
        if (text) *text = "url conversion failed";
        return false;
    }
    const std::string opener = findOnPath("xdg-open");
    const pid_t pid = opener.empty() ? -1 : spawnOpener(opener, u);
    if (pid <= 0) {
        if (text) *text = "ShellExecuteW failed";
        return false;
    }
    int code = 0;
    if (waitUpTo(pid, kShellOpenWaitMs, &code) && code != 0) {
        if (text) *text = "ShellExecuteW failed";
        return false;
    }
    if (text) *text = "shell open";
    return true;
}

bool isBrowserProcess(int pid) {
    std::string image;
    if (pid > 0) {
        char buf[PATH_MAX + 1];
        const ssize_t n = ::readlink(("/proc/" + std::to_string(pid) + "/exe").c_str(), buf, PATH_MAX);
        if (n > 0) image.assign(buf, static_cast<size_t>(n));
    }
    if (image.empty()) {
        if (!gQueryWarned.exchange(true))
            CVLOG_WARN << "browser: cannot query process name for pid=" << pid << ", treat as non-browser";
        return false;
    }
    return isBrowserExeName(asciiLower(image));
}

} // namespace cv_webpage
