// The agent's record of each operation question opened on the student machine (OpCtx), the
// process-wide registry that holds them under the op records mutex, the one call into the
// operation engine (dispatchOp), the readers of engine replies, the answer gate and the
// op-session hook.
//
//   std::shared_ptr<OpCtx> ctx = findOpCtx(sid);
//   OpDispatchResult r = dispatchOp("GET", "session", nullptr, {{"sid", sid}});
//   if (r.ok && replyCodeText(r.data) == "0") ... replyState(r.data["data"]) ...
//
// Every field of every record is read and written under the op records mutex; the mutex is never
// held across an engine call, a console call, a hook or a sleep. Time is the relay clock's
// steady milliseconds (replaceable in tests).
#pragma once

#include <nlohmann/json.hpp>

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

namespace cv_agent {

// --- the relay clock -------------------------------------------------------------------------

// Steady milliseconds, the sleeps and the condition waits of the relay's session code.
class RelayClock {
public:
    virtual ~RelayClock() = default;
    virtual int64_t nowMs() = 0;
    virtual void sleepMs(int64_t ms) = 0;
    // Waits on `cv` (with `lock` held on entry and on return) for at most `ms`.
    virtual void waitMs(std::condition_variable& cv, std::unique_lock<std::mutex>& lock, int64_t ms) = 0;
};

int64_t steadyNowMs();
void relaySleepMs(int64_t ms);
void relayWaitMs(std::condition_variable& cv, std::unique_lock<std::mutex>& lock, int64_t ms);
// Tests: the clock of all of the above (not owned); null restores the steady clock.
void setRelayClockForTest(RelayClock* clock);

// --- the record --------------------------------------------------------------------------------

// The answer submission state of one session. begin and finish are called with the op records
// mutex held.
//
// Submissions of a session run one at a time. An automatic answer that comes while one runs is
// queued as the pending answer (a newer one replaces it) and sent by whoever ends the running one;
// an answer of the route waits its turn in `waiters`. Every answer that comes to the gate takes
// the next arrival number, and the next to go is always the one that came first, so the answer
// that came last is the last to reach the console.
struct AnswerGate {
    std::string lastKey;            // compact JSON of the last answer the console accepted
    nlohmann::json pendingAnswer;   // null when none
    bool hasPending = false;
    bool inFlight = false;
    bool hasSubmitted = false;      // reported as answerPosted

    uint64_t nextSeq = 1;           // the arrival number of the next answer
    uint64_t pendingSeq = 0;        // the pending answer's arrival number
    std::deque<uint64_t> waiters;   // route answers waiting, in arrival order
    std::string newestKey;          // compact JSON of the answer that came last

    // 0: go (inFlight now set); 1: the same answer was already accepted, nothing to send;
    // 2: queued as the pending answer behind a running submission or waiting route answers.
    int begin(const nlohmann::json& answer);
    // Ends the running submission: inFlight cleared, and lastKey recorded when `ok`. When the
    // pending answer is next in line it is handed to `pendingOut` and the gate stays in flight for
    // it (true); the caller must submit it (without begin) and finish again. Otherwise false.
    // Without `pendingOut` the pending answer is dropped.
    bool finish(bool ok, const std::string& key, nlohmann::json* pendingOut);
    // Route answers: an arrival number and a place in the queue.
    uint64_t enqueue(const std::string& key);
    // True when the waiter `seq` may go now: nothing in flight, first in the queue, and no
    // pending answer that came before it.
    bool isTurn(uint64_t seq) const;
    void leave(uint64_t seq);
    // A pending answer that nobody will send (nothing in flight, nobody before it): handed out
    // like finish does (the gate in flight for it).
    bool takeOrphan(nlohmann::json* out);
    // Nothing in flight, nothing pending, nobody waiting.
    bool idle() const { return !inFlight && !hasPending && waiters.empty(); }
};

struct OpCtx {
    std::string sid;
    std::string serviceId;
    std::string studentCode;
    std::string token;
    std::string questionId;
    std::string subId;
    std::string questionName;
    int questionType = 0;
    int subType = 0;
    int effectiveType = 0;
    bool isWps = false;
    bool isWeb = false;
    std::string workDir;
    std::string runId;
    std::string materialUrl;
    std::string resourceUrl;
    std::string ruleString;
    std::string baseContent;
    std::string state = "opening";
    std::string lastEvent;
    std::string lastError;
    std::string documentError;
    bool documentUploaded = false;
    AnswerGate answerGate;
    std::string answerError;
    bool vdiskMounted = false;
    // The open worker has handed this open to the engine: the engine's session of the sid is
    // this record's (before that it may be an earlier, closed one).
    bool inEngine = false;
    int64_t lastActivityMs = 0;
    int64_t lastResourceOpenMs = 0;
    std::string finalizeState = "idle";
    int64_t createdMs = 0;
    bool replacedExisting = false;
    int ttlSec = 14400;
};

// effectiveType (subType when subId is set, else questionType), isWps (21..23), isWeb (51..59).
void deriveOpTypes(OpCtx& ctx);

// A copy taken under the mutex (no token).
struct OpCtxView {
    std::string sid;
    std::string serviceId;
    std::string studentCode;
    std::string questionId;
    std::string subId;
    std::string state;
    std::string lastEvent;
    std::string lastError;
    std::string documentError;
    std::string answerError;
    bool documentUploaded = false;
    bool answerPosted = false;
    bool vdiskMounted = false;
    int64_t lastActivityMs = 0;
    int questionType = 0;
};
OpCtxView viewOf(const std::shared_ptr<OpCtx>& ctx);

// --- the registry ------------------------------------------------------------------------------

struct OpRegistry {
    std::mutex mu;                                           // the op records mutex
    std::condition_variable gateChanged;                     // answer gates (waits hold mu)
    std::map<std::string, std::shared_ptr<OpCtx>> records;   // by sid
    std::set<std::string> pendingOpen;                       // sids whose open worker runs
};
OpRegistry& opRegistry();
// Tests: empties the map and the pending-open set.
void resetOpRegistryForTest();

std::shared_ptr<OpCtx> findOpCtx(const std::string& sid);
// Every record neither "closed" nor "error", in sid order.
std::vector<std::shared_ptr<OpCtx>> liveOpCtxs();
void setOpState(const std::shared_ptr<OpCtx>& ctx, const std::string& state, const std::string& event);
void markOpError(const std::shared_ptr<OpCtx>& ctx, const std::string& msgKey, const std::string& event);

// --- the engine --------------------------------------------------------------------------------

struct OpDispatchResult {
    bool ok = false;        // the engine answered with JSON
    nlohmann::json data;    // the parsed envelope {code, msgKey, data}
};
// One request into the stored engine on the calling thread: path below the op mount ("session",
// "session/assess", "session/close"), body as compact JSON unless null. No engine, or a reply
// that is not JSON: ok false.
OpDispatchResult dispatchOp(const std::string& method, const std::string& path, const nlohmann::json& body,
                            const std::map<std::string, std::string>& query);

// "code" as text: a string as it is, an integer in decimal, else "".
std::string replyCodeText(const nlohmann::json& reply);
// "msgKey" when the reply is an object and that text is not empty, else the fallback.
std::string replyMsgKey(const nlohmann::json& reply, const std::string& fallback);
// "state" of an object, else "".
std::string replyState(const nlohmann::json& status);
// An "assets" element {role "answer", a non-empty url, uploadState absent, empty or "ok"}.
bool hasUploadedAnswer(const nlohmann::json& status);
// A non-null "result" member; else the whole payload when it holds "answerList", "items" or
// "answer"; else false.
bool extractAnswerResult(const nlohmann::json& payload, nlohmann::json* result);

// --- what the page sees --------------------------------------------------------------------------

// Operation data as a reply to the exam page may carry it: the marking rule ("ruleString",
// "rule") and credentials ("token", "opToken") left out at every depth, and the secret parameters
// of every URL in a text shown as "***". The engine and the records keep the real values.
nlohmann::json forPage(nlohmann::json data);

// --- the op-session hook -----------------------------------------------------------------------

using OpSessionHook = std::function<void(const std::string& sid, const std::string& questionId, int questionType,
                                         bool opened)>;
void setOpSessionHook(OpSessionHook hook);
bool opSessionHookInstalled();
// Calls a copy of the hook outside every mutex; an exception is logged and swallowed.
void notifyOpSessionHook(const std::shared_ptr<OpCtx>& ctx, const std::string& questionId, int questionType,
                         bool opened);

} // namespace cv_agent
