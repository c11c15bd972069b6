// Fuzz target: the agent server's reading of a page's Origin header, as every request with one
// goes through it: the origin parts, the loopback test, and the quiet-path test of a request path;
// and its reading of the Host header every request passes first.
#include "agent/core/agent_server.h"
#include "agent/core/origin_policy.h"
#include "agent/core/request_log.h"

#include <cstddef>
#include <cstdint>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string text(reinterpret_cast<const char*>(data), size);
    std::string host;
    int port = -1;
    if (cv_agent::parseOrigin(text, &host, &port)) {
        if (host.empty() || port < 0 || port > 65535) __builtin_trap();
    } else if (!host.empty() || port != 0) {
        __builtin_trap();
    }
    cv_agent::isLoopbackOrigin(text, 29295, true);
    cv_agent::isLoopbackOrigin(text, 0, false);
    cv_agent::isQuietPath(text);
    if (cv_agent::isBareOrigin(text) && text.find_first_of("@/?#", text.find("://") + 3) != std::string::npos)
        __builtin_trap();
    static cv_agent::AgentServer* server = new cv_agent::AgentServer;
    if (server->isHostAllowed(text) && text.find_first_of("@/?#") != std::string::npos) __builtin_trap();
    return 0;
}
