// Fuzz target: the staged updater's metadata cv_updater.staged.json.
#include "common/update/manifest.h"
#include "common/update/staged_updater.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string text(reinterpret_cast<const char*>(data), size);
    cv_update::StagedUpdaterMeta meta;
    if (cv_update::parseStagedUpdaterMeta(text, meta).empty()) {
        if (meta.size <= 0 || !cv_update::isSha256Hex(meta.sha256)) std::abort();
    }
    return 0;
}
