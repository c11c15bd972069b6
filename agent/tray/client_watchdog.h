// Holds an HTTP client call to a whole-call deadline: at the deadline the client is stopped, which
// ends the call however slowly the peer sends.
#pragma once

#include <httplib.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

namespace cv_agent {

class ClientWatchdog {
public:
    ClientWatchdog(httplib::Client& client, std::chrono::milliseconds budget)
        : thread_([this, &client, budget] {
              std::unique_lock<std::mutex> lock(mu_);
              if (!cv_.wait_for(lock, budget, [this] { return done_; })) {
                  fired_ = true;
                  client.stop();
              }
          }) {}
    ~ClientWatchdog() { finish(); }
    ClientWatchdog(const ClientWatchdog&) = delete;
    ClientWatchdog& operator=(const ClientWatchdog&) = delete;

    // Ends the watch; true when the deadline had passed.
    bool finish() {
        {
            std::lock_guard<std::mutex> lock(mu_);
            done_ = true;
        }
        cv_.notify_all();
        if (thread_.joinable()) thread_.join();
        return fired_;
    }

private:
    std::mutex mu_;
    std::condition_variable cv_;
    bool done_ = false;
    bool fired_ = false;
    std::thread thread_;
};

} // namespace cv_agent
