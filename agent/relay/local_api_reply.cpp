#include "agent/relay/local_api_reply.h"

#include "agent/core/agent_msg_catalog.h"
#include "common/cv_log.h"

#include <httplib.h>

namespace cv_agent {

using nlohmann::json;

namespace {

std::string build(const char* code, const std::string& msgKey, const json& data) {
    json reply = json::object();
    reply["code"] = code;
    reply["data"] = data.is_null() ? json::object() : data;
    reply["msg"] = msgText(msgKey);
    reply["msgKey"] = msgKey;
    try {
        return reply.dump();   // strict: invalid UTF-8 throws, it is never replaced
    } catch (const json::exception& e) {
        CVLOG_WARN << "[LocalApiReply] reply not serialisable for" << msgKey << ":" << e.what();
    }
    json fallback = json::object();
    fallback["code"] = "1";
    fallback["data"] = json::object();
    fallback["msg"] = msgText("agent.api.internalError");
    fallback["msgKey"] = "agent.api.internalError";
    return fallback.dump(-1, ' ', false, json::error_handler_t::replace);
}

} // namespace

std::string makeErrorReply(const std::string& msgKey, const json& data) {
    return build("1", msgKey, data);
}

std::string makeOkReply(const json& data) {
    return build("0", "agent.api.success", data);
}

std::string makeReply(bool ok, const std::string& msgKey, const json& data) {
    return build(ok ? "0" : "1", msgKey, data);
}

void sendJson(httplib::Response& response, const std::string& body) {
    response.status = 200;
    response.headers.erase("Content-Type");
    response.set_content(body, "application/json");
}

void sendError(httplib::Response& response, const std::string& msgKey, const json& data) {
    sendJson(response, makeErrorReply(msgKey, data));
}

} // namespace cv_agent
