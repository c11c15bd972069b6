#include "agent/relay/op_answer.h"

#include "agent/core/config_loader.h"
#include "agent/relay/local_api_reply.h"
#include "agent/relay/op_finalize.h"
#include "agent/relay/op_request.h"
#include "agent/relay/teacher_api.h"
#include "common/cv_log.h"

#include <httplib.h>

#include <cmath>
#include <cstdlib>
#include <system_error>
#include <thread>

namespace cv_agent {

using nlohmann::json;

namespace {

constexpr int kAnswerTimeoutMs = 60000;
constexpr int64_t kRouteWaitMs = 60000;
constexpr int64_t kWaitSliceMs = 100;
constexpr const char* kInvalid = "apiOpResultInvalid";

std::string keyOf(const json& answer) { return answer.dump(-1, ' ', false, json::error_handler_t::replace); }

bool fail(std::string* error) {
    if (error) *error = kInvalid;
    return false;
}

bool parseText(const json& value, json* out) { return parseJsonBody(value.get<std::string>(), out); }

// A whole floating-point number, no blanks.
bool parseWeight(const std::string& text, double* out) {
    if (text.empty() || text[0] == ' ' || text[0] == '\t' || text[0] == '\n' || text[0] == '\r') return false;
    char* end = nullptr;
    const double v = std::strtod(text.c_str(), &end);
    if (!end || *end != '\0' || !std::isfinite(v)) return false;
    *out = v;
    return true;
}

// The console body of one answer from the record's identity.
json answerBody(const std::shared_ptr<OpCtx>& record, const json& answer, std::string* questionId, std::string* sid) {
    std::lock_guard<std::mutex> lock(opRegistry().mu);
    json body = json::object();
    body["serviceId"] = record->serviceId;
    body["studentCode"] = record->studentCode;
    body["token"] = record->token;
    body["questionId"] = record->questionId;
    body["questionType"] = record->effectiveType != 0 ? record->effectiveType : record->questionType;
    if (!record->subId.empty()) body["subId"] = record->subId;
    body["answer"] = answer;
    if (questionId) *questionId = record->questionId;
    if (sid) *sid = record->sid;
    return body;
}

void spawnContinuation(const std::shared_ptr<OpCtx>& record, json answer);

// Sends `answer` and every answer the gate hands out after it; the gate is in flight for `answer`
// on entry and idle (or handed to someone else) on return.
void runAutoPasses(const std::shared_ptr<OpCtx>& record, json answer) {
    OpRegistry& reg = opRegistry();
    for (;;) {
        const std::string key = keyOf(answer);
        json payload;
        std::string error;
        json next;
        bool more = false;
        if (!normalizeAnswerResult(answer, &payload, &error)) {
            std::lock_guard<std::mutex> lock(reg.mu);
            more = record->answerGate.finish(false, key, &next);
            record->answerError = error.empty() ? std::string(kInvalid) : error;
            record->lastEvent = "answer_submit_failed";
            reg.gateChanged.notify_all();
        } else {
            std::string questionId, sid;
            const json body = answerBody(record, payload, &questionId, &sid);
            const TeacherPostResult r = postTeacherJson(kOpAnswerPath, body, kAnswerTimeoutMs, 1);
            const bool ok = r.reached && replyCodeText(r.json) == "0";
            if (!ok) {
                logTeacherFailure("op-answer", questionId, ConfigLoader::instance().teacherBaseUrl() + kOpAnswerPath,
                                  r.status, r.bodyText);
            }
            const int64_t now = steadyNowMs();
            {
                std::lock_guard<std::mutex> lock(reg.mu);
                more = record->answerGate.finish(ok, key, &next);
                if (ok) {
                    record->answerError.clear();
                    record->lastEvent = "answer_submitted";
                } else {
                    record->answerError =
                        r.reached ? replyMsgKey(r.json, "apiOpUploadFailed") : std::string("agent.api.teacherUnreachable");
                    record->lastEvent = "answer_submit_failed";
                }
                record->lastActivityMs = now;
                reg.gateChanged.notify_all();
            }
            CVLOG_INFO << "[op] answer auto-submit sid=" << sid << " ok=" << (ok ? 1 : 0);
        }
        if (!more) return;
        answer = std::move(next);
        // A handed-out answer the console already has is not sent again.
        std::lock_guard<std::mutex> lock(reg.mu);
        for (;;) {
            AnswerGate& gate = record->answerGate;
            const std::string nextKey = keyOf(answer);
            if (!(gate.hasSubmitted && nextKey == gate.lastKey)) break;
            json after;
            const bool again = gate.finish(false, nextKey, &after);
            reg.gateChanged.notify_all();
            if (!again) return;
            answer = std::move(after);
        }
    }
}

// The sender of an answer the gate handed to a caller that does not send it itself.
void spawnContinuation(const std::shared_ptr<OpCtx>& record, json answer) {
    try {
        std::thread([record, answer]() mutable {
            try {
                runAutoPasses(record, std::move(answer));
            } catch (const std::exception& e) {
                CVLOG_WARN << "[op] answer worker threw:" << e.what();
            }
        }).detach();
    } catch (const std::system_error&) {
        CVLOG_ERROR << "[op] failed to spawn worker thread";
        std::lock_guard<std::mutex> lock(opRegistry().mu);
        record->answerGate.finish(false, std::string(), nullptr);
        opRegistry().gateChanged.notify_all();
    }
}

// Called with the op records mutex held.
void sendOrphan(const std::shared_ptr<OpCtx>& record) {
    json orphan;
    if (record->answerGate.takeOrphan(&orphan)) spawnContinuation(record, std::move(orphan));
}

} // namespace

bool jsonValueText(const json& value, std::string* out) {
    if (!out) return false;
    if (value.is_null()) out->clear();
    else if (value.is_string()) *out = value.get<std::string>();
    else *out = value.dump(-1, ' ', false, json::error_handler_t::replace);
    return true;
}

bool normalizeAnswerResult(const json& input, json* out, std::string* error) {
    json v = input;
    if (v.is_string()) {
        json parsed;
        if (!parseText(v, &parsed)) return fail(error);
        v = std::move(parsed);
    }
    if (v.is_object()) {
        auto it = v.find("result");
        if (it != v.end() && !it->is_null()) {
            json inner;
            if (it->is_object() || it->is_array()) inner = *it;
            else if (it->is_string()) {
                if (!parseText(*it, &inner)) return fail(error);
            } else {
                return fail(error);
            }
            v = std::move(inner);
        }
    }
    if (v.is_object()) {
        auto it = v.find("answer");
        if (it != v.end()) {
            json inner;
            if (it->is_object()) inner = *it;
            else if (it->is_string()) {
                if (!parseText(*it, &inner)) return fail(error);
            } else {
                return fail(error);
            }
            v = std::move(inner);
        }
    }
    json items;
    if (v.is_object() && v.contains("answerList") && v["answerList"].is_array()) items = v["answerList"];
    else if (v.is_object() && v.contains("items") && v["items"].is_array()) items = v["items"];
    else if (v.is_array()) items = v;
    else return fail(error);

    json extra = "";
    if (v.is_object() && v.contains("extraInfo")) extra = v["extraInfo"];
    else if (input.is_object() && input.contains("extraInfo")) extra = input["extraInfo"];
    std::string extraText;
    jsonValueText(extra, &extraText);

    if (items.empty()) return fail(error);
    json list = json::array();
    for (json item : items) {
        if (!item.is_object()) return fail(error);
        bool seen = false;
        for (const char* flag : {"isCorrect", "isRight"}) {
            auto it = item.find(flag);
            if (it == item.end()) continue;
            bool b = false;
            if (!readLenientBool(*it, &b)) return fail(error);
            *it = b;
            seen = true;
        }
        if (!seen) return fail(error);
        auto w = item.find("weight");
        if (w != item.end()) {
            double d = 0;
            if (w->is_number()) d = w->get<double>();
            else if (!w->is_string() || !parseWeight(w->get<std::string>(), &d)) return fail(error);
            *w = d;
        }
        list.push_back(std::move(item));
    }
    if (out) *out = json{{"answerList", std::move(list)}, {"extraInfo", extraText}};
    return true;
}

void autoSubmitAnswer(const std::shared_ptr<OpCtx>& record, const json& result) {
    if (!record) return;
    OpRegistry& reg = opRegistry();
    {
        std::lock_guard<std::mutex> lock(reg.mu);
        const std::string& s = record->state;
        if (s == "closing" || s == "closed" || s == "error") {
            record->lastEvent = "answer_submit_skipped";
            return;
        }
        // 1: the console has it; 2: queued, the running submission sends it.
        if (record->answerGate.begin(result) != 0) return;
    }
    runAutoPasses(record, result);
}

void handleOpAnswer(const httplib::Request& request, httplib::Response& response) {
    json req;
    if (!parseJsonBody(request.body, &req) || !req.is_object()) {
        sendError(response, "agent.api.invalidJson", json::object());
        return;
    }
    std::string sid;
    if (!readText(req, "sid", &sid)) {
        sendError(response, "apiOpInvalidRequest", json{{"field", "sid"}});
        return;
    }
    const std::shared_ptr<OpCtx> record = sid.empty() ? nullptr : findOpCtx(sid);
    if (!record) {
        sendError(response, "apiOpSessionNotFound", json::object());
        return;
    }
    OpRegistry& reg = opRegistry();
    int type = 0;
    {
        std::lock_guard<std::mutex> lock(reg.mu);
        type = record->effectiveType != 0 ? record->effectiveType : record->questionType;
    }
    if (type < 51 || type > 59) {
        sendError(response, "apiOpQuestionTypeUnsupported", json{{"questionType", type}});
        return;
    }
    if (!req.contains("answer")) {
        sendError(response, "apiOpInvalidRequest", json{{"field", "answer"}});
        return;
    }
    const json& answer = req["answer"];
    std::string questionId;
    json body = answerBody(record, answer, &questionId, nullptr);
    body["questionType"] = type;
    const std::string key = keyOf(answer);
    // The work itself goes first: the console grades the question from it.
    saveWebWork(record);

    // Wait for our turn: nothing in flight, nobody who came earlier.
    {
        std::unique_lock<std::mutex> lock(reg.mu);
        AnswerGate& gate = record->answerGate;
        const uint64_t seq = gate.enqueue(key);
        const int64_t deadline = steadyNowMs() + kRouteWaitMs;
        for (;;) {
            sendOrphan(record);
            if (gate.isTurn(seq)) break;
            const int64_t remaining = deadline - steadyNowMs();
            if (remaining <= 0) {
                gate.leave(seq);
                sendOrphan(record);
                reg.gateChanged.notify_all();
                lock.unlock();
                sendError(response, "apiOpSessionBusy", json::object());
                return;
            }
            relayWaitMs(reg.gateChanged, lock, remaining < kWaitSliceMs ? remaining : kWaitSliceMs);
        }
        gate.leave(seq);
        if (gate.hasSubmitted && key == gate.lastKey) {
            sendOrphan(record);
            reg.gateChanged.notify_all();
            lock.unlock();
            sendJson(response, makeOkReply(json{{"status", "saved"}, {"questionId", questionId}, {"deduped", true}}));
            return;
        }
        gate.inFlight = true;
    }

    const TeacherPostResult r = postTeacherJson(kOpAnswerPath, body, kAnswerTimeoutMs, 0);
    const bool ok = r.reached && replyCodeText(r.json) == "0";
    if (!ok) {
        logTeacherFailure("op-answer", questionId, ConfigLoader::instance().teacherBaseUrl() + kOpAnswerPath, r.status,
                          r.bodyText);
    }
    const int64_t now = steadyNowMs();
    json next;
    {
        std::lock_guard<std::mutex> lock(reg.mu);
        record->lastActivityMs = now;
        const bool more = record->answerGate.finish(ok, key, &next);
        if (r.reached) {
            if (ok) {
                record->answerError.clear();
                record->lastEvent = "answer_submitted";
            } else {
                record->answerError = replyMsgKey(r.json, "apiOpUploadFailed");
                record->lastEvent = "answer_submit_failed";
            }
        } else {
            record->answerError = "agent.api.teacherUnreachable";
        }
        if (more) spawnContinuation(record, std::move(next));
        reg.gateChanged.notify_all();
    }
    if (r.reached) {
        sendTeacherReply(response, r, "apiOpUploadFailed");
        return;
    }
    sendError(response, "agent.api.teacherUnreachable", json{{"teacherHost", ConfigLoader::instance().teacherHost()}});
}

void resetAnswerGate(const std::string& idKey, const std::string& subId) {
    if (idKey.empty()) return;
    const int64_t now = steadyNowMs();
    OpRegistry& reg = opRegistry();
    std::lock_guard<std::mutex> lock(reg.mu);
    for (auto& entry : reg.records) {
        OpCtx& c = *entry.second;
        if (c.sid != idKey && c.questionId != idKey) continue;
        if (!subId.empty() && c.subId != subId) continue;
        c.answerGate.lastKey.clear();
        c.answerGate.pendingAnswer = nullptr;
        c.answerGate.hasPending = false;
        c.answerGate.inFlight = false;
        c.answerGate.hasSubmitted = false;
        c.documentUploaded = false;
        c.documentError.clear();
        c.answerError.clear();
        c.lastEvent = "answer_gate_reset";
        c.lastActivityMs = now;
    }
    reg.gateChanged.notify_all();
}

} // namespace cv_agent
