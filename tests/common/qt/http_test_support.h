// Shared pieces of the HTTP client tests: the application object Qt networking needs, a
// cpp-httplib server on 127.0.0.1 with a free port, a raw TCP server for answers httplib cannot
// give, stderr capture of log lines and the facade's test configuration.
#pragma once

#include "common/cv_log.h"
#include "common/qt/http.h"
#include "tests/common/loopback_servers.h"
#include "tests/support/log_capture.h"
#include "tests/support/qt_test_app.h"
#include "tests/support/qt_test_helpers.h"

#include <gtest/gtest.h>
#include <httplib.h>

#include <QCoreApplication>
#include <QString>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <thread>

namespace http_test {

using cv_test::ensureApp;

using cv_test::q;

using cv_test::countOf;

using cv_test::LogCapture;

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

// The loopback httplib server; handlers that hold a reply back wait on holdUntilReleased(), and
// destruction releases them and stops the server while the lock they wait on still exists.
class LocalServer : public loopback::LocalServer {
public:
    ~LocalServer() {
        release();
        stop();
    }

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

private:
    std::mutex mutex_;
    std::condition_variable cv_;
    bool released_ = false;
};

// The raw loopback server (writes `reply` verbatim after the request head).
class RawServer : public loopback::RawServer {
public:
    using loopback::RawServer::RawServer;
    QString qurl(const std::string& path) const { return q(url(path)); }
};

} // namespace http_test
