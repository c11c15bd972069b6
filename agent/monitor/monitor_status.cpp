// The status report of GET /local/monitor/status.
#include "agent/monitor/monitor.h"

#include "agent/monitor/monitor_outbox.h"
#include "agent/monitor/monitor_state.h"

namespace cv_agent {

using nlohmann::json;

json Monitor::statusJson() const {
    json out;
    statusJson(out);
    return out;
}

json& Monitor::statusJson(json& out) const {
    const State& st = *s_;
    out = json::object();
    AgentMonitorPolicy policy;
    bool running = false, armed = false, lastOk = false, busy = false, staleReported = false, heartbeatStarted = false;
    std::string source, captureError, lastError;
    int32_t width = 0, height = 0, consecutive = 0;
    int64_t uploadLastAt = 0, heartbeatAt = 0, heartbeatSteady = 0, steadyNow = 0;
    size_t queued = 0, retired = 0;
    State::LastCapture last;
    {
        std::lock_guard<std::mutex> lock(st.mutex);
        policy = st.policy;
        running = st.tickRunning;
        armed = st.armed;
        source = st.source;
        width = st.captureBackend.width;
        height = st.captureBackend.height;
        captureError = st.captureBackend.captureError;
        last = st.lastCapture;
        lastOk = st.uploadState.lastOk;
        uploadLastAt = st.uploadState.lastAt;
        consecutive = st.uploadState.consecutiveFailures;
        heartbeatAt = st.heartbeat.lastAt;
        heartbeatSteady = st.heartbeat.steadyMs;
        heartbeatStarted = st.heartbeat.started;
        staleReported = st.heartbeat.staleReported;
        queued = st.uploadQueue.size();
        busy = st.uploadBusy;
        retired = st.retiredNames.size();
        steadyNow = st.steadyNow();
    }
    // The heartbeat's age on the steady clock: a wall clock set back does not make it fresh.
    const bool stale = heartbeatStarted && heartbeatAt > 0 &&
                       steadyNow - heartbeatSteady >= static_cast<int64_t>(policy.heartbeat_stale_secs) * 1000;
    const std::vector<OutboxEntry> outbox = listOutbox();
    int64_t outboxBytes = 0;
    for (const OutboxEntry& e : outbox) outboxBytes += e.size;
    const MonitorCredentials::Snapshot creds = MonitorCredentials::instance().get();

    out["enabled"] = policy.enabled;
    out["running"] = running;
    out["armed"] = armed;
    out["recording"] = recordingStatus();
    const std::string backend = st.captureBackend.nameCopy();
    out["capture"] = {{"captureAvailable", backend == "gdi" || backend == "x11" || backend == "x11-composite" ||
                                               backend == "x11-root"},
                      {"captureError", captureError},
                      {"backend", backend},
                      {"width", width},
                      {"height", height}};
    out["policy"] = policyToJson(policy);
    out["policySource"] = source.empty() ? std::string("ini") : source;
    out["heartbeat"] = {{"lastAt", heartbeatAt},
                        {"staleSecs", policy.heartbeat_stale_secs},
                        {"stale", stale},
                        {"reported", staleReported}};

    ShortcutStatusProvider provider;
    bool lockApplied = false;
    {
        std::lock_guard<std::mutex> lock(st.mutex);
        provider = st.shortcutStatusProvider;
        lockApplied = st.shortcutLockApplied;
    }
    ShortcutStatus shortcut;
    if (provider) {
        try {
            shortcut = provider();
        } catch (...) {
            shortcut = ShortcutStatus();
            shortcut.lastError = "shortcut status provider threw";
        }
    }
    out["shortcuts"] = {{"mode", shortcut.mode},
                        {"coverage", shortcut.coverage},
                        {"uncovered", shortcut.uncovered},
                        {"applied", shortcut.applied},
                        {"keys", shortcut.keys},
                        {"lastError", shortcut.lastError}};
    out["shortcutBlockApplied"] = lockApplied;
    out["lastCapture"] = {{"at", last.at},
                          {"ok", last.ok},
                          {"bytes", last.bytes},
                          {"captureMs", last.captureMs},
                          {"encodeMs", last.encodeMs},
                          {"error", last.error}};
    out["outbox"] = {{"pending", static_cast<int64_t>(outbox.size())},
                     {"failed", countFailedFiles()},
                     {"bytes", outboxBytes}};
    out["upload"] = {{"lastOk", lastOk},
                     {"lastAt", uploadLastAt},
                     {"consecutiveFailures", consecutive},
                     {"queued", static_cast<int64_t>(queued)},
                     {"busy", busy},
                     {"retired", static_cast<int64_t>(retired)}};
    out["credentials"] = {{"studentCode", creds.studentCode},
                          {"serviceId", creds.serviceId},
                          {"hasToken", creds.valid},
                          {"paused", creds.paused}};
    return out;
}

} // namespace cv_agent
