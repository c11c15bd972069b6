// The Monitor's state, shared by the Monitor and its upload thread (internal to agent/monitor).
#pragma once

#include "agent/monitor/monitor.h"

#include <atomic>
#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <set>
#include <thread>

namespace cv_agent {

struct Monitor::State {
    std::string pendingCaptureReason;
    int64_t pendingCaptureAt = 0;
    mutable std::mutex mutex;
    std::mutex captureMutex;
    std::condition_variable tickCv;
    std::thread tickThread;
    bool tickRunning = false;

    AgentMonitorPolicy policy;
    std::string teacherHost;
    int32_t teacherPort = 0;
    std::string apiPrefix = "/api/mivo";
    std::string screenUploadPath = "/api/mivo/student/upload/screen";
    std::string videoUploadPath = "/api/mivo/student/upload/video";
    std::atomic<uint32_t> captureCounter{0};

    struct Backend {
        mutable std::mutex nameMutex;
        std::string name = captureBackendName();
        int32_t width = 0;
        int32_t height = 0;
        std::string captureError;
        std::string nameCopy() const {
            std::lock_guard<std::mutex> lock(nameMutex);
            return name;
        }
    } captureBackend;

    struct LastCapture {
        int64_t at = 0;
        bool ok = false;
        int64_t bytes = 0;
        int32_t captureMs = 0;
        int32_t encodeMs = 0;
        std::string error;
        std::string fileName;
        bool attempted = false;   // an attempt passed the policy check
        int64_t steadyMs = 0;     // when (steady clock)
    } lastCapture;
    std::string lastErrorText;

    struct UploadState {
        bool lastOk = false;
        int64_t lastAt = 0;
        int32_t consecutiveFailures = 0;
        int64_t backoffUntilMs = 0;   // steady; 0: none
        std::string lastMsgKey;
    } uploadState;

    bool quotaChecked = false;
    int64_t lastQuotaCheckMs = 0;     // steady
    bool armed = false;
    std::string source = "ini";
    struct Heartbeat {
        int64_t lastAt = 0;           // Unix seconds, reported
        int64_t steadyMs = 0;         // the same moment on the steady clock
        bool started = false;
        bool staleReported = false;
    } heartbeat;

    Monitor::ShortcutHook shortcutHook;
    Monitor::ShortcutStatusProvider shortcutStatusProvider;
    bool shortcutLockApplied = false;
    std::vector<std::string> shortcutLockKeys;
    std::atomic<bool> uploadsSuppressed{false};
    int64_t preSubmitStartedMs = 0;

    // The upload side.
    std::thread uploadThread;
    std::condition_variable uploadCv;
    std::deque<std::string> uploadQueue;
    std::string inFlight;             // the name of the attempt in flight
    bool uploadStop = false;
    bool uploadBusy = false;
    bool uploadThreadExited = false;
    int flushing = 0;                 // flushes waiting: the backoff does not hold the thread back
    MonitorUploadContext context;
    std::map<std::string, int32_t> uploadAttempts;
    std::set<std::string> retiredNames;
    uint64_t uploadedCount = 0;
    uint64_t failedCount = 0;

    Monitor::Clock steadyMs;
    Monitor::Clock unixSecs;
    Monitor::CaptureFunction captureFn;
    Monitor::GeometryFunction geometryFn;
    Monitor::UploadExchange exchange;
    std::function<std::string()> teacherHostProvider;

    int64_t steadyNow() const { return steadyMs(); }
    int64_t unixNow() const { return unixSecs(); }
};

// The upload thread's body and one attempt: they touch only the shared state.
void monitorUploadLoop(std::shared_ptr<Monitor::State> state);
bool monitorUploadOne(Monitor::State& st, const std::string& name, bool* retryable, int32_t timeoutSecs);
void monitorEnqueueUpload(Monitor::State& st, const std::string& name);

} // namespace cv_agent
