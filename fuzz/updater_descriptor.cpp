// Fuzz target: the signed updater descriptor updater.json, as the bootstrap checks it after its
// signature, and the payload candidates made from its URL.
#include "common/update/manifest.h"
#include "common/update/update_paths.h"
#include "common/update/updater_bootstrap.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string text(reinterpret_cast<const char*>(data), size);
    cv_update::UpdaterDescriptor d;
    if (cv_update::parseUpdaterDescriptor(text, "uos-amd64", d).empty()) {
        if (d.size <= 0 || d.url.empty() || !cv_update::isSha256Hex(d.sha256)) std::abort();
        (void)cv_update::rebaseBucketUrl("http://127.0.0.1:1", d.url);
    }
    return 0;
}
