// The SDK's process, port and program-file services on Linux (see sys_utils.h).
#include "op/wpssdk/sys_utils.h"

#include "common/child_process.h"
#include "common/cv_file.h"
#include "common/platform/process_list.h"
#include "op/wpssdk/sdk_log.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <vector>

namespace cv_wpssdk {

namespace {

char lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

bool equalNoCase(const std::string& a, const std::string& b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i)
        if (lower(a[i]) != lower(b[i])) return false;
    return true;
}

bool endsWithNoCase(const std::string& s, const std::string& suffix) {
    return s.size() >= suffix.size() && equalNoCase(s.substr(s.size() - suffix.size()), suffix);
}

// Splits a command line into arguments: blanks separate, double quotes group (and are dropped).
std::vector<std::string> splitCommandLine(const std::string& line) {
    std::vector<std::string> args;
    std::string current;
    bool inQuotes = false;
    bool have = false;
    for (char c : line) {
        if (c == '"') {
            inQuotes = !inQuotes;
            have = true;
        } else if (!inQuotes && (c == ' ' || c == '\t')) {
            if (have) args.push_back(current);
            current.clear();
            have = false;
        } else {
            current.push_back(c);
            have = true;
        }
    }
    if (have) args.push_back(current);
    return args;
}

// A program named without a folder is looked up on PATH; one with a folder is taken as it is.
std::string resolveProgram(const std::string& program) {
    if (program.find('/') != std::string::npos) return program;
    const char* path = std::getenv("PATH");
    const std::string dirs = path ? path : "/usr/local/bin:/usr/bin:/bin";
    size_t start = 0;
    for (;;) {
        const size_t colon = dirs.find(':', start);
        std::string dir = dirs.substr(start, colon == std::string::npos ? std::string::npos : colon - start);
        if (dir.empty()) dir = ".";
        const std::string candidate = dir + "/" + program;
        if (::access(candidate.c_str(), X_OK) == 0 && cv_common::CvFile::isFile(candidate)) return candidate;
        if (colon == std::string::npos) break;
        start = colon + 1;
    }
    return program;
}

// The scheme of a URL ("ksoWPSCloudSvr" of "ksoWPSCloudSvr://start=..."), or empty.
std::string urlScheme(const std::string& url) {
    const size_t colon = url.find(':');
    if (colon == std::string::npos || colon == 0) return std::string();
    for (size_t i = 0; i < colon; ++i) {
        const char c = url[i];
        const bool alpha = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
        const bool other = (c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.';
        if (!alpha && !(i > 0 && other)) return std::string();
    }
    return url.substr(0, colon);
}

bool isCommandProcessor(const std::string& program) {
    const size_t slash = program.find_last_of("/\\");
    const std::string base = slash == std::string::npos ? program : program.substr(slash + 1);
    return equalNoCase(base, "cmd.exe") || equalNoCase(base, "cmd");
}

// "cmd.exe /c start <url>": the arguments of the program registered for the URL's scheme, with
// "%1" in them taken by the URL. The template is split before the URL goes in, so the URL is
// never more than the arguments it was registered for. False when the form or scheme is unknown.
bool resolveStartCommand(const std::vector<std::string>& args, std::vector<std::string>* out) {
    if (args.size() != 4 || !equalNoCase(args[1], "/c") || !equalNoCase(args[2], "start")) {
        WPSSDK_LOG << "[execDetached] unsupported command processor form";
        return false;
    }
    const std::string& url = args[3];
    const std::string scheme = urlScheme(url);
    const std::string command =
        scheme.empty() ? std::string() : readRegistryValue("HKEY_CLASSES_ROOT\\" + scheme + "\\shell\\open\\command", "");
    if (command.empty()) {
        WPSSDK_LOG << "[execDetached] no program registered for the URL scheme:" << scheme;
        return false;
    }
    *out = splitCommandLine(command);
    for (std::string& a : *out) {
        size_t at = 0;
        while ((at = a.find("%1", at)) != std::string::npos) {
            a.replace(at, 2, url);
            at += url.size();
        }
    }
    return !out->empty();
}

int openProcess(int64_t pid) {
#ifdef SYS_pidfd_open
    const long fd = ::syscall(SYS_pidfd_open, static_cast<pid_t>(pid), 0);
    if (fd >= 0) return static_cast<int>(fd);
    if (errno != ENOSYS) return -1;
#endif
    // Without process descriptors the pid itself stands for the open process.
    return ::kill(static_cast<pid_t>(pid), 0) == 0 ? -2 : -1;
}

bool endProcess(int handle, int64_t pid) {
#ifdef SYS_pidfd_send_signal
    if (handle >= 0) return ::syscall(SYS_pidfd_send_signal, handle, SIGKILL, nullptr, 0) == 0;
#endif
    return ::kill(static_cast<pid_t>(pid), SIGKILL) == 0;
}

void closeProcess(int handle) {
    if (handle >= 0) ::close(handle);
}

// This user's processes that share this process's data root, without this process.
bool ownProcesses(std::vector<cv_common::platform::ProcessEntry>* out) {
    std::vector<cv_common::platform::ProcessEntry> all;
    if (!cv_common::platform::listProcesses(&all)) return false;
    const std::string root = cv_common::platform::currentDataRoot();
    const int64_t uid = static_cast<int64_t>(::getuid());
    const int64_t self = static_cast<int64_t>(::getpid());
    out->clear();
    if (root.empty()) return true;
    for (auto& p : all)
        if (p.uid == uid && p.pid != self && p.dataRoot == root) out->push_back(std::move(p));
    return true;
}

// Opens the listed process, making sure the pid still names a process of that name.
int openListed(const cv_common::platform::ProcessEntry& p) {
    const int handle = openProcess(p.pid);
    if (handle == -1) return -1;
    if (cv_common::platform::readProcessName("/proc/" + std::to_string(p.pid)) != p.name) {
        closeProcess(handle);
        return -1;
    }
    return handle;
}

} // namespace

uint64_t processStartTime(int64_t pid) {
    if (pid <= 0) return 0;
    std::string stat;
    if (!cv_common::CvFile::readFile("/proc/" + std::to_string(pid) + "/stat", stat)) return 0;
    // The name in parentheses may hold spaces and ')': the fields start after the last ')'.
    const size_t close = stat.rfind(')');
    if (close == std::string::npos) return 0;
    // From there: state (3rd field) ... starttime (22nd field).
    size_t at = close + 1;
    for (int field = 3; field <= 22; ++field) {
        while (at < stat.size() && stat[at] == ' ') ++at;
        const size_t end = stat.find(' ', at);
        if (field == 3 && stat.compare(at, 1, "Z") == 0) return 0;   // ended, not yet collected
        if (field == 22) {
            const std::string text = stat.substr(at, end == std::string::npos ? std::string::npos : end - at);
            if (text.empty() || text.find_first_not_of("0123456789") != std::string::npos) return 0;
            return std::strtoull(text.c_str(), nullptr, 10);
        }
        if (end == std::string::npos) return 0;
        at = end;
    }
    return 0;
}

std::string execCommand(const std::string& command) {
    FILE* pipe = ::popen(command.c_str(), "r");
    if (!pipe) {
        WPSSDK_LOG << "[execCommand] popen failed for: " << command;
        return std::string();
    }
    std::string out;
    char buf[4096];
    while (std::fgets(buf, sizeof buf, pipe)) out += buf;
    const int status = ::pclose(pipe);
    int code = status;
    if (status != -1) code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    if (code != 0) WPSSDK_LOG << "[execCommand] command '" << command << "' exited with code " << code;
    return out;
}

bool execDetached(const std::string& command) {
    std::vector<std::string> args = splitCommandLine(command);
    bool ok = !args.empty();
    if (ok && isCommandProcessor(args[0])) {
        std::vector<std::string> resolved;
        ok = resolveStartCommand(args, &resolved);
        args = resolved;
    }
    if (ok) {
        const std::string program = resolveProgram(args[0]);
        const std::vector<std::string> rest(args.begin() + 1, args.end());
        cv_common::ChildProcess child;
        std::string error;
        ok = child.spawnDetached(program, rest, "/dev/null", "/dev/null", &error);
    }
    if (!ok) {
        WPSSDK_LOG << "[execDetached] CreateProcess failed for: " << command;
        return false;
    }
    WPSSDK_LOG << "[execDetached] launched detached: " << command;
    return true;
}

bool isPortOpen(const std::string& host, int port, int timeoutMs) {
    struct sockaddr_in addr {};
    addr.sin_family = AF_INET;
    if (port < 0 || port > 65535 || ::inet_pton(AF_INET, host.c_str(), &addr.sin_addr) != 1) return false;
    addr.sin_port = htons(static_cast<uint16_t>(port));
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        WPSSDK_LOG << "[isPortOpen] socket creation failed";
        return false;
    }
    bool open = false;
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) == 0) {
        open = true;
    } else if (errno == EINPROGRESS) {
        struct pollfd pfd {fd, POLLOUT, 0};
        int rc;
        do {
            rc = ::poll(&pfd, 1, timeoutMs < 0 ? 0 : timeoutMs);
        } while (rc < 0 && errno == EINTR);
        if (rc > 0) {
            int err = -1;
            socklen_t len = sizeof err;
            open = ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) == 0 && err == 0;
        }
    }
    ::close(fd);
    return open;
}

bool killProcess(const std::string& part) {
    std::vector<cv_common::platform::ProcessEntry> list;
    if (!ownProcesses(&list)) {
        WPSSDK_LOG << "[killProcess] CreateToolhelp32Snapshot failed";
        return false;
    }
    bool matched = false;
    if (!part.empty()) {
        for (const auto& p : list) {
            if (p.name.find(part) == std::string::npos) continue;
            const int handle = openListed(p);
            if (handle == -1) continue;
            matched = true;
            if (endProcess(handle, p.pid))
                WPSSDK_LOG << "[killProcess] terminated PID " << static_cast<long long>(p.pid);
            else
                WPSSDK_LOG << "[killProcess] failed to terminate PID " << static_cast<long long>(p.pid);
            closeProcess(handle);
        }
    }
    if (matched) {
        WPSSDK_LOG << "[killProcess] killed: " << part;
        return true;
    }
    WPSSDK_LOG << "[killProcess] no process matched: " << part;
    return false;
}

bool killProcessExact(const std::string& name) {
    if (name.empty()) return false;
    std::vector<cv_common::platform::ProcessEntry> list;
    if (!ownProcesses(&list)) {
        WPSSDK_LOG << "[killProcessExact] CreateToolhelp32Snapshot failed";
        return false;
    }
    const std::string image = endsWithNoCase(name, ".exe") ? name : name + ".exe";
    bool ended = false;
    for (const auto& p : list) {
        if (!equalNoCase(p.name, image)) continue;
        const int handle = openListed(p);
        if (handle == -1) continue;
        if (endProcess(handle, p.pid)) {
            WPSSDK_LOG << "[killProcessExact] terminated PID " << static_cast<long long>(p.pid) << "(" << name << ")";
            ended = true;
        } else {
            WPSSDK_LOG << "[killProcessExact] failed to terminate PID " << static_cast<long long>(p.pid) << "("
                       << name << ")";
        }
        closeProcess(handle);
    }
    if (!ended) WPSSDK_LOG << "[killProcessExact] no process matched: " << name;
    return ended;
}

std::string programFileVersion(const std::string& programPath) {
    std::string text;
    if (programPath.empty() || !cv_common::CvFile::readFile(programPath + ".version", text)) return std::string();
    auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; };
    size_t b = 0, e = text.size();
    while (b < e && blank(text[b])) ++b;
    while (e > b && blank(text[e - 1])) --e;
    return text.substr(b, e - b);
}

} // namespace cv_wpssdk
