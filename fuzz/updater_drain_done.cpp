// Fuzz target: the updater's reader of drain.done, the console's word that it has drained.
#include "common/update/updater_files.h"

#include <cstddef>
#include <cstdint>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string text(reinterpret_cast<const char*>(data), size);
    std::string txid, err;
    int64_t at = 0;
    if (cv_update::parseDrainDone(text, &txid, &at, &err) && txid.empty()) __builtin_trap();
    return 0;
}
