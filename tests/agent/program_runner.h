// Starting the built agent (and the guard holder) as programs from the tests: each gets its own
// environment additions, standard input on a pipe, standard output and error collected; and the
// tests' wait for a condition.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/test_support.h"

namespace cv_test {

class Program {
public:
    Program() = default;
    ~Program() {
        if (pid_ > 0) {
            ::kill(pid_, SIGKILL);
            int st = 0;
            ::waitpid(pid_, &st, 0);
        }
        closeFd(in_);
        closeFd(out_);
        closeFd(err_);
    }
    Program(const Program&) = delete;
    Program& operator=(const Program&) = delete;

    // Starts `path` with the arguments; `env` entries are added to (or replace) the inherited
    // environment.
    bool start(const std::string& path, const std::vector<std::string>& args,
               const std::map<std::string, std::string>& env) {
        int inPipe[2], outPipe[2], errPipe[2];
        if (::pipe2(inPipe, O_CLOEXEC) != 0 || ::pipe2(outPipe, O_CLOEXEC) != 0 || ::pipe2(errPipe, O_CLOEXEC) != 0)
            return false;
        std::vector<std::string> argStore{path};
        argStore.insert(argStore.end(), args.begin(), args.end());
        std::vector<char*> argv;
        for (std::string& a : argStore) argv.push_back(&a[0]);
        argv.push_back(nullptr);
        pid_ = ::fork();
        if (pid_ < 0) return false;
        if (pid_ == 0) {
            ::dup2(inPipe[0], 0);
            ::dup2(outPipe[1], 1);
            ::dup2(errPipe[1], 2);
            for (const auto& kv : env) ::setenv(kv.first.c_str(), kv.second.c_str(), 1);
            ::execv(path.c_str(), argv.data());
            ::_exit(127);
        }
        ::close(inPipe[0]);
        ::close(outPipe[1]);
        ::close(errPipe[1]);
        in_ = inPipe[1];
        out_ = outPipe[0];
        err_ = errPipe[0];
        ::fcntl(out_, F_SETFL, O_NONBLOCK);
        ::fcntl(err_, F_SETFL, O_NONBLOCK);
        return true;
    }

    // Waits for the exit; the exit code, 128 + signal, or -1 on time-out.
    int wait(int timeoutMs) {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
        for (;;) {
            drain();
            int st = 0;
            const pid_t r = ::waitpid(pid_, &st, WNOHANG);
            if (r == pid_) {
                pid_ = -1;
                drain();
                return WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
            }
            if (std::chrono::steady_clock::now() >= deadline) return -1;
            ::usleep(5000);
        }
    }

    // Waits until standard output holds `text` (true) or the time runs out.
    bool waitForOutput(const std::string& text, int timeoutMs) {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
        while (std::chrono::steady_clock::now() < deadline) {
            drain();
            if (out.find(text) != std::string::npos) return true;
            pollfd p{out_, POLLIN, 0};
            ::poll(&p, 1, 20);
        }
        drain();
        return out.find(text) != std::string::npos;
    }

    void closeStdin() { closeFd(in_); }
    void kill(int sig) {
        if (pid_ > 0) ::kill(pid_, sig);
    }
    pid_t pid() const { return pid_; }

    std::string out;
    std::string err;

private:
    static void closeFd(int& fd) {
        if (fd >= 0) ::close(fd);
        fd = -1;
    }
    void drain() {
        char buf[4096];
        for (int* fd : {&out_, &err_}) {
            if (*fd < 0) continue;
            for (;;) {
                const ssize_t n = ::read(*fd, buf, sizeof buf);
                if (n <= 0) break;
                (fd == &out_ ? out : err).append(buf, static_cast<size_t>(n));
            }
        }
    }

    pid_t pid_ = -1;
    int in_ = -1;
    int out_ = -1;
    int err_ = -1;
};

// Reads a program's output all along, so that it never blocks on a full pipe.
class Drained {
public:
    explicit Drained(Program& p) : p_(p), t_([this] {
        while (!stop_) p_.waitForOutput("\x01", 50);
    }) {}
    ~Drained() {
        stop_ = true;
        t_.join();
    }

private:
    Program& p_;
    std::atomic<bool> stop_{false};
    std::thread t_;
};

} // namespace cv_test
