// CvEncrypt: SM4-GCM encryption of buffers and whole files in one container layout.
//
// Container ("GcmBlob"): IV (12 random bytes) | SM4-GCM ciphertext (n bytes) | tag (16 bytes),
// no header and no additional authenticated data, so a blob is n + 28 bytes. The SM4 key is the
// first 16 bytes of the SM3 digest of the key bytes the caller passes (normally
// KeyStore::documentKey). An empty key is refused: encryption returns an empty result and
// decryption false, so a key store that failed to derive its key never yields a blob that any
// other installation could open with the digest of nothing.
//
// Stateless; every call may run on any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace cv_common {

class CvEncrypt {
public:
    static constexpr size_t kIvLen = 12;
    static constexpr size_t kTagLen = 16;
    static constexpr size_t kOverhead = kIvLen + kTagLen;  // 28: the smallest valid blob

    // The blob, or an empty vector on failure (empty key, cipher failure).
    static std::vector<uint8_t> encryptGcm(const std::vector<uint8_t>& plain, const std::vector<uint8_t>& key);
    // `plain` is cleared first and stays empty on failure (short blob, wrong key, tampering).
    static bool decryptGcm(const std::vector<uint8_t>& blob, const std::vector<uint8_t>& key,
                           std::vector<uint8_t>& plain);

    // The same over a byte-array type with data(), size() and a (const char*, int) constructor,
    // such as QByteArray: the bytes are only copied into vectors and back.
    template <class Bytes>
    static std::vector<uint8_t> toByteVector(const Bytes& b) {
        const auto* p = reinterpret_cast<const uint8_t*>(b.data());
        return std::vector<uint8_t>(p, p + static_cast<size_t>(b.size()));
    }
    template <class Bytes>
    static Bytes encryptGcmBytes(const Bytes& data, const Bytes& key) {
        const std::vector<uint8_t> blob = encryptGcm(toByteVector(data), toByteVector(key));
        if (blob.empty())
            return Bytes();
        return Bytes(reinterpret_cast<const char*>(blob.data()), static_cast<int>(blob.size()));
    }
    template <class Bytes>
    static bool decryptGcmBytes(const Bytes& blob, const Bytes& key, Bytes& out) {
        out = Bytes();
        std::vector<uint8_t> plain;
        if (!decryptGcm(toByteVector(blob), toByteVector(key), plain))
            return false;
        if (!plain.empty())
            out = Bytes(reinterpret_cast<const char*>(plain.data()), static_cast<int>(plain.size()));
        return true;
    }

    // Reads `src` whole and writes its blob to `dst` (replaced atomically: a failure leaves an
    // earlier `dst` as it was). Errors: "same file <src>" (src and dst name one file),
    // "read src <src> <detail>", "encrypt gcm failed (plainLen=<n>)", "write dst <dst> <detail>".
    static bool encryptFile(const std::string& src, const std::string& dst, const std::vector<uint8_t>& key,
                            std::string* err = nullptr);
    // Reads `src`, decrypts it and writes the plain bytes to `dst` (replaced atomically). Refused
    // when src and dst name one file. An unreadable source leaves `dst` alone; a source that does
    // not decrypt deletes `dst` so no stale plaintext survives.
    static bool decryptFile(const std::string& src, const std::string& dst, const std::vector<uint8_t>& key);
};

} // namespace cv_common
