// LocalApiReply: the reply body of the agent's local routes, {"code","data","msg","msgKey"},
// compact, members in ascending order, raw UTF-8, always sent with HTTP status 200.
//
//   sendJson(res, makeOkReply(nlohmann::json{{"state", 1}}));
//   sendError(res, "agent.api.invalidJson", nullptr);
#pragma once

#include <nlohmann/json.hpp>

#include <string>

namespace httplib {
struct Response;
}

namespace cv_agent {

// code "1", msg the catalogue text of msgKey (the key itself when unknown), data the value or {}
// for null. A text that is not valid UTF-8 cannot be written: the reply is then the plain
// "agent.api.internalError" refusal with empty data.
std::string makeErrorReply(const std::string& msgKey, const nlohmann::json& data);
// code "0", msgKey "agent.api.success".
std::string makeOkReply(const nlohmann::json& data);
// code "0" when `ok`, else "1", with the given key.
std::string makeReply(bool ok, const std::string& msgKey, const nlohmann::json& data);

// Status 200, the body and the one Content-Type "application/json".
void sendJson(httplib::Response& response, const std::string& body);
void sendError(httplib::Response& response, const std::string& msgKey, const nlohmann::json& data);

} // namespace cv_agent
