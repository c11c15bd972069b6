// Shared pieces of the HTTP client tests: the application object Qt networking needs, a
// cpp-httplib server on 127.0.0.1 with a free port, a raw TCP server for answers httplib cannot
// give, stderr capture of log lines and the facade's test configuration.
#pragma once

#include "common/cv_log.h"
#include "common/qt/http.h"

#include <gtest/gtest.h>
#include <httplib.h>

#include <QCoreApplication>
#include <QString>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <thread>

namespace http_test {

inline void ensureApp() {
    if (QCoreApplication::instance()) return;
    static int argc = 1;
    static char name[] = "tests_common_qt";
    static char* argv[] = {name, nullptr};
    new QCoreApplication(argc, argv);   // lives for the whole test run
}

inline QString q(const std::string& s) { return QString::fromStdString(s); }

inline int countOf(const std::string& text, const std::string& what) {
    int n = 0;
    for (size_t pos = text.find(what); pos != std::string::npos; pos = text.find(what, pos + 1)) ++n;
    return n;
}

// Log lines land on standard error while the log facade is not initialised.
class LogCapture {
public:
    LogCapture() {
        if (cv_common::CvLog::instance().isInitialized()) cv_common::CvLog::instance().shutdown();
        testing::internal::CaptureStderr();
    }
    ~LogCapture() {
        if (!taken_) testing::internal::GetCapturedStderr();
    }
    std::string take() {
        taken_ = true;
        return testing::internal::GetCapturedStderr();
    }

private:
    bool taken_ = false;
};

// Initialises the facade with short pauses and the given retry count.
inline void initHttp(int maxRetries = 0, int intervalMs = 10) {
    ensureApp();
    cv_common_qt::HttpConfig c;
    c.maxRetries = maxRetries;
    c.intervalMs = intervalMs;
    ASSERT_TRUE(cv_common_qt::Http::initialize(c));
}

// The Range header's first byte, and the request's ranges cleared so that a handler answers
// exactly what it sets (httplib would otherwise cut the body itself).
inline long long takeRangeStart(const httplib::Request& req) {
    const_cast<httplib::Request&>(req).ranges.clear();
    const std::string r = req.get_header_value("Range");
    if (r.rfind("bytes=", 0) != 0) return -1;
    return std::stoll(r.substr(6));
}

// httplib server on 127.0.0.1; one request per connection, so stopping never waits for idle
// keep-alive connections. Handlers that hold a reply back wait on holdUntilReleased().
class LocalServer {
public:
    LocalServer() {
        server_.set_keep_alive_max_count(1);
        port_ = server_.bind_to_any_port("127.0.0.1");
        thread_ = std::thread([this] { server_.listen_after_bind(); });
        // stop() before the loop runs would be lost.
        while (!server_.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    ~LocalServer() {
        release();
        server_.stop();
        if (thread_.joinable()) thread_.join();
    }
    LocalServer(const LocalServer&) = delete;
    LocalServer& operator=(const LocalServer&) = delete;

    httplib::Server& server() { return server_; }
    int port() const { return port_; }
    std::string url(const std::string& path) const { return "http://127.0.0.1:" + std::to_string(port_) + path; }
    QString qurl(const std::string& path) const { return q(url(path)); }

    // Blocks a handler until release() (or 3 s).
    void holdUntilReleased() {
        std::unique_lock<std::mutex> lock(mutex_);
        cv_.wait_for(lock, std::chrono::seconds(3), [this] { return released_; });
    }
    void release() {
        std::lock_guard<std::mutex> lock(mutex_);
        released_ = true;
        cv_.notify_all();
    }

    // Requests seen (handlers count themselves with hit()).
    void hit() { ++hits_; }
    int hits() const { return hits_; }

private:
    httplib::Server server_;
    int port_ = 0;
    std::thread thread_;
    std::mutex mutex_;
    std::condition_variable cv_;
    bool released_ = false;
    std::atomic<int> hits_{0};
};

// Accepts connections on 127.0.0.1, reads the request head and writes `reply` verbatim (an empty
// reply closes the connection at once).
class RawServer {
public:
    explicit RawServer(std::string reply) : reply_(std::move(reply)) {
        fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
        int one = 1;
        ::setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        addr.sin_port = 0;
        ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
        ::listen(fd_, 8);
        socklen_t len = sizeof addr;
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
        port_ = ntohs(addr.sin_port);
        thread_ = std::thread([this] { run(); });
    }
    ~RawServer() {
        stop_ = true;
        ::shutdown(fd_, SHUT_RDWR);
        ::close(fd_);
        if (thread_.joinable()) thread_.join();
    }
    RawServer(const RawServer&) = delete;
    RawServer& operator=(const RawServer&) = delete;

    QString qurl(const std::string& path) const {
        return q("http://127.0.0.1:" + std::to_string(port_) + path);
    }

private:
    void run() {
        while (!stop_) {
            const int c = ::accept(fd_, nullptr, nullptr);
            if (c < 0) return;
            if (!reply_.empty()) {
                std::string head;
                char buf[1024];
                while (head.find("\r\n\r\n") == std::string::npos) {
                    const ssize_t n = ::recv(c, buf, sizeof buf, 0);
                    if (n <= 0) break;
                    head.append(buf, static_cast<size_t>(n));
                }
                ::send(c, reply_.data(), reply_.size(), MSG_NOSIGNAL);
            }
            ::shutdown(c, SHUT_RDWR);
            ::close(c);
        }
    }

    std::string reply_;
    int fd_ = -1;
    int port_ = 0;
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

} // namespace http_test
