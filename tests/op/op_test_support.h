// Helpers of the operation engine's tests: a fake driver with scripted completions and recorded
// calls, a test clock, a document transport over the plain HTTP client, an engine fixture with
// its own work root, TMPDIR, XDG_RUNTIME_DIR and relay port, and request shortcuts.
#pragma once

#include "common/cv_http.h"
#include "common/cv_log.h"
#include "common/office_relay_port.h"
#include "tests/op/own_relay_files.h"
#include "op/driver/op_driver.h"
#include "op/session/capability.h"
#include "tests/support/test_support.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <future>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>
#include "tests/support/log_capture.h"

namespace optest {

using nlohmann::json;

class ManualClock : public cv_op::IClock {
public:
    int64_t nowMs() override { return now.load(); }
    void advance(int64_t ms) { now.fetch_add(ms); }
    std::atomic<int64_t> now{10000000};
};

// A driver whose long operations complete at once with the scripted result, or, when held, keep
// their completion until the test completes it.
class FakeDriver : public cv_op::IOpDriver {
public:
    explicit FakeDriver(std::vector<int32_t> types, std::string name = "fake") : name_(std::move(name)), types_(std::move(types)) {}

    cv_op::DriverInfo describe() override {
        cv_op::DriverInfo info;
        info.name = name_;
        info.questionTypes = types_;
        return info;
    }
    bool checkEnvironment(std::string* reason) override {
        std::lock_guard<std::mutex> g(mu);
        ++envChecks;
        if (reason) *reason = envReason;
        return ready;
    }
    bool isAlive(const std::string& sid, std::string* reason) override {
        std::lock_guard<std::mutex> g(mu);
        if (reason) *reason = aliveReason;
        return alive;
    }
    bool documentState(const std::string& sid, bool* open) override {
        std::lock_guard<std::mutex> g(mu);
        if (open) *open = docOpen;
        return docStateKnown;
    }
    void open(const cv_op::OpenRequest& request, cv_op::OpCompletion completion) override {
        std::function<void()> gate;
        {
            std::lock_guard<std::mutex> g(mu);
            opens.push_back(request);
            gate = openGate;
        }
        if (gate) gate();
        finish(holdOpen, &heldOpen, openResult, std::move(completion));
    }
    void save(const cv_op::SaveRequest&, cv_op::OpCompletion completion) override {
        cv_op::invokeCompletion(completion, cv_op::OpResult::fail("apiOpRoleNotAllowed", "no save", false));
    }
    void assess(const cv_op::AssessRequest& request, cv_op::OpCompletion completion) override {
        {
            std::lock_guard<std::mutex> g(mu);
            assesses.push_back(request);
        }
        finish(holdAssess, &heldAssess, assessResult, std::move(completion));
    }
    void close(const cv_op::CloseRequest& request, cv_op::OpCompletion completion) override {
        {
            std::lock_guard<std::mutex> g(mu);
            closes.push_back(request);
        }
        finish(holdClose, &heldClose, closeResult, std::move(completion));
    }
    void onNotification(const cv_op::AddinMessage&) override {}
    void heartbeat() override {
        std::lock_guard<std::mutex> g(mu);
        ++heartbeats;
    }
    int heartbeatCount() { std::lock_guard<std::mutex> g(mu); return heartbeats; }

    // Completes the oldest held completion of that kind; false when none is held.
    bool completeOpen(cv_op::OpResult r) { return completeHeld(&heldOpen, std::move(r)); }
    bool completeClose(cv_op::OpResult r) { return completeHeld(&heldClose, std::move(r)); }
    bool completeAssess(cv_op::OpResult r) { return completeHeld(&heldAssess, std::move(r)); }

    size_t openCount() { std::lock_guard<std::mutex> g(mu); return opens.size(); }
    size_t closeCount() { std::lock_guard<std::mutex> g(mu); return closes.size(); }
    size_t assessCount() { std::lock_guard<std::mutex> g(mu); return assesses.size(); }
    std::vector<cv_op::CloseRequest> closeCalls() { std::lock_guard<std::mutex> g(mu); return closes; }
    std::vector<cv_op::OpenRequest> openCalls() { std::lock_guard<std::mutex> g(mu); return opens; }
    std::vector<cv_op::AssessRequest> assessCalls() { std::lock_guard<std::mutex> g(mu); return assesses; }

    std::mutex mu;
    bool ready = true;
    std::string envReason;
    int envChecks = 0;
    int heartbeats = 0;
    bool alive = true;
    std::string aliveReason;
    bool docStateKnown = false;
    bool docOpen = false;
    bool holdOpen = false, holdClose = false, holdAssess = false;
    cv_op::OpResult openResult = cv_op::OpResult::success(json{{"clientId", 3}});
    cv_op::OpResult closeResult = cv_op::OpResult::success(json::object());
    cv_op::OpResult assessResult = cv_op::OpResult::success(json{{"clientId", 3}});
    std::function<void()> openGate;   // runs inside open (on the worker) before it completes
    std::vector<cv_op::OpenRequest> opens;
    std::vector<cv_op::CloseRequest> closes;
    std::vector<cv_op::AssessRequest> assesses;

private:
    void finish(bool hold, std::vector<cv_op::OpCompletion>* held, const cv_op::OpResult& scripted,
                cv_op::OpCompletion completion) {
        cv_op::OpResult result;
        {
            std::lock_guard<std::mutex> g(mu);
            if (hold) {
                held->push_back(std::move(completion));
                return;
            }
            result = scripted;
        }
        cv_op::invokeCompletion(completion, std::move(result));
    }
    bool completeHeld(std::vector<cv_op::OpCompletion>* held, cv_op::OpResult r) {
        cv_op::OpCompletion c;
        {
            std::lock_guard<std::mutex> g(mu);
            if (held->empty()) return false;
            c = std::move(held->front());
            held->erase(held->begin());
        }
        cv_op::invokeCompletion(c, std::move(r));
        return true;
    }

    std::string name_;
    std::vector<int32_t> types_;
    std::vector<cv_op::OpCompletion> heldOpen, heldClose, heldAssess;
};

// The engine's transport over the plain HTTP client of common/.
class HttpDocTransport : public cv_op::IDocTransport {
public:
    HttpDocTransport() {
        static const bool once = [] {
            cv_common::HttpConfig cfg;
            cfg.defaultTimeoutMs = 10000;
            return cv_common::Http::initialize(cfg);
        }();
        (void)once;
    }
    bool download(const std::string& url, const std::string& destPath, std::string* error) override {
        ++downloads;
        auto r = cv_common::Http::Call::download(url).saveTo(destPath).timeout(10000).execute();
        if (r.errorType != cv_common::Http::NoError) {
            if (error) *error = cv_common::Http::errorTypeName(r.errorType) + " " + r.message;
            return false;
        }
        return true;
    }
    bool upload(const cv_op::UploadSpec& spec, std::string* responseBody, std::string* error) override {
        auto call = cv_common::Http::Call::upload(spec.url);
        for (const auto& f : spec.fields) call.formField(f.first, f.second);
        call.formFile(spec.fileField, spec.filePath);
        auto r = call.execute();
        if (r.errorType != cv_common::Http::NoError) {
            if (error) *error = r.message;
            return false;
        }
        if (responseBody) *responseBody = r.body;
        return true;
    }
    bool postJson(const std::string& url, const json& body, const std::map<std::string, std::string>& headers,
                  std::string* responseBody, std::string* error) override {
        ++posts;
        {
            std::lock_guard<std::mutex> g(mu);
            lastPostBody = body;
        }
        auto call = cv_common::Http::Call::post(url);
        call.jsonBody(body).timeout(10000);
        for (const auto& h : headers) call.header(h.first, h.second);
        auto r = call.execute();
        if (r.errorType != cv_common::Http::NoError) {
            if (error) *error = cv_common::Http::errorTypeName(r.errorType) + " " + r.message;
            return false;
        }
        if (responseBody) *responseBody = r.body;
        return true;
    }
    json postBody() { std::lock_guard<std::mutex> g(mu); return lastPostBody; }

    std::atomic<int> downloads{0};
    std::atomic<int> posts{0};

private:
    std::mutex mu;
    json lastPostBody;
};

using CaptureLog = cv_test::LogCapture;

// Polls `pred` every 5 ms for up to `ms` milliseconds.
inline bool waitFor(const std::function<bool()>& pred, int ms = cv_test::kHangGuardMs) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    while (std::chrono::steady_clock::now() < end) {
        if (pred()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return pred();
}

// Runs one job on the worker and waits for it: every job posted before it has run by then.
inline void drain(cv_op::Capability& engine) {
    auto done = std::make_shared<std::atomic<bool>>(false);
    engine.post([done] { done->store(true); });
    waitFor([done] { return done->load(); }, 10000);
}

inline int32_t stateOf(const std::shared_ptr<cv_op::Session>& s) {
    std::lock_guard<std::mutex> g(s->lock);
    return s->state;
}

// An isolated machine for one test: its own TMPDIR, XDG_RUNTIME_DIR and work root.
// One request to the engine; its reply body parsed.
inline json dispatchJson(cv_op::Capability& engine, const std::string& method, const std::string& path,
                         const json& body, std::map<std::string, std::string> query = {}) {
    cv_op::OpHttpRequest r;
    r.method = method;
    r.path = path;
    r.query = std::move(query);
    if (!body.is_null()) r.body = body.dump();
    return json::parse(engine.dispatch(r).body);
}

class EngineTest : public ::testing::Test {
protected:
    EngineTest()
        : tmpEnv_("TMPDIR", tmp_.path()), runtimeEnv_("XDG_RUNTIME_DIR", runtime_.path()) {}

    cv_op::CapabilityConfig baseConfig(int32_t role) const {
        cv_op::CapabilityConfig c;
        c.role = role;
        c.workRoot = work_.path() + "/work/op";
        c.vdiskRoot = c.workRoot + "/vdisk";
        c.downloadHosts = {"127.0.0.1", "localhost"};
        return c;
    }

    // The engine under test, with `driver` registered (when given) and the test clock.
    std::shared_ptr<cv_op::Capability> makeEngine(const cv_op::CapabilityConfig& cfg,
                                                  const std::vector<std::shared_ptr<FakeDriver>>& drivers = {}) {
        auto engine = std::make_shared<cv_op::Capability>(cfg);
        engine->setClockForTest(&clock);
        for (const auto& d : drivers) engine->registerDriver(d);
        return engine;
    }

    static json call(cv_op::Capability& engine, const std::string& method, const std::string& path,
                     const json& body = json(), std::map<std::string, std::string> query = {},
                     std::map<std::string, std::string> headers = {}) {
        cv_op::OpHttpRequest r;
        r.method = method;
        r.path = path;
        r.query = std::move(query);
        r.headers = std::move(headers);
        if (!body.is_null()) r.body = body.dump();
        const cv_op::OpHttpResponse resp = engine.dispatch(r);
        EXPECT_EQ(resp.status, 200);
        EXPECT_EQ(resp.contentType, "application/json; charset=utf-8");
        return json::parse(resp.body);
    }
    static json rawCall(cv_op::Capability& engine, const std::string& method, const std::string& path,
                        const std::string& body) {
        cv_op::OpHttpRequest r;
        r.method = method;
        r.path = path;
        r.body = body;
        return json::parse(engine.dispatch(r).body);
    }
    static json status(cv_op::Capability& engine, const std::string& sid, std::map<std::string, std::string> query = {}) {
        query["sid"] = sid;
        return call(engine, "GET", "session", json(), query);
    }

    // An answer-mode open body for an office question with its rule given.
    static json answerBody(const std::string& sid, int type = 21) {
        return json{{"sid", sid},
                    {"mode", "answer"},
                    {"questionType", type},
                    {"questionId", "q1"},
                    {"material", {{"url", "http://127.0.0.1/m.docx"}}},
                    {"answer", {{"ruleString", "rule-1"}}}};
    }
    static json authorBody(const std::string& sid, int type = 21, const std::string& mode = "edit_material") {
        return json{{"sid", sid},         {"mode", mode},
                    {"questionType", type}, {"questionId", "q1"},
                    {"content", "text"},  {"questionName", "Report"},
                    {"materialUrl", "http://127.0.0.1/m.docx"}};
    }

    // Opens an answer session and brings it to ready: the driver opened it, and the add-in's
    // report is assumed once openAssumedSec has passed.
    std::shared_ptr<cv_op::Session> openReady(cv_op::Capability& engine, const std::string& sid, int type = 21) {
        json r = call(engine, "POST", "session", answerBody(sid, type));
        EXPECT_EQ(r["code"], "0") << r.dump();
        auto s = engine.findSession(sid);
        if (!s) return s;
        drain(engine);
        if (stateOf(s) == cv_op::kStateOpening) {
            clock.advance(6000);
            engine.tick();
        }
        EXPECT_EQ(stateOf(s), cv_op::kStateReady);
        return s;
    }

    cv_test::TempDir tmp_{"optmp"};
    cv_test::TempDir runtime_{"oprun"};
    cv_test::TempDir work_{"opwork"};
    cv_test::ScopedEnv tmpEnv_;
    cv_test::ScopedEnv runtimeEnv_;
    // A relay port of the test's own: the engines' relay ownership files are named by it.
    OwnRelayPortAndFiles relayPort_;
    ManualClock clock;
};

} // namespace optest
