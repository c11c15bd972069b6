// Fuzz target: the console's client configuration reply (GET /api/agent/config) as the agent
// judges it, and the error test the relay applies to the console's replies.
#include "agent/core/client_cfg.h"

#include <cstddef>
#include <cstdint>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string body(reinterpret_cast<const char*>(data), size);
    const cv_agent::ClientCfgReply reply = cv_agent::parseClientCfgReply(body);
    if (reply.verdict == cv_agent::ClientCfgReply::Ok)
        (void)cv_agent::renderClientCfgSnapshot(reply.document, 1, "127.0.0.1:29292");
    (void)cv_agent::isErrorReply(body);
    return 0;
}
