// The upload side: the queue, the upload thread, one attempt with its bookkeeping, the retire step,
// the flush before a hand-in and the stop.
#include "agent/monitor/monitor.h"

#include "agent/monitor/monitor_outbox.h"
#include "agent/monitor/monitor_state.h"
#include "common/cv_file.h"
#include "common/cv_log.h"

#include <algorithm>
#include <chrono>
#include <cstdio>

namespace cv_agent {

namespace {

constexpr size_t kQueueLimit = 64;
constexpr int32_t kRetireAfter = 5;
constexpr int kFailedFileLimit = 50;
constexpr int64_t kFailedByteLimit = 104857600;
constexpr auto kPollSlice = std::chrono::milliseconds(50);

bool isVideoName(const std::string& name) {
    return name.size() >= 6 && name.compare(name.size() - 5, 5, ".webm") == 0;
}

// failed/ down to 50 files and 100 MiB, oldest first. Under the Monitor mutex.
void trimFailedDir(Monitor::State& st) {
    const std::string dir = failedDir();
    std::vector<std::string> names;
    if (dir.empty() || !cv_common::CvFile::listDir(dir, names)) return;
    std::vector<OutboxEntry> entries;
    for (const std::string& n : names) {
        OutboxEntry e;
        e.name = n;
        e.path = dir + "/" + n;
        e.size = std::max<int64_t>(0, cv_common::CvFile::fileSize(e.path));
        e.mtime = cv_common::CvFile::mtime(e.path);
        entries.push_back(e);
    }
    std::sort(entries.begin(), entries.end(), outboxEntryBefore);
    int64_t count = static_cast<int64_t>(entries.size());
    int64_t total = 0;
    for (const OutboxEntry& e : entries) total += e.size;
    int deleted = 0;
    for (const OutboxEntry& e : entries) {
        if (count <= kFailedFileLimit && total <= kFailedByteLimit) break;
        if (!cv_common::CvFile::remove(e.path)) continue;
        --count;
        total -= e.size;
        ++deleted;
    }
    if (deleted > 0 && !st.uploadStop)
        CVLOG_WARN << "[Monitor] failed/ over quota: evicted" << deleted << "oldest file(s), remaining=" +
                                                                                  std::to_string(count) +
                                                                                  " bytes=" + std::to_string(total);
}

void retireUpload(Monitor::State& st, const std::string& name, const std::string& text) {
    std::string error;
    if (!moveToFailed(name, &error)) {
        std::lock_guard<std::mutex> lock(st.mutex);
        if (!st.uploadStop) CVLOG_ERROR << "[Monitor] failed to retire" << name + ":" << error;
        return;
    }
    std::lock_guard<std::mutex> lock(st.mutex);
    st.retiredNames.insert(name);
    st.uploadAttempts.erase(name);
    if (!st.uploadStop) CVLOG_WARN << "[Monitor] upload retired:" << name << "(" + text + ") -> failed/";
    trimFailedDir(st);
}

} // namespace

void monitorEnqueueUpload(Monitor::State& st, const std::string& name) {
    if (name.empty()) return;
    {
        std::lock_guard<std::mutex> lock(st.mutex);
        if (!st.policy.upload.enabled || st.uploadsSuppressed.load()) return;
        // A name already waiting or in flight is not queued again.
        if ((st.uploadBusy && st.inFlight == name) ||
            std::find(st.uploadQueue.begin(), st.uploadQueue.end(), name) != st.uploadQueue.end())
            return;
        if (st.uploadQueue.size() >= kQueueLimit) {
            auto drop = std::find_if(st.uploadQueue.begin(), st.uploadQueue.end(),
                                     [](const std::string& n) { return !isVideoName(n); });
            if (drop == st.uploadQueue.end()) drop = st.uploadQueue.begin();
            CVLOG_WARN << "[Monitor] upload queue full; dropped" << *drop;
            st.uploadQueue.erase(drop);
        }
        st.uploadQueue.push_back(name);
    }
    st.uploadCv.notify_all();
}

void Monitor::enqueueUpload(const std::string& name) {
    monitorEnqueueUpload(*s_, name);
}

void monitorUploadLoop(std::shared_ptr<Monitor::State> shared) {
    Monitor::State& st = *shared;
    for (;;) {
        std::string name;
        {
            std::unique_lock<std::mutex> lock(st.mutex);
            // No attempt starts while a backoff runs, unless a flush waits for the queue.
            const auto ready = [&st] {
                return st.uploadStop || (!st.uploadQueue.empty() &&
                                         (st.flushing > 0 || st.steadyNow() >= st.uploadState.backoffUntilMs));
            };
            while (!ready()) {
                if (st.uploadQueue.empty())
                    st.uploadCv.wait(lock);
                else
                    st.uploadCv.wait_for(lock, kPollSlice);   // the backoff ends without a signal
            }
            if (st.uploadStop) {
                st.uploadBusy = false;
                st.inFlight.clear();
                st.uploadThreadExited = true;
                lock.unlock();
                st.uploadCv.notify_all();
                return;
            }
            name = st.uploadQueue.front();
            st.uploadQueue.pop_front();
            st.uploadBusy = true;
            st.inFlight = name;
        }
        bool retryable = true;
        try {
            monitorUploadOne(st, name, &retryable, 0);
        } catch (...) {
            // Nothing of an attempt may end the thread: the file stays in the outbox.
        }
        {
            std::lock_guard<std::mutex> lock(st.mutex);
            st.uploadBusy = false;
            st.inFlight.clear();
        }
        st.uploadCv.notify_all();
    }
}

bool monitorUploadOne(Monitor::State& st, const std::string& name, bool* retryableOut, int32_t timeoutSecs) {
    bool retryableLocal = true;
    bool& retryable = retryableOut ? *retryableOut : retryableLocal;
    retryable = true;
    const MonitorCredentials::Snapshot creds = MonitorCredentials::instance().get();
    if (!creds.valid) {
        std::lock_guard<std::mutex> lock(st.mutex);
        st.uploadState.lastOk = false;
        st.uploadState.lastAt = st.unixNow();
        st.uploadState.lastMsgKey = "agent.monitor.noCredentials";
        if (!st.uploadStop) CVLOG_WARN << "[Monitor] upload skipped:" << "agent.monitor.noCredentials";
        return false;
    }
    if (creds.paused) {
        // The file waits in the outbox until the service runs again; no failure is counted.
        std::lock_guard<std::mutex> lock(st.mutex);
        st.uploadState.lastOk = false;
        st.uploadState.lastAt = st.unixNow();
        st.uploadState.lastMsgKey = "agent.monitor.servicePaused";
        return false;
    }
    std::function<std::string()> provider;
    {
        std::lock_guard<std::mutex> lock(st.mutex);
        provider = st.teacherHostProvider;
    }
    std::string host = provider ? provider() : std::string();
    int32_t port = 0;
    std::string path;
    Monitor::UploadExchange exchange;
    {
        std::lock_guard<std::mutex> lock(st.mutex);
        if (host.empty()) host = st.teacherHost;
        port = st.teacherPort;
        path = isVideoName(name) ? st.videoUploadPath : st.screenUploadPath;
        exchange = st.exchange;
        if (host.empty() || port <= 0) {
            st.uploadState.lastOk = false;
            st.uploadState.lastAt = st.unixNow();
            st.lastErrorText = "teacher endpoint not configured";
            return false;
        }
    }
    std::string bytes;
    if (!cv_common::CvFile::readFile(outboxDir() + "/" + name, bytes)) {
        std::lock_guard<std::mutex> lock(st.mutex);
        st.lastErrorText = "cannot read outbox file: " + name;
        return false;
    }
    {
        std::lock_guard<std::mutex> lock(st.context.mutex);
        st.context.path = path;
    }
    const int64_t deadline = st.steadyNow() + static_cast<int64_t>(timeoutSecs > 0 ? timeoutSecs : 30) * 1000;
    MonitorUploadResult result;
    if (exchange) exchange(st.context, &result, host, port, creds, name, bytes, deadline);

    std::unique_lock<std::mutex> lock(st.mutex);
    // An attempt cut short by stop() says nothing about the file: it stays in the outbox for the
    // next run, uncounted.
    if (!result.ok && st.uploadStop && st.context.cancelled.load()) return false;
    st.uploadState.lastAt = st.unixNow();
    if (result.ok) {
        deleteOutboxFile(name);
        st.uploadState.lastOk = true;
        st.uploadState.lastMsgKey.clear();
        st.uploadState.consecutiveFailures = 0;
        st.uploadState.backoffUntilMs = 0;
        st.uploadAttempts.erase(name);
        ++st.uploadedCount;
        if (!st.uploadStop) CVLOG_DEBUG << "[Monitor] uploaded" << name << "(" + std::to_string(bytes.size()) + " bytes)";
        return true;
    }
    st.uploadState.lastOk = false;
    st.uploadState.lastMsgKey = "agent.monitor.uploadFailed";
    ++st.failedCount;
    ++st.uploadState.consecutiveFailures;
    const int64_t backoff = uploadBackoffSecs(st.uploadState.consecutiveFailures);
    st.uploadState.backoffUntilMs = st.steadyNow() + backoff * 1000;
    st.lastErrorText = "upload failed: " + result.detail;
    retryable = result.retryable;
    const int32_t count = ++st.uploadAttempts[name];
    const bool retire = !result.retryable || count >= kRetireAfter;
    lock.unlock();
    if (retire) {
        char text[96];
        std::snprintf(text, sizeof text, "http=%d code=%s retryable=%d attempts=%d", result.status,
                      result.code.empty() ? "-" : result.code.c_str(), result.retryable ? 1 : 0, count);
        retireUpload(st, name, text);
    }
    lock.lock();
    if (!st.uploadStop)
        CVLOG_WARN << "[Monitor] upload failed (agent.monitor.uploadFailed):" << name
                   << "http=" + std::to_string(result.status) << "code=" + result.code
                   << std::string("retryable=") + (result.retryable ? "1" : "0")
                   << "attempts=" + std::to_string(count) + (retire ? " -> retired to failed/" : "")
                   << "backoff=" + std::to_string(backoff) + "s" << "detail=" + result.detail;
    return false;
}

bool Monitor::uploadOne(const std::string& name, bool* retryable, int32_t timeoutSecs) {
    return monitorUploadOne(*s_, name, retryable, timeoutSecs);
}

bool Monitor::flushOutbox(int64_t budgetMs, int32_t* uploadedOut, int32_t* failedOut, int64_t* elapsedOut) {
    State& st = *s_;
    const int64_t t0 = st.steadyNow();
    uint64_t uploaded0 = 0, failed0 = 0;
    {
        std::lock_guard<std::mutex> lock(st.mutex);
        uploaded0 = st.uploadedCount;
        failed0 = st.failedCount;
    }
    for (const OutboxEntry& e : listOutbox()) {
        bool retired = false;
        {
            std::lock_guard<std::mutex> lock(st.mutex);
            retired = st.retiredNames.count(e.name) > 0;
        }
        if (!retired) enqueueUpload(e.name);
    }
    bool timedOut = false;
    int32_t uploaded = 0, failed = 0;
    {
        std::unique_lock<std::mutex> lock(st.mutex);
        ++st.flushing;
        st.uploadCv.notify_all();
        const int64_t deadline = t0 + budgetMs;
        while (!st.uploadQueue.empty() || st.uploadBusy) {
            const int64_t remaining = deadline - st.steadyNow();
            if (remaining <= 0) break;
            st.uploadCv.wait_for(lock, std::min<std::chrono::milliseconds>(std::chrono::milliseconds(remaining),
                                                                           kPollSlice));
        }
        timedOut = !st.uploadQueue.empty() || st.uploadBusy;
        uploaded = static_cast<int32_t>(st.uploadedCount - uploaded0);
        failed = static_cast<int32_t>(st.failedCount - failed0);
        --st.flushing;
    }
    const int64_t elapsed = st.steadyNow() - t0;
    if (uploadedOut) *uploadedOut = uploaded;
    if (failedOut) *failedOut = failed;
    if (elapsedOut) *elapsedOut = elapsed;
    return timedOut || elapsed >= budgetMs;
}

void Monitor::stopUploadThread() {
    State& st = *s_;
    {
        std::lock_guard<std::mutex> lock(st.mutex);
        st.uploadStop = true;
        st.uploadQueue.clear();
    }
    cancelMonitorUpload(st.context);
    st.uploadCv.notify_all();
    std::unique_lock<std::mutex> lock(st.mutex);
    if (!st.uploadThread.joinable()) return;
    // A cancel that lands before the attempt has opened its connection stops nothing, so it is
    // repeated until the thread has left or the two seconds are over.
    const auto giveUp = std::chrono::steady_clock::now() + std::chrono::seconds(2);
    bool exited = st.uploadThreadExited;
    while (!exited && std::chrono::steady_clock::now() < giveUp) {
        st.uploadCv.wait_for(lock, std::chrono::milliseconds(50), [&st] { return st.uploadThreadExited; });
        exited = st.uploadThreadExited;
        if (!exited) {
            lock.unlock();
            cancelMonitorUpload(st.context);
            lock.lock();
            exited = st.uploadThreadExited;
        }
    }
    std::thread t = std::move(st.uploadThread);
    lock.unlock();
    if (exited) {
        if (t.get_id() != std::this_thread::get_id()) t.join();
        else t.detach();
        return;
    }
    CVLOG_WARN << "[Monitor] upload thread did not exit within 2 s; detaching (unfinished files stay in outbox)";
    t.detach();
}

} // namespace cv_agent
