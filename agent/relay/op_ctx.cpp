#include "agent/relay/op_ctx.h"

#include "agent/relay/op_request.h"
#include "common/cv_log.h"
#include "common/mask_url_secrets.h"
#include "common/question_kinds.h"
#include "op/session/capability.h"

#include <atomic>
#include <chrono>
#include <thread>

namespace cv_agent {

using nlohmann::json;

namespace {

class SteadyRelayClock : public RelayClock {
public:
    int64_t nowMs() override {
        return std::chrono::duration_cast<std::chrono::milliseconds>(
                   std::chrono::steady_clock::now().time_since_epoch())
            .count();
    }
    void sleepMs(int64_t ms) override {
        if (ms > 0) std::this_thread::sleep_for(std::chrono::milliseconds(ms));
    }
    void waitMs(std::condition_variable& cv, std::unique_lock<std::mutex>& lock, int64_t ms) override {
        if (ms > 0) cv.wait_for(lock, std::chrono::milliseconds(ms));
    }
};

SteadyRelayClock& steadyClock() {
    static SteadyRelayClock* c = new SteadyRelayClock;
    return *c;
}

std::atomic<RelayClock*> gClock{nullptr};

RelayClock& clock() {
    RelayClock* c = gClock.load();
    return c ? *c : steadyClock();
}

std::string ctxKeyOf(const json& answer) { return answer.dump(-1, ' ', false, json::error_handler_t::replace); }

struct HookSlot {
    std::mutex mu;
    OpSessionHook hook;
};

HookSlot& hookSlot() {
    static HookSlot* s = new HookSlot;
    return *s;
}

} // namespace

int64_t steadyNowMs() { return clock().nowMs(); }
void relaySleepMs(int64_t ms) { clock().sleepMs(ms); }
void relayWaitMs(std::condition_variable& cv, std::unique_lock<std::mutex>& lock, int64_t ms) {
    clock().waitMs(cv, lock, ms);
}
void setRelayClockForTest(RelayClock* c) { gClock.store(c); }

// --- AnswerGate ----------------------------------------------------------------------------------

int AnswerGate::begin(const json& answer) {
    const std::string key = ctxKeyOf(answer);
    const uint64_t seq = nextSeq++;
    newestKey = key;
    if (inFlight || !waiters.empty()) {
        pendingAnswer = answer;
        hasPending = true;
        pendingSeq = seq;
        return 2;
    }
    // A pending answer with nobody left to send it is older than this one: this one replaces it.
    pendingAnswer = nullptr;
    hasPending = false;
    if (hasSubmitted && key == lastKey) return 1;
    inFlight = true;
    return 0;
}

bool AnswerGate::finish(bool ok, const std::string& key, json* pendingOut) {
    inFlight = false;
    if (ok) {
        hasSubmitted = true;
        lastKey = key;
    }
    if (!hasPending) return false;
    if (!pendingOut) {
        pendingAnswer = nullptr;
        hasPending = false;
        return true;
    }
    if (!waiters.empty() && waiters.front() < pendingSeq) return false;
    *pendingOut = std::move(pendingAnswer);
    pendingAnswer = nullptr;
    hasPending = false;
    inFlight = true;
    return true;
}

uint64_t AnswerGate::enqueue(const std::string& key) {
    const uint64_t seq = nextSeq++;
    newestKey = key;
    waiters.push_back(seq);
    return seq;
}

bool AnswerGate::isTurn(uint64_t seq) const {
    if (inFlight || waiters.empty() || waiters.front() != seq) return false;
    return !(hasPending && pendingSeq < seq);
}

void AnswerGate::leave(uint64_t seq) {
    for (auto it = waiters.begin(); it != waiters.end(); ++it) {
        if (*it == seq) {
            waiters.erase(it);
            return;
        }
    }
}

bool AnswerGate::takeOrphan(json* out) {
    if (inFlight || !hasPending) return false;
    if (!waiters.empty() && waiters.front() < pendingSeq) return false;
    if (out) *out = std::move(pendingAnswer);
    pendingAnswer = nullptr;
    hasPending = false;
    inFlight = true;
    return true;
}

// --- records -------------------------------------------------------------------------------------

void deriveOpTypes(OpCtx& ctx) {
    ctx.effectiveType = ctx.subId.empty() ? ctx.questionType : ctx.subType;
    ctx.isWps = cv_kind::isOfficeDocument(ctx.effectiveType);
    ctx.isWeb = cv_kind::isWeb(ctx.effectiveType);
}

OpCtxView viewOf(const std::shared_ptr<OpCtx>& ctx) {
    OpCtxView v;
    if (!ctx) return v;
    std::lock_guard<std::mutex> lock(opRegistry().mu);
    v.sid = ctx->sid;
    v.serviceId = ctx->serviceId;
    v.studentCode = ctx->studentCode;
    v.questionId = ctx->questionId;
    v.subId = ctx->subId;
    v.state = ctx->state;
    v.lastEvent = ctx->lastEvent;
    v.lastError = ctx->lastError;
    v.documentError = ctx->documentError;
    v.answerError = ctx->answerError;
    v.documentUploaded = ctx->documentUploaded;
    v.answerPosted = ctx->answerGate.hasSubmitted;
    v.vdiskMounted = ctx->vdiskMounted;
    v.lastActivityMs = ctx->lastActivityMs;
    v.questionType = ctx->questionType;
    return v;
}

OpRegistry& opRegistry() {
    static OpRegistry* r = new OpRegistry;
    return *r;
}

void resetOpRegistryForTest() {
    std::lock_guard<std::mutex> lock(opRegistry().mu);
    opRegistry().records.clear();
    opRegistry().pendingOpen.clear();
}

std::shared_ptr<OpCtx> findOpCtx(const std::string& sid) {
    std::lock_guard<std::mutex> lock(opRegistry().mu);
    auto it = opRegistry().records.find(sid);
    return it == opRegistry().records.end() ? nullptr : it->second;
}

std::vector<std::shared_ptr<OpCtx>> liveOpCtxs() {
    std::vector<std::shared_ptr<OpCtx>> out;
    std::lock_guard<std::mutex> lock(opRegistry().mu);
    for (const auto& entry : opRegistry().records) {
        const std::string& s = entry.second->state;
        if (s != "closed" && s != "error") out.push_back(entry.second);
    }
    return out;
}

void setOpState(const std::shared_ptr<OpCtx>& ctx, const std::string& state, const std::string& event) {
    const int64_t now = steadyNowMs();
    std::lock_guard<std::mutex> lock(opRegistry().mu);
    ctx->state = state;
    if (!event.empty()) ctx->lastEvent = event;
    ctx->lastActivityMs = now;
}

void markOpError(const std::shared_ptr<OpCtx>& ctx, const std::string& msgKey, const std::string& event) {
    const int64_t now = steadyNowMs();
    std::lock_guard<std::mutex> lock(opRegistry().mu);
    ctx->state = "error";
    ctx->lastError = msgKey;
    ctx->lastEvent = event.empty() ? std::string("error") : event;
    ctx->lastActivityMs = now;
}

// --- the engine ----------------------------------------------------------------------------------

OpDispatchResult dispatchOp(const std::string& method, const std::string& path, const json& body,
                            const std::map<std::string, std::string>& query) {
    OpDispatchResult result;
    const std::shared_ptr<cv_op::Capability> engine = opEngine();
    if (!engine) return result;
    cv_op::OpHttpRequest request;
    request.method = method;
    request.path = path;
    request.query = query;
    if (!body.is_null()) request.body = body.dump(-1, ' ', false, json::error_handler_t::replace);
    const cv_op::OpHttpResponse reply = engine->dispatch(request);
    json parsed;
    if (parseJsonBody(reply.body, &parsed)) {
        result.ok = true;
        result.data = std::move(parsed);
    }
    return result;
}

std::string replyCodeText(const json& reply) {
    if (!reply.is_object()) return std::string();
    auto it = reply.find("code");
    if (it == reply.end()) return std::string();
    if (it->is_string()) return it->get<std::string>();
    if (it->is_number_unsigned()) return std::to_string(it->get<uint64_t>());
    if (it->is_number_integer()) return std::to_string(it->get<int64_t>());
    return std::string();
}

std::string replyMsgKey(const json& reply, const std::string& fallback) {
    if (!reply.is_object()) return fallback;
    auto it = reply.find("msgKey");
    if (it != reply.end() && it->is_string() && !it->get<std::string>().empty()) return it->get<std::string>();
    return fallback;
}

std::string replyState(const json& status) {
    if (!status.is_object()) return std::string();
    auto it = status.find("state");
    return it != status.end() && it->is_string() ? it->get<std::string>() : std::string();
}

bool hasUploadedAnswer(const json& status) {
    if (!status.is_object()) return false;
    auto assets = status.find("assets");
    if (assets == status.end() || !assets->is_array()) return false;
    for (const json& a : *assets) {
        if (!a.is_object()) continue;
        auto role = a.find("role");
        if (role == a.end() || !role->is_string() || role->get<std::string>() != "answer") continue;
        auto url = a.find("url");
        if (url == a.end() || !url->is_string() || url->get<std::string>().empty()) continue;
        auto upload = a.find("uploadState");
        if (upload == a.end()) return true;
        if (!upload->is_string()) continue;
        const std::string s = upload->get<std::string>();
        if (s.empty() || s == "ok") return true;
    }
    return false;
}

bool extractAnswerResult(const json& payload, json* result) {
    if (!payload.is_object()) return false;
    auto it = payload.find("result");
    if (it != payload.end() && !it->is_null()) {
        if (result) *result = *it;
        return true;
    }
    if (payload.contains("answerList") || payload.contains("items") || payload.contains("answer")) {
        if (result) *result = payload;
        return true;
    }
    return false;
}

// --- the op-session hook -------------------------------------------------------------------------

void setOpSessionHook(OpSessionHook hook) {
    std::lock_guard<std::mutex> lock(hookSlot().mu);
    hookSlot().hook = std::move(hook);
}

bool opSessionHookInstalled() {
    std::lock_guard<std::mutex> lock(hookSlot().mu);
    return static_cast<bool>(hookSlot().hook);
}

void notifyOpSessionHook(const std::shared_ptr<OpCtx>& ctx, const std::string& questionId, int questionType,
                         bool opened) {
    OpSessionHook hook;
    {
        std::lock_guard<std::mutex> lock(hookSlot().mu);
        hook = hookSlot().hook;
    }
    if (!hook || !ctx) return;
    std::string sid;
    {
        std::lock_guard<std::mutex> lock(opRegistry().mu);
        sid = ctx->sid;
    }
    try {
        hook(sid, questionId, questionType, opened);
    } catch (...) {
        CVLOG_WARN << "[op] session observer threw; session handling unaffected";
    }
}

json forPage(json data) {
    if (data.is_object()) {
        for (const char* key : {"ruleString", "rule", "token", "opToken"}) data.erase(key);
        for (auto& member : data.items()) member.value() = forPage(std::move(member.value()));
    } else if (data.is_array()) {
        for (json& element : data) element = forPage(std::move(element));
    } else if (data.is_string()) {
        return cv_common::hideUrlSecrets(data.get_ref<const std::string&>());
    }
    return data;
}

} // namespace cv_agent
