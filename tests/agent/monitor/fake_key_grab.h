// A key-grab layer without an X server: records the grabs, refuses those it is told to, and serves
// until the stop pipe is written or the test drops the connection.
#pragma once

#include "agent/monitor/shortcut_blacklist.h"

#include <poll.h>
#include <unistd.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <utility>
#include <vector>

namespace cv_agent_test {

struct FakeGrabServer {
    std::mutex mu;
    bool display = true;
    std::set<std::pair<std::string, int>> refused;   // (key name, modifier bits)
    std::vector<std::pair<std::string, int>> grabs;   // taken, in order
    int connects = 0;
    int serving = 0;
    std::atomic<bool> dropped{false};

    int servingNow() {
        std::lock_guard<std::mutex> lock(mu);
        return serving;
    }
};

class FakeGrabLayer : public cv_agent::KeyGrabLayer {
public:
    explicit FakeGrabLayer(std::shared_ptr<FakeGrabServer> server) : server_(std::move(server)) {}
    bool connect(std::string* error) override {
        std::lock_guard<std::mutex> lock(server_->mu);
        ++server_->connects;
        if (!server_->display) *error = "no X display";
        return server_->display;
    }
    bool grab(const cv_agent::ShortcutSpec& spec, int modifiers) override {
        std::lock_guard<std::mutex> lock(server_->mu);
        if (server_->refused.count({spec.keyName, modifiers})) return false;
        server_->grabs.push_back({spec.keyName, modifiers});
        return true;
    }
    bool serve(int stopFd) override {
        {
            std::lock_guard<std::mutex> lock(server_->mu);
            ++server_->serving;
        }
        bool stopped = false;
        while (!server_->dropped.load()) {
            pollfd p{stopFd, POLLIN, 0};
            if (::poll(&p, 1, 10) > 0) {
                stopped = true;
                break;
            }
        }
        std::lock_guard<std::mutex> lock(server_->mu);
        --server_->serving;
        return stopped;
    }

private:
    std::shared_ptr<FakeGrabServer> server_;
};

inline cv_agent::KeyGrabLayerFactory fakeGrabFactory(const std::shared_ptr<FakeGrabServer>& server) {
    return [server] { return std::unique_ptr<cv_agent::KeyGrabLayer>(new FakeGrabLayer(server)); };
}

} // namespace cv_agent_test
