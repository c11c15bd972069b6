#include "agent/relay/op_routes.h"

#include "agent/core/agent_server.h"
#include "agent/core/config_loader.h"
#include "agent/relay/local_api_reply.h"
#include "agent/relay/op_answer.h"
#include "agent/relay/op_ctx.h"
#include "agent/relay/op_finalize.h"
#include "agent/relay/op_open.h"
#include "agent/relay/teacher_api.h"
#include "common/cv_log.h"
#include "common/question_kinds.h"
#include "op/session/op_fs.h"
#include "op/session/vdisk.h"
#include "webpage/platform_ops.h"

#include <httplib.h>

#include <mutex>

namespace cv_agent {

using nlohmann::json;

namespace {

constexpr int kResetTimeoutMs = 60000;
constexpr int64_t kResourceRepeatMs = 2000;

struct OpenerSlot {
    std::mutex mu;
    FolderOpener opener;
};

OpenerSlot& openerSlot() {
    static OpenerSlot* s = new OpenerSlot;
    return *s;
}

bool platformOpenFolder(const std::string& target) {
    std::string path;
    if (!cv_op::vdisk::resolvePath(target, &path)) {
        CVLOG_WARN << "[op] resource drive not mapped:" << target;
        return false;
    }
    const cv_webpage::PlatformOps& ops = cv_webpage::defaultPlatformOps();
    std::string error;
    if (!ops.shellOpen || !ops.shellOpen(path, &error)) {
        CVLOG_WARN << "[op] resource open failed:" << error;
        return false;
    }
    return true;
}

bool openFolder(const std::string& target) {
    FolderOpener opener;
    {
        std::lock_guard<std::mutex> lock(openerSlot().mu);
        opener = openerSlot().opener;
    }
    return opener ? opener(target) : platformOpenFolder(target);
}

std::string queryValue(const httplib::Request& request, const char* key) {
    return request.has_param(key) ? request.get_param_value(key) : std::string();
}

// A text member of a status; the fallback when absent or not text.
std::string statusText(const json& data, const char* key, const std::string& fallback) {
    if (!data.is_object()) return fallback;
    auto it = data.find(key);
    return it != data.end() && it->is_string() ? it->get<std::string>() : fallback;
}

int64_t statusInt(const json& data, const char* key) {
    if (!data.is_object()) return 0;
    auto it = data.find(key);
    if (it == data.end()) return 0;
    if (it->is_number_unsigned()) return static_cast<int64_t>(it->get<uint64_t>());
    if (it->is_number_integer()) return it->get<int64_t>();
    return 0;
}

void replyUnreachable(httplib::Response& response) {
    sendError(response, "agent.api.teacherUnreachable", json{{"teacherHost", ConfigLoader::instance().teacherHost()}});
}

} // namespace

void setFolderOpenerForTest(FolderOpener opener) {
    std::lock_guard<std::mutex> lock(openerSlot().mu);
    openerSlot().opener = std::move(opener);
}

bool isResetRemovable(const std::string& dir, const std::string& workRoot) {
    if (dir.empty() || workRoot.empty() || dir.size() <= workRoot.size()) return false;
    if (dir.compare(0, workRoot.size(), workRoot) != 0) return false;
    const char next = dir[workRoot.size()];
    return next == '/' || next == '\\';
}

// --- status ----------------------------------------------------------------------------------------

void handleOpStatus(const httplib::Request& request, httplib::Response& response) {
    const std::string sid = queryValue(request, "sid");
    const std::shared_ptr<OpCtx> record = findOpCtx(sid);
    if (!record) return sendError(response, "apiOpSessionNotFound", json::object());
    const OpCtxView view = viewOf(record);
    bool wpsOrWeb = false;
    bool beforeEngine = false;
    {
        std::lock_guard<std::mutex> lock(opRegistry().mu);
        wpsOrWeb = record->isWps || record->isWeb;
        beforeEngine = opRegistry().pendingOpen.count(sid) > 0 && !record->inEngine;
    }

    std::string engineState, lastEvent = view.lastEvent, engineError, warning, lastErrorDetail, closeReason;
    int64_t rev = 0, uploadSeq = 0;
    bool unchanged = false, uploaded = false, hasAssets = false, hasFiles = false, hasRemaining = false;
    json assets, files, remaining;
    // Until the open worker has handed the question to the engine, the engine may still hold an
    // earlier session of this sid (a closed one, of an earlier exam): its state and revision are
    // not this open's, so the record answers alone.
    if (wpsOrWeb && !beforeEngine && opEngineAlive()) {
        std::map<std::string, std::string> query{{"sid", sid}};
        const std::string since = queryValue(request, "since");
        const std::string waitMs = queryValue(request, "waitMs");
        if (!since.empty()) query["since"] = since;
        if (!waitMs.empty()) query["waitMs"] = waitMs;
        const OpDispatchResult r = dispatchOp("GET", "session", nullptr, query);
        if (r.ok && r.data.is_object() && replyCodeText(r.data) == "0") {
            auto d = r.data.find("data");
            const json data = d != r.data.end() && d->is_object() ? *d : json::object();
            engineState = replyState(data);
            lastEvent = statusText(data, "lastEvent", view.lastEvent);
            rev = statusInt(data, "rev");
            uploadSeq = statusInt(data, "uploadSeq");
            auto u = data.find("unchanged");
            unchanged = u != data.end() && u->is_boolean() && u->get<bool>();
            engineError = statusText(data, "lastError", std::string());
            if (data.contains("assets")) {
                hasAssets = true;
                assets = data["assets"];
            }
            if (data.contains("files")) {
                hasFiles = true;
                files = data["files"];
            }
            auto rem = data.find("remainingSec");
            if (rem != data.end() && rem->is_number()) {
                hasRemaining = true;
                remaining = *rem;
            }
            warning = statusText(data, "warning", std::string());
            lastErrorDetail = statusText(data, "lastErrorDetail", std::string());
            closeReason = statusText(data, "closeReason", std::string());
            uploaded = hasUploadedAnswer(data);
        }
    }

    const std::string drive = vdiskText();
    const int64_t now = steadyNowMs();
    json out = json::object();
    {
        std::lock_guard<std::mutex> lock(opRegistry().mu);
        record->lastActivityMs = now;
        if (uploaded) record->documentUploaded = true;
        if (!engineState.empty()) {
            record->state = engineState;
            record->lastEvent = lastEvent;
            record->documentError = engineError;
        }
        out["sid"] = record->sid;
        out["state"] = record->state;
        out["lastEvent"] = lastEvent;
        out["documentUploaded"] = record->documentUploaded;
        out["rev"] = rev;
        out["uploadSeq"] = uploadSeq;
        if (unchanged) out["unchanged"] = true;
        if (hasAssets) out["assets"] = assets;
        if (hasFiles) out["files"] = files;
        if (hasRemaining) {
            out["remainingSec"] = remaining;
            if (!warning.empty()) out["warning"] = warning;
        }
        out["lastErrorDetail"] = lastErrorDetail;
        if (!closeReason.empty()) out["closeReason"] = closeReason;
        const bool submitted = record->answerGate.hasSubmitted;
        out["answerSubmitted"] = record->isWps ? submitted && record->documentUploaded : submitted;
        out["answerSubmitError"] = record->answerError;
        out["documentError"] = record->documentError;
        std::string lastError = record->answerError;
        if (lastError.empty()) lastError = record->documentError;
        if (lastError.empty()) lastError = record->lastError;
        out["lastError"] = lastError;
        out["vdisk"] = record->vdiskMounted ? drive : std::string();
    }
    sendJson(response, makeOkReply(forPage(std::move(out))));
}

// --- info ------------------------------------------------------------------------------------------

void replyOpInfo(httplib::Response& response, const std::string& serviceId, const std::string& studentCode,
                 const std::string& token, const std::string& questionId, const std::string& subId) {
    if (serviceId.empty() || studentCode.empty() || token.empty() || questionId.empty())
        return sendError(response, "apiOpInvalidRequest", json::object());
    json info;
    TeacherPostResult reply;
    if (fetchOpInfo(serviceId, studentCode, token, questionId, subId, &info, &reply)) {
        json data = json::object();
        data["questionId"] = statusText(info, "questionId", questionId);
        data["subId"] = statusText(info, "subId", subId);
        data["materialUrl"] = statusText(info, "materialUrl", std::string());
        data["resourceUrl"] = statusText(info, "resourceUrl", std::string());
        return sendJson(response, makeOkReply(forPage(std::move(data))));
    }
    if (reply.reached) return sendTeacherReply(response, reply, "apiOpDownloadFailed");
    replyUnreachable(response);
}

void handleOpInfoPost(const httplib::Request& request, httplib::Response& response) {
    json body;
    if (!parseJsonBody(request.body, &body) || !body.is_object())
        return sendError(response, "agent.api.invalidJson", json::object());
    std::string serviceId, studentCode, token, questionId, subId;
    if (!readIdText(body, "serviceId", &serviceId) || !readIdText(body, "studentCode", &studentCode) ||
        !readText(body, "token", &token) || !readIdText(body, "questionId", &questionId) ||
        !readIdText(body, "subId", &subId))
        return sendError(response, "apiOpInvalidRequest", json::object());
    replyOpInfo(response, serviceId, studentCode, token, questionId, subId);
}

void handleOpInfoGet(const httplib::Request& request, httplib::Response& response) {
    const std::shared_ptr<OpCtx> record = findOpCtx(queryValue(request, "sid"));
    if (!record) return sendError(response, "apiOpSessionNotFound", json::object());
    std::string serviceId, studentCode, token, questionId, subId;
    {
        std::lock_guard<std::mutex> lock(opRegistry().mu);
        serviceId = record->serviceId;
        studentCode = record->studentCode;
        token = record->token;
        questionId = record->questionId;
        subId = record->subId;
    }
    replyOpInfo(response, serviceId, studentCode, token, questionId, subId);
}

// The JSON object body of a request naming its session by "sid"; false once the refusal is sent.
static bool readSidBody(const httplib::Request& request, httplib::Response& response, json* body, std::string* sid) {
    if (!parseJsonBody(request.body, body) || !body->is_object()) {
        sendError(response, "agent.api.invalidJson", json::object());
        return false;
    }
    if (!readText(*body, "sid", sid)) {
        sendError(response, "apiOpInvalidRequest", json{{"field", "sid"}});
        return false;
    }
    return true;
}

// --- reset -----------------------------------------------------------------------------------------

void handleOpReset(const httplib::Request& request, httplib::Response& response) {
    json body;
    std::string sid;
    if (!readSidBody(request, response, &body, &sid)) return;

    const std::shared_ptr<OpCtx> record = findOpCtx(sid);
    std::string serviceId, studentCode, token, questionId, subId, dir;
    int32_t questionType = 0, effectiveType = 0;
    if (record) {
        {
            std::lock_guard<std::mutex> lock(opRegistry().mu);
            serviceId = record->serviceId;
            studentCode = record->studentCode;
            token = record->token;
            questionId = record->questionId;
            subId = record->subId;
            questionType = record->questionType;
            effectiveType = record->effectiveType;
            dir = record->workDir;
        }
        if (!closeOpCtx(record, false, true))
            return sendError(response, "apiOpSessionBusy", json{{"detail", "close_timeout"}});
    } else {
        if (!readIdText(body, "serviceId", &serviceId)) serviceId.clear();
        if (!readIdText(body, "studentCode", &studentCode)) studentCode.clear();
        if (!readText(body, "token", &token)) token.clear();
        if (!readIdText(body, "questionId", &questionId)) questionId.clear();
        if (!readIdText(body, "subId", &subId)) subId.clear();
        if (!readInt(body, "questionType", &questionType)) questionType = 0;
        if (serviceId.empty() || studentCode.empty() || token.empty() || questionId.empty() || questionType <= 0)
            return sendError(response, "apiOpSessionNotFound", json::object());
        effectiveType = questionType;
    }

    json resetBody = json::object();
    resetBody["serviceId"] = serviceId;
    resetBody["studentCode"] = studentCode;
    resetBody["token"] = token;
    resetBody["questionId"] = questionId;
    if (!subId.empty()) resetBody["subId"] = subId;
    resetBody["questionType"] = questionType;
    const TeacherPostResult r = postTeacherJson(kOpResetPath, resetBody, kResetTimeoutMs, 0);
    const bool ok = r.reached && replyCodeText(r.json) == "0";
    if (!ok) {
        logTeacherFailure("op-reset", questionId, ConfigLoader::instance().teacherBaseUrl() + kOpResetPath, r.status,
                          r.bodyText);
        if (!r.reached) return replyUnreachable(response);
        return sendTeacherReply(response, r, "apiOpInternal");
    }

    // The console reset the document: the local session ends here.
    std::shared_ptr<OpCtx> subject = record;
    if (!subject) {
        subject = std::make_shared<OpCtx>();
        subject->sid = sid;
    }
    notifyOpSessionHook(subject, questionId, effectiveType, false);
    {
        std::lock_guard<std::mutex> lock(opRegistry().mu);
        auto it = opRegistry().records.find(sid);
        if (it != opRegistry().records.end() && (!record || it->second == record)) opRegistry().records.erase(it);
    }
    const OpRouteSettings settings = opRouteSettings();
    if (isResetRemovable(dir, settings.workRoot)) cv_op::fs::removeAll(dir);
    if (cv_kind::isWeb(questionType) && !settings.vdiskRoot.empty()) {
        bool otherWeb = false;
        {
            std::lock_guard<std::mutex> lock(opRegistry().mu);
            for (const auto& entry : opRegistry().records) {
                const OpCtx& other = *entry.second;
                if (other.state != "closed" && other.state != "error" && cv_kind::isWeb(other.questionType)) {
                    otherWeb = true;
                    break;
                }
            }
        }
        if (!otherWeb) {
            cv_op::fs::clearDir(settings.vdiskRoot + "/web/resource");
            cv_op::fs::clearDir(settings.vdiskRoot + "/resource");
            cv_op::fs::clearDir(settings.vdiskRoot + "/material");
        }
    }
    json paper = json::object();
    if (r.json.is_object()) {
        auto d = r.json.find("data");
        if (d != r.json.end()) {
            if (d->is_object() && d->contains("paper")) paper = (*d)["paper"];
            else paper = *d;
        }
    }
    sendJson(response, makeOkReply(json{{"reset", true}, {"paper", paper}}));
}

// --- resource --------------------------------------------------------------------------------------

void handleOpResourceOpen(const httplib::Request& request, httplib::Response& response) {
    json body;
    std::string sid;
    if (!readSidBody(request, response, &body, &sid)) return;
    const std::shared_ptr<OpCtx> record = findOpCtx(sid);
    if (!record) return sendError(response, "apiOpSessionNotFound", json::object());

    const std::string drive = vdiskText();
    const int64_t now = steadyNowMs();
    {
        std::lock_guard<std::mutex> lock(opRegistry().mu);
        record->lastActivityMs = now;
        const bool live = record->state != "closed" && record->state != "error";
        const bool ready = record->isWps ? record->state == "ready" : record->vdiskMounted;
        // A drive that maps no folder (any more) has nothing to open.
        if (!live || record->resourceUrl.empty() || !ready || drive.empty())
            return sendJson(response, makeOkReply(json{{"opened", false}, {"vdisk", ""}}));
        if (now - record->lastResourceOpenMs < kResourceRepeatMs)
            return sendJson(response,
                            makeOkReply(json{{"opened", true}, {"vdisk", record->vdiskMounted ? drive : std::string()}}));
        record->lastResourceOpenMs = now;
    }
    if (!openFolder(drive)) return sendError(response, "apiOpInternal", json{{"detail", "open_failed"}});
    sendJson(response, makeOkReply(json{{"opened", true}, {"vdisk", drive}}));
}

// --- registration ------------------------------------------------------------------------------------

void registerOpRoutes(AgentServer& server, std::shared_ptr<cv_op::Capability> capability,
                      const OpRouteSettings& settings) {
    storeOpRouteSettings(settings, capability);
    server.Get("/local/op/ques/status", handleOpStatus);
    server.Get("/local/op/ques/info", handleOpInfoGet);
    server.Post("/local/op/ques/info", handleOpInfoPost);
    server.Post("/local/op/ques/open", handleOpOpen);
    server.Post("/local/op/ques/answer", handleOpAnswer);
    server.Post("/local/op/ques/resource/open", handleOpResourceOpen);
    server.Post("/local/op/ques/reset", handleOpReset);
    CVLOG_INFO << "[op] registered /local/op/ques/* (7 routes) workRoot=" << settings.workRoot
               << " vdiskRoot=" << settings.vdiskRoot;
    capability.reset();
}

} // namespace cv_agent
