// Fuzz target: one sample of the updater's status.json as the console reads it.
#include "common/update/handoff_files.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string text(reinterpret_cast<const char*>(data), size);
    cv_update::UpdateStatus st;
    std::string error;
    if (cv_update::parseStatus(text, &st, &error) == cv_update::StatusReadStatus::Ok) {
        if (st.progressPercent < 0 || st.progressPercent > 100 || st.updateTierUsed < 0) std::abort();
        if (!cv_update::isKnownPhase(st.phase)) std::abort();
    }
    return 0;
}
