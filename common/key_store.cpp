#include "common/key_store.h"

#include "common/cv_file.h"
#include "common/cv_log.h"
#include "common/manifest_signature.h"  // the built-in release key
#include "common/path_cfg.h"
#include "common/sm_crypto.h"

#include <nlohmann/json.hpp>

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>

namespace cv_common {

namespace {

// Defaults shared by the console and the agent. Installations that want their own values put
// them in the override file; documents and databases written under one set of values can only be
// read with the same set.
constexpr const char* kBuiltInSeed = "U2byiNo/LIo5/6YnIsrKhg==";
constexpr unsigned char kBuiltInDerivationConstant[16] = {
    0xe5, 0x18, 0x75, 0x33, 0x40, 0x4a, 0xd8, 0xb8, 0x0a, 0xd9, 0xe8, 0x23, 0xc0, 0x76, 0x2c, 0x5c};
constexpr unsigned char kBuiltInAgentMacKey[32] = {
    0x7f, 0xea, 0xb3, 0xb7, 0x93, 0x39, 0x4c, 0x77, 0xc0, 0x7b, 0xec, 0xa1, 0xed, 0x92, 0xff, 0x38,
    0x39, 0x4e, 0x3a, 0xc4, 0x3c, 0x33, 0xf6, 0xf9, 0x49, 0x29, 0x52, 0x70, 0x21, 0x8e, 0x0a, 0x54};
constexpr const char* kBuiltInLegacyKey = "gxtnp47";
constexpr const char* kBuiltInLegacyV2Key = "Dx4cQLKlUEy";
constexpr const char* kBuiltInLegacyV2Alphabet = "E6pBqr23PQWI a0nK8UXiM5LCROjuxoch7lk4bAYtDeNm1GzgJHSsTV9vydfwZF";

bool isLowerAlnum(char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'); }
bool isAlnum(char c) { return isLowerAlnum(c) || (c >= 'A' && c <= 'Z'); }

int hexValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

bool decodeHex(const std::string& hex, size_t length, std::string& out) {
    if (hex.size() != length * 2)
        return false;
    std::string bytes;
    for (size_t i = 0; i < hex.size(); i += 2) {
        const int hi = hexValue(hex[i]), lo = hexValue(hex[i + 1]);
        if (hi < 0 || lo < 0)
            return false;
        bytes.push_back(static_cast<char>(hi * 16 + lo));
    }
    out = bytes;
    return true;
}

// Streaming decode with the two failure points reported separately.
bool decodeSeed(const std::string& seed, std::vector<uint8_t>& out) {
    out.clear();
    sm_crypto::Base64Decoder dec;
    if (!dec.update(seed.data(), seed.size(), out)) {
        CVLOG_ERROR << "[KeyStore] base64 decode update failed";
        out.clear();
        return false;
    }
    if (!dec.finish(out)) {
        CVLOG_ERROR << "[KeyStore] base64 decode finish failed";
        out.clear();
        return false;
    }
    return true;
}

} // namespace

KeyMaterial KeyMaterial::builtIn() {
    KeyMaterial m;
    m.seed = kBuiltInSeed;
    m.derivationConstant.assign(reinterpret_cast<const char*>(kBuiltInDerivationConstant),
                                sizeof kBuiltInDerivationConstant);
    m.legacyKey = kBuiltInLegacyKey;
    m.legacyV2Key = kBuiltInLegacyV2Key;
    m.legacyV2Alphabet = kBuiltInLegacyV2Alphabet;
    m.releasePublicKey = builtInReleasePublicKeyHex();
    m.agentMacKey.assign(reinterpret_cast<const char*>(kBuiltInAgentMacKey), sizeof kBuiltInAgentMacKey);
    return m;
}

KeyStore& KeyStore::instance() {
    static KeyStore store;
    return store;
}

bool KeyStore::isInitialized() const {
    std::lock_guard<std::mutex> lk(mu_);
    return initialized_;
}

bool KeyStore::isReady() const {
    std::lock_guard<std::mutex> lk(mu_);
    return ready_;
}

bool KeyStore::init() {
    {
        std::lock_guard<std::mutex> lk(mu_);
        if (initialized_)
            return ready_;
    }
    return init(PathCfg::instance().cfgDir());
}

bool KeyStore::init(const std::string& cfgDir) {
    std::lock_guard<std::mutex> lk(mu_);
    if (initialized_)
        return ready_;
    KeyMaterial material = KeyMaterial::builtIn();
    std::string source = "the built-in seeds";
    if (!cfgDir.empty()) {
        const std::string path = cfgDir + "/" + kOverrideFileName;
        std::string err;
        if (!loadOverrideFile(path, material, &err)) {
            CVLOG_ERROR << "[KeyStore] key file refused:" << err;
            initialized_ = true;
            ready_ = false;
            return false;
        }
        if (CvFile::exists(path))
            source = "the seeds in " + path;
    }
    return derive(material, source);
}

bool KeyStore::initWith(const KeyMaterial& material, const std::string& source) {
    std::lock_guard<std::mutex> lk(mu_);
    if (initialized_)
        return ready_;
    return derive(material, source);
}

bool KeyStore::derive(const KeyMaterial& material, const std::string& source) {
    initialized_ = true;
    ready_ = false;
    documentKey_.clear();
    agentMacKey_.clear();

    std::vector<uint8_t> seed;
    if (!decodeSeed(material.seed, seed) || seed.size() != kDocumentKeyLen) {
        CVLOG_ERROR << "[KeyStore] seed does not decode to" << static_cast<int>(kDocumentKeyLen)
                    << "bytes, keys unavailable";
        return false;
    }
    std::string err;
    if (!validate(material, &err)) {
        CVLOG_ERROR << "[KeyStore] key material refused:" << err;
        return false;
    }

    std::vector<uint8_t> input(seed);
    input.insert(input.end(), material.derivationConstant.begin(), material.derivationConstant.end());
    uint8_t digest[32];
    const bool hashed = sha256Digest(input.data(), input.size(), digest);
    std::fill(input.begin(), input.end(), 0);
    std::fill(seed.begin(), seed.end(), 0);
    if (!hashed) {
        CVLOG_ERROR << "[KeyStore] sha256 failed, keys unavailable";
        return false;
    }
    documentKey_.assign(digest, digest + kDocumentKeyLen);
    std::fill(std::begin(digest), std::end(digest), 0);
    legacyKey_ = material.legacyKey;
    legacyV2Key_ = material.legacyV2Key;
    legacyV2Alphabet_ = material.legacyV2Alphabet;
    agentMacKey_ = material.agentMacKey;
    ready_ = true;
    CVLOG_INFO << "[KeyStore] keys derived from" << source;
    return true;
}

bool KeyStore::validate(const KeyMaterial& m, std::string* err) {
    auto fail = [err](const std::string& what) {
        if (err)
            *err = what;
        return false;
    };
    std::vector<uint8_t> seed;
    if (!sm_crypto::base64Decode(m.seed, seed) || seed.size() != kDocumentKeyLen)
        return fail("seed: not base64 of 16 bytes");
    if (m.derivationConstant.size() != 16)
        return fail("derivation_constant: not 16 bytes");
    if (m.agentMacKey.size() != kAgentMacKeyLen)
        return fail("agent_mac_key: not 32 bytes");
    if (m.legacyKey.size() != kLegacyKeyLen || !std::all_of(m.legacyKey.begin(), m.legacyKey.end(), isLowerAlnum))
        return fail("legacy_key: not 7 lower-case letters and digits");
    if (m.legacyV2Key.size() != kLegacyV2KeyLen || !std::all_of(m.legacyV2Key.begin(), m.legacyV2Key.end(), isAlnum))
        return fail("legacy_v2_key: not 11 letters and digits");
    if (m.legacyV2Alphabet.size() != kLegacyV2AlphabetLen)
        return fail("legacy_v2_alphabet: not 63 characters");
    bool seen[256] = {};
    for (char c : m.legacyV2Alphabet) {
        const auto u = static_cast<unsigned char>(c);
        if ((!isAlnum(c) && c != ' ') || seen[u])
            return fail("legacy_v2_alphabet: not each of a-z, A-Z, 0-9 and space once");
        seen[u] = true;
    }
    return true;
}

bool KeyStore::loadOverrideFile(const std::string& path, KeyMaterial& material, std::string* err) {
    auto fail = [&](const std::string& what) {
        if (err)
            *err = what + " " + path;
        return false;
    };
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) {
        if (errno == ENOENT)
            return true;
        return fail("stat failed " + CvFile::errorDetail(errno));
    }
    std::string why;
    if (!CvFile::isPrivateFile(path, &why))
        return fail(why);
    std::string text;
    std::string readErr;
    if (!CvFile::readFileWithError(path, text, &readErr))
        return fail("unreadable " + readErr);

    const nlohmann::json j = nlohmann::json::parse(text, nullptr, false);
    if (j.is_discarded() || !j.is_object())
        return fail("not a JSON object");

    KeyMaterial m = material;
    struct Field { const char* name; std::string* target; };
    const Field fields[] = {{"seed", &m.seed},
                            {"legacy_key", &m.legacyKey},
                            {"legacy_v2_key", &m.legacyV2Key},
                            {"legacy_v2_alphabet", &m.legacyV2Alphabet},
                            {"release_public_key", &m.releasePublicKey}};
    for (const Field& f : fields) {
        auto it = j.find(f.name);
        if (it == j.end())
            continue;
        if (!it->is_string())
            return fail(std::string(f.name) + ": not a text");
        *f.target = it->get<std::string>();
    }
    auto dc = j.find("derivation_constant");
    if (dc != j.end()) {
        if (!dc->is_string() || !decodeHex(dc->get<std::string>(), 16, m.derivationConstant))
            return fail("derivation_constant: not 32 hex digits");
    }
    auto mac = j.find("agent_mac_key");
    if (mac != j.end()) {
        if (!mac->is_string() || !decodeHex(mac->get<std::string>(), kAgentMacKeyLen, m.agentMacKey))
            return fail("agent_mac_key: not 64 hex digits");
    }
    material = m;
    return true;
}

} // namespace cv_common
