// Helpers of the relay's tests: one scripted loopback console (recorded requests; scripted
// replies, delays and chunked bodies; concurrency per question), a relay clock the tests move,
// and a fixture with its own data root, log, configuration and empty op registry.
#pragma once

#include "agent/core/agent_msg_catalog.h"
#include "agent/core/config_loader.h"
#include "agent/relay/op_ctx.h"
#include "agent/relay/op_request.h"
#include "common/cv_http.h"
#include "common/cv_log.h"
#include "common/path_cfg.h"
#include "tests/op/own_relay_files.h"
#include "tests/support/test_support.h"

#include <gtest/gtest.h>
#include <httplib.h>
#include <nlohmann/json.hpp>

#include <atomic>
#include <chrono>
#include <deque>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace relaytest {

using nlohmann::json;

// A relay clock that only moves when the code sleeps or a wait runs out unwoken.
class ManualRelayClock : public cv_agent::RelayClock {
public:
    int64_t nowMs() override { return now.load(); }
    void sleepMs(int64_t ms) override {
        if (ms > 0) now.fetch_add(ms);
        std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
    void waitMs(std::condition_variable& cv, std::unique_lock<std::mutex>& lock, int64_t ms) override {
        if (cv.wait_for(lock, std::chrono::milliseconds(2)) == std::cv_status::timeout && ms > 0) now.fetch_add(ms);
    }
    std::atomic<int64_t> now{1000000};
};

// Installs a clock for the scope of a test.
struct ClockScope {
    explicit ClockScope(cv_agent::RelayClock* c) { cv_agent::setRelayClockForTest(c); }
    ~ClockScope() { cv_agent::setRelayClockForTest(nullptr); }
};

struct Recorded {
    std::string method;
    std::string path;
    std::string target;    // path and query
    std::string body;
    std::string contentType;
    httplib::Headers headers;
    std::map<std::string, std::string> fields;   // multipart text parts
    std::map<std::string, std::string> files;    // multipart file parts: name -> content
    std::map<std::string, std::string> fileNames;
    json parsed;                                 // the body parsed (discarded when not JSON)
    int64_t atMs = 0;                            // steady ms when it came
};

struct Scripted {
    int status = 200;
    std::string body;
    std::string contentType = "application/json";
    int delayMs = 0;
    bool chunked = false;   // no Content-Length
};

class ScriptedServer {
public:
    ScriptedServer() {
        auto handler = [this](const httplib::Request& req, httplib::Response& res) { handle(req, res); };
        server_.Get(".*", handler);
        server_.Post(".*", handler);
        port_ = server_.bind_to_any_port("127.0.0.1");
        thread_ = std::thread([this] { server_.listen_after_bind(); });
        while (!server_.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    ~ScriptedServer() { stop(); }
    ScriptedServer(const ScriptedServer&) = delete;
    ScriptedServer& operator=(const ScriptedServer&) = delete;

    int port() const { return port_; }
    std::string url(const std::string& path) const { return "http://127.0.0.1:" + std::to_string(port_) + path; }
    void stop() {
        server_.stop();
        if (thread_.joinable()) thread_.join();
    }

    // The next reply of `path` (queued); once the queue is empty the path's default.
    void script(const std::string& path, Scripted reply) {
        std::lock_guard<std::mutex> lock(mu_);
        queued_[path].push_back(std::move(reply));
    }
    void setDefault(const std::string& path, Scripted reply) {
        std::lock_guard<std::mutex> lock(mu_);
        defaults_[path] = std::move(reply);
    }
    std::vector<Recorded> requests(const std::string& path = std::string()) {
        std::lock_guard<std::mutex> lock(mu_);
        std::vector<Recorded> out;
        for (const Recorded& r : recorded_)
            if (path.empty() || r.path == path) out.push_back(r);
        return out;
    }
    size_t count(const std::string& path) { return requests(path).size(); }
    // The most requests with the same body "questionId" that were open at once.
    int maxConcurrent() {
        std::lock_guard<std::mutex> lock(mu_);
        return maxConcurrent_;
    }

private:
    void handle(const httplib::Request& req, httplib::Response& res) {
        Recorded r;
        r.method = req.method;
        r.path = req.path;
        r.target = req.target;
        r.body = req.body;
        r.contentType = req.get_header_value("Content-Type");
        r.headers = req.headers;
        for (const auto& f : req.files) {
            if (f.second.filename.empty()) r.fields[f.first] = f.second.content;
            else {
                r.files[f.first] = f.second.content;
                r.fileNames[f.first] = f.second.filename;
            }
        }
        r.parsed = json::parse(req.body, nullptr, false);
        r.atMs = std::chrono::duration_cast<std::chrono::milliseconds>(
                     std::chrono::steady_clock::now().time_since_epoch())
                     .count();
        const std::string key = r.parsed.is_object() && r.parsed.contains("questionId") ? r.parsed["questionId"].dump() : "";
        Scripted reply;
        {
            std::lock_guard<std::mutex> lock(mu_);
            recorded_.push_back(r);
            auto q = queued_.find(req.path);
            if (q != queued_.end() && !q->second.empty()) {
                reply = q->second.front();
                q->second.pop_front();
            } else if (defaults_.count(req.path)) {
                reply = defaults_[req.path];
            } else {
                reply.body = R"({"code":"0","msg":"ok","msgKey":"mivo.success","data":{}})";
            }
            if (!key.empty()) maxConcurrent_ = std::max(maxConcurrent_, ++open_[key]);
        }
        if (reply.delayMs > 0) std::this_thread::sleep_for(std::chrono::milliseconds(reply.delayMs));
        {
            std::lock_guard<std::mutex> lock(mu_);
            if (!key.empty()) --open_[key];
        }
        res.status = reply.status;
        if (reply.chunked) {
            auto body = std::make_shared<std::string>(reply.body);
            res.set_chunked_content_provider(reply.contentType, [body](size_t offset, httplib::DataSink& sink) {
                if (offset < body->size()) {
                    const size_t n = std::min<size_t>(4096, body->size() - offset);
                    sink.write(body->data() + offset, n);
                } else {
                    sink.done();
                }
                return true;
            });
        } else if (!reply.body.empty() || reply.status != 200) {
            res.set_content(reply.body, reply.contentType);
        }
    }

    httplib::Server server_;
    int port_ = 0;
    std::thread thread_;
    std::mutex mu_;
    std::vector<Recorded> recorded_;
    std::map<std::string, std::deque<Scripted>> queued_;
    std::map<std::string, Scripted> defaults_;
    std::map<std::string, int> open_;
    int maxConcurrent_ = 0;
};

// Polls `pred` every 5 ms for up to `ms` milliseconds.
inline bool eventually(const std::function<bool()>& pred, int ms = cv_test::kHangGuardMs) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    while (std::chrono::steady_clock::now() < end) {
        if (pred()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return pred();
}

// A data root, the log in it, the agent's messages, the facade, an empty op registry, and the
// process-wide configuration with the teacher at 127.0.0.1 on the scripted console's port.
class RelayTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(cv_common::PathCfg::instance().init("corvelware", "cv_agent_mivo"));
        ASSERT_TRUE(cv_common::CvLog::instance().init(logDir, "t.log", logDir, 5, 5, 10, 20, 10));
        cv_agent::registerAgentMessages(cv_agent::defaultAgentProfile());
        cv_common::HttpConfig http;
        http.defaultTimeoutMs = 10000;
        cv_common::Http::initialize(http);
        cv_agent::setRelayClockForTest(nullptr);
        cv_agent::resetOpRegistryForTest();
        cv_agent::setOpSessionHook(nullptr);
        cv_agent::setOpRouteSettingsForTest(cv_agent::OpRouteSettings(), std::weak_ptr<cv_op::Capability>());
        useTeacher("127.0.0.1", console.port());
    }
    void TearDown() override {
        cv_agent::setRelayClockForTest(nullptr);
        cv_agent::setOpSessionHook(nullptr);
        cv_common::CvLog::instance().shutdown();
    }

    // The configured teacher: `host` (empty: none) with the console on `port`.
    void useTeacher(const std::string& host, int port) {
        std::filesystem::create_directories(cfgDir());
        std::string ini = "[agent]\nid=0123456789abcdef0123456789abcdef\n";
        if (!host.empty()) ini += "teacher_host=" + host + "\n";
        ini += "[service.processBlacklist]\nenabled=false\n";
        ASSERT_TRUE(cv_test::writeFile(cfgDir() + "/cv_agent_mivo.ini", ini));
        cv_agent::AgentProfile profile = cv_agent::defaultAgentProfile();
        profile.teacherPort = port;
        cv_agent::ConfigLoader::instance().setProfile(profile);
        cv_agent::ConfigLoader::instance().load();
    }
    std::string cfgDir() const { return root.path() + "/corvelware/cv_agent_mivo/cv_cfg"; }
    std::string log() {
        cv_common::CvLog::instance().flush();
        return cv_test::readFile(logDir + "/t.log");
    }
    std::string dataLog(const std::string& type) {
        cv_common::CvLog::instance().flush();
        return cv_test::readFile(logDir + "/data_" + type + ".txt");
    }

    // A record in the registry.
    std::shared_ptr<cv_agent::OpCtx> addRecord(const std::string& sid, int type, const std::string& questionId = "Q1") {
        auto c = std::make_shared<cv_agent::OpCtx>();
        c->sid = sid;
        c->serviceId = "S1";
        c->studentCode = "stu01";
        c->token = "tok-SECRET-0001";
        c->questionId = questionId;
        c->questionType = type;
        cv_agent::deriveOpTypes(*c);
        c->state = "ready";
        std::lock_guard<std::mutex> lock(cv_agent::opRegistry().mu);
        cv_agent::opRegistry().records[sid] = c;
        return c;
    }
    template <class F>
    auto locked(F f) {
        std::lock_guard<std::mutex> lock(cv_agent::opRegistry().mu);
        return f();
    }

    cv_test::TempDir root{"cvrelay"};
    cv_test::ScopedEnv local{"LOCALAPPDATA", root.path()};
    cv_test::ScopedEnv runtime{"XDG_RUNTIME_DIR", root.path()};
    optest::OwnRelayPortAndFiles relayPort;   // the office relay the engines would start
    std::string logDir = root.file("logs");
    ScriptedServer console;
};

// An httplib request with this body, handed straight to a handler.
inline json callHandler(void (*handler)(const httplib::Request&, httplib::Response&), const std::string& body,
                        httplib::Response* out = nullptr) {
    httplib::Request req;
    req.method = "POST";
    req.body = body;
    httplib::Response res;
    handler(req, res);
    EXPECT_EQ(res.status, 200);
    EXPECT_EQ(res.get_header_value("Content-Type"), "application/json");
    if (out) *out = res;
    return json::parse(res.body, nullptr, false);
}

} // namespace relaytest
