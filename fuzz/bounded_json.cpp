// Fuzz target: bounded JSON, the parse every reader of outside JSON goes through: depth and
// value count.
#include "common/bounded_json.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

namespace {

int depthOf(const nlohmann::json& j) {
    int deepest = 0;
    if (j.is_structured()) {
        for (const auto& child : j) {
            const int d = depthOf(child);
            if (d > deepest) deepest = d;
        }
        return deepest + 1;
    }
    return 0;
}

size_t valuesOf(const nlohmann::json& j) {
    size_t n = 1;
    if (j.is_structured())
        for (const auto& child : j) n += valuesOf(child);
    return n;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    std::string error;
    const nlohmann::json doc = cv_common::parseBoundedJson(text, &error);
    if (doc.is_discarded()) {
        if (error.empty()) std::abort();
        return 0;
    }
    // A parsed tree is never deeper than the limit, so copying and dumping it are safe.
    if (depthOf(doc) > cv_common::kMaxJsonDepth) std::abort();
    // With a small value cap the tree holds no more values than the cap.
    const nlohmann::json small = cv_common::parseBoundedJson(text, &error, 64);
    if (!small.is_discarded() && valuesOf(small) > 64) std::abort();
    const nlohmann::json copy = doc;
    (void)copy.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    return 0;
}
