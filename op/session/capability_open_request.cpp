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

json Capability::Impl::openSession(const json& body) {
    const int32_t role = config.role;
    const bool author = role == kRoleAuthor;

    // 1. sid
    const std::string sid = jsonText(body, "sid");
    if (!isValidSid(sid)) return makeOpError(kApiOpInvalidRequest, "invalid sid", fieldData("sid"));

    // 2. mode
    int32_t mode = 0;
    if (!parseMode(jsonText(body, "mode"), &mode)) return makeOpErrorEmpty(kApiOpUnknownMode, "unknown mode");
    if (!modeAllowedForRole(mode, role)) return makeOpErrorEmpty(kApiOpRoleNotAllowed, "mode not allowed for this role");

    // 3. question type
    int32_t questionType = 0;
    auto typeIt = body.find("questionType");
    if (typeIt != body.end()) {
        if (!isJsonInteger(*typeIt)) {
            return makeOpError(kApiOpInvalidRequest, "questionType must be an integer", fieldData("questionType"));
        }
        questionType = static_cast<int32_t>(jsonInt64(*typeIt));
    } else if (author) {
        return makeOpError(kApiOpInvalidRequest, "questionType is required", fieldData("questionType"));
    }
    const bool isWeb = cv_kind::isWeb(questionType);

    // 4. driver
    bool hasDrivers = false;
    const std::shared_ptr<IOpDriver> driver = driverFor(questionType, &hasDrivers);
    if (!driver) {
        if (!hasDrivers) return makeOpErrorEmpty(kApiOpPluginUnavailable, "no op driver registered");
        return makeOpError(kApiOpQuestionTypeUnsupported, "question type not supported",
                           json{{"questionType", questionType}, {"supported", registeredTypes()}});
    }
    {
        std::string reason;
        if (!driver->checkEnvironment(&reason)) {
            return makeOpErrorEmpty(kApiOpPluginUnavailable, reason.empty() ? "driver not ready" : reason);
        }
    }

    // 5. flags
    bool retry = false, evict = false;
    if (auto it = body.find("retry"); it != body.end()) {
        if (!it->is_boolean()) return makeOpError(kApiOpInvalidRequest, "retry must be a boolean", fieldData("retry"));
        retry = it->get<bool>();
    }
    if (auto it = body.find("evict"); it != body.end()) {
        if (!it->is_boolean()) return makeOpError(kApiOpInvalidRequest, "evict must be a boolean", fieldData("evict"));
        evict = it->get<bool>();
    }

    // 6. an existing session of this sid
    SessionPtr previous;
    SessionPtr stale;
    if (const SessionPtr existing = findSession(sid)) {
        std::lock_guard<std::mutex> g(existing->lock);
        if (isLive(existing->state)) {
            if (existing->mode == mode) {
                if (!author) {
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
                previous = existing;
            } else {
                if (!author) {
                    return makeOpError(kApiOpSessionConflict, "session exists with a different mode", json{{"sid", sid}});
                }
                previous = existing;
            }
        } else if (existing->state == kStateError && !retry) {
            const std::string key = existing->lastError.empty() ? kApiOpInternal : existing->lastError;
            return makeOpError(key, "session is in error state; set retry=true to recreate", existing->statusJson());
        } else {
            stale = existing;
        }
    }

    // 7. token
    const std::string opToken = jsonText(body, "opToken");
    if (config.requireOpToken && opToken.empty()) {
        return makeOpError(kApiOpTokenRequired, "opToken is required", fieldData("opToken"));
    }

    // 8, 9. content and question name
    const std::string content = jsonText(body, "content");
    if (author && !isWeb && content.empty()) {
        return makeOpError(kApiOpInvalidRequest, "content is required", fieldData("content"));
    }
    const std::string questionName = jsonText(body, "questionName");
    if (author && !isWeb && questionName.empty()) {
        return makeOpError(kApiOpInvalidRequest, "questionName is required", fieldData("questionName"));
    }

    // 10. document addresses
    const std::string materialLabel = author ? "materialUrl" : "material.url";
    const std::string stddocLabel = author ? "stddocUrl" : "stddoc.url";
    const std::string resourceLabel = author ? "resourceUrl" : "resource.url";
    const std::string materialUrl = urlOf(body, "materialUrl", "material");
    const std::string stddocUrl = urlOf(body, "stddocUrl", "stddoc");
    const std::string resourceUrl = urlOf(body, "resourceUrl", "resource");
    if (!isWeb && materialUrl.empty()) {
        return makeOpError(kApiOpInvalidRequest, materialLabel + " is required", fieldData(materialLabel));
    }
    if (!isWeb && mode == kModeEditStddoc && stddocUrl.empty()) {
        return makeOpError(kApiOpInvalidRequest, stddocLabel + " is required", fieldData(stddocLabel));
    }
    const std::pair<const std::string*, const std::string*> downloads[] = {
        {&materialUrl, &materialLabel}, {&stddocUrl, &stddocLabel}, {&resourceUrl, &resourceLabel}};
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
                          defaultExtensionForType(questionType) + " from questionType=" + std::to_string(questionType) +
                          " url=" + cv_common::hideUrlSecrets(*d.first);
    }

    // 11. question id
    const std::string questionId = jsonText(body, "questionId");
    if (!isValidQuestionId(questionId)) {
        return makeOpError(kApiOpInvalidRequest, "invalid questionId", fieldData("questionId"));
    }

    // 12.
    CVLOG_INFO << "[op_session] open sid=" + sid + " mode=" + modeName(mode) + " qtype=" + std::to_string(questionType) +
                      " qid=" + questionId + " materialUrl=" + cv_common::hideUrlSecrets(materialUrl) +
                      " stddocUrl=" + cv_common::hideUrlSecrets(stddocUrl) +
                      " resourceUrl=" + cv_common::hideUrlSecrets(resourceUrl);

    // 13. the add-in page: a page may not send the add-in (and with it the answers) to any host.
    const json plugin = jsonObjectMember(body, "plugin");
    const std::string pluginName = jsonText(plugin, "name");
    const std::string pluginUrl = jsonText(plugin, "url");
    if (!pluginUrl.empty()) {
        std::string reason;
        if (!checkUrl(pluginUrl, false, &reason, false, std::string())) {
            return makeOpError(kApiOpUploadTargetDenied, reason, fieldData("plugin.url"));
        }
    }

    // 14. authentication fields and the rule request
    std::map<std::string, std::string> authFields, ruleFields;
    const json auth = jsonObjectMember(body, "auth");
    auto authBody = auth.find("body");
    const json rule = jsonObjectMember(body, "rule");
    const std::string ruleUrl = jsonText(rule, "url");
    if (!ruleUrl.empty()) {
        std::string reason;
        if (!checkUrl(ruleUrl, false, &reason, false, std::string())) {
            return makeOpError(kApiOpDownloadFailed, reason, fieldData("rule.url"));
        }
    }
    if (authBody != auth.end() && authBody->is_object()) flattenJsonObject(*authBody, authFields);
    flattenJsonObject(jsonObjectMember(rule, "fields"), ruleFields);
    if (authBody != auth.end() && authBody->is_object()) flattenJsonObject(*authBody, ruleFields);

    // The lifetime is a field like the others: checked before anything is closed.
    int64_t lifetimeSec = 0;
    const json sessionOptions = jsonObjectMember(body, "session");
    if (auto it = sessionOptions.find("maxLifetimeSec"); it != sessionOptions.end()) {
        if (!isJsonInteger(*it)) {
            return makeOpError(kApiOpInvalidRequest, "session.maxLifetimeSec must be an integer",
                               fieldData("session.maxLifetimeSec"));
        }
        lifetimeSec = jsonInt64(*it);
    }
    if (lifetimeSec < 1) lifetimeSec = config.maxLifetimeFor(role);

    // 15. the closed or failed session of this sid
    if (stale) {
        int32_t staleType;
        {
            std::lock_guard<std::mutex> g(stale->lock);
            staleType = stale->questionType;
        }
        if (const std::shared_ptr<IOpDriver> staleDriver = driverFor(staleType)) {
            post([staleDriver] { staleDriver->close(CloseRequest{}, [](OpResult) {}); });
        }
    }

    // 16. make room
    json previousStatus;
    if (author || evict) {
        std::vector<SessionPtr> toClose;
        if (author && previous) toClose.push_back(previous);
        {
            std::lock_guard<std::mutex> g(lock);
            for (const auto& entry : sessions) {
                if (entry.first == sid) continue;
                std::lock_guard<std::mutex> sg(entry.second->lock);
                if (entry.second->state != kStateClosed && entry.second->state != kStateError) {
                    toClose.push_back(entry.second);
                }
            }
        }
        for (const SessionPtr& s : toClose) {
            if (!closeAndWait(s, config.closeWaitSec + 2, !author)) {
                return makeOpError(kApiOpSessionBusy, "previous session did not close in time",
                                   json{{"hint", "previous_session_close_timeout"}});
            }
            if (author && previousStatus.is_null()) {
                std::lock_guard<std::mutex> g(s->lock);
                previousStatus = s->statusJson();
            }
        }
    }

    // 17. quota
    const int32_t quota = config.maxSessionsFor(role);
    auto quotaError = [author]() {
        return makeOpError(kApiOpSessionBusy, "session quota reached",
                           author ? json{{"hint", "close_existing_author_session"}} : json::object());
    };
    {
        std::lock_guard<std::mutex> g(lock);
        if (countActiveSessions(role) >= quota) return quotaError();
    }

    // 18, 19. the new session
    auto session = std::make_shared<Session>();
    session->sid = sid;
    session->runId = makeCommandId();
    session->mode = mode;
    session->state = kStateOpening;
    session->questionType = questionType;
    session->questionId = questionId;
    session->questionName = questionName;
    session->content = content;
    session->pro = jsonText(body, "pro");
    session->baseContent = jsonText(body, "baseContent");
    session->opToken = opToken;
    session->materialUrl = materialUrl;
    session->resourceUrl = resourceUrl;
    session->stddocUrl = stddocUrl;
    session->sessionDir = fs::join3(config.workRoot, sid, session->runId);
    session->pluginName = pluginName.empty() ? config.pluginName : pluginName;
    session->pluginUrl = pluginUrl.empty() ? config.pluginUrl : pluginUrl;
    session->authFields = std::move(authFields);
    session->ruleUrl = ruleUrl;
    session->ruleFields = std::move(ruleFields);
    const json answer = jsonObjectMember(body, "answer");
    if (auto it = answer.find("ruleString"); it != answer.end()) session->ruleString = *it;
    session->createdMs = session->lastActivityMs = nowMs();
    session->lifetimeSec = lifetimeSec;

    // 20.
    json status;
    {
        std::lock_guard<std::mutex> g(session->lock);
        status = session->statusJson();
    }
    pruneStatus(status);

    // 21. counted again under the same hold as the insert, so two opens cannot pass one quota
    {
        std::lock_guard<std::mutex> g(lock);
        if (countActiveSessions(role) >= quota) return quotaError();
        sessions[sid] = session;
    }
    post([this, session] { prepareOpen(session); });
    if (!previousStatus.is_null()) status["previous"] = previousStatus;
    return makeOpSuccess(status);
}

} // namespace cv_op
