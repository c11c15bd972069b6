// Fuzz target: the strict http URL parser of the agent's page gate (the page address is built from
// the configured or discovered teacher host).
#include "agent/tray/page_probe.h"

#include <cstddef>
#include <cstdint>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string url(reinterpret_cast<const char*>(data), size);
    cv_agent::ParsedHttpUrl parsed;
    cv_agent::ProbeResult error;
    if (cv_agent::parseHttpUrl(url, &parsed, &error)) {
        if (parsed.host.empty() || parsed.port < 1 || parsed.port > 65535) __builtin_trap();
        if (parsed.path.empty() || parsed.path[0] != '/') __builtin_trap();
        if (parsed.host.find(' ') != std::string::npos || parsed.host.find('/') != std::string::npos) __builtin_trap();
    } else if (error.message.empty()) {
        __builtin_trap();
    }
    return 0;
}
