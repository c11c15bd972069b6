#include "agent/update/agent_reporter.h"

#include "agent/relay/teacher_api.h"
#include "common/cv_http.h"
#include "common/cv_log.h"

#include <nlohmann/json.hpp>

namespace cv_agent {

using nlohmann::json;

AgentReporter::AgentReporter() : post_(&AgentReporter::defaultPost) {}

std::string AgentReporter::reportBody() const {
    json body = json::object();
    body["agentId"] = config_.agentId;
    body["app"] = config_.appId;
    body["build"] = config_.build;
    body["os"] = config_.os;
    body["version"] = config_.version;
    return body.dump(-1, ' ', false, json::error_handler_t::replace);
}

bool AgentReporter::report() {
    if (!post_) return false;
    const std::string base = baseProvider_ ? baseProvider_() : std::string();
    if (base.empty()) {
        CVLOG_DEBUG << "[report] no teacher base configured; skip";
        return false;
    }
    if (config_.reportPath.empty()) {
        CVLOG_ERROR << "[report] reportPath not injected; skip (shared kernel must not hardcode any app route)";
        return false;
    }
    const std::string url = base + config_.reportPath;
    PostReply reply;
    try {
        reply = post_(url, reportBody());
    } catch (...) {
        CVLOG_WARN << "[report] post threw; url=" << url;
        return false;
    }
    if (reply.status >= 200 && reply.status <= 299) {
        CVLOG_DEBUG << "[report] ok status=" << reply.status << "url=" << url;
        return true;
    }
    logTeacherFailure("report", "report", url, reply.status, reply.body);
    if (!reply.error.empty()) CVLOG_WARN << "[report] transport error=" << reply.error << "url=" << url;
    return false;
}

AgentReporter::PostReply AgentReporter::defaultPost(const std::string& url, const std::string& body) {
    PostReply reply;
    const json parsed = json::parse(body, nullptr, false);
    if (parsed.is_discarded()) {
        reply.error = "invalid json body";
        return reply;
    }
    try {
        const cv_common::Http::Response res =
            cv_common::Http::Call::post(url).jsonBody(parsed).timeout(5000).clearSavePath().execute();
        reply.ok = res.errorType == cv_common::Http::NoError;
        reply.status = res.httpStatus;
        reply.error = res.message;
        reply.body = res.body;
    } catch (...) {
        reply.ok = false;
        reply.error = "exception";
    }
    logTeacherApi("POST", url, body, reply.status, reply.body);
    return reply;
}

} // namespace cv_agent
