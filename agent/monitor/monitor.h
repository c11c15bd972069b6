// The student agent's exam-time screen monitor: one process-wide object (Monitor::instance) that
// holds the monitoring policy, knows whether an exam is in progress (armed), takes screenshots
// periodically while armed and on request into its outbox, uploads them to the console on a thread
// of its own, couples the shortcut lock to the armed state and reports all of it.
//
// Threads: the tick thread (one tick a second while the policy is enabled), the upload thread (from
// init to stop), and the callers on the local server's workers (routes, relay hooks). One mutex
// guards the state and is never held while grabbing, encoding, writing, uploading or calling a hook;
// the capture mutex serialises captures and is taken before it.
//
// Times: intervals and deadlines (periodic capture, stale heartbeat, quota pass, upload backoff, the
// report's `stale`) run on the steady clock, so a wall clock set back changes none of them; Unix
// seconds are kept for the reported times only.
//
// The upload side lives in a state shared by the Monitor and its upload thread: a thread that does
// not end within the 2 s of stop() is detached and touches only that state (and logs nothing once
// stopped), so the Monitor can be destroyed meanwhile.
//
// Tests build their own Monitor and set its clocks, capture and exchange.
#pragma once

#include "agent/monitor/monitor_credentials.h"
#include "agent/monitor/monitor_policy.h"
#include "agent/monitor/monitor_upload.h"
#include "agent/monitor/screen_capture.h"
#include "agent/monitor/shortcut_status.h"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace cv_agent {

// The result of a recording stop; empty after construction and after every refusal.
struct RecordStopResult {
    std::string fileName;
    int64_t bytes = 0;
    int64_t durationMs = 0;
    bool budgetExceeded = false;
    int32_t frames = 0;
    int32_t dropped = 0;
    std::string error;
};

class Monitor {
public:
    using ShortcutHook = std::function<void(bool on, const std::vector<std::string>& keys)>;
    using ShortcutStatusProvider = std::function<ShortcutStatus()>;
    using CaptureFunction = std::function<bool(CapturedFrame* frame, std::string* error)>;
    using GeometryFunction = std::function<bool(int* width, int* height, std::string* error)>;
    using UploadExchange = std::function<void(MonitorUploadContext& context, MonitorUploadResult* result,
                                              const std::string& host, int32_t port,
                                              const MonitorCredentials::Snapshot& credentials,
                                              const std::string& fileName, const std::string& bytes,
                                              int64_t deadlineMs)>;
    using Clock = std::function<int64_t()>;

    static Monitor& instance();

    Monitor();
    ~Monitor();
    Monitor(const Monitor&) = delete;
    Monitor& operator=(const Monitor&) = delete;

    // Policy, teacher endpoint, upload paths (<prefix>/student/upload/screen and .../video, prefix
    // "/api/mivo" when empty), the screen geometry; starts the upload thread.
    void init(const AgentMonitorPolicy& policy, const std::string& teacherHost, int teacherPort,
              const std::string& apiPrefix);
    void setShortcutHook(ShortcutHook hook);
    void setShortcutStatusProvider(ShortcutStatusProvider provider);
    // The tick thread, when the policy is enabled.
    void start();
    // The tick thread, then the upload thread; "[Monitor] stopped".
    void stop();

    void applyPolicy(const AgentMonitorPolicy& policy, const std::string& source);
    AgentMonitorPolicy currentPolicy() const;
    void arm(bool armed, const std::string& source, const std::string& reason);
    bool isArmed() const;
    void touchHeartbeat();

    // A capture now when none runs (ranNow true, its result); else the reason is queued for the next
    // tick (true, ranNow false).
    bool requestCapture(const std::string& reason, bool* ranNow, std::string* msgKey);
    // Before a hand-in: uploads held back, one capture.
    void preSubmitBegin(const std::string& tail);
    // After the sessions are finalized: the outbox flushed within what is left of 8000 ms.
    void preSubmitFlush(const std::string& tail);
    void onOpSession(const std::string& sid, const std::string& questionId, int32_t questionType, bool opened);
    // Recording is not built into this agent: both always refuse.
    bool startRecording(const std::string& reason, const std::string& questionId, std::string* msgKey);
    bool stopRecording(const std::string& reason, RecordStopResult* result, std::string* msgKey);
    nlohmann::json recordingStatus() const;

    std::string lastCaptureFile() const;
    int64_t lastCaptureBytes() const;
    std::string lastCaptureError() const;
    bool lastUploadOk() const;
    std::string lastUploadMsgKey() const;

    // The status report; never holds the token.
    nlohmann::json statusJson() const;
    nlohmann::json& statusJson(nlohmann::json& out) const;

    // The relay's hook bodies.
    void onOpSessionHook(const std::string& sid, const std::string& questionId, int32_t questionType, bool opened);
    void onPreSubmitBegin(const std::string& tail, const std::string& requestBody);
    void onPreSubmitChain(const std::string& tail, const std::string& requestBody);
    void onRelayResponse(const std::string& tail, const std::string& requestBody, const std::string& replyBody);
    // The console's monitoring policy of a parsed login reply, laid over the current one.
    void applyLoginMonitorPolicy(const nlohmann::json& reply);

    // The steps the threads run; public for tests.
    void tick();
    bool capture(const std::string& reason, std::string* msgKey);
    void enqueueUpload(const std::string& name);
    bool uploadOne(const std::string& name, bool* retryable, int32_t timeoutSecs);
    bool flushOutbox(int64_t budgetMs, int32_t* uploaded, int32_t* failed, int64_t* elapsedMs);

    bool tickThreadRunning() const;
    bool uploadThreadAlive() const;
    std::string apiPrefix() const;

    // Test seams: the clocks (steady milliseconds, Unix seconds), the screen, the exchange, the host.
    void setClocks(Clock steadyMs, Clock unixSecs);
    void setCapture(CaptureFunction capture, GeometryFunction geometry);
    void setUploadExchange(UploadExchange exchange);
    void setTeacherHostProvider(std::function<std::string()> provider);

    struct State;

private:
    void startTickThread();
    void stopTickThread();
    void stopUploadThread();
    void applyShortcutLock(bool on);
    void tickLoop();

    std::shared_ptr<State> s_;
};

} // namespace cv_agent
