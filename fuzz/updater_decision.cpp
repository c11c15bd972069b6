// Fuzz target: the updater's reader of decision.json, written by the console (or any process of
// the user) while the updater waits for "apply" or "cancel".
#include "common/update/updater_files.h"

#include <cstddef>
#include <cstdint>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string text(reinterpret_cast<const char*>(data), size);
    cv_update::Decision d;
    std::string err;
    if (cv_update::parseDecision(text, &d, &err) && d.action != "apply" && d.action != "cancel") __builtin_trap();
    return 0;
}
