// Fuzz target: the updater sidecar cv_updater.version.json.
#include "common/update/staged_updater.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string text(reinterpret_cast<const char*>(data), size);
    const cv_update::UpdaterSidecar s = cv_update::parseUpdaterSidecar(text);
    if (!s.valid && (!s.version.empty() || !s.build.empty())) std::abort();
    if (s.size < -1) std::abort();
    return 0;
}
