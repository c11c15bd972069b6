// Serving a bound httplib::Server on a thread of its own. httplib's stop() does nothing until the
// listening loop runs, so a stop() that came first would leave the thread in accept() for ever:
// serveInBackground returns only once the server listens (or its loop has already ended).
//
//   const int port = server.bind_to_any_port("127.0.0.1");
//   std::thread thread = cv_common::serveInBackground(server);
//   ...
//   server.stop();
//   thread.join();
#pragma once

#include <httplib.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <thread>

namespace cv_common {

inline std::thread serveInBackground(httplib::Server& server) {
    auto ended = std::make_shared<std::atomic<bool>>(false);
    std::thread thread([&server, ended] {
        server.listen_after_bind();
        *ended = true;
    });
    while (!server.is_running() && !*ended) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    return thread;
}

} // namespace cv_common
