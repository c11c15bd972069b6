// s3rver (an S3-compatible server on Node.js) as a child process of a test, and why it cannot run
// here. It is installed into the build tree by the ctest fixture "s3rver_install" (npm ci of
// tests/tools/s3rver); a test executable using it is built with CV_S3RVER_DIR naming that folder.
#pragma once

#include "tests/support/test_support.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>

namespace cloud_test {

inline constexpr char kS3Bucket[] = "cv-sim-s3";

// `node launcher.js` of the installed s3rver with one public bucket, stopped by closing its
// standard input.
class S3rverProcess {
public:
    bool start(const std::string& directory, std::string* error) {
        const std::string launcher = std::string(CV_S3RVER_DIR) + "/launcher.js";
        int in[2], out[2];
        if (::pipe(in) != 0 || ::pipe(out) != 0) return fail(error, "pipe failed");
        pid_ = ::fork();
        if (pid_ < 0) return fail(error, "fork failed");
        if (pid_ == 0) {
            ::dup2(in[0], 0);
            ::dup2(out[1], 1);
            ::close(in[1]);
            ::close(out[0]);
            ::execlp("node", "node", launcher.c_str(), "--directory", directory.c_str(), "--bucket", kS3Bucket,
                     static_cast<char*>(nullptr));
            ::_exit(127);
        }
        ::close(in[0]);
        ::close(out[1]);
        stdin_ = in[1];
        stdout_ = out[0];
        std::string line;
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        while (line.find('\n') == std::string::npos) {
            pollfd p{stdout_, POLLIN, 0};
            const int left = static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                                  deadline - std::chrono::steady_clock::now()).count());
            if (left <= 0 || ::poll(&p, 1, left) <= 0) return fail(error, "s3rver did not report its port");
            char buf[256];
            const ssize_t n = ::read(stdout_, buf, sizeof buf);
            if (n <= 0) return fail(error, "s3rver ended before listening");
            line.append(buf, static_cast<size_t>(n));
        }
        const size_t at = line.find("S3RVER_PORT=");
        if (at == std::string::npos) return fail(error, "unexpected output: " + line);
        port_ = std::atoi(line.c_str() + at + 12);
        return port_ > 0;
    }
    ~S3rverProcess() {
        if (stdin_ >= 0) ::close(stdin_);
        if (pid_ > 0) {
            for (int i = 0; i < 50; ++i) {
                if (::waitpid(pid_, nullptr, WNOHANG) == pid_) {
                    pid_ = -1;
                    break;
                }
                std::this_thread::sleep_for(std::chrono::milliseconds(100));
            }
            if (pid_ > 0) {
                ::kill(pid_, SIGKILL);
                ::waitpid(pid_, nullptr, 0);
            }
        }
        if (stdout_ >= 0) ::close(stdout_);
    }
    int port() const { return port_; }

private:
    static bool fail(std::string* error, const std::string& why) {
        *error = why;
        return false;
    }
    pid_t pid_ = -1;
    int stdin_ = -1;
    int stdout_ = -1;
    int port_ = 0;
};

// Why the tests cannot run here, or empty.
inline std::string missingStore() {
    if (std::system("node --version >/dev/null 2>&1") != 0) return "s3 tests need Node.js with npm (found: none); skipped";
    if (!cv_test::fileExists(std::string(CV_S3RVER_DIR) + "/node_modules/s3rver/package.json"))
        return "s3rver is not installed in " + std::string(CV_S3RVER_DIR) + " (the fixture s3rver_install did not run)";
    return std::string();
}

} // namespace cloud_test
