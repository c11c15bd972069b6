// Fuzz target: how the agent server logs a request or reply body: the redaction of JSON and
// form bodies, the byte-count form of other types, the cut and the change detector's digest.
// The first byte picks the content type, the rest is the body.
#include "agent/core/request_log.h"

#include <cstddef>
#include <cstdint>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) return 0;
    static const char* const kTypes[] = {"", "application/json", "application/x-www-form-urlencoded; charset=utf-8",
                                         "multipart/form-data; boundary=x", "text/plain", "image/png"};
    const std::string type = kTypes[data[0] % (sizeof kTypes / sizeof kTypes[0])];
    const std::string body(reinterpret_cast<const char*>(data + 1), size - 1);
    const std::string logged = cv_agent::bodyForLog(body, 256, type);
    if (logged.size() > 256 + 14 && logged.compare(0, 1, "<") != 0) __builtin_trap();
    cv_agent::bodyDigest(200, body);
    cv_agent::redactFormForLog(body);
    return 0;
}
