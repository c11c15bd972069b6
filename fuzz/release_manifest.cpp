// Fuzz target: the release manifest parser over arbitrary bytes, as a manifest fetched from a
// release bucket or the console reaches it after its signature check.
#include "common/update/manifest.h"

#include <cstddef>
#include <cstdint>
#include <set>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string text(reinterpret_cast<const char*>(data), size);
    cv_update::ReleaseManifest m;
    std::string error;
    if (cv_update::parseManifest(text, m, &error) == cv_update::ManifestError::Ok) {
        // An accepted manifest passes its own checks again.
        std::set<std::string> seen;
        (void)cv_update::validateManifest(m, &error);
        (void)cv_update::validateManifestPaths(m, m.kind == cv_update::ReleaseKind::SingleFile, seen, &error);
    }
    for (const auto& f : m.files) (void)cv_update::isSafeRelativePath(f.path);
    return 0;
}
