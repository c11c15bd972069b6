// Fuzz target: the agent's snapshot of the client configuration, read back at start-up from the
// configuration folder.
#include "agent/core/client_cfg.h"

#include <cstddef>
#include <cstdint>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string bytes(reinterpret_cast<const char*>(data), size);
    const cv_agent::ClientCfgSnapshotRead read = cv_agent::parseClientCfgSnapshot(bytes);
    if (read.verdict == cv_agent::ClientCfgSnapshotRead::Ok)
        (void)cv_agent::renderClientCfgSnapshot(read.document, read.fetchedAt, "disk");
    return 0;
}
