// Answers of operation questions on their way to the console: the page's own answers of web
// questions (POST /local/op/ques/answer) and the automatic submissions of assessed or reported
// results, both through the session's answer gate, so that a session's answers reach the console
// one at a time, in the order they came, and the same answer never twice.
#pragma once

#include "agent/relay/op_ctx.h"

#include <nlohmann/json.hpp>

#include <memory>
#include <string>

namespace httplib {
struct Request;
struct Response;
}

namespace cv_agent {

// POST /local/op/ques/answer {sid, answer}: a web session's answer to the console. A submission of
// the session in flight is waited for (in arrival order, at most 60 s, then "apiOpSessionBusy").
void handleOpAnswer(const httplib::Request& request, httplib::Response& response);

// An assessed or reported result as the console takes it: {"answerList": [...], "extraInfo": text}
// with isCorrect/isRight booleans and weight numbers. False with "apiOpResultInvalid" otherwise.
bool normalizeAnswerResult(const nlohmann::json& input, nlohmann::json* out, std::string* error);
// null "", a string its text, anything else compact JSON; false only without `out`.
bool jsonValueText(const nlohmann::json& value, std::string* out);

// Submits `result` for the record on the calling thread (skipped once the record is closing,
// closed or in error). A result that comes while one is being sent is queued and sent after it.
void autoSubmitAnswer(const std::shared_ptr<OpCtx>& record, const nlohmann::json& result);

// After the console accepted a relayed answer: every record whose sid or questionId is `idKey`
// (and subId `subId`, when given) forgets what it submitted.
void resetAnswerGate(const std::string& idKey, const std::string& subId);

} // namespace cv_agent
