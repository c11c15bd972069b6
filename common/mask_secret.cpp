#include "common/mask_secret.h"

#include <cstddef>
#include <vector>

namespace cv_common {

namespace {

constexpr std::size_t kShortestShown = 16;  // shorter secrets show nothing of themselves
constexpr std::size_t kTailShown = 4;

// Byte offsets at which each character starts. A lead byte followed by too few continuation
// bytes is one character of its own, and so is every stray continuation byte.
std::vector<std::size_t> characterStarts(const std::string& s) {
    std::vector<std::size_t> starts;
    std::size_t i = 0;
    while (i < s.size()) {
        starts.push_back(i);
        const unsigned char c = static_cast<unsigned char>(s[i]);
        std::size_t len = 1;
        if (c >= 0xF0 && c <= 0xF4) len = 4;
        else if (c >= 0xE0) len = (c <= 0xEF) ? 3 : 1;
        else if (c >= 0xC2) len = 2;
        if (len > 1) {
            std::size_t k = 1;
            while (k < len && i + k < s.size() && (static_cast<unsigned char>(s[i + k]) & 0xC0) == 0x80) ++k;
            if (k < len) len = 1;
        }
        i += len;
    }
    return starts;
}

} // namespace

std::string maskSecret(const std::string& secret) {
    if (secret.empty()) return std::string();
    const std::vector<std::size_t> starts = characterStarts(secret);
    if (starts.size() < kShortestShown) return "***";
    return "***" + secret.substr(starts[starts.size() - kTailShown]);
}

} // namespace cv_common
