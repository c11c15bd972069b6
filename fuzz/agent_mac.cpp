// Fuzz target: the reading of the agent's signed-call headers as the console checks them. The
// input is "<counter header>\n<MAC header>\n<body>": the counter text against a reading of its own
// (1 to 20 digits, above 0, within 64 bits), the MAC text compared with the MAC the call would
// carry under a fixed key (lower-cased first, as the check does), the call signed again over the
// read counter, and the body's digest fed in two pieces against the digest of the whole.
#include "common/agent_mac.h"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

namespace mac = cv_common::agent_mac;

namespace {

// Whether the text is a counter, read without arithmetic: digits only, 1 to 20 of them, not all
// zeros, and no more than the largest 64-bit value.
bool isCounterText(const std::string& text) {
    if (text.empty() || text.size() > 20 || text.find_first_not_of("0123456789") != std::string::npos) return false;
    const std::string significant = text.substr(std::min(text.find_first_not_of('0'), text.size()));
    if (significant.empty()) return false;
    return significant.size() < 20 || significant <= "18446744073709551615";
}

std::string lower(std::string s) {
    for (char& c : s)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return s;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string input(reinterpret_cast<const char*>(data), size);
    const size_t first = input.find('\n');
    const std::string counterText = input.substr(0, first);
    const size_t second = first == std::string::npos ? std::string::npos : input.find('\n', first + 1);
    const std::string macText =
        first == std::string::npos ? std::string() : input.substr(first + 1, second - first - 1);
    const std::string body = second == std::string::npos ? std::string() : input.substr(second + 1);

    constexpr uint64_t kUntouched = 0xfeedfacecafebeefULL;
    uint64_t counter = kUntouched;
    const bool read = mac::parseCounter(counterText, &counter);
    if (read != isCounterText(counterText)) std::abort();
    if (!read && counter != kUntouched) std::abort();
    if (read && (counter == 0 || std::to_string(counter) != counterText.substr(counterText.find_first_not_of('0'))))
        std::abort();

    mac::BodyDigest pieces;
    const size_t split = body.size() / 3;
    pieces.update(body.data(), split);
    pieces.update(body.data() + split, body.size() - split);
    const std::string digest = mac::bodyDigestHex(body);
    if (digest.size() != 64 || pieces.finishHex() != digest) std::abort();

    const std::string given = lower(macText);
    if (mac::sameMac(given, macText) != (given == macText)) std::abort();
    if (!read) return 0;

    static const std::string kKey(32, '\x5a');
    static const char kMethod[] = "POST";
    static const char kTarget[] = "/api/mivo/op/answer?studentCode=S2026001";
    static const char kToken[] = "tok-7f3a";
    const std::string expected = mac::macHex(kKey, kMethod, kTarget, digest, kToken, counter);
    if (expected.size() != 64) std::abort();
    if (mac::sameMac(expected, given) != (expected == given)) std::abort();

    // What the agent would send for this call reads back as the same counter and MAC.
    const auto headers = mac::sign(kKey, kMethod, kTarget, body, kToken, counter);
    uint64_t again = 0;
    if (headers.size() != 2 || headers[0].first != mac::kCounterHeader || headers[1].first != mac::kMacHeader ||
        !mac::parseCounter(headers[0].second, &again) || again != counter || !mac::sameMac(headers[1].second, expected))
        std::abort();
    return 0;
}
