#include "agent/relay/op_open.h"

#include "agent/core/config_loader.h"
#include "agent/core/reverse_proxy.h"
#include "agent/relay/local_api_reply.h"
#include "agent/relay/op_finalize.h"
#include "agent/relay/op_request.h"
#include "agent/relay/teacher_api.h"
#include "common/cv_log.h"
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

bool isWpsType(int t) { return t >= 21 && t <= 23; }
bool isWebType(int t) { return t >= 51 && t <= 59; }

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

void handleOpOpen(const httplib::Request& request, httplib::Response& response) {
    OpRegistry& reg = opRegistry();

    // 1-2. The body and its fields, in their order.
    json body;
    if (!parseJsonBody(request.body, &body) || !body.is_object())
        return sendError(response, "agent.api.invalidJson", json::object());
    // The marking rule and the document addresses come from the console's question information
    // only: whatever the page's body says of them is not read.
    std::string serviceId, studentCode, token, questionId, subId, content, sid, materialUrl, resourceUrl, ruleString,
        questionName, baseContent;
    if (!readIdText(body, "serviceId", &serviceId) || !readIdText(body, "studentCode", &studentCode) ||
        !readText(body, "token", &token) || !readIdText(body, "questionId", &questionId) ||
        !readIdText(body, "subId", &subId) || !readText(body, "content", &content) || !readText(body, "sid", &sid) ||
        !readText(body, "questionName", &questionName))
        return sendError(response, "apiOpInvalidRequest", json::object());
    questionName = trimBlanks(questionName);
    const bool nameFromRequest = !questionName.empty();
    if (!nameFromRequest) questionName = questionId;
    readRawText(body, "baseContent", &baseContent);

    // 3. Required fields and the types.
    int32_t questionType = 0;
    const bool typeRead = readInt(body, "questionType", &questionType);
    if (serviceId.empty() || studentCode.empty() || token.empty() || questionId.empty() || !typeRead)
        return sendError(response, "apiOpInvalidRequest", json::object());
    int32_t subType = 0;
    if (!subId.empty() && (!readInt(body, "subType", &subType) || subType < 1))
        return sendError(response, "apiOpInvalidRequest", json{{"field", "subType"}});

    // 4. The kind of question.
    const int effectiveType = subId.empty() ? questionType : subType;
    const bool isWps = isWpsType(effectiveType);
    const bool isWeb = isWebType(effectiveType);
    if (!isWps && !isWeb)
        return sendError(response, "apiOpQuestionTypeUnsupported",
                         json{{"questionType", questionType}, {"subType", subType}});

    // 5. The sid.
    if (sid.empty()) sid = makeDefaultSid(studentCode, questionId, subId);
    if (!isValidSid(sid, studentCode)) return sendError(response, "apiOpInvalidRequest", json{{"field", "sid"}});

    // 6. The console's data of the question.
    json info;
    TeacherPostResult infoReply;
    const bool infoOk = fetchOpInfo(serviceId, studentCode, token, questionId, subId, &info, &infoReply);
    if (infoOk) {
        materialUrl = infoText(info, "materialUrl");
        resourceUrl = infoText(info, "resourceUrl");
        infoRule(info, &ruleString);
    } else if (!isWeb) {
        if (infoReply.reached) return sendTeacherReply(response, infoReply, "apiOpDownloadFailed");
        return replyTeacherUnreachable(response);
    }

    // 7. A session of the same sid.
    bool reopen = false;
    {
        auto it = body.find("reopen");
        if (it != body.end() && !it->is_null()) {
            if (!it->is_boolean()) return sendError(response, "apiOpInvalidRequest", json{{"field", "reopen"}});
            reopen = it->get<bool>();
        }
    }
    bool replaced = false;
    if (const std::shared_ptr<OpCtx> existing = findOpCtx(sid)) {
        std::string state, oldQuestionId, oldMaterial, oldResource;
        int oldType = 0;
        bool oldWps = false, pending = false;
        {
            std::lock_guard<std::mutex> lock(reg.mu);
            state = existing->state;
            oldQuestionId = existing->questionId;
            oldType = existing->questionType;
            oldWps = existing->isWps;
            oldMaterial = existing->materialUrl;
            oldResource = existing->resourceUrl;
            pending = reg.pendingOpen.count(sid) > 0;
        }
        bool reuse = false;
        if (isLive(state)) {
            if (oldQuestionId != questionId || oldType != questionType)
                return sendError(response, "apiOpInvalidRequest",
                                 json{{"field", "sid"}, {"detail", "sid_question_mismatch"}});
            if (reopen) {
                if (opEngineAlive()) {
                    dispatchOp("POST", "session/close",
                               json{{"sid", sid}, {"keepFiles", true}, {"sendEndExam", false}, {"discard", true}}, {});
                    std::string detail;
                    if (waitEngineEnd(sid, steadyNowMs() + kReopenWaitMs, &detail) == kEngineDeadline) {
                        CVLOG_WARN << "[op] reopen close timeout sid=" << sid << " " << detail;
                        return sendError(response, "apiOpSessionBusy", json{{"field", "reopen"}});
                    }
                }
            } else if (pending || !opEngineAlive()) {
                reuse = true;
            } else {
                const OpDispatchResult r = dispatchOp("GET", "session", nullptr, {{"sid", sid}, {"alive", "1"}});
                bool sessionLive = false, driverLive = true;
                std::string engineState;
                if (r.ok && r.data.is_object() && replyCodeText(r.data) == "0") {
                    auto d = r.data.find("data");
                    const json status = d != r.data.end() ? *d : json::object();
                    engineState = replyState(status);
                    sessionLive = isLive(engineState);
                    if (oldWps && status.is_object()) {
                        auto alive = status.find("alive");
                        if (alive != status.end() && alive->is_boolean() && !alive->get<bool>()) driverLive = false;
                    }
                }
                const bool sameUrl =
                    !infoOk || (oldWps ? sameUrlPath(materialUrl, oldMaterial) : sameUrlPath(resourceUrl, oldResource));
                if (sessionLive && driverLive && sameUrl) {
                    reuse = true;
                    std::lock_guard<std::mutex> lock(reg.mu);
                    if (!engineState.empty() && engineState != existing->state) existing->state = engineState;
                }
            }
        }
        if (reuse) {
            const int64_t now = steadyNowMs();
            {
                std::lock_guard<std::mutex> lock(reg.mu);
                existing->lastActivityMs = now;
            }
            return replyExistingSession(response, existing);
        }
        {
            std::lock_guard<std::mutex> lock(reg.mu);
            existing->state = "closed";
            existing->lastEvent = "closed";
            auto it = reg.records.find(sid);
            if (it != reg.records.end() && it->second == existing) reg.records.erase(it);
        }
        replaced = true;
    }

    // 8. Sessions another student left on this machine.
    StaleScan scan = findStaleSessions(studentCode, serviceId, steadyNowMs());
    const bool hadStale = !scan.sessions.empty();
    if (hadStale) {
        CVLOG_INFO << "[op] takeover: finalize " << static_cast<long long>(scan.sessions.size())
                   << " stale student session(s)";
        finalizeOpCtxs(scan.sessions, steadyNowMs() + kTakeoverBudgetMs, true);
    }
    if (scan.busy)
        return sendError(response, scan.closing ? "apiOpClosingInProgress" : "apiOpSessionBusy", json::object());
    if (hadStale) {
        scan = findStaleSessions(studentCode, serviceId, steadyNowMs());
        if (scan.busy || !scan.sessions.empty()) return sendError(response, "apiOpSessionBusy", json::object());
    }

    // 9. The new record.
    auto record = std::make_shared<OpCtx>();
    const int64_t now = steadyNowMs();
    record->sid = sid;
    record->serviceId = serviceId;
    record->studentCode = studentCode;
    record->token = token;
    record->questionId = questionId;
    record->subId = subId;
    record->questionName = questionName;
    record->questionType = questionType;
    record->subType = subId.empty() ? 0 : subType;
    deriveOpTypes(*record);
    record->materialUrl = materialUrl;
    record->resourceUrl = resourceUrl;
    record->ruleString = ruleString;
    record->baseContent = baseContent;
    record->createdMs = now;
    record->lastActivityMs = now;
    record->ttlSec = opTtlSec(body);
    record->replacedExisting = replaced;
    CVLOG_INFO << "[op] open name sid=" << sid << " qid=" << questionId << " qname=" << questionName
               << " nameSource=" << (nameFromRequest ? "request" : "fallback-qid");

    // 10. A second fetch for an office question still lacking its material or rule.
    if (isWps && (record->materialUrl.empty() || record->ruleString.empty())) {
        json again;
        TeacherPostResult againReply;
        if (!fetchOpInfo(serviceId, studentCode, token, questionId, subId, &again, &againReply)) {
            if (!againReply.reached) return replyTeacherUnreachable(response);
            return sendTeacherReply(response, againReply, "apiOpDownloadFailed");
        }
        if (record->materialUrl.empty()) record->materialUrl = infoText(again, "materialUrl");
        if (record->resourceUrl.empty()) record->resourceUrl = infoText(again, "resourceUrl");
        if (record->ruleString.empty()) infoRule(again, &record->ruleString);
    }

    // 11. An office question needs its document.
    if (isWps && record->materialUrl.empty()) {
        CVLOG_WARN << "[op] open: materialUrl empty; questionId=" << questionId << " subId=" << subId
                   << " infoOk=" << (infoOk ? "true" : "false");
        return sendError(response, "apiOpDownloadFailed", json{{"field", "materialUrl"}});
    }

    // 12. Downloads only from the allowed hosts.
    std::vector<std::string> hosts = opRouteSettings().downloadHosts;
    const std::string teacherHost = ConfigLoader::instance().teacherHost();
    if (!teacherHost.empty()) hosts.push_back(teacherHost);
    for (const char* field : {"materialUrl", "resourceUrl"}) {
        const std::string& url = field[0] == 'm' ? record->materialUrl : record->resourceUrl;
        if (!url.empty() && !isAllowedDownloadHost(url, hosts))
            return sendError(response, "apiOpDownloadFailed", forPage(json{{"field", field}, {"url", url}}));
    }

    // 13. The work folder of this run.
    record->runId = cv_op::makeCommandId();
    record->workDir = cv_op::fs::join3(opRouteSettings().workRoot, sid, record->runId);
    cv_op::fs::makeDirs(record->workDir);

    json data = json::object();
    data["sid"] = sid;
    data["questionType"] = questionType;
    data["state"] = "opening";
    data["wpsNative"] = isWps;
    data["materialUrl"] = record->materialUrl;
    data["resourceUrl"] = record->resourceUrl;
    data["vdisk"] = record->resourceUrl.empty() ? std::string() : vdiskText();

    // 14. One live record on the machine: the new one.
    {
        std::lock_guard<std::mutex> lock(reg.mu);
        for (auto it = reg.records.begin(); it != reg.records.end();) {
            const std::string& st = it->second->state;
            if (it->first != sid && st != "closed" && st != "error") {
                it->second->state = "closed";
                it->second->lastEvent = "closed";
                it = reg.records.erase(it);
            } else {
                ++it;
            }
        }
        reg.records[sid] = record;
        reg.pendingOpen.insert(sid);
    }
    notifyOpSessionHook(record, questionId, effectiveType, true);

    // 15. The engine open runs on its own thread.
    spawnDetached([record, content] { runOpenWorker(record, content); });

    // 16.
    sendJson(response, makeOkReply(forPage(std::move(data))));
}

} // namespace cv_agent
