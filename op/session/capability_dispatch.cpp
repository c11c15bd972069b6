// The request entry: capabilities, relay, session status, close and assess. session.open is in
// capability_open_request.cpp.
#include "op/session/capability_impl.h"

#include "common/cv_log.h"
#include "common/mask_url_secrets.h"
#include "op/api_op_message_keys.h"
#include "op/session/op_fs.h"

#include <cerrno>
#include <chrono>
#include <cstdlib>

namespace cv_op {

namespace {

// A decimal 64-bit integer, all of the text; false otherwise.
bool parseDecimal(const std::string& text, int64_t* out) {
    if (text.empty()) return false;
    size_t i = 0;
    if (text[0] == '-' || text[0] == '+') i = 1;
    if (i >= text.size()) return false;
    for (size_t k = i; k < text.size(); ++k) {
        if (text[k] < '0' || text[k] > '9') return false;
    }
    errno = 0;
    char* end = nullptr;
    const long long v = std::strtoll(text.c_str(), &end, 10);
    if (errno == ERANGE || !end || *end != '\0') return false;
    *out = v;
    return true;
}

// A body member that is a JSON integer, as a 64-bit value.
bool integerMember(const json& body, const char* key, int64_t* out) {
    auto it = body.find(key);
    if (it == body.end()) return false;
    if (it->is_number_unsigned()) {
        const uint64_t v = it->get<uint64_t>();
        *out = v > static_cast<uint64_t>(INT64_MAX) ? INT64_MAX : static_cast<int64_t>(v);
        return true;
    }
    if (it->is_number_integer()) {
        *out = it->get<int64_t>();
        return true;
    }
    return false;
}

bool boolMember(const json& body, const char* key, bool fallback) {
    auto it = body.find(key);
    return it != body.end() && it->is_boolean() ? it->get<bool>() : fallback;
}

// The envelope of an unexpected exception; written without failing on odd bytes in its text.
OpHttpResponse exceptionReply(const std::string& detail) {
    OpHttpResponse r = writeJsonResponse(json::object(), 200);
    r.body = makeOpErrorEmpty(kApiOpInternal, detail).dump(-1, ' ', false, json::error_handler_t::replace);
    return r;
}

} // namespace

OpHttpResponse Capability::Impl::dispatch(const OpHttpRequest& request) {
    try {
        const std::string path = trimSlashes(request.path);
        const std::string op = opNameFor(request.method, path);

        json body = json::object();
        bool bodyIsObject = true;
        if (!request.body.empty()) {
            json parsed;
            if (parseJsonText(request.body, &parsed) && parsed.is_object()) body = std::move(parsed);
            else bodyIsObject = false;
        }

        if (op == "capabilities") return writeJsonResponse(makeOpSuccess(capabilitiesJson()));
        if (op == "relay") return writeJsonResponse(makeOpSuccess(relayJson()));
        if (!bodyIsObject) {
            return writeJsonResponse(makeOpErrorEmpty(kApiOpInvalidRequest, "request body is not a JSON object"));
        }
        if (config.role == kRoleAuthor && (op == "assess" || op == "session.close")) {
            return writeJsonResponse(makeOpErrorEmpty(kApiOpRoleNotAllowed, "endpoint not available for author role"));
        }
        if (op == "session.open") return writeJsonResponse(openSession(body));

        std::string sid = jsonText(body, "sid");
        if (sid.empty()) sid = request.queryValue("sid");
        if (op == "session.status") return writeJsonResponse(sessionStatus(request, body, sid));
        if (op != "session.close" && op != "assess" && op != "resource.open" && op != "resource.upload" &&
            op != "answer.save") {
            return writeJsonResponse(makeOpErrorEmpty(kApiOpInternal, "no route for " + request.method + " /" + path));
        }
        if (sid.empty()) {
            return writeJsonResponse(makeOpError(kApiOpInvalidRequest, "sid is required", json{{"field", "sid"}}));
        }
        const SessionPtr session = findSession(sid);
        if (!session) return writeJsonResponse(makeOpErrorEmpty(kApiOpSessionNotFound, "session not found"));
        if (!tokenMatches(session, request, body)) {
            return writeJsonResponse(makeOpErrorEmpty(kApiOpTokenRequired, "op token mismatch"));
        }
        if (op == "session.close") return writeJsonResponse(sessionClose(session, body));
        if (op == "assess") return writeJsonResponse(assess(session));
        if (op == "answer.save") {
            if (config.role != kRoleAnswer)
                return writeJsonResponse(makeOpErrorEmpty(kApiOpRoleNotAllowed, "session/save is for the answer role"));
            return writeJsonResponse(answerSave(session));
        }
        if (config.role == kRoleAnswer) return writeJsonResponse(resourceOperation(op));
        if (op == "resource.open") return writeJsonResponse(resourceOpen(session));
        return writeJsonResponse(resourceUpload(session));
    } catch (const std::exception& e) {
        CVLOG_ERROR << std::string("[op_session] dispatch exception: ") + e.what();
        return exceptionReply(e.what());
    } catch (...) {
        CVLOG_ERROR << "[op_session] dispatch exception: unknown";
        return exceptionReply("unknown exception");
    }
}

json Capability::Impl::capabilitiesJson() const {
    std::vector<std::shared_ptr<IOpDriver>> list;
    {
        std::lock_guard<std::mutex> g(lock);
        list = drivers;
    }
    const int32_t role = config.role;
    json modes = json::array();
    for (int32_t m = kModeEditMaterial; m <= kModeAnswer; ++m) {
        if (modeAllowedForRole(m, role)) modes.push_back(modeName(m));
    }
    json driverList = json::array();
    for (const auto& driver : list) {
        const DriverInfo info = driver->describe();
        std::string reason;
        const bool ready = driver->checkEnvironment(&reason);
        json d = json::object();
        d["name"] = info.name;
        d["types"] = info.questionTypes;
        d["ready"] = ready;
        if (!ready && !reason.empty()) d["reason"] = reason;
        driverList.push_back(std::move(d));
    }
    json limits = json::object();
    limits["maxSessions"] = config.maxSessionsFor(role);
    limits["maxFileBytes"] = config.maxFileBytes;
    limits["openTimeoutSec"] = config.openTimeoutSec;
    limits["maxLifetimeSec"] = config.maxLifetimeFor(role);
    if (role == kRoleAnswer) limits["assessWaitSec"] = config.assessWaitSec;
    json out = json::object();
    out["contractVersion"] = "1.0";
    out["role"] = roleName(role);
    out["modes"] = modes;
    out["drivers"] = driverList;
    out["limits"] = limits;
    return out;
}

json Capability::Impl::relayJson() const {
    const int32_t state = relay.role();
    json clients = json::array();
    {
        std::lock_guard<std::mutex> g(lock);
        for (const auto& entry : sessions) {
            std::lock_guard<std::mutex> sg(entry.second->lock);
            if (entry.second->state == kStateClosed) continue;
            clients.push_back(json{{"sid", entry.second->sid}, {"mode", modeName(entry.second->mode)}});
        }
    }
    json out = json::object();
    out["state"] = state == OpRelay::kOwner ? "owner" : state == OpRelay::kAttached ? "attached" : "absent";
    out["health"] = state == OpRelay::kNone ? "degraded" : "ok";
    out["clients"] = clients;
    out["orphanMessages"] = orphanMessages;
    return out;
}

std::string Capability::Impl::requestToken(const OpHttpRequest& request, const json& body) {
    std::string token = jsonText(body, "opToken");
    if (token.empty()) token = request.header("x-op-token");
    if (token.empty()) token = request.header("X-Op-Token");
    return token;
}

bool Capability::Impl::tokenMatches(const SessionPtr& session, const OpHttpRequest& request, const json& body) const {
    const std::string token = requestToken(request, body);
    std::lock_guard<std::mutex> g(session->lock);
    // A session opened with a token admits only that token, whatever requireOpToken says.
    return session->opToken.empty() || token == session->opToken;
}

json Capability::Impl::sessionStatus(const OpHttpRequest& request, const json& body, const std::string& sid) {
    const SessionPtr session = sid.empty() ? nullptr : findSession(sid);
    if (!session) return makeOpErrorEmpty(kApiOpSessionNotFound, "session not found");
    const std::string token = requestToken(request, body);

    int64_t since = -1, waitMs = 0, v = 0;
    if (parseDecimal(request.queryValue("since"), &v)) since = v;
    if (integerMember(body, "since", &v)) since = v;
    if (parseDecimal(request.queryValue("waitMs"), &v)) waitMs = v;
    if (integerMember(body, "waitMs", &v)) waitMs = v;
    if (waitMs < 0) waitMs = 0;
    if (waitMs > config.statusMaxWaitMs) waitMs = config.statusMaxWaitMs;

    json data;
    bool unchanged = false;
    int32_t questionType = 0;
    std::string runId;
    {
        // The token check, the lifetime check and the status read under one hold of the session's
        // lock: polls from many threads queue on it once each, not three times.
        std::unique_lock<std::mutex> g(session->lock);
        // A session opened with a token admits only that token, whatever requireOpToken says.
        if (!session->opToken.empty() && token != session->opToken) {
            g.unlock();
            return makeOpErrorEmpty(kApiOpTokenRequired, "op token mismatch");
        }
        bool wasReady = false;
        if (markExpiredIfDue(*session, &wasReady)) {
            g.unlock();
            // A ready answer session that runs out of time still ends its exam and waits for the
            // final result, as a user's close would.
            postExpiryClose(session, wasReady);
            g.lock();
        }
        if (since >= 0 && waitMs >= 1 && static_cast<int64_t>(session->rev) <= since) {
            const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(waitMs);
            session->changed.wait_until(g, deadline, [&] { return static_cast<int64_t>(session->rev) > since; });
        }
        questionType = session->questionType;
        runId = session->runId;
        if (since >= 0 && static_cast<int64_t>(session->rev) <= since) {
            unchanged = true;
            data = json::object();
            data["sid"] = session->sid;
            data["runId"] = session->runId;
            data["rev"] = session->rev;
            data["unchanged"] = true;
        } else {
            data = session->statusJson();
            if (session->lifetimeSec > 0) {
                const int64_t leftMs = session->createdMs + session->lifetimeSec * 1000 - nowMs();
                const int64_t remaining = leftMs > 0 ? leftMs / 1000 : 0;
                data["remainingSec"] = remaining;
                if (remaining >= 1 && remaining <= 300) data["warning"] = "closing_soon";
            }
        }
    }
    if (!unchanged) {
        const std::shared_ptr<IOpDriver> driver = driverFor(questionType);
        if (config.role == kRoleAnswer) {
            bool open = false;
            if (driver && driver->documentState(sid, &open)) data["documentOpen"] = open;
            data["files"] = session->fileList.list(config.workRoot, sid, runId);
        }
        if (request.queryValue("alive") == "1" && driver) {
            std::string reason;
            data["alive"] = driver->isAlive(sid, &reason);
            if (!reason.empty()) data["aliveReason"] = reason;
        }
    }
    return makeOpSuccess(data);
}

json Capability::Impl::sessionClose(const SessionPtr& session, const json& body) {
    const bool keepFiles = boolMember(body, "keepFiles", true);
    const bool sendEndExam = boolMember(body, "sendEndExam", true);
    const bool discard = boolMember(body, "discard", false);

    bool start = false, wasReady = false;
    {
        std::lock_guard<std::mutex> g(session->lock);
        if (session->state != kStateClosed && !session->closeRequested) {
            session->closeRequested = true;
            wasReady = session->state == kStateReady;
            session->state = kStateClosing;
            if (session->closeReason.empty()) session->closeReason = "user";
            start = true;
        }
    }
    json assets;
    if (start) {
        post([this, session, keepFiles, sendEndExam, wasReady, discard] {
            closeSession(session, false, keepFiles, std::string(), sendEndExam, wasReady, discard);
        });
        const int64_t deadline = steadyNowMs() + (static_cast<int64_t>(config.closeWaitSec) + 2) * 1000;
        bool finished = false;
        {
            std::unique_lock<std::mutex> g(session->lock);
            for (;;) {
                if (session->state == kStateClosed || session->state == kStateError) {
                    finished = true;
                    break;
                }
                if (steadyNowMs() > deadline) break;
                session->changed.wait_for(g, std::chrono::milliseconds(20));
            }
            assets = session->assetsJson();
        }
        if (!finished) post([this, session, keepFiles] { finishClose(session, true, keepFiles); });
    } else {
        std::lock_guard<std::mutex> g(session->lock);
        assets = session->assetsJson();
    }
    json data = json::object();
    data["released"] = true;
    data["keepFiles"] = keepFiles;
    data["assets"] = assets;
    return makeOpSuccess(data);
}

json Capability::Impl::assess(const SessionPtr& session) {
    int32_t type, mode;
    json rule;
    auto resultReply = [&session]() {
        // The caller holds the session lock.
        json document;
        auto it = session->assets.find("answer");
        if (it != session->assets.end() && it->second.is_object()) {
            document = json{{"role", "answer"}, {"url", cv_common::hideUrlSecrets(jsonText(it->second, "url"))}};
        }
        json data = json::object();
        data["state"] = stateName(session->state);
        data["result"] = session->result;
        data["document"] = document;
        return makeOpSuccess(data);
    };
    {
        std::lock_guard<std::mutex> g(session->lock);
        type = session->questionType;
        mode = session->mode;
        rule = session->ruleString;
        if (mode != kModeAnswer) return makeOpErrorEmpty(kApiOpRoleNotAllowed, "assess is only available for answer mode");
        if (session->hasResult) return resultReply();
    }
    const std::shared_ptr<IOpDriver> driver = driverFor(type);
    if (!driver) return makeOpErrorEmpty(kApiOpPluginUnavailable, "driver gone");

    bool posted = false;
    {
        std::lock_guard<std::mutex> g(session->lock);
        if (session->hasResult) return resultReply();
        if (!session->assessInFlight) {
            // One assessment at a time: a concurrent request waits for the same result.
            session->assessInFlight = true;
            session->answerReady = true;
            session->assessFailed = false;
            posted = true;
        }
    }
    if (posted) {
        std::weak_ptr<Impl> weak = weak_from_this();
        post([this, weak, session, driver, type, rule] {
            AssessRequest request;
            request.questionType = type;
            request.rule = rule;
            driver->assess(request, [weak, session](OpResult r) {
                if (auto self = weak.lock()) self->onAssessResult(session, r);
            });
        });
    }

    const int64_t deadline = steadyNowMs() + static_cast<int64_t>(config.assessWaitSec) * 1000;
    std::unique_lock<std::mutex> g(session->lock);
    // The request that posted the assessment ends it when it returns without a result, so a
    // later request posts a new one.
    auto giveUp = [&](json reply) {
        if (posted && !session->hasResult) session->assessInFlight = false;
        return reply;
    };
    for (;;) {
        if (session->hasResult) return resultReply();
        if (session->assessFailed) {
            session->assessFailed = false;
            const std::string key = session->lastError.empty() ? kApiOpInternal : session->lastError;
            return giveUp(makeOpErrorEmpty(key, "assess dispatch failed"));
        }
        if (session->state == kStateError) {
            const std::string key = session->lastError.empty() ? kApiOpInternal : session->lastError;
            return giveUp(makeOpErrorEmpty(key, "session failed while assessing"));
        }
        if (steadyNowMs() > deadline) {
            return giveUp(makeOpErrorEmpty(kApiOpAssessTimeout, "assessment result not received"));
        }
        session->changed.wait_for(g, std::chrono::milliseconds(20));
    }
}

json Capability::Impl::resourceOperation(const std::string& op) {
    return makeOpErrorEmpty(kApiOpRoleNotAllowed, op == "resource.open"
                                                     ? "resource/open is only available for author role"
                                                     : "resource/upload is only available for author role");
}

} // namespace cv_op
