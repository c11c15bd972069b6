// Fuzz target: the strict DER reader of detached SM2 signatures, with a round trip through the
// writer for what it accepts, and the verification over a fixed message and key.
#include "common/manifest_signature.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    uint8_t r[32], s[32];
    if (cv_common::sm2::parseSignatureDer(data, size, r, s)) {
        // Strict DER has one form: what is read is written back byte for byte.
        const std::string again = cv_common::sm2::encodeSignatureDer(r, s);
        if (again.size() != size || std::memcmp(again.data(), data, size) != 0) std::abort();
    }
    std::string point;
    if (cv_common::sm2::decodePublicKeyHex(cv_common::builtInReleasePublicKeyHex(), &point)) {
        static const char kMessage[] = "{\"schema\":1}\n";
        (void)cv_common::sm2::verifyWithKey(reinterpret_cast<const uint8_t*>(point.data()), point.size(),
                                            reinterpret_cast<const uint8_t*>(kMessage), sizeof kMessage - 1, data, size);
    }
    return 0;
}
