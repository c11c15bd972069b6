// The release signer: SM2 key pairs on sm2p256v1 and detached signatures over a document's exact
// bytes, as the programs check them (common/manifest_signature.h): e = SM3(Z || message) with the
// default user ID, signed by libgcrypt, written as raw DER.
//
// Private keys live in a small JSON file readable only by its owner:
//   {"schema": 1, "curve": "sm2p256v1", "private_key": "<64 hex>", "public_key": "<130 hex>"}
// It is never part of the programs or of the repository.
#pragma once

#include <string>

namespace cv_release {

struct Sm2KeyPair {
    std::string secret;   // 32 bytes, big-endian
    std::string point;    // 65 bytes, 04 || X || Y
};

bool generateKeyPair(Sm2KeyPair* out, std::string* error = nullptr);

// The raw DER signature of `message`.
bool signMessage(const Sm2KeyPair& key, const std::string& message, std::string* signature,
                 std::string* error = nullptr, const std::string& userId = "1234567812345678");

// Writes the key file with mode 0600; refuses to replace an existing file.
bool savePrivateKey(const std::string& path, const Sm2KeyPair& key, std::string* error = nullptr);
// Reads a key file (a regular file of the current user, mode 0600 or stricter) and checks that
// its public point belongs to its secret.
bool loadPrivateKey(const std::string& path, Sm2KeyPair* key, std::string* error = nullptr);

// 130 lower-case hex digits, the form of the key store's "release_public_key".
std::string publicKeyHex(const Sm2KeyPair& key);
std::string toHex(const std::string& bytes);

} // namespace cv_release
