// The agent's calls of the console's operation API (question info, answer, reset) over the HTTP
// client facade, their two logs (the "teacher_api" data line of every call and the "[teacher]"
// warning of a failed one, secrets masked in both), the engine's open request body, the URL host
// reader, and the writer that passes a console reply on to the page.
//
//   TeacherPostResult r = postTeacherJson("/api/mivo/student/op/ques/info", body, 5000, 0);
//   if (!r.reached || replyCodeText(r.json) != "0") logTeacherFailure("op-info", qid, url, r.status, r.bodyText);
#pragma once

#include "agent/relay/op_ctx.h"
#include "common/agent_mac.h"
#include "common/cv_http.h"

#include <nlohmann/json.hpp>

#include <string>

namespace httplib {
struct Response;
}

namespace cv_agent {

constexpr const char* kOpInfoPath = "/api/mivo/student/op/ques/info";
constexpr const char* kOpAnswerPath = "/api/mivo/student/op/ques/answer";
constexpr const char* kOpResetPath = "/api/mivo/student/op/ques/reset";

struct TeacherPostResult {
    bool reached = false;      // an HTTP status above 0 came back
    int status = 0;            // of the last attempt
    std::string bodyText;      // of the last attempt, asset base rewritten
    nlohmann::json json;       // the body parsed when reached and not empty; null otherwise
};

// The agent's signature of a call to the console's operation routes (common/agent_mac.h) for the
// student token `token`: every attempt gets a counter of its own (agentMacCounter).
cv_common::Http::Signer teacherSigner(const std::string& token);
// The process's counter of those signatures (its clock can be replaced in tests).
cv_common::agent_mac::MacCounter& agentMacCounter();

// POST of `body` as JSON to the teacher base + `path`, retries + 1 attempts 200 ms apart while
// none reaches the console, each attempt signed for the body's "token" (teacherSigner). No teacher
// host: nothing sent, a warning, unreached. One "teacher_api" line per call (none when nothing was
// sent). No Origin header is sent.
TeacherPostResult postTeacherJson(const std::string& path, const nlohmann::json& body, int timeoutMs, int retries);

// The "[teacher]" warning of a failed console call: the reply's code, msgKey and msg ("-" when
// absent) and its first 512 bytes with secrets masked; the URL's secrets masked.
void logTeacherFailure(const std::string& name, const std::string& what, const std::string& url, int status,
                       const std::string& bodyText);
// The "teacher_api" data line: method, URL (secrets masked), status, both bodies as bodyForLog
// gives them for their content types (4096 bytes each).
void logTeacherApi(const std::string& method, const std::string& url, const std::string& requestText, int status,
                   const std::string& responseText, const std::string& requestType = "application/json",
                   const std::string& responseType = std::string());

// The engine's session.open body of an answer-role record. A material URL under "/urlfile/" on
// the teacher host carries the record's serviceId, studentCode and token as query parameters.
nlohmann::json buildEngineOpenBody(const OpCtx& record, const std::string& content);

// The host of a URL: after "://", before the first "/", "?" or "#", after user information, before
// the port; a bracketed IPv6 host whole up to its "]". "" without "://".
std::string urlHost(const std::string& url);

// The facade's error text, with " (HTTP n)" when a status came; else "<op> failed: <url>".
std::string transportErrorText(const cv_common::Http::Response& response, const std::string& op,
                               const std::string& url);

// The console's reply as it came when it is a JSON object with "code"; else the refusal
// `fallbackKey` with data {"status"} (and "teacherHost" for "agent.api.teacherUnreachable").
void sendTeacherReply(httplib::Response& response, const TeacherPostResult& result, const std::string& fallbackKey);

} // namespace cv_agent
