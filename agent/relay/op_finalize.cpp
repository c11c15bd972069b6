#include "agent/relay/op_finalize.h"

#include "agent/core/config_loader.h"
#include "agent/relay/op_answer.h"
#include "agent/relay/op_request.h"
#include "common/cv_log.h"
#include "op/session/vdisk.h"

#include <condition_variable>
#include <mutex>

namespace cv_agent {

using nlohmann::json;

namespace {

constexpr int64_t kEnginePollMs = 200;
constexpr int64_t kUploadWaitMs = 3000;
constexpr int64_t kUploadPollMs = 100;
constexpr int64_t kBatchWaitMs = 60000;
constexpr int64_t kPreSubmitBudgetMs = 30000;
constexpr int kInfoTimeoutMs = 5000;

// A successful engine reply (ok, code "0") and its status ("data", {} when absent).
bool succeeded(const OpDispatchResult& r, json* status) {
    if (!r.ok || replyCodeText(r.data) != "0") return false;
    if (status) {
        auto it = r.data.is_object() ? r.data.find("data") : r.data.end();
        *status = it != r.data.end() ? *it : json::object();
    }
    return true;
}

struct FinalizeBatch {
    std::mutex mu;
    std::condition_variable done;
    bool busy = false;
};

FinalizeBatch& batch() {
    static FinalizeBatch* b = new FinalizeBatch;
    return *b;
}

std::string sidOf(const std::shared_ptr<OpCtx>& record) {
    std::lock_guard<std::mutex> lock(opRegistry().mu);
    return record->sid;
}

// Tells the session hook that the record's question is no longer open.
void notifyClosed(const std::shared_ptr<OpCtx>& record) {
    std::string questionId;
    int type = 0;
    {
        std::lock_guard<std::mutex> lock(opRegistry().mu);
        questionId = record->questionId;
        type = record->effectiveType;
    }
    notifyOpSessionHook(record, questionId, type, false);
}

} // namespace

int waitEngineEnd(const std::string& sid, int64_t deadline, std::string* detail) {
    if (!opEngineAlive()) return kEngineEnded;
    std::string lastState, lastKey;
    for (;;) {
        const OpDispatchResult r = dispatchOp("GET", "session", nullptr, {{"sid", sid}});
        json status;
        if (succeeded(r, &status)) {
            const std::string st = replyState(status);
            if (st == "closed" || st == "error") return kEngineEnded;
            lastState = st;
            lastKey.clear();
        } else {
            lastKey = replyMsgKey(r.data, std::string());
            lastState.clear();
            if (lastKey == "apiOpSessionNotFound") return kEngineForgot;
        }
        const int64_t remaining = deadline - steadyNowMs();
        if (remaining <= 0) {
            if (detail) *detail = !lastState.empty() ? "kernelState=" + lastState : "kernelMsgKey=" + lastKey;
            return kEngineDeadline;
        }
        relaySleepMs(remaining < kEnginePollMs ? remaining : kEnginePollMs);
    }
}

bool closeOpCtx(const std::shared_ptr<OpCtx>& record, bool sendEndExam, bool discard) {
    OpRegistry& reg = opRegistry();
    std::string sid;
    bool isWps = false;
    {
        std::lock_guard<std::mutex> lock(reg.mu);
        if (record->state == "closed") return true;
        record->state = "closing";
        record->lastEvent = "closing";
        sid = record->sid;
        isWps = record->isWps;
    }
    const OpRouteSettings settings = opRouteSettings();
    if (isWps && opEngineAlive()) {
        dispatchOp("POST", "session/close",
                   json{{"sid", sid}, {"keepFiles", true}, {"sendEndExam", sendEndExam}, {"discard", discard}}, {});
        std::string detail;
        const int64_t wait = (static_cast<int64_t>(settings.closeTimeoutSec) + 2) * 1000;
        if (waitEngineEnd(sid, steadyNowMs() + wait, &detail) == kEngineDeadline) {
            CVLOG_WARN << "[op] close wait timeout sid=" << sid << " " << detail;
            const int64_t now = steadyNowMs();
            std::lock_guard<std::mutex> lock(reg.mu);
            record->lastEvent = "close_timeout";
            record->lastActivityMs = now;
            return false;
        }
    } else {
        // The flag is taken under the mutex, so exactly one path undoes the mapping.
        bool mounted = false;
        {
            std::lock_guard<std::mutex> lock(reg.mu);
            mounted = record->vdiskMounted;
            record->vdiskMounted = false;
        }
        if (mounted) {
            std::string error;
            cv_op::vdisk::unmount(settings.vdiskDrive.empty() ? std::string("X") : settings.vdiskDrive, &error);
        }
    }
    const int64_t now = steadyNowMs();
    std::lock_guard<std::mutex> lock(reg.mu);
    record->state = "closed";
    record->lastEvent = "closed";
    record->lastActivityMs = now;
    return true;
}

void failOpen(const std::shared_ptr<OpCtx>& record, const std::string& msgKey, const std::string& event) {
    const std::string sid = sidOf(record);
    if (opEngineAlive()) {
        dispatchOp("POST", "session/close",
                   json{{"sid", sid}, {"keepFiles", true}, {"sendEndExam", false}, {"discard", true}}, {});
    }
    markOpError(record, msgKey.empty() ? std::string("apiOpInternal") : msgKey,
                event.empty() ? std::string("open_failed") : event);
    notifyClosed(record);
}

bool saveWebWork(const std::shared_ptr<OpCtx>& record) {
    if (!record || !opEngineAlive()) return false;
    const std::string sid = sidOf(record);
    const OpDispatchResult r = dispatchOp("POST", "session/save", json{{"sid", sid}}, {});
    const bool ok = succeeded(r, nullptr);
    const std::string key = ok ? std::string() : replyMsgKey(r.data, "apiOpUploadFailed");
    {
        std::lock_guard<std::mutex> lock(opRegistry().mu);
        if (ok) {
            record->documentUploaded = true;
            record->documentError.clear();
        } else if (key != "apiOpInvalidRequest") {   // an empty folder is nothing to upload
            record->documentError = key;
        }
    }
    CVLOG_INFO << "[op] web work saved sid=" << sid << " ok=" << (ok ? 1 : 0) << (ok ? "" : " msgKey=" + key);
    return ok;
}

void assessAndSubmit(const std::shared_ptr<OpCtx>& record) {
    const OpDispatchResult r = dispatchOp("POST", "session/assess", json{{"sid", sidOf(record)}}, {});
    json status;
    if (!succeeded(r, &status) || !status.is_object() || !status.contains("result")) return;
    autoSubmitAnswer(record, status["result"]);
}

void finalizeOpCtx(const std::shared_ptr<OpCtx>& record, int64_t deadline) {
    OpRegistry& reg = opRegistry();
    std::string sid;
    {
        std::lock_guard<std::mutex> lock(reg.mu);
        if (record->finalizeState == "done" || record->finalizeState == "running") return;
        record->finalizeState = "running";
        sid = record->sid;
    }

    // The probe.
    std::string state;
    bool documentOpen = false, hasResult = false, uploaded = false;
    json result;
    {
        const OpDispatchResult r = dispatchOp("GET", "session", nullptr, {{"sid", sid}, {"waitMs", "0"}});
        json status;
        if (succeeded(r, &status)) {
            state = replyState(status);
            documentOpen = true;
            if (status.is_object()) {
                auto open = status.find("documentOpen");
                if (open != status.end() && open->is_boolean()) documentOpen = open->get<bool>();
                auto res = status.find("result");
                if (res != status.end() && !res->is_null()) {
                    result = *res;
                    hasResult = true;
                }
            }
            uploaded = hasUploadedAnswer(status);
        }
    }

    if (state == "closing") {
        std::lock_guard<std::mutex> lock(reg.mu);
        record->finalizeState = "done";
        record->lastEvent = "finalize_skipped_closing";
        return;
    }

    if (!documentOpen) {
        const bool emptyResult = hasResult && (result.is_object() || result.is_array()) && result.empty();
        if (hasResult && !emptyResult) autoSubmitAnswer(record, result);
        bool alreadyUploaded = false;
        {
            std::lock_guard<std::mutex> lock(reg.mu);
            alreadyUploaded = record->documentUploaded;
        }
        if (uploaded || alreadyUploaded || !hasResult) {
            closeOpCtx(record, false, true);
        } else {
            // The engine collects and uploads the document as it closes.
            closeOpCtx(record, false, false);
            const int64_t until = steadyNowMs() + kUploadWaitMs;
            for (;;) {
                const OpDispatchResult r = dispatchOp("GET", "session", nullptr, {{"sid", sid}});
                json status;
                if (succeeded(r, &status)) {
                    if (hasUploadedAnswer(status)) {
                        std::lock_guard<std::mutex> lock(reg.mu);
                        record->documentUploaded = true;
                        record->documentError.clear();
                        break;
                    }
                    const std::string st = replyState(status);
                    if (st == "closed" || st == "error") break;
                }
                if (steadyNowMs() >= until) break;
                relaySleepMs(kUploadPollMs);
            }
        }
        const int64_t now = steadyNowMs();
        std::lock_guard<std::mutex> lock(reg.mu);
        record->state = "closed";
        record->lastEvent = "finalized";
        record->finalizeState = "done";
        record->lastActivityMs = now;
        return;
    }

    // The document is open: assess, submit, close keeping the files, wait for the upload.
    {
        const OpDispatchResult r = dispatchOp("POST", "session/assess", json{{"sid", sid}}, {});
        json status;
        if (succeeded(r, &status) && status.is_object() && status.contains("result"))
            autoSubmitAnswer(record, status["result"]);
    }
    const OpDispatchResult closeReply = dispatchOp("POST", "session/close", json{{"sid", sid}, {"keepFiles", true}}, {});
    bool done = false;
    {
        std::lock_guard<std::mutex> lock(reg.mu);
        done = record->documentUploaded;
    }
    if (!done && closeReply.ok && closeReply.data.is_object()) {
        auto it = closeReply.data.find("data");
        done = it != closeReply.data.end() && hasUploadedAnswer(*it);
    }
    std::string lastErr;
    if (!done) {
        for (;;) {
            const OpDispatchResult r = dispatchOp("GET", "session", nullptr, {{"sid", sid}});
            json status;
            if (succeeded(r, &status)) {
                if (status.is_object()) {
                    auto e = status.find("lastError");
                    if (e != status.end() && e->is_string() && !e->get<std::string>().empty()) lastErr = e->get<std::string>();
                }
                if (hasUploadedAnswer(status)) {
                    done = true;
                    break;
                }
                const std::string st = replyState(status);
                if (st == "error" || st == "closed") break;
            }
            const int64_t remaining = deadline - steadyNowMs();
            if (remaining <= 0) break;
            relaySleepMs(remaining < kEnginePollMs ? remaining : kEnginePollMs);
        }
    }
    const int64_t now = steadyNowMs();
    std::lock_guard<std::mutex> lock(reg.mu);
    if (done) {
        record->documentUploaded = true;
        record->documentError.clear();
    } else if (!record->documentUploaded) {
        record->documentError = !lastErr.empty() ? lastErr : std::string("apiOpAssessTimeout");
    }
    record->state = "closed";
    record->lastEvent = "closed";
    record->finalizeState = "done";
    record->lastActivityMs = now;
    CVLOG_INFO << "[op] finalize sid=" << record->sid << " answerPosted=" << (record->answerGate.hasSubmitted ? 1 : 0)
               << " documentUploaded=" << (record->documentUploaded ? 1 : 0);
}

bool finalizeOpCtxs(const std::vector<std::shared_ptr<OpCtx>>& list, int64_t deadline, bool closeNonWps) {
    FinalizeBatch& b = batch();
    {
        std::unique_lock<std::mutex> lock(b.mu);
        const int64_t until = steadyNowMs() + kBatchWaitMs;
        while (b.busy) {
            const int64_t remaining = until - steadyNowMs();
            if (remaining <= 0) return false;
            relayWaitMs(b.done, lock, remaining);
        }
        b.busy = true;
    }
    struct Release {
        FinalizeBatch& b;
        ~Release() {
            std::lock_guard<std::mutex> lock(b.mu);
            b.busy = false;
            b.done.notify_all();
        }
    } release{b};
    for (const std::shared_ptr<OpCtx>& record : list) {
        bool isWps = false;
        bool isWeb = false;
        {
            std::lock_guard<std::mutex> lock(opRegistry().mu);
            isWps = record->isWps;
            isWeb = record->isWeb;
        }
        if (isWps) {
            finalizeOpCtx(record, deadline);
            continue;
        }
        if (isWeb) saveWebWork(record);
        if (closeNonWps) closeOpCtx(record, true, false);
    }
    return true;
}

void finalizeAllForSubmitPaper() {
    if (!opEngineAlive()) return;
    const std::vector<std::shared_ptr<OpCtx>> list = liveOpCtxs();
    const int64_t t0 = steadyNowMs();
    CVLOG_INFO << "[op] finalizeAllForSubmitPaper begin sessions=" << static_cast<long long>(list.size());
    const bool done = finalizeOpCtxs(list, t0 + kPreSubmitBudgetMs, false);
    if (!done) {
        CVLOG_WARN << "[op] finalizeAllForSubmitPaper skipped (busy), elapsed=" << (steadyNowMs() - t0) << "ms";
        return;
    }
    CVLOG_INFO << "[op] finalizeAllForSubmitPaper done elapsed=" << (steadyNowMs() - t0) << "ms";
    for (const std::shared_ptr<OpCtx>& record : list) {
        notifyClosed(record);
    }
}

bool fetchOpInfo(const std::string& serviceId, const std::string& studentCode, const std::string& token,
                 const std::string& questionId, const std::string& subId, json* data, TeacherPostResult* reply) {
    json body = json::object();
    body["serviceId"] = serviceId;
    body["studentCode"] = studentCode;
    body["token"] = token;
    body["questionId"] = questionId;
    if (!subId.empty()) body["subId"] = subId;
    const TeacherPostResult r = postTeacherJson(kOpInfoPath, body, kInfoTimeoutMs, 0);
    if (reply) *reply = r;
    if (!r.reached || replyCodeText(r.json) != "0") {
        logTeacherFailure("op-info", questionId, ConfigLoader::instance().teacherBaseUrl() + kOpInfoPath, r.status,
                          r.bodyText);
        return false;
    }
    if (data) {
        auto it = r.json.find("data");
        *data = it != r.json.end() ? *it : json::object();
    }
    return true;
}

} // namespace cv_agent
