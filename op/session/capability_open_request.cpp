// session.open: validates the question's data, makes room where the role requires it, creates the
// session in state opening and queues its open job.
#include "op/session/capability_impl.h"

#include "common/cv_log.h"
#include "common/mask_url_secrets.h"
#include "common/question_kinds.h"
#include "op/api_op_message_keys.h"
#include "op/session/command_id.h"
#include "op/session/op_fs.h"
#include "op/session/open_helpers.h"

#include <chrono>
#include <limits>

namespace cv_op {

namespace {

json fieldData(const std::string& field) { return json{{"field", field}}; }

bool isJsonInteger(const json& v) { return v.is_number_integer() || v.is_number_unsigned(); }

int64_t jsonInt64(const json& v) {
    if (v.is_number_unsigned()) {
        const uint64_t u = v.get<uint64_t>();
        return u > static_cast<uint64_t>(std::numeric_limits<int64_t>::max()) ? std::numeric_limits<int64_t>::max()
                                                                               : static_cast<int64_t>(u);
    }
    return v.get<int64_t>();
}

bool isLive(int32_t state) { return state == kStateOpening || state == kStateReady || state == kStateClosing; }

std::string urlOf(const json& body, const char* flatKey, const char* objectKey) {
    std::string url = jsonText(body, flatKey);
    if (url.empty()) url = jsonText(jsonObjectMember(body, objectKey), "url");
    return url;
}

} // namespace

int Capability::Impl::countActiveSessions(int32_t role) const {
    int count = 0;
    for (const auto& entry : sessions) {
        std::lock_guard<std::mutex> g(entry.second->lock);
        if (modeAllowedForRole(entry.second->mode, role) && isLive(entry.second->state)) ++count;
    }
    return count;
}

bool Capability::Impl::closeAndWait(const SessionPtr& session, int timeoutSec, bool evict) {
    post([this, session, evict] { closeSession(session, false, true, std::string(), !evict, false, evict); });
    const int64_t deadline = steadyNowMs() + static_cast<int64_t>(timeoutSec) * 1000;
    std::unique_lock<std::mutex> g(session->lock);
    for (;;) {
        if (session->state == kStateClosed || session->state == kStateError) return true;
        if (steadyNowMs() >= deadline) return false;
        session->changed.wait_for(g, std::chrono::milliseconds(20));
    }
}

// What an open request asks for, as its steps read and check it.
struct Capability::Impl::OpenAsk {
    int32_t role = 0;
    bool author = false;
    std::string sid;
    int32_t mode = 0;
    int32_t questionType = 0;
    bool isWeb = false;
    bool retry = false;
    bool evict = false;
    std::string opToken;
    std::string content;
    std::string questionName;
    std::string materialUrl;
    std::string stddocUrl;
    std::string resourceUrl;
    std::string questionId;
    std::string pluginName;
    std::string pluginUrl;
    std::map<std::string, std::string> authFields;
    std::map<std::string, std::string> ruleFields;
    std::string ruleUrl;
    int64_t lifetimeSec = 0;
    SessionPtr previous;   // this sid's live session that the open replaces
    SessionPtr stale;      // this sid's closed or failed session
};

json Capability::Impl::openSession(const json& body) {
    OpenAsk r;
    r.role = config.role;
    r.author = r.role == kRoleAuthor;
    // Each step either lets the open go on (null) or gives its reply.
    if (json reply = readSidModeAndType(body, r); !reply.is_null()) return reply;
    if (json reply = checkDriver(r.questionType); !reply.is_null()) return reply;
    if (json reply = readFlags(body, r); !reply.is_null()) return reply;
    if (json reply = settleExistingSession(r); !reply.is_null()) return reply;
    if (json reply = readTaskFields(body, r); !reply.is_null()) return reply;
    if (json reply = readDocumentUrls(body, r); !reply.is_null()) return reply;
    if (json reply = readQuestionId(body, r); !reply.is_null()) return reply;
    logOpen(r);
    if (json reply = readPlugin(body, r); !reply.is_null()) return reply;
    if (json reply = readAuthAndRule(body, r); !reply.is_null()) return reply;
    if (json reply = readLifetime(body, r); !reply.is_null()) return reply;
    closeStaleDriver(r);
    json previousStatus;
    if (json reply = makeRoom(r, &previousStatus); !reply.is_null()) return reply;
    if (quotaReached(r.role)) return quotaError(r.author);
    return startSession(newSession(body, r), r, previousStatus);
}

json Capability::Impl::readSidModeAndType(const json& body, OpenAsk& r) {
    r.sid = jsonText(body, "sid");
    if (!isValidSid(r.sid)) return makeOpError(kApiOpInvalidRequest, "invalid sid", fieldData("sid"));

    if (!parseMode(jsonText(body, "mode"), &r.mode)) return makeOpErrorEmpty(kApiOpUnknownMode, "unknown mode");
    if (!modeAllowedForRole(r.mode, r.role))
        return makeOpErrorEmpty(kApiOpRoleNotAllowed, "mode not allowed for this role");

    auto typeIt = body.find("questionType");
    if (typeIt != body.end()) {
        if (!isJsonInteger(*typeIt)) {
            return makeOpError(kApiOpInvalidRequest, "questionType must be an integer", fieldData("questionType"));
        }
        r.questionType = static_cast<int32_t>(jsonInt64(*typeIt));
    } else if (r.author) {
        return makeOpError(kApiOpInvalidRequest, "questionType is required", fieldData("questionType"));
    }
    r.isWeb = cv_kind::isWeb(r.questionType);
    return json();
}

json Capability::Impl::checkDriver(int32_t questionType) const {
    bool hasDrivers = false;
    const std::shared_ptr<IOpDriver> driver = driverFor(questionType, &hasDrivers);
    if (!driver) {
        if (!hasDrivers) return makeOpErrorEmpty(kApiOpPluginUnavailable, "no op driver registered");
        return makeOpError(kApiOpQuestionTypeUnsupported, "question type not supported",
                           json{{"questionType", questionType}, {"supported", registeredTypes()}});
    }
    std::string reason;
    if (!driver->checkEnvironment(&reason))
        return makeOpErrorEmpty(kApiOpPluginUnavailable, reason.empty() ? "driver not ready" : reason);
    return json();
}

json Capability::Impl::readFlags(const json& body, OpenAsk& r) {
    if (auto it = body.find("retry"); it != body.end()) {
        if (!it->is_boolean()) return makeOpError(kApiOpInvalidRequest, "retry must be a boolean", fieldData("retry"));
        r.retry = it->get<bool>();
    }
    if (auto it = body.find("evict"); it != body.end()) {
        if (!it->is_boolean()) return makeOpError(kApiOpInvalidRequest, "evict must be a boolean", fieldData("evict"));
        r.evict = it->get<bool>();
    }
    return json();
}

// A live session of the same mode is answered as it stands (an author's only within the reopen
// window); an author's other live session is replaced; a failed one needs retry.
json Capability::Impl::settleExistingSession(OpenAsk& r) const {
    const SessionPtr existing = findSession(r.sid);
    if (!existing) return json();
    std::lock_guard<std::mutex> g(existing->lock);
    if (isLive(existing->state)) {
        if (existing->mode == r.mode) {
            if (!r.author) {
                json status = existing->statusJson();
                pruneStatus(status);
                return makeOpSuccess(status);
            }
            const int64_t age = nowMs() - existing->createdMs;
            if (age >= 0 && age < config.reopenWindowMs) {
                json status = existing->statusJson();
                pruneStatus(status);
                return makeOpSuccess(status);
            }
            r.previous = existing;
        } else {
            if (!r.author) {
                return makeOpError(kApiOpSessionConflict, "session exists with a different mode", json{{"sid", r.sid}});
            }
            r.previous = existing;
        }
    } else if (existing->state == kStateError && !r.retry) {
        const std::string key = existing->lastError.empty() ? kApiOpInternal : existing->lastError;
        return makeOpError(key, "session is in error state; set retry=true to recreate", existing->statusJson());
    } else {
        r.stale = existing;
    }
    return json();
}

// The token, the question's content and its name.
json Capability::Impl::readTaskFields(const json& body, OpenAsk& r) const {
    r.opToken = jsonText(body, "opToken");
    if (config.requireOpToken && r.opToken.empty()) {
        return makeOpError(kApiOpTokenRequired, "opToken is required", fieldData("opToken"));
    }
    r.content = jsonText(body, "content");
    if (r.author && !r.isWeb && r.content.empty()) {
        return makeOpError(kApiOpInvalidRequest, "content is required", fieldData("content"));
    }
    r.questionName = jsonText(body, "questionName");
    if (r.author && !r.isWeb && r.questionName.empty()) {
        return makeOpError(kApiOpInvalidRequest, "questionName is required", fieldData("questionName"));
    }
    return json();
}

// The material, standard document and resource addresses: present where the mode needs them,
// allowed hosts, and a document extension (or the legacy encrypted form).
json Capability::Impl::readDocumentUrls(const json& body, OpenAsk& r) const {
    const std::string materialLabel = r.author ? "materialUrl" : "material.url";
    const std::string stddocLabel = r.author ? "stddocUrl" : "stddoc.url";
    const std::string resourceLabel = r.author ? "resourceUrl" : "resource.url";
    r.materialUrl = urlOf(body, "materialUrl", "material");
    r.stddocUrl = urlOf(body, "stddocUrl", "stddoc");
    r.resourceUrl = urlOf(body, "resourceUrl", "resource");
    if (!r.isWeb && r.materialUrl.empty()) {
        return makeOpError(kApiOpInvalidRequest, materialLabel + " is required", fieldData(materialLabel));
    }
    if (!r.isWeb && r.mode == kModeEditStddoc && r.stddocUrl.empty()) {
        return makeOpError(kApiOpInvalidRequest, stddocLabel + " is required", fieldData(stddocLabel));
    }
    const std::pair<const std::string*, const std::string*> downloads[] = {
        {&r.materialUrl, &materialLabel}, {&r.stddocUrl, &stddocLabel}, {&r.resourceUrl, &resourceLabel}};
    for (const auto& d : downloads) {
        if (d.first->empty()) continue;
        std::string reason;
        if (!checkUrl(*d.first, false, &reason, false, std::string())) {
            return makeOpError(kApiOpDownloadFailed, reason, fieldData(*d.second));
        }
    }
    for (const auto& d : {downloads[0], downloads[1]}) {
        if (d.first->empty() || !urlInnerExtension(*d.first).empty()) continue;
        if (!isLegacyEnzUrl(*d.first)) {
            return makeOpError(kApiOpInvalidRequest,
                               *d.second + " must end with a document extension (e.g. .docx/.xlsx/.pptx)",
                               fieldData(*d.second));
        }
        CVLOG_WARN << "[op_session] legacy v2 encrypted url without inner extension: infer " +
                          defaultExtensionForType(r.questionType) + " from questionType=" +
                          std::to_string(r.questionType) + " url=" + cv_common::hideUrlSecrets(*d.first);
    }
    return json();
}

json Capability::Impl::readQuestionId(const json& body, OpenAsk& r) {
    r.questionId = jsonText(body, "questionId");
    if (!isValidQuestionId(r.questionId)) {
        return makeOpError(kApiOpInvalidRequest, "invalid questionId", fieldData("questionId"));
    }
    return json();
}

void Capability::Impl::logOpen(const OpenAsk& r) {
    CVLOG_INFO << "[op_session] open sid=" + r.sid + " mode=" + modeName(r.mode) +
                      " qtype=" + std::to_string(r.questionType) + " qid=" + r.questionId +
                      " materialUrl=" + cv_common::hideUrlSecrets(r.materialUrl) +
                      " stddocUrl=" + cv_common::hideUrlSecrets(r.stddocUrl) +
                      " resourceUrl=" + cv_common::hideUrlSecrets(r.resourceUrl);
}

// The add-in page: a page may not send the add-in (and with it the answers) to any host.
json Capability::Impl::readPlugin(const json& body, OpenAsk& r) const {
    const json plugin = jsonObjectMember(body, "plugin");
    r.pluginName = jsonText(plugin, "name");
    r.pluginUrl = jsonText(plugin, "url");
    if (!r.pluginUrl.empty()) {
        std::string reason;
        if (!checkUrl(r.pluginUrl, false, &reason, false, std::string())) {
            return makeOpError(kApiOpUploadTargetDenied, reason, fieldData("plugin.url"));
        }
    }
    return json();
}

// The authentication fields and the rule request.
json Capability::Impl::readAuthAndRule(const json& body, OpenAsk& r) const {
    const json auth = jsonObjectMember(body, "auth");
    auto authBody = auth.find("body");
    const json rule = jsonObjectMember(body, "rule");
    r.ruleUrl = jsonText(rule, "url");
    if (!r.ruleUrl.empty()) {
        std::string reason;
        if (!checkUrl(r.ruleUrl, false, &reason, false, std::string())) {
            return makeOpError(kApiOpDownloadFailed, reason, fieldData("rule.url"));
        }
    }
    if (authBody != auth.end() && authBody->is_object()) flattenJsonObject(*authBody, r.authFields);
    flattenJsonObject(jsonObjectMember(rule, "fields"), r.ruleFields);
    if (authBody != auth.end() && authBody->is_object()) flattenJsonObject(*authBody, r.ruleFields);
    return json();
}

// The lifetime is a field like the others: checked before anything is closed.
json Capability::Impl::readLifetime(const json& body, OpenAsk& r) const {
    const json sessionOptions = jsonObjectMember(body, "session");
    if (auto it = sessionOptions.find("maxLifetimeSec"); it != sessionOptions.end()) {
        if (!isJsonInteger(*it)) {
            return makeOpError(kApiOpInvalidRequest, "session.maxLifetimeSec must be an integer",
                               fieldData("session.maxLifetimeSec"));
        }
        r.lifetimeSec = jsonInt64(*it);
    }
    if (r.lifetimeSec < 1) r.lifetimeSec = config.maxLifetimeFor(r.role);
    return json();
}

// The driver of this sid's closed or failed session closes what it may still hold.
void Capability::Impl::closeStaleDriver(const OpenAsk& r) {
    if (!r.stale) return;
    int32_t staleType;
    {
        std::lock_guard<std::mutex> g(r.stale->lock);
        staleType = r.stale->questionType;
    }
    if (const std::shared_ptr<IOpDriver> staleDriver = driverFor(staleType)) {
        post([staleDriver] { staleDriver->close(CloseRequest{}, [](OpResult) {}); });
    }
}

// An author's open closes the session it replaces and every other live one; an evicting open
// closes every other live one. The replaced session's status goes into `previousStatus`.
json Capability::Impl::makeRoom(const OpenAsk& r, json* previousStatus) {
    if (!r.author && !r.evict) return json();
    std::vector<SessionPtr> toClose;
    if (r.author && r.previous) toClose.push_back(r.previous);
    {
        std::lock_guard<std::mutex> g(lock);
        for (const auto& entry : sessions) {
            if (entry.first == r.sid) continue;
            std::lock_guard<std::mutex> sg(entry.second->lock);
            if (entry.second->state != kStateClosed && entry.second->state != kStateError) {
                toClose.push_back(entry.second);
            }
        }
    }
    for (const SessionPtr& s : toClose) {
        if (!closeAndWait(s, config.closeWaitSec + 2, !r.author)) {
            return makeOpError(kApiOpSessionBusy, "previous session did not close in time",
                               json{{"hint", "previous_session_close_timeout"}});
        }
        if (r.author && previousStatus->is_null()) {
            std::lock_guard<std::mutex> g(s->lock);
            *previousStatus = s->statusJson();
        }
    }
    return json();
}

bool Capability::Impl::quotaReached(int32_t role) const {
    std::lock_guard<std::mutex> g(lock);
    return countActiveSessions(role) >= config.maxSessionsFor(role);
}

json Capability::Impl::quotaError(bool author) {
    return makeOpError(kApiOpSessionBusy, "session quota reached",
                       author ? json{{"hint", "close_existing_author_session"}} : json::object());
}

SessionPtr Capability::Impl::newSession(const json& body, OpenAsk& r) const {
    auto session = std::make_shared<Session>();
    session->sid = r.sid;
    session->runId = makeCommandId();
    session->mode = r.mode;
    session->state = kStateOpening;
    session->questionType = r.questionType;
    session->questionId = r.questionId;
    session->questionName = r.questionName;
    session->content = r.content;
    session->pro = jsonText(body, "pro");
    session->baseContent = jsonText(body, "baseContent");
    session->opToken = r.opToken;
    session->materialUrl = r.materialUrl;
    session->resourceUrl = r.resourceUrl;
    session->stddocUrl = r.stddocUrl;
    session->sessionDir = fs::join3(config.workRoot, r.sid, session->runId);
    session->pluginName = r.pluginName.empty() ? config.pluginName : r.pluginName;
    session->pluginUrl = r.pluginUrl.empty() ? config.pluginUrl : r.pluginUrl;
    session->authFields = std::move(r.authFields);
    session->ruleUrl = r.ruleUrl;
    session->ruleFields = std::move(r.ruleFields);
    const json answer = jsonObjectMember(body, "answer");
    if (auto it = answer.find("ruleString"); it != answer.end()) session->ruleString = *it;
    session->createdMs = session->lastActivityMs = nowMs();
    session->lifetimeSec = r.lifetimeSec;
    return session;
}

// The session filed and its open job queued; the quota is counted again under the same hold as
// the insert, so two opens cannot pass one quota.
json Capability::Impl::startSession(const SessionPtr& session, const OpenAsk& r, const json& previousStatus) {
    json status;
    {
        std::lock_guard<std::mutex> g(session->lock);
        status = session->statusJson();
    }
    pruneStatus(status);
    {
        std::lock_guard<std::mutex> g(lock);
        if (countActiveSessions(r.role) >= config.maxSessionsFor(r.role)) return quotaError(r.author);
        sessions[r.sid] = session;
    }
    post([this, session] { prepareOpen(session); });
    if (!previousStatus.is_null()) status["previous"] = previousStatus;
    return makeOpSuccess(status);
}

} // namespace cv_op
