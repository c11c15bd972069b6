// Fuzz target: the classification of the console's reply to a screenshot upload (first two bytes:
// the HTTP status), and the file name sent with an upload.
#include "agent/monitor/monitor_upload.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 2) return 0;
    const int status = 100 + (data[0] | (data[1] << 8)) % 500;
    const std::string body(reinterpret_cast<const char*>(data) + 2, size - 2);
    cv_agent::MonitorUploadResult r;
    cv_agent::classifyUploadReply(status, body, &r);
    if (r.ok && (r.code != "0" || r.retryable)) std::abort();
    if (!r.ok && r.detail.empty()) std::abort();
    const std::string sent = cv_agent::uploadFileName(body);
    if (sent.size() < 2) std::abort();
    return 0;
}
