#include "common/agent_mac.h"

#include "common/sm_crypto.h"

#include <gcrypt.h>

#include <chrono>

namespace cv_common {
namespace agent_mac {

namespace {

constexpr const char* kLabel = "mivo-agent-mac-1";

int64_t systemMs() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
        .count();
}

} // namespace

BodyDigest::BodyDigest() {
    gcry_md_hd_t hd = nullptr;
    if (!sm_crypto::ensureInit() || gcry_md_open(&hd, GCRY_MD_SHA256, 0) != 0) {
        failed_ = true;
        return;
    }
    handle_ = hd;
}

BodyDigest::~BodyDigest() {
    if (handle_) gcry_md_close(static_cast<gcry_md_hd_t>(handle_));
}

void BodyDigest::update(const char* data, size_t n) {
    if (handle_ && n > 0) gcry_md_write(static_cast<gcry_md_hd_t>(handle_), data, n);
}

std::string BodyDigest::finishHex() {
    if (failed_ || !handle_) return std::string();
    gcry_md_hd_t hd = static_cast<gcry_md_hd_t>(handle_);
    gcry_md_final(hd);
    const unsigned char* digest = gcry_md_read(hd, GCRY_MD_SHA256);
    std::string out = digest ? sm_crypto::toHex(std::string(reinterpret_cast<const char*>(digest), 32)) : std::string();
    gcry_md_close(hd);
    handle_ = nullptr;
    return out;
}

std::string bodyDigestHex(const std::string& body) {
    const std::string digest = sm_crypto::sha256(body);
    return digest.empty() ? std::string() : sm_crypto::toHex(digest);
}

std::string macHex(const std::string& key, const std::string& method, const std::string& target,
                   const std::string& bodyDigestHex, const std::string& token, uint64_t counter) {
    if (key.empty() || bodyDigestHex.empty()) return std::string();
    const std::string text = std::string(kLabel) + "\n" + method + "\n" + target + "\n" + bodyDigestHex + "\n" +
                             token + "\n" + std::to_string(counter);
    const std::string mac = sm_crypto::hmacSha256(key, text);
    return mac.empty() ? std::string() : sm_crypto::toHex(mac);
}

std::vector<std::pair<std::string, std::string>> sign(const std::string& key, const std::string& method,
                                                       const std::string& target, const std::string& body,
                                                       const std::string& token, uint64_t counter) {
    const std::string mac = macHex(key, method, target, bodyDigestHex(body), token, counter);
    if (mac.empty()) return {};
    return {{kCounterHeader, std::to_string(counter)}, {kMacHeader, mac}};
}

bool sameMac(const std::string& a, const std::string& b) {
    if (a.size() != b.size()) return false;
    unsigned char diff = 0;
    for (size_t i = 0; i < a.size(); ++i) diff |= static_cast<unsigned char>(a[i] ^ b[i]);
    return diff == 0;
}

bool parseCounter(const std::string& text, uint64_t* value) {
    if (text.empty() || text.size() > 20) return false;
    uint64_t v = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return false;
        const uint64_t digit = static_cast<uint64_t>(c - '0');
        if (v > (UINT64_MAX - digit) / 10) return false;
        v = v * 10 + digit;
    }
    if (v == 0) return false;
    if (value) *value = v;
    return true;
}

MacCounter::MacCounter() : clock_(systemMs) {}

uint64_t MacCounter::next() {
    std::lock_guard<std::mutex> lock(mu_);
    const int64_t now = clock_ ? clock_() : systemMs();
    const uint64_t fromClock = now > 0 ? static_cast<uint64_t>(now) : 1;
    last_ = fromClock > last_ ? fromClock : last_ + 1;
    return last_;
}

void MacCounter::setClock(Clock clock) {
    std::lock_guard<std::mutex> lock(mu_);
    clock_ = clock ? std::move(clock) : Clock(systemMs);
}

} // namespace agent_mac
} // namespace cv_common
