// The watchdog pass: lifetimes, close waits, idle author sessions, opens that the add-in never
// confirmed or that hang, retention of finished sessions and the work-folder sweep.
#include "op/session/capability_impl.h"

#include "common/cv_log.h"
#include "op/api_op_message_keys.h"
#include "op/session/op_fs.h"

#include <ctime>
#include <set>

namespace cv_op {

namespace {

constexpr int64_t kSweepIntervalMs = 600000;
constexpr int64_t kRelayBeatIntervalMs = 2000;

} // namespace

void Capability::Impl::checkCloseWait(const SessionPtr& session) {
    bool resume = false, timeout = false;
    {
        std::lock_guard<std::mutex> g(session->lock);
        if (session->state != kStateClosing || !session->closeWaitsResult) return;
        if (session->hasResult && (!session->resultMarkSet || session->resultSeq > session->resultSeqAtClose)) {
            resume = true;
        } else if (nowMs() >= session->closeDeadlineMs) {
            timeout = true;
        }
    }
    if (resume) post([this, session] { resumeClose(session, true); });
    else if (timeout) post([this, session] { finishClose(session, true, true); });
}

void Capability::Impl::tick() {
    // 1. snapshot
    std::vector<SessionPtr> list;
    {
        std::lock_guard<std::mutex> g(lock);
        for (const auto& entry : sessions) list.push_back(entry.second);
    }

    for (const SessionPtr& session : list) {
        // 2. lifetime
        expireIfDue(session);
        // 3. close wait
        checkCloseWait(session);
        // 4. idle close (author role)
        if (config.role == kRoleAuthor && config.idleSec > 0) {
            bool idle = false;
            std::string sid;
            {
                std::lock_guard<std::mutex> g(session->lock);
                idle = session->state == kStateReady &&
                       nowMs() - session->lastActivityMs > static_cast<int64_t>(config.idleSec) * 1000;
                sid = session->sid;
            }
            if (idle) {
                CVLOG_INFO << "[op_session] idle_close sid=" << sid << " idleSec=" << config.idleSec;
                postExpiryClose(session, false);
            }
        }
        // 5. open assumed
        {
            bool assumed = false;
            int64_t after = 0;
            std::string sid;
            {
                std::lock_guard<std::mutex> g(session->lock);
                const int64_t now = nowMs();
                if (session->state == kStateOpening && session->docOpen && config.openAssumedSec > 0 &&
                    session->openStartedMs > 0 &&
                    now - session->openStartedMs > static_cast<int64_t>(config.openAssumedSec) * 1000) {
                    session->state = kStateReady;
                    session->lastEvent = "open_assumed";
                    session->bumpRev();
                    assumed = true;
                    after = now - session->openStartedMs;
                    sid = session->sid;
                }
            }
            if (assumed) {
                CVLOG_INFO << "[op_session] open_assumed sid=" << sid << " after=" << after
                           << "ms (addin sent no OpenFileFinished)";
            }
        }
        // 6. open time-out or stall
        {
            bool failed = false;
            int64_t elapsed = 0;
            int32_t type = 0;
            std::string sid;
            {
                std::lock_guard<std::mutex> g(session->lock);
                const int64_t now = nowMs();
                bool stalled = false, timedOut = false;
                if (session->openStartedMs <= 0) {
                    elapsed = now - session->createdMs;
                    stalled = elapsed > static_cast<int64_t>(config.openStalledSec) * 1000;
                } else {
                    elapsed = now - session->openStartedMs;
                    timedOut = elapsed > static_cast<int64_t>(config.openTimeoutSec) * 1000;
                }
                if (session->state == kStateOpening && (stalled || timedOut)) {
                    session->state = kStateError;
                    session->lastError = kApiOpOpenTimeout;
                    session->lastErrorDetail =
                        std::string(stalled ? "open not dispatched after " : "still opening after ") +
                        std::to_string(elapsed) + "ms (" + (stalled ? "openStalledSec=" : "openTimeoutSec=") +
                        std::to_string(stalled ? config.openStalledSec : config.openTimeoutSec) + ")";
                    session->bumpRev();
                    failed = true;
                    type = session->questionType;
                    sid = session->sid;
                }
            }
            if (failed) {
                logSessionEvent(sid, kApiOpOpenTimeout, "still opening after " + std::to_string(elapsed) + "ms",
                                "open_timeout");
                post([this, type] {
                    if (const std::shared_ptr<IOpDriver> driver = driverFor(type)) {
                        driver->close(CloseRequest{}, [](OpResult) {});
                    }
                });
            }
        }
    }

    // 7. finished sessions leave the table
    if (config.retentionHours > 0) {
        const int64_t limit = static_cast<int64_t>(config.retentionHours) * 3600 * 1000;
        const int64_t now = nowMs();
        std::lock_guard<std::mutex> g(lock);
        for (auto it = sessions.begin(); it != sessions.end();) {
            bool drop;
            {
                std::lock_guard<std::mutex> sg(it->second->lock);
                drop = (it->second->state == kStateClosed || it->second->state == kStateError) &&
                       now - it->second->lastActivityMs > limit;
            }
            it = drop ? sessions.erase(it) : std::next(it);
        }
    }

    // 8. the work-folder sweep, at most every ten minutes
    {
        const int64_t now = nowMs();
        std::lock_guard<std::mutex> g(sweepLock);
        if (lastSweepMs == 0 || now - lastSweepMs >= kSweepIntervalMs) {
            lastSweepMs = now;
            sweepWorkDirs();
        }
    }

    // 9. the relay heartbeat, every two seconds, on the worker (a restart takes a while); one
    // waits there at a time
    {
        const int64_t now = nowMs();
        if (relay.role() != OpRelay::kNone && now - lastRelayBeatMs.load() >= kRelayBeatIntervalMs &&
            !relayBeatQueued.exchange(true)) {
            lastRelayBeatMs = now;
            post([this] {
                relayHeartbeat();
                relayBeatQueued = false;
            });
        }
    }
}

void Capability::Impl::relayHeartbeat() {
    if (relay.role() == OpRelay::kAttached) relay.retryOwnership();
    if (relay.role() != OpRelay::kOwner) return;
    std::vector<std::shared_ptr<IOpDriver>> list;
    {
        std::lock_guard<std::mutex> g(lock);
        list = drivers;
    }
    for (const std::shared_ptr<IOpDriver>& driver : list) driver->heartbeat();
}

void Capability::Impl::sweepWorkDirs() {
    if (config.retentionHours <= 0) return;
    std::set<std::string> owned;
    {
        std::lock_guard<std::mutex> g(lock);
        for (const auto& entry : sessions) {
            std::lock_guard<std::mutex> sg(entry.second->lock);
            owned.insert(entry.second->sid + "/" + entry.second->runId);
        }
    }
    std::vector<std::string> first;
    if (!fs::listSubdirs(config.workRoot, &first)) return;
    const int64_t now = static_cast<int64_t>(std::time(nullptr));
    const int64_t limit = static_cast<int64_t>(config.retentionHours) * 3600;
    for (const std::string& a : first) {
        const std::string firstPath = config.workRoot + "/" + a;
        if (!config.vdiskRoot.empty() && firstPath == config.vdiskRoot) continue;
        std::vector<std::string> second;
        if (!fs::listSubdirs(firstPath, &second)) continue;
        for (const std::string& b : second) {
            if (owned.count(a + "/" + b)) continue;
            const std::string path = firstPath + "/" + b;
            const int64_t t = fs::mtime(path);
            if (t > 0 && now - t > limit) fs::removeAll(path);
        }
    }
}

} // namespace cv_op
