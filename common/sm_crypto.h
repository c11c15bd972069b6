// Cryptographic primitives on libgcrypt: SM4 in GCM mode, SM3, SHA-256, HMAC-SHA1 and
// HMAC-SHA256, random bytes and a strict streaming base64 decoder.
//
// Every function initialises libgcrypt on first use (once per process, thread-safe) and may be
// called from any thread. Nothing throws and nothing logs: failures come back as false.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace cv_common {
namespace sm_crypto {

constexpr size_t kSm4KeyLen = 16;
constexpr size_t kGcmTagLen = 16;
constexpr size_t kSm3Len = 32;
constexpr size_t kSha1Len = 20;
constexpr size_t kSha256Len = 32;

// Initialises libgcrypt (ensureGcryptInitialized) and checks that it has SM4; false when the
// library is too old. Thread-safe; the result is computed once.
bool ensureInit();

// SM4-GCM encryption: `key` is 16 bytes, `iv` any non-empty length (12 is the usual one), `aad`
// may be empty. `cipher` receives plainLen bytes, `tag` kGcmTagLen bytes.
// `errCode` (optional) receives libgcrypt's error code of the failing call.
bool sm4GcmEncrypt(const uint8_t* key, size_t keyLen, const uint8_t* iv, size_t ivLen,
                   const uint8_t* aad, size_t aadLen, const uint8_t* plain, size_t plainLen,
                   uint8_t* cipher, uint8_t* tag, int* errCode = nullptr);

// SM4-GCM decryption with tag check; false when the tag does not match (the output is then
// overwritten with zeros) or a call fails.
bool sm4GcmDecrypt(const uint8_t* key, size_t keyLen, const uint8_t* iv, size_t ivLen,
                   const uint8_t* aad, size_t aadLen, const uint8_t* cipher, size_t cipherLen,
                   const uint8_t* tag, size_t tagLen, uint8_t* plain);

// 32-byte SM3 digest into `out`.
bool sm3(const void* data, size_t len, uint8_t* out);

// 32-byte SHA-256 digest into `out`.
bool sha256(const void* data, size_t len, uint8_t* out);

// HMAC (RFC 2104) under `key` (any length, may be empty) over `data`: kSha1Len bytes of
// HMAC-SHA1 or kSha256Len bytes of HMAC-SHA256 into `out`.
bool hmacSha1(const void* key, size_t keyLen, const void* data, size_t len, uint8_t* out);
bool hmacSha256(const void* key, size_t keyLen, const void* data, size_t len, uint8_t* out);

// PBKDF2 (RFC 8018) with HMAC-SHA1: `outLen` bytes derived from `pass` and `salt` in
// `iterations` rounds into `out`.
bool pbkdf2Sha1(const void* pass, size_t passLen, const void* salt, size_t saltLen, unsigned long iterations,
                uint8_t* out, size_t outLen);

// Byte-string forms of the above: the raw digest, empty on failure.
std::string sha256(const std::string& data);
std::string hmacSha1(const std::string& key, const std::string& data);
std::string hmacSha256(const std::string& key, const std::string& data);

// Lower-case hexadecimal text of the bytes.
std::string toHex(const std::string& bytes);

// Fills `out` with `len` bytes from libgcrypt's strong random generator.
bool randomBytes(uint8_t* out, size_t len);

// Standard-alphabet base64 decoding in two steps. update() refuses any byte outside the
// alphabet and "=", and data after padding; finish() refuses an incomplete final group or
// wrong padding. Line breaks are not accepted.
class Base64Decoder {
public:
    bool update(const char* text, size_t len, std::vector<uint8_t>& out);
    bool finish(std::vector<uint8_t>& out);

private:
    uint32_t acc_ = 0;
    int chars_ = 0;     // characters of the current 4-character group
    int pad_ = 0;       // "=" seen in the current group
    bool done_ = false; // a padded group ended the text
    bool failed_ = false;
};

// Whole-text helper over Base64Decoder; false on any decoding error.
bool base64Decode(const std::string& text, std::vector<uint8_t>& out);

// The value of one character of the standard base64 alphabet, or -1 for any other character.
int base64Value(unsigned char c);
std::string base64Encode(const uint8_t* data, size_t len);

} // namespace sm_crypto
} // namespace cv_common
