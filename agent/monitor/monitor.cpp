#include "agent/monitor/monitor.h"

#include "agent/core/config_loader.h"
#include "agent/monitor/monitor_outbox.h"
#include "agent/monitor/monitor_state.h"
#include "common/cv_log.h"

#include <chrono>

namespace cv_agent {

using nlohmann::json;

namespace {

int64_t realSteadyMs() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

int64_t realUnixSecs() {
    return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
        .count();
}

const char* onOff(bool on) {
    return on ? "on" : "off";
}

// The capture the monitor uses for its life: one display connection and one shared-memory image,
// kept between captures (the monitor captures under its capture lock, one at a time).
Monitor::CaptureFunction keptOpenCapture() {
    auto capturer = std::make_shared<ScreenCapturer>();
    return [capturer](CapturedFrame* frame, std::string* error) { return capturer->capture(frame, error); };
}

std::string joined(const std::vector<std::string>& items, const char* separator) {
    std::string out;
    for (const std::string& s : items) {
        if (!out.empty()) out += separator;
        out += s;
    }
    return out;
}

} // namespace

Monitor& Monitor::instance() {
    // Never destroyed: the relay's workers and a detached upload thread may still call in at exit.
    static Monitor* m = new Monitor;
    return *m;
}

Monitor::Monitor() : s_(std::make_shared<State>()) {
    s_->steadyMs = realSteadyMs;
    s_->unixSecs = realUnixSecs;
    s_->captureFn = keptOpenCapture();
    s_->geometryFn = virtualScreenSize;
    // The deadline is on the Monitor's steady clock; the exchange reads the same one.
    std::weak_ptr<State> weak = s_;
    s_->exchange = [weak](MonitorUploadContext& context, MonitorUploadResult* result, const std::string& host,
                          int32_t port, const MonitorCredentials::Snapshot& credentials, const std::string& fileName,
                          const std::string& bytes, int64_t deadline) {
        Clock clock = realSteadyMs;
        if (std::shared_ptr<State> st = weak.lock()) {
            std::lock_guard<std::mutex> lock(st->mutex);
            clock = st->steadyMs;
        }
        uploadMonitorFile(context, result, host, port, credentials, fileName, bytes, deadline, clock);
    };
    s_->teacherHostProvider = [] { return ConfigLoader::instance().teacherHost(); };
}

Monitor::~Monitor() {
    stop();
}

void Monitor::setClocks(Clock steadyMs, Clock unixSecs) {
    std::lock_guard<std::mutex> lock(s_->mutex);
    if (steadyMs) s_->steadyMs = std::move(steadyMs);
    if (unixSecs) s_->unixSecs = std::move(unixSecs);
}

void Monitor::setCapture(CaptureFunction capture, GeometryFunction geometry) {
    std::lock_guard<std::mutex> lock(s_->mutex);
    s_->captureFn = capture ? std::move(capture) : keptOpenCapture();
    s_->geometryFn = geometry ? std::move(geometry) : GeometryFunction(virtualScreenSize);
}

void Monitor::setUploadExchange(UploadExchange exchange) {
    std::lock_guard<std::mutex> lock(s_->mutex);
    if (exchange) s_->exchange = std::move(exchange);
}

void Monitor::setTeacherHostProvider(std::function<std::string()> provider) {
    std::lock_guard<std::mutex> lock(s_->mutex);
    s_->teacherHostProvider = std::move(provider);
}

void Monitor::init(const AgentMonitorPolicy& policy, const std::string& teacherHost, int teacherPort,
                   const std::string& apiPrefix) {
    State& st = *s_;
    {
        std::lock_guard<std::mutex> lock(st.mutex);
        st.policy = policy;
        st.teacherHost = teacherHost;
        st.teacherPort = teacherPort;
        std::string prefix = apiPrefix.empty() ? std::string("/api/mivo") : apiPrefix;
        while (!prefix.empty() && prefix.back() == '/') prefix.pop_back();
        if (prefix.empty()) prefix = "/api/mivo";
        st.apiPrefix = prefix;
        st.screenUploadPath = prefix + "/student/upload/screen";
        st.videoUploadPath = prefix + "/student/upload/video";
        st.lastErrorText.clear();

        int w = 0, h = 0;
        std::string reason;
        if (st.geometryFn && st.geometryFn(&w, &h, &reason)) {
            st.captureBackend.width = w;
            st.captureBackend.height = h;
            st.captureBackend.captureError.clear();
        } else if (!reason.empty()) {
            st.captureBackend.captureError =
                reason == "noDisplay" ? std::string("no-display") : (reason == "wayland" ? std::string("wayland") : reason);
            CVLOG_INFO << "[Monitor] capture geometry unavailable:" << reason
                       << "(backend=" + st.captureBackend.nameCopy() + ")";
        }
        if (!policy.clamped.empty()) CVLOG_WARN << "[Monitor] policy clamped:" << joined(policy.clamped, ",");
    }
    std::lock_guard<std::mutex> lock(st.mutex);
    if (!st.uploadThread.joinable() && !st.uploadStop) {
        st.uploadStop = false;
        st.uploadThreadExited = false;
        std::shared_ptr<State> shared = s_;
        st.uploadThread = std::thread([shared] { monitorUploadLoop(shared); });
    }
}

void Monitor::setShortcutHook(ShortcutHook hook) {
    std::lock_guard<std::mutex> lock(s_->mutex);
    s_->shortcutHook = std::move(hook);
}

void Monitor::setShortcutStatusProvider(ShortcutStatusProvider provider) {
    std::lock_guard<std::mutex> lock(s_->mutex);
    s_->shortcutStatusProvider = std::move(provider);
}

void Monitor::start() {
    startTickThread();
}

void Monitor::startTickThread() {
    State& st = *s_;
    std::unique_lock<std::mutex> lock(st.mutex);
    if (st.tickRunning) return;
    if (!st.policy.enabled) {
        CVLOG_INFO << "[Monitor] disabled by policy; tick thread not started";
        return;
    }
    // A thread told to stop from within itself is still to be joined before a new one starts.
    if (st.tickThread.joinable()) {
        std::thread old = std::move(st.tickThread);
        lock.unlock();
        if (old.get_id() != std::this_thread::get_id()) old.join();
        else old.detach();
        lock.lock();
        if (st.tickRunning || st.tickThread.joinable()) return;
    }
    st.tickRunning = true;
    st.tickThread = std::thread([this] { tickLoop(); });
    CVLOG_INFO << "[Monitor] started (backend=" + st.captureBackend.nameCopy() +
                      " interval=" + std::to_string(st.policy.screenshot.interval_secs) + "s" +
                      " screenshot=" + onOff(st.policy.screenshot.enabled) + " upload=" +
                      onOff(st.policy.upload.enabled) + ")";
}

void Monitor::tickLoop() {
    State& st = *s_;
    for (;;) {
        {
            std::unique_lock<std::mutex> lock(st.mutex);
            if (!st.tickRunning) return;
            const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(1);
            st.tickCv.wait_until(lock, deadline, [&st] { return !st.tickRunning; });
            if (!st.tickRunning) return;
        }
        tick();
    }
}

void Monitor::stopTickThread() {
    State& st = *s_;
    std::thread t;
    {
        std::lock_guard<std::mutex> lock(st.mutex);
        if (!st.tickRunning && !st.tickThread.joinable()) return;
        st.tickRunning = false;
        if (st.tickThread.joinable() && st.tickThread.get_id() != std::this_thread::get_id())
            t = std::move(st.tickThread);
    }
    st.tickCv.notify_all();
    if (t.joinable()) t.join();
}

void Monitor::stop() {
    stopTickThread();
    stopUploadThread();
    CVLOG_INFO << "[Monitor] stopped";
}

bool Monitor::tickThreadRunning() const {
    std::lock_guard<std::mutex> lock(s_->mutex);
    return s_->tickRunning;
}

bool Monitor::uploadThreadAlive() const {
    std::lock_guard<std::mutex> lock(s_->mutex);
    return s_->uploadThread.joinable() && !s_->uploadThreadExited;
}

std::string Monitor::apiPrefix() const {
    std::lock_guard<std::mutex> lock(s_->mutex);
    return s_->apiPrefix;
}

void Monitor::tick() {
    State& st = *s_;
    AgentMonitorPolicy policy;
    int64_t now = 0, steady = 0;
    std::string pending;
    {
        std::lock_guard<std::mutex> lock(st.mutex);
        policy = st.policy;
        now = st.unixNow();
        steady = st.steadyNow();
        pending.swap(st.pendingCaptureReason);
    }
    // 2. The queued request.
    if (!pending.empty()) {
        std::string key;
        if (!capture(pending, &key)) CVLOG_WARN << "[Monitor] queued capture failed:" << key;
    }
    // 3, 4. The periodic capture while armed.
    bool armed = false, due = false;
    {
        std::lock_guard<std::mutex> lock(st.mutex);
        armed = st.armed;
        steady = st.steadyNow();
        due = !st.lastCapture.attempted ||
              steady - st.lastCapture.steadyMs >= static_cast<int64_t>(policy.screenshot.interval_secs) * 1000;
    }
    if (policy.screenshot.enabled && armed && due) {
        std::string key;
        if (!capture("periodic", &key)) {
            std::string text;
            {
                std::lock_guard<std::mutex> lock(st.mutex);
                text = st.lastErrorText;
            }
            CVLOG_WARN << "[Monitor] periodic capture failed:" << key << "(" + text + ")";
        }
    }
    // 5. The upload feed: the oldest files not retired, three a tick, outside a backoff.
    if (policy.upload.enabled && !st.uploadsSuppressed.load()) {
        const MonitorCredentials::Snapshot creds = MonitorCredentials::instance().get();
        bool backoff = false;
        {
            std::lock_guard<std::mutex> lock(st.mutex);
            backoff = st.steadyNow() < st.uploadState.backoffUntilMs;
        }
        if (creds.valid && !creds.paused && !backoff) {
            int handed = 0;
            for (const OutboxEntry& e : listOutbox()) {
                if (handed >= 3) break;
                bool skip = false;
                {
                    std::lock_guard<std::mutex> lock(st.mutex);
                    skip = st.retiredNames.count(e.name) > 0;
                }
                if (skip) continue;
                enqueueUpload(e.name);
                ++handed;
            }
        }
    }
    // 6. The stale heartbeat; not while the service is paused (the page beats more slowly then).
    if (armed && policy.heartbeat_stale_secs >= 1 && !MonitorCredentials::instance().get().paused) {
        bool fire = false;
        int64_t lastAt = 0;
        {
            std::lock_guard<std::mutex> lock(st.mutex);
            steady = st.steadyNow();
            now = st.unixNow();
            if (st.armed && st.heartbeat.started && !st.heartbeat.staleReported &&
                steady - st.heartbeat.steadyMs >= static_cast<int64_t>(policy.heartbeat_stale_secs) * 1000) {
                st.heartbeat.staleReported = true;
                fire = true;
                lastAt = st.heartbeat.lastAt;
            }
        }
        if (fire) {
            CVLOG_WARN << "[Monitor] heartbeat stale: last=" + std::to_string(lastAt) + "s now=" + std::to_string(now) +
                              "s staleSecs=" + std::to_string(policy.heartbeat_stale_secs) +
                              " -> disarm (reason=heartbeatStale)";
            arm(false, "command", "heartbeatStale");
        }
    }
    // 7. The quota pass, every 60 s.
    bool quota = false;
    {
        std::lock_guard<std::mutex> lock(st.mutex);
        steady = st.steadyNow();
        if (!st.quotaChecked || steady - st.lastQuotaCheckMs >= 60000) {
            st.quotaChecked = true;
            st.lastQuotaCheckMs = steady;
            quota = true;
        }
    }
    if (quota) enforceOutboxQuota(policy.quota_bytes, nullptr);
}

void Monitor::arm(bool armed, const std::string& source, const std::string& reason) {
    State& st = *s_;
    bool changed = false;
    std::string sourceNow;
    bool on = false;
    {
        std::lock_guard<std::mutex> lock(st.mutex);
        if (!(reason == "submit" && st.source == "preSubmit") && !source.empty()) st.source = source;
        if (st.armed != armed) {
            st.armed = armed;
            changed = true;
            if (armed) {
                st.heartbeat.lastAt = st.unixNow();
                st.heartbeat.steadyMs = st.steadyNow();
                st.heartbeat.started = true;
                st.heartbeat.staleReported = false;
            }
        }
        sourceNow = st.source;
        on = st.armed && st.policy.shortcut_block_enabled;
    }
    if (changed)
        CVLOG_INFO << std::string("[Monitor] ") + (armed ? "armed" : "disarmed") + " source=" + sourceNow +
                          (reason.empty() ? std::string() : " reason=" + reason);
    applyShortcutLock(on);
}

bool Monitor::isArmed() const {
    std::lock_guard<std::mutex> lock(s_->mutex);
    return s_->armed;
}

void Monitor::touchHeartbeat() {
    State& st = *s_;
    std::lock_guard<std::mutex> lock(st.mutex);
    st.heartbeat.lastAt = st.unixNow();
    st.heartbeat.steadyMs = st.steadyNow();
    st.heartbeat.started = true;
    st.heartbeat.staleReported = false;
}

AgentMonitorPolicy Monitor::currentPolicy() const {
    std::lock_guard<std::mutex> lock(s_->mutex);
    return s_->policy;
}

void Monitor::applyPolicy(const AgentMonitorPolicy& policy, const std::string& source) {
    State& st = *s_;
    AgentMonitorPolicy old;
    bool armed = false;
    {
        std::lock_guard<std::mutex> lock(st.mutex);
        old = st.policy;
        st.policy = policy;
        if (!source.empty()) st.source = source;
        armed = st.armed;
    }
    CVLOG_INFO << "[Monitor] policy applied source=" + (source.empty() ? std::string("?") : source) +
                      " enabled=" + (policy.enabled ? "true" : "false") + " screenshot=" +
                      onOff(policy.screenshot.enabled) + "/" + std::to_string(policy.screenshot.interval_secs) + "s" +
                      " record=" + onOff(policy.record.enabled) + "/" + std::to_string(policy.record.fps) + "fps/" +
                      std::to_string(policy.record.scale_width) + "w" + " shortcuts=" +
                      onOff(policy.shortcut_block_enabled) + "(" + std::to_string(policy.shortcuts.size()) + " keys)";
    if (old.enabled != policy.enabled)
        CVLOG_INFO << std::string("[Monitor] enabled ") + (old.enabled ? "true" : "false") + " -> " +
                          (policy.enabled ? "true" : "false");
    applyShortcutLock(armed && policy.shortcut_block_enabled);
    if (old.enabled != policy.enabled) {
        if (policy.enabled) {
            CVLOG_INFO << "[Monitor] policy enabled -> starting tick thread";
            startTickThread();
        } else {
            CVLOG_INFO << "[Monitor] policy disabled -> stopping tick thread";
            stopTickThread();
        }
    }
}

void Monitor::applyShortcutLock(bool on) {
    State& st = *s_;
    std::vector<std::string> keys;
    ShortcutHook hook;
    {
        std::lock_guard<std::mutex> lock(st.mutex);
        keys = st.policy.shortcuts;
        if (on == st.shortcutLockApplied && (!on || keys == st.shortcutLockKeys)) return;
        st.shortcutLockApplied = on;
        st.shortcutLockKeys = keys;
        hook = st.shortcutHook;
    }
    if (!hook) {
        CVLOG_DEBUG << std::string("[Monitor] shortcut hook not wired; state=") + onOff(on);
        return;
    }
    try {
        hook(on, keys);
        CVLOG_INFO << std::string("[Monitor] shortcut lock ") + (on ? "applied" : "released") +
                          " keys=" + std::to_string(keys.size());
    } catch (...) {
        CVLOG_WARN << "[Monitor] shortcut hook threw; state unchanged";
    }
}

bool Monitor::requestCapture(const std::string& reason, bool* ranNow, std::string* msgKey) {
    State& st = *s_;
    if (ranNow) *ranNow = false;
    if (st.captureMutex.try_lock()) {
        st.captureMutex.unlock();
        if (ranNow) *ranNow = true;
        return capture(reason, msgKey);
    }
    std::lock_guard<std::mutex> lock(st.mutex);
    st.pendingCaptureReason = reason;
    st.pendingCaptureAt = st.unixNow();
    CVLOG_DEBUG << "[Monitor] capture request queued (busy) reason=" + (reason.empty() ? std::string("-") : reason);
    return true;
}

void Monitor::preSubmitBegin(const std::string& tail) {
    State& st = *s_;
    const int64_t t0 = st.steadyNow();
    CVLOG_INFO << "[Monitor] preSubmit begin tail=" + tail;
    {
        std::lock_guard<std::mutex> lock(st.mutex);
        st.uploadsSuppressed.exchange(true);
        st.preSubmitStartedMs = t0;
        st.source = "preSubmit";
    }
    std::string key;
    if (!capture("preSubmit", &key)) CVLOG_WARN << "[Monitor] preSubmit capture failed:" << key;
    CVLOG_INFO << "[Monitor] preSubmit begin done tail=" + tail + " elapsed=" + std::to_string(st.steadyNow() - t0) +
                      "ms (finalize next, uploads suppressed)";
}

void Monitor::preSubmitFlush(const std::string& tail) {
    State& st = *s_;
    constexpr int64_t kBudgetMs = 8000;
    int64_t started = 0;
    {
        std::lock_guard<std::mutex> lock(st.mutex);
        st.uploadsSuppressed.exchange(false);
        started = st.preSubmitStartedMs;
        st.source = "preSubmit";
    }
    if (started == 0) started = st.steadyNow();
    const int64_t elapsed = st.steadyNow() - started;
    int64_t remaining = kBudgetMs - elapsed;
    int32_t uploaded = 0, failed = 0;
    int64_t flushMs = 0;
    bool timedOut = false;
    if (remaining > 0) {
        timedOut = flushOutbox(remaining, &uploaded, &failed, &flushMs);
        if (timedOut)
            CVLOG_WARN << "agent.monitor.preSubmitFlushTimeout" << "tail=" + tail << "elapsed=" + std::to_string(flushMs) +
                              "ms budget=" + std::to_string(kBudgetMs) + "ms flushBudget=" + std::to_string(remaining) +
                              "ms uploaded=" + std::to_string(uploaded) + " failed=" + std::to_string(failed) +
                              "; forwarding submit anyway";
    } else {
        timedOut = true;
        remaining = 0;
        CVLOG_WARN << "[Monitor] preSubmit flush skipped: budget exhausted by finalize (" + std::to_string(elapsed) +
                          "ms >= " + std::to_string(kBudgetMs) + "ms); files stay in outbox";
    }
    CVLOG_INFO << "[Monitor] preSubmit done tail=" + tail + " stop->capture->finalize->flush total=" +
                      std::to_string(st.steadyNow() - started) + "ms uploaded=" + std::to_string(uploaded) +
                      " failed=" + std::to_string(failed) + " flushMs=" + std::to_string(flushMs) +
                      " timedOut=" + (timedOut ? "1" : "0");
}

void Monitor::onOpSession(const std::string& sid, const std::string& questionId, int32_t questionType, bool opened) {
    const AgentMonitorPolicy policy = currentPolicy();
    if (opened && policy.enabled && policy.record.enabled)
        CVLOG_DEBUG << "[Monitor] op open -> record not started sid=" + sid + " qid=" + questionId +
                           " type=" + std::to_string(questionType) + " err=agent.monitor.recordingDisabled";
    else if (opened)
        CVLOG_DEBUG << "[Monitor] op open ignored: record disabled sid=" + sid;
    else
        CVLOG_DEBUG << "[Monitor] op session end ignored (no recording) sid=" + sid;
}

bool Monitor::startRecording(const std::string&, const std::string&, std::string* msgKey) {
    if (msgKey) *msgKey = "agent.monitor.recordingDisabled";
    return false;
}

bool Monitor::stopRecording(const std::string&, RecordStopResult* result, std::string* msgKey) {
    if (result) *result = RecordStopResult();
    if (msgKey) *msgKey = "agent.monitor.recordNotActive";
    return false;
}

json Monitor::recordingStatus() const {
    return json{{"active", false},     {"disabled", true},  {"fileName", ""},      {"questionId", ""},
                {"startedAt", 0},      {"durationMs", 0},   {"bytes", 0},          {"frames", 0},
                {"dropped", 0},        {"fps", 0},          {"width", 0},          {"height", 0},
                {"lastEncodeMs", 0},   {"lastCaptureMs", 0}, {"budgetExceeded", false}};
}

std::string Monitor::lastCaptureFile() const {
    std::lock_guard<std::mutex> lock(s_->mutex);
    return s_->lastCapture.fileName;
}

int64_t Monitor::lastCaptureBytes() const {
    std::lock_guard<std::mutex> lock(s_->mutex);
    return s_->lastCapture.bytes;
}

std::string Monitor::lastCaptureError() const {
    std::lock_guard<std::mutex> lock(s_->mutex);
    return s_->lastErrorText;
}

bool Monitor::lastUploadOk() const {
    std::lock_guard<std::mutex> lock(s_->mutex);
    return s_->uploadState.lastOk;
}

std::string Monitor::lastUploadMsgKey() const {
    std::lock_guard<std::mutex> lock(s_->mutex);
    return s_->uploadState.lastMsgKey;
}

} // namespace cv_agent
