// Helpers of the agent self-update tests: release manifests as JSON, a loopback console that
// serves one agent release (manifest, signature, ranged downloads, scripted 503 and 416 answers,
// a connection cut after a number of body bytes) and takes reports, and a fixture with its own
// data root, log and release key.
#pragma once

#include "agent/core/agent_msg_catalog.h"
#include "agent/core/agent_profile.h"
#include "agent/core/agent_state.h"
#include "common/build_info.h"
#include "common/cv_http.h"
#include "common/cv_log.h"
#include "common/manifest_signature.h"
#include "common/path_cfg.h"
#include "common/platform/platform_id.h"
#include "tests/support/release_fixture.h"
#include "tests/support/test_support.h"

#include <gtest/gtest.h>
#include <httplib.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace updatetest {

using nlohmann::json;

using cv_test::sha256Hex;

// A single-file agent release for this platform with one payload.
inline json agentManifest(const std::string& version, const std::string& build, const std::string& payload,
                          const std::string& file = "cv_agent_mivo") {
    return {{"schema", 1},
            {"kind", "single_file"},
            {"app", "cv_agent_mivo"},
            {"channel", "stable"},
            {"version", version},
            {"build", build},
            {"os-arch", cv_update::currentPlatform()},
            {"entry", file},
            {"sig_key_id", "release"},
            {"release_time", "2026-12-01T00:00:00Z"},
            {"files", json::array({{{"path", file},
                                    {"size", static_cast<int64_t>(payload.size())},
                                    {"sha256", sha256Hex(payload)}}})}};
}

struct SeenRequest {
    std::string method;
    std::string path;
    std::string target;
    std::string range;
    std::string body;
};

// The console's agent-release and report routes on 127.0.0.1.
class FakeReleaseConsole {
public:
    FakeReleaseConsole() {
        server_.Get("/api/mivo/agent/release/manifest", [this](const httplib::Request& q, httplib::Response& r) {
            record(q);
            std::lock_guard<std::mutex> lock(mu_);
            if (manifestStatus != 200) {
                r.status = manifestStatus;
                return;
            }
            r.set_content(manifest, "application/json");
        });
        server_.Get("/api/mivo/agent/release/manifest.sig", [this](const httplib::Request& q, httplib::Response& r) {
            record(q);
            std::lock_guard<std::mutex> lock(mu_);
            if (signatureStatus != 200) {
                r.status = signatureStatus;
                return;
            }
            r.set_content(signature, "application/octet-stream");
        });
        server_.Get("/api/mivo/agent/release/download", [this](const httplib::Request& q, httplib::Response& r) {
            record(q);
            serveDownload(q, r);
        });
        server_.Post("/api/mivo/agent/report", [this](const httplib::Request& q, httplib::Response& r) {
            record(q);
            std::lock_guard<std::mutex> lock(mu_);
            r.status = reportStatus;
            r.set_content(R"({"code":"0","msg":"ok"})", "application/json");
        });
        port_ = server_.bind_to_any_port("127.0.0.1");
        thread_ = std::thread([this] { server_.listen_after_bind(); });
        while (!server_.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    ~FakeReleaseConsole() {
        server_.stop();
        if (thread_.joinable()) thread_.join();
    }

    std::string base() const { return "http://127.0.0.1:" + std::to_string(port_); }
    int port() const { return port_; }

    // Publishes a manifest (signed with the key) and its payload.
    void publish(const json& m, const std::string& body, const cv_test::ReleaseFixture& key) {
        std::lock_guard<std::mutex> lock(mu_);
        manifest = m.dump();
        signature = key.sign(manifest);
        payload = body;
    }

    std::vector<SeenRequest> requests() const {
        std::lock_guard<std::mutex> lock(mu_);
        return seen_;
    }
    std::vector<SeenRequest> requestsTo(const std::string& path) const {
        std::vector<SeenRequest> out;
        for (const SeenRequest& s : requests())
            if (s.path == path) out.push_back(s);
        return out;
    }

    // Scripted, read under the mutex.
    std::string manifest, signature, payload;
    int manifestStatus = 200;
    int signatureStatus = 200;
    int reportStatus = 200;
    int busy503 = 0;          // that many download requests answer 503 first
    int range416 = 0;         // that many download requests answer 416 first
    size_t cutAfter = 0;      // > 0: the next download sends that many body bytes and closes
    bool ignoreRange = false; // answer a ranged request with the whole file (200)

    void set(const std::function<void(FakeReleaseConsole&)>& f) {
        std::lock_guard<std::mutex> lock(mu_);
        f(*this);
    }

private:
    void record(const httplib::Request& q) {
        SeenRequest s;
        s.method = q.method;
        s.path = q.path;
        s.target = q.target;
        s.range = q.get_header_value("Range");
        s.body = q.body;
        std::lock_guard<std::mutex> lock(mu_);
        seen_.push_back(s);
    }

    void serveDownload(const httplib::Request& q, httplib::Response& r) {
        std::lock_guard<std::mutex> lock(mu_);
        if (busy503 > 0) {
            --busy503;
            r.status = 503;
            r.set_content(R"({"code":"1","msg":"download concurrency limit exceeded"})", "application/json");
            return;
        }
        if (range416 > 0) {
            --range416;
            r.status = 416;
            return;
        }
        size_t start = 0;
        const std::string range = q.get_header_value("Range");
        if (!ignoreRange && range.rfind("bytes=", 0) == 0) start = std::stoull(range.substr(6));
        if (start > payload.size()) {
            r.status = 416;
            return;
        }
        // A ranged 206 reply carries the whole file: the server library cuts the range itself.
        const std::string& body = payload;
        r.status = start > 0 ? 206 : 200;
        if (cutAfter > 0 && start + cutAfter < body.size()) {
            // The library asks for the bytes from the range's start; the connection ends after
            // cutAfter of them.
            const size_t limit = start + cutAfter;
            cutAfter = 0;
            r.set_content_provider(body.size(), "application/octet-stream",
                                   [body, limit](size_t offset, size_t length, httplib::DataSink& sink) {
                                       if (offset >= limit) return false;   // the connection ends here
                                       sink.write(body.data() + offset, std::min(length, limit - offset));
                                       return true;
                                   });
            return;
        }
        if (ignoreRange && !range.empty()) {
            // Chunked, so that the server library leaves the range alone: the whole file, 200.
            r.set_chunked_content_provider("application/octet-stream", [body](size_t offset, httplib::DataSink& sink) {
                if (offset < body.size()) sink.write(body.data() + offset, body.size() - offset);
                else sink.done();
                return true;
            });
            return;
        }
        r.set_content(body, "application/octet-stream");
    }

    httplib::Server server_;
    std::thread thread_;
    int port_ = 0;
    mutable std::mutex mu_;
    std::vector<SeenRequest> seen_;
};

// Its own data root (LOCALAPPDATA), log and release key; the agent's message table.
struct UpdateFixture : ::testing::Test {
    cv_test::TempDir root{"cvagentupd"};
    cv_test::ScopedEnv local{"LOCALAPPDATA", root.path()};
    std::string logDir = root.file("logs");
    cv_test::ReleaseFixture release;

    void SetUp() override {
        ASSERT_TRUE(release.ok()) << release.error();
        ASSERT_TRUE(cv_common::PathCfg::instance().init("corvelware", "cv_agent_mivo"));
        ASSERT_TRUE(cv_common::CvLog::instance().init(logDir, "t.log", logDir, 5, 5, 10, 20, 10));
        cv_common::CvLog::instance().setLevel(cv_common::CvLog::Debug);
        ASSERT_TRUE(release.installPublicKey(cv_common::PathCfg::instance().cfgDir()));
        cv_common::resetReleasePublicKeyCache();
        cv_agent::registerAgentMessages(cv_agent::defaultAgentProfile());
        cv_common::HttpConfig http;
        http.maxRetries = 0;
        ASSERT_TRUE(cv_common::Http::initialize(http));
        cv_agent::agentRunning = true;
        cv_agent::activeTray = nullptr;
    }
    void TearDown() override {
        cv_agent::activeTray = nullptr;
        cv_common::resetReleasePublicKeyCache();
        cv_common::CvLog::instance().shutdown();
    }
    std::string log() {
        cv_common::CvLog::instance().flush();
        return cv_test::readFile(logDir + "/t.log");
    }
};

} // namespace updatetest
