// Fuzz target: the decoder of chunked request bodies, fed with any bytes in any split: one split
// decodes what the whole input decodes, nothing is taken past the body's end, and a decoded body
// is never longer than its input.
#include "common/chunked_body.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

namespace {

struct Decoded {
    cv_common::ChunkedBody::Status status = cv_common::ChunkedBody::Status::More;
    std::string body;
    size_t used = 0;
};

Decoded decodeIn(const char* data, size_t size, size_t step) {
    Decoded d;
    cv_common::ChunkedBody chunks;
    for (size_t at = 0; at < size && d.status == cv_common::ChunkedBody::Status::More; at += step) {
        const size_t n = size - at < step ? size - at : step;
        size_t used = 0;
        d.status = chunks.feed(data + at, n, &used, [&d](const char* p, size_t k) {
            d.body.append(p, k);
            return true;
        });
        if (used > n) std::abort();
        d.used += used;
        if (d.status == cv_common::ChunkedBody::Status::More && used != n) std::abort();
    }
    if (chunks.decoded() != d.body.size()) std::abort();
    return d;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const char* text = reinterpret_cast<const char*>(data);
    const Decoded whole = decodeIn(text, size, size == 0 ? 1 : size);
    const Decoded split = decodeIn(text, size, 1 + size % 7);
    if (whole.status != split.status) std::abort();
    if (whole.status != cv_common::ChunkedBody::Status::Bad && (whole.body != split.body || whole.used != split.used))
        std::abort();
    if (whole.used > size || whole.body.size() > size) std::abort();
    return 0;
}
