#include "common/platform/net_util.h"

namespace cv_common {
namespace net_util {

bool parseIPv4(const std::string& text, uint32_t* out) {
    uint32_t value = 0;
    int parts = 0;
    size_t i = 0;
    const size_t n = text.size();
    while (parts < 4) {
        if (i >= n || text[i] < '0' || text[i] > '9') return false;
        uint32_t part = 0;
        while (i < n && text[i] >= '0' && text[i] <= '9') {
            part = part * 10 + static_cast<uint32_t>(text[i] - '0');
            if (part > 255) return false;
            ++i;
        }
        value = (value << 8) | part;
        ++parts;
        if (parts < 4) {
            if (i >= n || text[i] != '.') return false;
            ++i;
        }
    }
    if (i != n) return false;
    if (out) *out = value;
    return true;
}

bool isIPv4Literal(const std::string& text) { return parseIPv4(text, nullptr); }

bool isValidHost(const std::string& text) {
    if (text.empty() || text.size() > 253) return false;
    if (isIPv4Literal(text)) return true;
    for (char c : text) {
        const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' || c == '-';
        if (!ok) return false;
    }
    const char first = text.front();
    const char last = text.back();
    return first != '.' && first != '-' && last != '.' && last != '-';
}

} // namespace net_util
} // namespace cv_common
