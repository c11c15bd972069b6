// Fuzz target: the agent's operation request readers over a request body, and the normalisation
// of an answer result (the same text read as the assessed result, and as a string holding it).
#include "agent/relay/op_answer.h"
#include "agent/relay/op_ctx.h"
#include "agent/relay/op_request.h"

#include <nlohmann/json.hpp>

#include <cstddef>
#include <cstdint>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string text(reinterpret_cast<const char*>(data), size);
    nlohmann::json request;
    if (!cv_agent::parseJsonBody(text, &request)) return 0;
    std::string s;
    int32_t n = 0;
    bool b = false;
    for (const char* key : {"sid", "questionId", "questionType", "answer", "ttlSec", "retry"}) {
        cv_agent::readIdText(request, key, &s);
        cv_agent::readText(request, key, &s);
        cv_agent::readRawText(request, key, &s);
        cv_agent::readInt(request, key, &n);
        if (request.is_object() && request.contains(key)) cv_agent::readLenientBool(request[key], &b);
    }
    nlohmann::json out, result;
    std::string error;
    if (cv_agent::normalizeAnswerResult(request, &out, &error)) {
        if (!out.is_object() || !out["answerList"].is_array() || out["answerList"].empty() || !out["extraInfo"].is_string())
            __builtin_trap();
        out.dump();
    } else if (error != "apiOpResultInvalid") {
        __builtin_trap();
    }
    cv_agent::normalizeAnswerResult(nlohmann::json(text), &out, &error);
    cv_agent::extractAnswerResult(request, &result);
    cv_agent::hasUploadedAnswer(request);
    cv_agent::replyCodeText(request);
    return 0;
}
