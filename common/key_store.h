// KeyStore: the key material both programs share, and the keys derived from it.
//
// The material (seed, derivation constant, legacy key string, legacy v2 key and alphabet) is a
// setting: built-in defaults, identical in the console and the agent, that an optional file
// "key_store.json" in the program's configuration folder overrides field by field. That file
// must be a regular file owned by the current user and readable by nobody else (mode 0600);
// otherwise it is refused and init fails. Fields (all optional, all text):
//   "seed"                 standard base64, 16 bytes decoded
//   "derivation_constant"  32 hex digits (16 bytes)
//   "legacy_key"           7 lower-case letters and digits (the exam database key)
//   "legacy_v2_key"        11 ASCII letters and digits
//   "legacy_v2_alphabet"   the 63 characters a-z, A-Z, 0-9 and space, each once, in any order
//   "agent_mac_key"        64 hex digits (32 bytes): the key of the MAC with which the student
//                          agent signs its operation calls to the console (common/agent_mac.h)
//   "release_public_key"   130 lower-case hex digits: the 65-byte SM2 point (04 || X || Y) that
//                          release signatures are checked against; it is checked and used by
//                          releasePublicKey (manifest_signature.h), not by the document keys
//
// documentKey = first 16 bytes of SHA-256(seed bytes | derivation constant); it is derived at run
// time and never written anywhere. The store fails closed: material that does not decode or has
// the wrong form makes init() return false and leaves documentKey empty, and CvEncrypt refuses an
// empty key.
//
// The first init() decides; later calls return its result at once. The fields never change after
// that, so the getters need no lock.
#pragma once

#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

namespace cv_common {

struct KeyMaterial {
    std::string seed;                // base64 text
    std::string derivationConstant;  // 16 raw bytes
    std::string legacyKey;
    std::string legacyV2Key;
    std::string legacyV2Alphabet;
    std::string releasePublicKey;    // 130 lower-case hex digits
    std::string agentMacKey;         // 32 raw bytes

    // The product's defaults, the same in both programs.
    static KeyMaterial builtIn();
};

class KeyStore {
public:
    static constexpr const char* kOverrideFileName = "key_store.json";
    static constexpr size_t kDocumentKeyLen = 16;
    static constexpr size_t kLegacyKeyLen = 7;
    static constexpr size_t kLegacyV2KeyLen = 11;
    static constexpr size_t kLegacyV2AlphabetLen = 63;
    static constexpr size_t kAgentMacKeyLen = 32;

    static KeyStore& instance();

    // Reads the override file from PathCfg::instance().cfgDir() (built-in values alone when that
    // folder is not set or holds no such file) and derives the keys.
    bool init();
    // The same with an explicit configuration folder.
    bool init(const std::string& cfgDir);
    // Derives the keys from the given material (tests, tools). `source` names it in the log line.
    bool initWith(const KeyMaterial& material, const std::string& source = "given material");

    bool isInitialized() const;
    bool isReady() const;  // initialised and the keys are usable

    // Empty until a successful init.
    std::vector<uint8_t> documentKey() const { return documentKey_; }
    const std::string& legacyKey() const { return legacyKey_; }
    const std::string& legacyV2Key() const { return legacyV2Key_; }
    const std::string& legacyV2Alphabet() const { return legacyV2Alphabet_; }
    // The agent's MAC key (kAgentMacKeyLen bytes); empty until a successful init.
    const std::string& agentMacKey() const { return agentMacKey_; }

    // Applies the override file at `path` onto `material`. True when the file is missing (nothing
    // changes) or was read and applied; false with `err` when it is refused or malformed.
    static bool loadOverrideFile(const std::string& path, KeyMaterial& material, std::string* err = nullptr);
    // Checks the form of every field; `err` names the first bad one.
    static bool validate(const KeyMaterial& material, std::string* err = nullptr);

    KeyStore() = default;  // tests may build their own; the programs use instance()
    KeyStore(const KeyStore&) = delete;
    KeyStore& operator=(const KeyStore&) = delete;

private:
    bool derive(const KeyMaterial& material, const std::string& source);

    mutable std::mutex mu_;
    bool initialized_ = false;
    bool ready_ = false;
    std::vector<uint8_t> documentKey_;
    std::string legacyKey_;
    std::string legacyV2Key_;
    std::string legacyV2Alphabet_;
    std::string agentMacKey_;
};

} // namespace cv_common
