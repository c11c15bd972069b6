// Loopback peers for the discovery tests: a fake console answering GET /api/health, and raw
// listeners that stay silent or trickle a never-ending head.
#pragma once

#include <gtest/gtest.h>
#include <httplib.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <mutex>
#include <string>
#include <thread>

namespace cv_discovery_test {

// A fake console on one loopback address: GET /api/health answers with what the test set.
class FakeConsole {
public:
    // port 0: a free one.
    explicit FakeConsole(const std::string& address, int port = 0) : address_(address) {
        server_.Get("/api/health", [this](const httplib::Request&, httplib::Response& res) {
            ++hits_;
            if (onHit_) onHit_();
            std::lock_guard<std::mutex> lock(mu_);
            res.status = status_;
            if (chunkedBytes_ > 0) {
                const size_t total = chunkedBytes_;
                res.set_chunked_content_provider("application/json", [total](size_t offset, httplib::DataSink& sink) {
                    if (offset >= total) {
                        sink.done();
                        return true;
                    }
                    const std::string piece(16384, ' ');
                    return sink.write(piece.data(), piece.size());
                });
                return;
            }
            res.set_content(body_, contentType_.c_str());
        });
        if (port == 0) {
            const int bound = server_.bind_to_any_port(address_);
            port_ = bound > 0 ? bound : 0;
        } else if (server_.bind_to_port(address_.c_str(), port)) {
            port_ = port;
        }
        // A port another socket holds leaves port() 0 for the test to see, and nothing listening.
        if (port_ == 0) return;
        thread_ = std::thread([this] {
            server_.listen_after_bind();
            ended_ = true;
        });
        while (!server_.is_running() && !ended_) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    ~FakeConsole() {
        server_.stop();
        if (thread_.joinable()) thread_.join();
    }
    void answer(int status, const std::string& body, const std::string& type = "application/json", size_t chunked = 0) {
        std::lock_guard<std::mutex> lock(mu_);
        status_ = status;
        body_ = body;
        contentType_ = type;
        chunkedBytes_ = chunked;
    }
    // Runs on the server's thread at every health request, before the answer.
    void setOnHit(std::function<void()> hook) { onHit_ = std::move(hook); }
    int port() const { return port_; }
    int hits() const { return hits_; }

private:
    std::function<void()> onHit_;
    std::string address_;
    httplib::Server server_;
    std::thread thread_;
    std::atomic<bool> ended_{false};
    int port_ = 0;
    std::atomic<int> hits_{0};
    std::mutex mu_;
    int status_ = 200;
    std::string body_;
    std::string contentType_ = "application/json";
    size_t chunkedBytes_ = 0;
};

// A raw listener on a loopback address: accepts nothing (silent) or, in trickle mode, accepts
// and sends a never-ending head one byte at a time. port 0: a free one.
class RawPeer {
public:
    RawPeer(const std::string& address, bool trickle, int port = 0, int backlog = 8) {
        fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        const int one = 1;
        ::setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
        sockaddr_in sa{};
        sa.sin_family = AF_INET;
        sa.sin_port = htons(static_cast<uint16_t>(port));
        ::inet_pton(AF_INET, address.c_str(), &sa.sin_addr);
        ::bind(fd_, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
        ::listen(fd_, backlog);
        socklen_t len = sizeof sa;
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&sa), &len);
        port_ = ntohs(sa.sin_port);
        if (trickle) thread_ = std::thread([this] { trickleLoop(); });
    }
    ~RawPeer() {
        stop_ = true;
        if (thread_.joinable()) thread_.join();
        ::close(fd_);
    }
    int port() const { return port_; }
    int accepted() const { return accepted_; }

private:
    void trickleLoop() {
        const std::string head = "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\n";
        while (!stop_) {
            pollfd p{fd_, POLLIN, 0};
            if (::poll(&p, 1, 20) <= 0) continue;
            const int c = ::accept(fd_, nullptr, nullptr);
            if (c < 0) continue;
            ++accepted_;
            size_t i = 0;
            while (!stop_) {
                const std::string piece = i < head.size() ? head.substr(i, 1) : std::string("X-Pad: 1\r\n");
                ++i;
                if (::send(c, piece.data(), piece.size(), MSG_NOSIGNAL) < 0) break;
                std::this_thread::sleep_for(std::chrono::milliseconds(50));
            }
            ::close(c);
        }
    }
    int fd_ = -1;
    int port_ = 0;
    std::thread thread_;
    std::atomic<bool> stop_{false};
    std::atomic<int> accepted_{0};
};

inline std::string healthReply(const std::string& data, const std::string& code = R"("0")") {
    return R"({"code":)" + code + R"(,"data":)" + data + "}";
}

inline std::string suiteData(const std::string& version, const std::string& extra = std::string()) {
    return R"({"from":"corvelware","version":")" + version + "\"" + extra + "}";
}

} // namespace cv_discovery_test
