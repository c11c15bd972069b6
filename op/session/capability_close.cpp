// The close sequence, the lifetime check and the close and assess completions.
#include "op/session/capability_impl.h"

#include "common/cv_log.h"
#include "common/question_kinds.h"
#include "op/api_op_message_keys.h"
#include "op/session/op_fs.h"

namespace cv_op {

namespace {

// A close that waits may finish once a result newer than the wait's mark is stored.
bool finalResultArrived(const Session& s) {
    return s.hasResult && (!s.resultMarkSet || s.resultSeq > s.resultSeqAtClose);
}

} // namespace

void Capability::Impl::closeSession(const SessionPtr& session, bool expired, bool keepWorkDir,
                                    const std::string& reason, bool assessBeforeClose, bool treatAsOpen,
                                    bool skipFinalUpload) {
    bool waits = false, answer = false, docOpen = false;
    int32_t type = 0;
    {
        std::lock_guard<std::mutex> g(session->lock);
        if (session->state == kStateClosed) return;
        if (session->state == kStateClosing && session->closeWaitsResult) return;
        docOpen = session->state == kStateReady || treatAsOpen;
        session->state = kStateClosing;
        session->closeRequested = true;
        session->closeReason = !reason.empty() ? reason : expired ? "expired" : "user";
        session->bumpRev();
        answer = session->mode == kModeAnswer;
        type = session->questionType;
        session->skipFinalAnswerUpload = answer ? (skipFinalUpload || !docOpen) : false;
        waits = answer && assessBeforeClose && !cv_kind::isWeb(type) && docOpen;
        if (waits) {
            session->closeWaitsResult = true;
            session->closeDeadlineMs = nowMs() + static_cast<int64_t>(config.closeWaitSec) * 1000;
            session->resultSeqAtClose = session->resultSeq;
            session->resultMarkSet = true;
        } else {
            session->closeWaitsResult = false;
            session->resultMarkSet = false;
        }
    }
    const std::shared_ptr<IOpDriver> driver = driverFor(type);
    if (driver) {
        CloseRequest request;
        request.sendEndExam = waits;
        request.resetEnvironment = answer && !docOpen;
        std::weak_ptr<Impl> weak = weak_from_this();
        driver->close(request, [weak, session, keepWorkDir](OpResult r) {
            if (auto self = weak.lock()) self->onDriverClosed(session, r, keepWorkDir);
        });
    }
    if (waits && driver) return;
    finishClose(session, waits, keepWorkDir);
}

void Capability::Impl::finishClose(const SessionPtr& session, bool timedOut, bool keepWorkDir) {
    bool noteTimeout = false, skipUpload = false;
    int32_t mode, type;
    std::string sid, runId;
    {
        std::lock_guard<std::mutex> g(session->lock);
        if (session->state == kStateClosed) return;
        session->closeWaitsResult = false;
        if (timedOut && !session->hasResult) {
            session->lastError = kApiOpAssessTimeout;
            session->lastErrorDetail = "assess result not received before close deadline";
            noteTimeout = true;
        }
        mode = session->mode;
        type = session->questionType;
        skipUpload = session->skipFinalAnswerUpload;
        sid = session->sid;
        runId = session->runId;
    }
    if (noteTimeout) logSessionEvent(sid, kApiOpAssessTimeout, "close deadline reached", "assess_timeout");
    if (mode == kModeAnswer && !cv_kind::isWeb(type)) {
        if (!skipUpload) collectAndUpload(session, "answer", true);
        if (const std::shared_ptr<IOpDriver> driver = driverFor(type)) {
            driver->close(CloseRequest{}, [](OpResult r) {
                if (!r.ok) {
                    CVLOG_WARN << "[op_session] release client after close failed: " +
                                      (r.msgKey.empty() ? std::string("unknown") : r.msgKey);
                }
            });
        }
    }
    {
        std::lock_guard<std::mutex> g(session->lock);
        session->state = kStateClosed;
        session->clientId = 0;
        session->quitSeen = false;
        session->closeRequested = true;
        session->bumpRev();
    }
    if (!keepWorkDir) fs::removeAll(fs::join3(config.workRoot, sid, runId));
}

void Capability::Impl::resumeClose(const SessionPtr& session, bool keepWorkDir) {
    {
        std::lock_guard<std::mutex> g(session->lock);
        if (session->state == kStateClosed || !session->closeWaitsResult || !finalResultArrived(*session)) return;
        session->closeWaitsResult = false;
        session->resultMarkSet = false;
    }
    finishClose(session, false, keepWorkDir);
}

void Capability::Impl::postExpiryClose(const SessionPtr& session, bool treatAsOpen) {
    post([this, session, treatAsOpen] { closeSession(session, true, true, std::string(), true, treatAsOpen, false); });
}

bool Capability::Impl::markExpiredIfDue(Session& session, bool* wasReady) const {
    if (session.state == kStateClosing || session.state == kStateClosed || session.closeRequested) return false;
    if (session.lifetimeSec <= 0) return false;
    if (nowMs() - session.createdMs < session.lifetimeSec * 1000) return false;
    *wasReady = session.state == kStateReady;
    session.closeRequested = true;
    session.state = kStateClosing;
    session.closeReason = "expired";
    session.bumpRev();
    return true;
}

void Capability::Impl::expireIfDue(const SessionPtr& session) {
    bool wasReady = false;
    {
        std::lock_guard<std::mutex> g(session->lock);
        if (!markExpiredIfDue(*session, &wasReady)) return;
    }
    // A ready answer session that runs out of time still ends its exam and waits for the final
    // result, as a user's close would.
    postExpiryClose(session, wasReady);
}

void Capability::Impl::onDriverClosed(const SessionPtr& session, const OpResult& result, bool keepWorkDir) {
    bool resume = false;
    std::string sid, key;
    {
        std::lock_guard<std::mutex> g(session->lock);
        sid = session->sid;
        if (!result.ok) {
            key = result.msgKey.empty() ? kApiOpInternal : result.msgKey;
            if (session->lastError.empty()) {
                session->lastError = key;
                session->lastErrorDetail = result.detail;
            }
        } else {
            const json value = resultFromDriverData(result.data);
            if (!value.is_null()) session->storeResult(value);
        }
        resume = session->closeWaitsResult && finalResultArrived(*session);
        session->bumpRev();
    }
    if (!result.ok) logSessionEvent(sid, key, result.detail, "close_failed");
    if (resume) post([this, session, keepWorkDir] { resumeClose(session, keepWorkDir); });
}

void Capability::Impl::onAssessResult(const SessionPtr& session, const OpResult& result) {
    if (!result.ok) {
        std::string sid, key;
        {
            std::lock_guard<std::mutex> g(session->lock);
            key = result.msgKey.empty() ? kApiOpInternal : result.msgKey;
            session->lastError = key;
            session->lastErrorDetail = result.detail;
            session->lastEvent = "assess_failed";
            session->assessFailed = true;
            session->answerReady = false;
            session->assessInFlight = false;
            session->bumpRev();
            sid = session->sid;
        }
        logSessionEvent(sid, key, result.detail, "assess_failed");
        return;
    }
    if (!result.data.is_object()) return;
    // Only a "result" member is a grade; an acknowledgement such as {"clientId"} is none.
    std::lock_guard<std::mutex> g(session->lock);
    const json value = resultFromDriverData(result.data);
    if (!value.is_null()) session->storeResult(value);
    session->bumpRev();
}

} // namespace cv_op
