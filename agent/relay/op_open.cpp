#include "agent/relay/op_open.h"

#include "agent/core/config_loader.h"
#include "agent/core/reverse_proxy.h"
#include "agent/relay/local_api_reply.h"
#include "agent/relay/op_finalize.h"
#include "agent/relay/op_request.h"
#include "agent/relay/teacher_api.h"
#include "common/cv_log.h"
#include "common/question_kinds.h"
#include "op/session/capability.h"
#include "op/session/command_id.h"
#include "op/session/op_fs.h"
#include "op/session/vdisk.h"

#include <httplib.h>

#include <cmath>
#include <mutex>
#include <stdexcept>
#include <system_error>
#include <thread>

namespace cv_agent {

using nlohmann::json;

namespace {

constexpr int64_t kReopenWaitMs = 3000;
constexpr int64_t kTakeoverBudgetMs = 30000;
constexpr int64_t kActivityWindowMs = 180000;
constexpr int64_t kOpenFollowMs = 30000;
constexpr int64_t kOpenPollMs = 500;

std::mutex& openWorkerMutex() {
    static std::mutex* m = new std::mutex;
    return *m;
}

struct StarterSlot {
    std::mutex mu;
    ThreadStarter starter;
};

StarterSlot& starterSlot() {
    static StarterSlot* s = new StarterSlot;
    return *s;
}

std::string compact(const json& value) { return value.dump(-1, ' ', false, json::error_handler_t::replace); }

std::string trimBlanks(const std::string& text) {
    const char* blanks = " \t\r\n";
    const size_t first = text.find_first_not_of(blanks);
    if (first == std::string::npos) return std::string();
    const size_t last = text.find_last_not_of(blanks);
    return text.substr(first, last - first + 1);
}

// A console info member that is text; anything else counts as absent.
std::string infoText(const json& info, const char* key) {
    if (!info.is_object()) return std::string();
    auto it = info.find(key);
    return it != info.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// The info's rule: a string as it is, any other non-null value as compact JSON; false when absent.
bool infoRule(const json& info, std::string* out) {
    if (!info.is_object()) return false;
    auto it = info.find("ruleString");
    if (it == info.end() || it->is_null()) return false;
    *out = it->is_string() ? it->get<std::string>() : compact(*it);
    return true;
}


bool isLive(const std::string& state) { return state == "opening" || state == "ready"; }

// The engine's successful reply ("data", {} when absent); a reply that is not a JSON object ends
// the open through the worker's exception path.
bool engineSucceeded(const OpDispatchResult& r, json* data) {
    if (!r.ok) return false;
    if (!r.data.is_object()) throw std::runtime_error("engine reply is not an object");
    if (replyCodeText(r.data) != "0") return false;
    auto it = r.data.find("data");
    *data = it != r.data.end() && !it->is_null() ? *it : json::object();
    return true;
}

std::string dataText(const json& data, const char* key, const std::string& fallback) {
    if (!data.is_object()) return fallback;
    auto it = data.find(key);
    if (it == data.end() || !it->is_string() || it->get<std::string>().empty()) return fallback;
    return it->get<std::string>();
}

void replyTeacherUnreachable(httplib::Response& response) {
    sendError(response, "agent.api.teacherUnreachable", json{{"teacherHost", ConfigLoader::instance().teacherHost()}});
}

void replyExistingSession(httplib::Response& response, const std::shared_ptr<OpCtx>& record) {
    const std::string drive = vdiskText();
    json data = json::object();
    {
        std::lock_guard<std::mutex> lock(opRegistry().mu);
        data["sid"] = record->sid;
        data["questionType"] = record->questionType;
        data["state"] = record->state;
        data["wpsNative"] = record->isWps;
        data["materialUrl"] = record->materialUrl;
        data["resourceUrl"] = record->resourceUrl;
        data["vdisk"] = record->vdiskMounted ? drive : std::string();
    }
    sendJson(response, makeOkReply(forPage(std::move(data))));
}

} // namespace

// --- shared pieces ---------------------------------------------------------------------------------

std::string makeDefaultSid(const std::string& studentCode, const std::string& questionId, const std::string& subId) {
    std::string sid = "q" + studentCode + "-" + questionId;
    if (!subId.empty()) sid += "-" + subId;
    return sid;
}

bool isValidSid(const std::string& sid, const std::string& studentCode) {
    if (sid.empty() || sid.size() > 64) return false;
    for (char c : sid) {
        const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' ||
                        c == '_' || c == '-';
        if (!ok) return false;
    }
    auto edge = [](char c) { return c == '.' || c == '_' || c == '-'; };
    if (edge(sid.front()) || edge(sid.back())) return false;
    return studentCode.empty() || sid.find(studentCode) != std::string::npos;
}

StaleScan findStaleSessions(const std::string& studentCode, const std::string& serviceId, int64_t nowMs) {
    StaleScan scan;
    std::lock_guard<std::mutex> lock(opRegistry().mu);
    for (const auto& entry : opRegistry().records) {
        const std::shared_ptr<OpCtx>& r = entry.second;
        if (r->state == "closed" || r->state == "error") continue;
        if (r->state == "closing") scan.closing = true;
        if (!studentCode.empty() && studentCode == r->studentCode) continue;
        if (!serviceId.empty() && serviceId == r->serviceId) continue;
        const int64_t last = r->lastActivityMs;
        if (last <= 0 || nowMs - last < 0 || nowMs - last <= kActivityWindowMs) scan.busy = true;
        else scan.sessions.push_back(r);
    }
    return scan;
}

bool isAllowedDownloadHost(const std::string& url, const std::vector<std::string>& hosts) {
    const std::string host = urlHost(url);
    if (host.empty()) return false;
    if (host == "127.0.0.1" || host == "localhost") return true;
    for (const std::string& entry : hosts)
        if (entry == "*" || entry == host) return true;
    return false;
}

bool sameUrlPath(const std::string& a, const std::string& b) { return urlPath(a) == urlPath(b); }

int opTtlSec(const json& request) {
    if (!request.is_object()) return 14400;
    for (const char* key : {"remainingSecs", "remainingSec"}) {
        auto it = request.find(key);
        if (it == request.end() || !it->is_number()) continue;
        double v = 0;
        if (it->is_number_unsigned()) v = static_cast<double>(it->get<uint64_t>());
        else if (it->is_number_integer()) v = static_cast<double>(it->get<int64_t>());
        else v = std::trunc(it->get<double>());
        const double ttl = v + 600;
        if (!(ttl >= 600)) return 600;   // also NaN
        if (ttl > 43200) return 43200;
        return static_cast<int>(ttl);
    }
    return 14400;
}

bool spawnDetached(std::function<void()> task) {
    ThreadStarter starter;
    {
        std::lock_guard<std::mutex> lock(starterSlot().mu);
        starter = starterSlot().starter;
    }
    try {
        if (starter) starter(std::move(task));
        else std::thread(std::move(task)).detach();
        return true;
    } catch (const std::system_error&) {
        CVLOG_WARN << "[op] failed to spawn worker thread";
        return false;
    }
}

void setThreadStarterForTest(ThreadStarter starter) {
    std::lock_guard<std::mutex> lock(starterSlot().mu);
    starterSlot().starter = std::move(starter);
}

std::string vdiskText() {
    const std::string drive = opRouteSettings().vdiskDrive;
    std::string folder;
    if (drive.empty() || !cv_op::vdisk::queryTarget(drive, &folder)) return std::string();
    return folder;
}

// --- the worker ----------------------------------------------------------------------------------

void openInEngine(const std::shared_ptr<OpCtx>& record, const std::string& content) {
    OpCtx copy;
    {
        std::lock_guard<std::mutex> lock(opRegistry().mu);
        copy = *record;
    }
    if (copy.isWps && copy.materialUrl.empty()) {
        failOpen(record, "apiOpDownloadFailed", "material_missing");
        return;
    }
    const OpDispatchResult opened = dispatchOp("POST", "session", buildEngineOpenBody(copy, content), {});
    {
        std::lock_guard<std::mutex> lock(opRegistry().mu);
        record->inEngine = true;
    }
    json data;
    if (!engineSucceeded(opened, &data)) {
        failOpen(record, replyMsgKey(opened.data, "apiOpInternal"), "open_failed");
        return;
    }
    const int64_t deadline = steadyNowMs() + kOpenFollowMs;
    while (steadyNowMs() < deadline) {
        relaySleepMs(kOpenPollMs);
        const OpDispatchResult r = dispatchOp("GET", "session", nullptr, {{"sid", copy.sid}});
        json status;
        if (!engineSucceeded(r, &status)) continue;
        const std::string state = replyState(status);
        if (state == "ready") {
            setOpState(record, "ready", dataText(status, "lastEvent", "ready"));
            if (copy.isWeb || !copy.resourceUrl.empty()) {
                std::lock_guard<std::mutex> lock(opRegistry().mu);
                record->vdiskMounted = true;
            }
            return;
        }
        if (state == "error" || state == "closed") {
            failOpen(record, dataText(status, "lastError", "apiOpInternal"), "open_failed");
            return;
        }
        setOpState(record, "opening", dataText(status, "lastEvent", "opening"));
    }
    setOpState(record, "opening", "open_pending");
}

void runOpenWorker(const std::shared_ptr<OpCtx>& record, const std::string& content) {
    std::string sid;
    {
        std::unique_lock<std::mutex> worker(openWorkerMutex());
        bool current = false;
        {
            std::lock_guard<std::mutex> lock(opRegistry().mu);
            sid = record->sid;
            auto it = opRegistry().records.find(sid);
            current = it != opRegistry().records.end() && it->second == record;
        }
        if (current) {
            try {
                const std::shared_ptr<cv_op::Capability> engine = opEngine();
                const std::string teacherHost = ConfigLoader::instance().teacherHost();
                if (engine && !teacherHost.empty()) engine->addDownloadHost(teacherHost);
                openInEngine(record, content);
            } catch (const std::exception& e) {
                CVLOG_ERROR << "[op] openWorker exception sid=" << sid << " err=" << e.what();
                failOpen(record, "apiOpInternal", "internal");
            } catch (...) {
                failOpen(record, "apiOpInternal", "internal");
            }
        }
    }
    std::lock_guard<std::mutex> lock(opRegistry().mu);
    opRegistry().pendingOpen.erase(sid);
}

// --- the route ---------------------------------------------------------------------------------------

namespace {

// What the page asks to open, as the route's steps read it and add the console's data.
struct OpenAsk {
    std::string serviceId, studentCode, token, questionId, subId, content, sid, questionName, baseContent;
    bool nameFromRequest = false;
    int32_t questionType = 0;
    int32_t subType = 0;
    int effectiveType = 0;
    bool isWps = false;
    bool isWeb = false;
    bool infoOk = false;   // the console gave the question's data
    std::string materialUrl, resourceUrl, ruleString;
    bool replaced = false;   // a record of the same sid was closed for this one
};

// The steps below each either let the open go on (true) or have replied (false).

// The body and its fields, in their order. The marking rule and the document addresses come from
// the console's question information only: whatever the page's body says of them is not read.
bool readOpenBody(const httplib::Request& request, json* body, OpenAsk& ask, httplib::Response& response) {
    if (!parseJsonBody(request.body, body) || !body->is_object()) {
        sendError(response, "agent.api.invalidJson", json::object());
        return false;
    }
    const json& b = *body;
    if (!readIdText(b, "serviceId", &ask.serviceId) || !readIdText(b, "studentCode", &ask.studentCode) ||
        !readText(b, "token", &ask.token) || !readIdText(b, "questionId", &ask.questionId) ||
        !readIdText(b, "subId", &ask.subId) || !readText(b, "content", &ask.content) || !readText(b, "sid", &ask.sid) ||
        !readText(b, "questionName", &ask.questionName)) {
        sendError(response, "apiOpInvalidRequest", json::object());
        return false;
    }
    ask.questionName = trimBlanks(ask.questionName);
    ask.nameFromRequest = !ask.questionName.empty();
    if (!ask.nameFromRequest) ask.questionName = ask.questionId;
    readRawText(b, "baseContent", &ask.baseContent);
    return true;
}

// The required fields and the question's types.
bool readRequiredAndTypes(const json& body, OpenAsk& ask, httplib::Response& response) {
    const bool typeRead = readInt(body, "questionType", &ask.questionType);
    if (ask.serviceId.empty() || ask.studentCode.empty() || ask.token.empty() || ask.questionId.empty() || !typeRead) {
        sendError(response, "apiOpInvalidRequest", json::object());
        return false;
    }
    if (!ask.subId.empty() && (!readInt(body, "subType", &ask.subType) || ask.subType < 1)) {
        sendError(response, "apiOpInvalidRequest", json{{"field", "subType"}});
        return false;
    }
    return true;
}

// Only office and web questions open here.
bool checkOperationKind(OpenAsk& ask, httplib::Response& response) {
    ask.effectiveType = ask.subId.empty() ? ask.questionType : ask.subType;
    ask.isWps = cv_kind::isOfficeDocument(ask.effectiveType);
    ask.isWeb = cv_kind::isWeb(ask.effectiveType);
    if (ask.isWps || ask.isWeb) return true;
    sendError(response, "apiOpQuestionTypeUnsupported",
              json{{"questionType", ask.questionType}, {"subType", ask.subType}});
    return false;
}

bool settleSid(OpenAsk& ask, httplib::Response& response) {
    if (ask.sid.empty()) ask.sid = makeDefaultSid(ask.studentCode, ask.questionId, ask.subId);
    if (isValidSid(ask.sid, ask.studentCode)) return true;
    sendError(response, "apiOpInvalidRequest", json{{"field", "sid"}});
    return false;
}

// The console's data of the question; a web question opens without it.
bool fetchQuestionInfo(OpenAsk& ask, httplib::Response& response) {
    json info;
    TeacherPostResult infoReply;
    ask.infoOk = fetchOpInfo(ask.serviceId, ask.studentCode, ask.token, ask.questionId, ask.subId, &info, &infoReply);
    if (ask.infoOk) {
        ask.materialUrl = infoText(info, "materialUrl");
        ask.resourceUrl = infoText(info, "resourceUrl");
        infoRule(info, &ask.ruleString);
        return true;
    }
    if (ask.isWeb) return true;
    if (infoReply.reached)
        sendTeacherReply(response, infoReply, "apiOpDownloadFailed");
    else
        replyTeacherUnreachable(response);
    return false;
}

bool readReopen(const json& body, bool* reopen, httplib::Response& response) {
    auto it = body.find("reopen");
    if (it == body.end() || it->is_null()) return true;
    if (!it->is_boolean()) {
        sendError(response, "apiOpInvalidRequest", json{{"field", "reopen"}});
        return false;
    }
    *reopen = it->get<bool>();
    return true;
}

// What the open needs of a record of the same sid, read under the registry's lock.
struct ExistingRecord {
    std::string state, questionId, materialUrl, resourceUrl;
    int questionType = 0;
    bool isWps = false;
    bool pending = false;   // its engine open has not ended yet
};

ExistingRecord snapshotOf(const std::shared_ptr<OpCtx>& existing, const std::string& sid) {
    OpRegistry& reg = opRegistry();
    std::lock_guard<std::mutex> lock(reg.mu);
    ExistingRecord e;
    e.state = existing->state;
    e.questionId = existing->questionId;
    e.questionType = existing->questionType;
    e.isWps = existing->isWps;
    e.materialUrl = existing->materialUrl;
    e.resourceUrl = existing->resourceUrl;
    e.pending = reg.pendingOpen.count(sid) > 0;
    return e;
}

// Whether the engine still runs the record's session with a live driver and the same document;
// the engine's state of it is taken over into the record.
bool engineKeepsSession(const std::shared_ptr<OpCtx>& existing, const ExistingRecord& e, const OpenAsk& ask) {
    const OpDispatchResult r = dispatchOp("GET", "session", nullptr, {{"sid", ask.sid}, {"alive", "1"}});
    bool sessionLive = false, driverLive = true;
    std::string engineState;
    if (r.ok && r.data.is_object() && replyCodeText(r.data) == "0") {
        auto d = r.data.find("data");
        const json status = d != r.data.end() ? *d : json::object();
        engineState = replyState(status);
        sessionLive = isLive(engineState);
        if (e.isWps && status.is_object()) {
            auto alive = status.find("alive");
            if (alive != status.end() && alive->is_boolean() && !alive->get<bool>()) driverLive = false;
        }
    }
    const bool sameUrl = !ask.infoOk || (e.isWps ? sameUrlPath(ask.materialUrl, e.materialUrl)
                                                 : sameUrlPath(ask.resourceUrl, e.resourceUrl));
    if (!(sessionLive && driverLive && sameUrl)) return false;
    std::lock_guard<std::mutex> lock(opRegistry().mu);
    if (!engineState.empty() && engineState != existing->state) existing->state = engineState;
    return true;
}

// A live record of the same sid for the same question is reused, or closed in the engine first
// when the page asks to reopen; false with the reply given when it cannot be either.
bool decideReuse(const std::shared_ptr<OpCtx>& existing, const OpenAsk& ask, bool reopen, bool* reuse,
                 httplib::Response& response) {
    const ExistingRecord e = snapshotOf(existing, ask.sid);
    if (!isLive(e.state)) return true;
    if (e.questionId != ask.questionId || e.questionType != ask.questionType) {
        sendError(response, "apiOpInvalidRequest", json{{"field", "sid"}, {"detail", "sid_question_mismatch"}});
        return false;
    }
    if (reopen) {
        if (!opEngineAlive()) return true;
        dispatchOp("POST", "session/close",
                   json{{"sid", ask.sid}, {"keepFiles", true}, {"sendEndExam", false}, {"discard", true}}, {});
        std::string detail;
        if (waitEngineEnd(ask.sid, steadyNowMs() + kReopenWaitMs, &detail) == kEngineDeadline) {
            CVLOG_WARN << "[op] reopen close timeout sid=" << ask.sid << " " << detail;
            sendError(response, "apiOpSessionBusy", json{{"field", "reopen"}});
            return false;
        }
        return true;
    }
    *reuse = e.pending || !opEngineAlive() || engineKeepsSession(existing, e, ask);
    return true;
}

// The record leaves the registry as closed.
void dropRecord(const std::shared_ptr<OpCtx>& existing, const std::string& sid) {
    OpRegistry& reg = opRegistry();
    std::lock_guard<std::mutex> lock(reg.mu);
    existing->state = "closed";
    existing->lastEvent = "closed";
    auto it = reg.records.find(sid);
    if (it != reg.records.end() && it->second == existing) reg.records.erase(it);
}

// A record of the same sid: reused (the reply is its session), or closed for the new one.
bool settleExistingRecord(const json& body, OpenAsk& ask, httplib::Response& response) {
    bool reopen = false;
    if (!readReopen(body, &reopen, response)) return false;
    const std::shared_ptr<OpCtx> existing = findOpCtx(ask.sid);
    if (!existing) return true;
    bool reuse = false;
    if (!decideReuse(existing, ask, reopen, &reuse, response)) return false;
    if (reuse) {
        const int64_t now = steadyNowMs();
        {
            std::lock_guard<std::mutex> lock(opRegistry().mu);
            existing->lastActivityMs = now;
        }
        replyExistingSession(response, existing);
        return false;
    }
    dropRecord(existing, ask.sid);
    ask.replaced = true;
    return true;
}

// Sessions another student left on this machine are finalized; one still in use refuses.
bool takeOverStaleSessions(const OpenAsk& ask, httplib::Response& response) {
    StaleScan scan = findStaleSessions(ask.studentCode, ask.serviceId, steadyNowMs());
    const bool hadStale = !scan.sessions.empty();
    if (hadStale) {
        CVLOG_INFO << "[op] takeover: finalize " << static_cast<long long>(scan.sessions.size())
                   << " stale student session(s)";
        finalizeOpCtxs(scan.sessions, steadyNowMs() + kTakeoverBudgetMs, true);
    }
    if (scan.busy) {
        sendError(response, scan.closing ? "apiOpClosingInProgress" : "apiOpSessionBusy", json::object());
        return false;
    }
    if (hadStale) {
        scan = findStaleSessions(ask.studentCode, ask.serviceId, steadyNowMs());
        if (scan.busy || !scan.sessions.empty()) {
            sendError(response, "apiOpSessionBusy", json::object());
            return false;
        }
    }
    return true;
}

std::shared_ptr<OpCtx> newRecord(const json& body, const OpenAsk& ask) {
    auto record = std::make_shared<OpCtx>();
    const int64_t now = steadyNowMs();
    record->sid = ask.sid;
    record->serviceId = ask.serviceId;
    record->studentCode = ask.studentCode;
    record->token = ask.token;
    record->questionId = ask.questionId;
    record->subId = ask.subId;
    record->questionName = ask.questionName;
    record->questionType = ask.questionType;
    record->subType = ask.subId.empty() ? 0 : ask.subType;
    deriveOpTypes(*record);
    record->materialUrl = ask.materialUrl;
    record->resourceUrl = ask.resourceUrl;
    record->ruleString = ask.ruleString;
    record->baseContent = ask.baseContent;
    record->createdMs = now;
    record->lastActivityMs = now;
    record->ttlSec = opTtlSec(body);
    record->replacedExisting = ask.replaced;
    CVLOG_INFO << "[op] open name sid=" << ask.sid << " qid=" << ask.questionId << " qname=" << ask.questionName
               << " nameSource=" << (ask.nameFromRequest ? "request" : "fallback-qid");
    return record;
}

// An office question needs its document and its rule: a second fetch for what is missing, then
// the document is required.
bool completeOfficeDocument(const OpenAsk& ask, OpCtx& record, httplib::Response& response) {
    if (!ask.isWps) return true;
    if (record.materialUrl.empty() || record.ruleString.empty()) {
        json again;
        TeacherPostResult againReply;
        if (!fetchOpInfo(ask.serviceId, ask.studentCode, ask.token, ask.questionId, ask.subId, &again, &againReply)) {
            if (!againReply.reached)
                replyTeacherUnreachable(response);
            else
                sendTeacherReply(response, againReply, "apiOpDownloadFailed");
            return false;
        }
        if (record.materialUrl.empty()) record.materialUrl = infoText(again, "materialUrl");
        if (record.resourceUrl.empty()) record.resourceUrl = infoText(again, "resourceUrl");
        if (record.ruleString.empty()) infoRule(again, &record.ruleString);
    }
    if (!record.materialUrl.empty()) return true;
    CVLOG_WARN << "[op] open: materialUrl empty; questionId=" << ask.questionId << " subId=" << ask.subId
               << " infoOk=" << (ask.infoOk ? "true" : "false");
    sendError(response, "apiOpDownloadFailed", json{{"field", "materialUrl"}});
    return false;
}

// Downloads only from the allowed hosts and the teacher's.
bool checkDownloadHosts(const OpCtx& record, httplib::Response& response) {
    std::vector<std::string> hosts = opRouteSettings().downloadHosts;
    const std::string teacherHost = ConfigLoader::instance().teacherHost();
    if (!teacherHost.empty()) hosts.push_back(teacherHost);
    for (const char* field : {"materialUrl", "resourceUrl"}) {
        const std::string& url = field[0] == 'm' ? record.materialUrl : record.resourceUrl;
        if (!url.empty() && !isAllowedDownloadHost(url, hosts)) {
            sendError(response, "apiOpDownloadFailed", forPage(json{{"field", field}, {"url", url}}));
            return false;
        }
    }
    return true;
}

void makeWorkFolder(OpCtx& record) {
    record.runId = cv_op::makeCommandId();
    record.workDir = cv_op::fs::join3(opRouteSettings().workRoot, record.sid, record.runId);
    cv_op::fs::makeDirs(record.workDir);
}

json openingReply(const OpCtx& record, const OpenAsk& ask) {
    json data = json::object();
    data["sid"] = ask.sid;
    data["questionType"] = ask.questionType;
    data["state"] = "opening";
    data["wpsNative"] = ask.isWps;
    data["materialUrl"] = record.materialUrl;
    data["resourceUrl"] = record.resourceUrl;
    data["vdisk"] = record.resourceUrl.empty() ? std::string() : vdiskText();
    return data;
}

// One live record on the machine: the new one; every other live one leaves as closed.
void fileAsTheLiveRecord(const std::shared_ptr<OpCtx>& record) {
    OpRegistry& reg = opRegistry();
    std::lock_guard<std::mutex> lock(reg.mu);
    for (auto it = reg.records.begin(); it != reg.records.end();) {
        const std::string& st = it->second->state;
        if (it->first != record->sid && st != "closed" && st != "error") {
            it->second->state = "closed";
            it->second->lastEvent = "closed";
            it = reg.records.erase(it);
        } else {
            ++it;
        }
    }
    reg.records[record->sid] = record;
    reg.pendingOpen.insert(record->sid);
}

} // namespace

void handleOpOpen(const httplib::Request& request, httplib::Response& response) {
    json body;
    OpenAsk ask;
    if (!readOpenBody(request, &body, ask, response) || !readRequiredAndTypes(body, ask, response) ||
        !checkOperationKind(ask, response) || !settleSid(ask, response) || !fetchQuestionInfo(ask, response) ||
        !settleExistingRecord(body, ask, response) || !takeOverStaleSessions(ask, response))
        return;
    const std::shared_ptr<OpCtx> record = newRecord(body, ask);
    if (!completeOfficeDocument(ask, *record, response) || !checkDownloadHosts(*record, response)) return;
    makeWorkFolder(*record);
    json data = openingReply(*record, ask);
    fileAsTheLiveRecord(record);
    notifyOpSessionHook(record, ask.questionId, ask.effectiveType, true);
    // The engine open runs on its own thread; the reply does not wait for it.
    spawnDetached([record, content = ask.content] { runOpenWorker(record, content); });
    sendJson(response, makeOkReply(forPage(std::move(data))));
}

} // namespace cv_agent
