// The release signature check both programs share: a detached SM2 signature (SM3 digest over the
// signer's identity hash Z and the document's exact bytes) made with the project's release key.
//
// Signature files hold the raw DER form of SEQUENCE { INTEGER r, INTEGER s } and nothing else (no
// Base64, no PEM, no trailing newline; at most 72 bytes). The identity is the default user ID
// "1234567812345678". Signing happens outside the programs (tools/release-tool).
//
//   if (cv_common::verifyManifestSignature(doc.data(), doc.size(), sig.data(), sig.size())
//           != cv_common::SigError::Ok) refuse(doc);
//
// The release public key is a setting: the built-in project key, or "release_public_key" in the
// key store's override file key_store.json (130 lower-case hex digits of the 65-byte uncompressed
// point 04 || X || Y), read with the key store's file checks. It is resolved once per process from
// PathCfg::instance().cfgDir(); a refused file or a malformed key makes every check answer
// Malformed after one error line naming the reason.
//
// Everything here is thread-safe and never throws.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace cv_common {

enum class SigError : int {
    Ok = 0,            // the signature is valid for the message and the release key
    Malformed = 1,     // empty input, not exactly one DER SM2 signature, no usable key, Z failed
    BadSignature = 2   // well-formed, but it does not verify
};

SigError verifyManifestSignature(const uint8_t* message, size_t messageLength, const uint8_t* signature,
                                 size_t signatureLength);

// The release public key of this process (65 raw bytes): true with it, or false with the reason
// (which was logged once when the key was resolved).
bool releasePublicKey(std::string* point, std::string* error = nullptr);

// The project's built-in release public key, 130 lower-case hex digits.
const char* builtInReleasePublicKeyHex();

// Forgets the resolved key so that the next use resolves it again (tests only).
void resetReleasePublicKeyCache();

namespace sm2 {

constexpr size_t kPointLength = 65;          // 04 || X || Y
constexpr size_t kScalarLength = 32;
constexpr size_t kMaxSignatureDerLength = 72;
constexpr const char* kDefaultUserId = "1234567812345678";

// Strict DER: one SEQUENCE of two positive, minimally encoded INTEGERs of at most 32 significant
// bytes, definite short-form lengths, nothing after it. r and s come out as 32 big-endian bytes.
bool parseSignatureDer(const uint8_t* der, size_t length, uint8_t r[kScalarLength], uint8_t s[kScalarLength]);

// The DER form of (r, s), each given as 32 big-endian bytes.
std::string encodeSignatureDer(const uint8_t r[kScalarLength], const uint8_t s[kScalarLength]);

// 65 bytes, the prefix 0x04, both coordinates below p and the point on the curve sm2p256v1.
bool isValidPublicPoint(const uint8_t* point, size_t length);

// Z = SM3(ENTL || ID || a || b || xG || yG || xA || yA) for a 65-byte public point.
bool computeZ(const uint8_t* point, const uint8_t* userId, size_t userIdLength, uint8_t z[32]);

// e = SM3(Z || message), the value that is signed.
bool messageDigest(const uint8_t* point, const uint8_t* userId, size_t userIdLength, const uint8_t* message,
                   size_t messageLength, uint8_t e[32]);

// verifyManifestSignature against a given 65-byte key and user ID.
SigError verifyWithKey(const uint8_t* point, size_t pointLength, const uint8_t* message, size_t messageLength,
                       const uint8_t* signature, size_t signatureLength, const std::string& userId = kDefaultUserId);

// 130 lower-case hex digits of a valid point -> 65 bytes; false for anything else.
bool decodePublicKeyHex(const std::string& hex, std::string* point);

} // namespace sm2

} // namespace cv_common
