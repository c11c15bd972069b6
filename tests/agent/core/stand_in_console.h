// A loopback stand-in for the teacher console as the agent meets it: "/" (the reachability probe),
// GET "/api/health" (the suite's health reply) and GET "/api/agent/config" with a reply the test
// sets, counting the configuration requests.
#pragma once

#include <httplib.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <string>
#include <thread>

namespace cv_agent_test {

class StandInConsole {
public:
    StandInConsole() {
        server_.Get("/", [](const httplib::Request&, httplib::Response& res) { res.set_content("ok", "text/plain"); });
        server_.Get("/api/health", [](const httplib::Request&, httplib::Response& res) {
            res.set_content(R"({"code":"0","data":{"from":"corvelware","version":"3.0.0","teacherName":"T"}})",
                            "application/json");
        });
        server_.Get("/api/agent/config", [this](const httplib::Request&, httplib::Response& res) {
            ++configHits_;
            int status;
            std::string body;
            int delayMs;
            {
                std::lock_guard<std::mutex> lock(mu_);
                status = status_;
                body = body_;
                delayMs = delayMs_;
            }
            if (delayMs > 0) std::this_thread::sleep_for(std::chrono::milliseconds(delayMs));
            res.status = status;
            res.set_content(body, "application/json");
        });
        port_ = server_.bind_to_any_port("127.0.0.1");
        thread_ = std::thread([this] { server_.listen_after_bind(); });
        while (!server_.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    ~StandInConsole() { stop(); }
    StandInConsole(const StandInConsole&) = delete;
    StandInConsole& operator=(const StandInConsole&) = delete;

    // The reply of GET /api/agent/config.
    void reply(int status, const std::string& body, int delayMs = 0) {
        std::lock_guard<std::mutex> lock(mu_);
        status_ = status;
        body_ = body;
        delayMs_ = delayMs;
    }
    // A successful reply with exists true and the given config object text.
    void config(const std::string& configJson, int delayMs = 0) {
        reply(200, R"({"code":"0","data":{"exists":true,"readError":false,"config":)" + configJson + "}}", delayMs);
    }
    int port() const { return port_; }
    int configHits() const { return configHits_.load(); }
    void stop() {
        server_.stop();
        if (thread_.joinable()) thread_.join();
    }

private:
    httplib::Server server_;
    int port_ = 0;
    std::thread thread_;
    std::mutex mu_;
    int status_ = 200;
    std::string body_ = R"({"code":"0","data":{"exists":false,"readError":false}})";
    int delayMs_ = 0;
    std::atomic<int> configHits_{0};
};

} // namespace cv_agent_test
