#include "common/sm_crypto.h"

#include "common/gcrypt_init.h"

#include <gcrypt.h>
#include <sys/random.h>

#include <cerrno>
#include <cstring>

namespace cv_common {
namespace sm_crypto {

namespace {

// libgcrypt 1.9 brought SM4; GCM over it needs nothing newer.
constexpr const char* kMinGcryptVersion = "1.9.0";

class CipherHandle {
public:
    CipherHandle() = default;
    ~CipherHandle() { if (hd_) gcry_cipher_close(hd_); }
    CipherHandle(const CipherHandle&) = delete;
    CipherHandle& operator=(const CipherHandle&) = delete;

    gcry_error_t open(const uint8_t* key, size_t keyLen, const uint8_t* iv, size_t ivLen,
                      const uint8_t* aad, size_t aadLen) {
        gcry_error_t e = gcry_cipher_open(&hd_, GCRY_CIPHER_SM4, GCRY_CIPHER_MODE_GCM, 0);
        if (e) { hd_ = nullptr; return e; }
        if ((e = gcry_cipher_setkey(hd_, key, keyLen))) return e;
        if ((e = gcry_cipher_setiv(hd_, iv, ivLen))) return e;
        if (aadLen > 0 && (e = gcry_cipher_authenticate(hd_, aad, aadLen))) return e;
        return 0;
    }
    gcry_cipher_hd_t get() const { return hd_; }

private:
    gcry_cipher_hd_t hd_ = nullptr;
};

bool digest(int algo, const void* data, size_t len, uint8_t* out) {
    if (!out || (!data && len > 0) || !ensureInit())
        return false;
    static const uint8_t kEmpty = 0;
    gcry_md_hash_buffer(algo, out, data ? data : &kEmpty, len);
    return true;
}

bool hmac(int algo, size_t digestLen, const void* key, size_t keyLen, const void* data, size_t len,
          uint8_t* out) {
    if (!out || (!key && keyLen > 0) || (!data && len > 0) || !ensureInit())
        return false;
    gcry_md_hd_t hd = nullptr;
    if (gcry_md_open(&hd, algo, GCRY_MD_FLAG_HMAC) != 0)
        return false;
    static const uint8_t kEmpty = 0;
    // libgcrypt refuses a zero-length HMAC key; an empty key is the same as one zero byte
    // (the key is padded with zeros to the block size either way).
    bool ok = gcry_md_setkey(hd, keyLen > 0 ? key : &kEmpty, keyLen > 0 ? keyLen : 1) == 0;
    if (ok) {
        if (len > 0)
            gcry_md_write(hd, data, len);
        const unsigned char* mac = gcry_md_read(hd, algo);
        ok = mac != nullptr;
        if (ok)
            std::memcpy(out, mac, digestLen);
    }
    gcry_md_close(hd);
    return ok;
}

std::string asString(const uint8_t* bytes, size_t len) {
    return std::string(reinterpret_cast<const char*>(bytes), len);
}

} // namespace

bool ensureInit() {
    // The shared initialiser runs gcry_check_version once for the whole process; the version
    // check below only reads the library's version.
    static const bool ok = [] {
        ensureGcryptInitialized();
        return gcry_check_version(kMinGcryptVersion) != nullptr;
    }();
    return ok;
}

bool sm4GcmEncrypt(const uint8_t* key, size_t keyLen, const uint8_t* iv, size_t ivLen,
                   const uint8_t* aad, size_t aadLen, const uint8_t* plain, size_t plainLen,
                   uint8_t* cipher, uint8_t* tag, int* errCode) {
    auto fail = [&](gcry_error_t e) {
        if (errCode) *errCode = static_cast<int>(gcry_err_code(e));
        return false;
    };
    if (errCode) *errCode = 0;
    if (!ensureInit())
        return fail(GPG_ERR_NOT_INITIALIZED);
    if (!key || keyLen != kSm4KeyLen || !iv || ivLen == 0 || !tag || (plainLen > 0 && (!plain || !cipher))
        || (aadLen > 0 && !aad))
        return fail(GPG_ERR_INV_ARG);
    CipherHandle h;
    gcry_error_t e = h.open(key, keyLen, iv, ivLen, aad, aadLen);
    if (e) return fail(e);
    if (plainLen > 0) {
        if ((e = gcry_cipher_final(h.get()))) return fail(e);
        if ((e = gcry_cipher_encrypt(h.get(), cipher, plainLen, plain, plainLen))) return fail(e);
    }
    if ((e = gcry_cipher_gettag(h.get(), tag, kGcmTagLen))) return fail(e);
    return true;
}

bool sm4GcmDecrypt(const uint8_t* key, size_t keyLen, const uint8_t* iv, size_t ivLen,
                   const uint8_t* aad, size_t aadLen, const uint8_t* cipher, size_t cipherLen,
                   const uint8_t* tag, size_t tagLen, uint8_t* plain) {
    if (!ensureInit())
        return false;
    if (!key || keyLen != kSm4KeyLen || !iv || ivLen == 0 || !tag || tagLen != kGcmTagLen
        || (cipherLen > 0 && (!cipher || !plain)) || (aadLen > 0 && !aad))
        return false;
    CipherHandle h;
    if (h.open(key, keyLen, iv, ivLen, aad, aadLen))
        return false;
    if (cipherLen > 0) {
        if (gcry_cipher_final(h.get()) || gcry_cipher_decrypt(h.get(), plain, cipherLen, cipher, cipherLen)) {
            std::memset(plain, 0, cipherLen);
            return false;
        }
    }
    if (gcry_cipher_checktag(h.get(), tag, tagLen)) {
        if (cipherLen > 0)
            std::memset(plain, 0, cipherLen);
        return false;
    }
    return true;
}

bool sm3(const void* data, size_t len, uint8_t* out) { return digest(GCRY_MD_SM3, data, len, out); }

bool sha256(const void* data, size_t len, uint8_t* out) { return digest(GCRY_MD_SHA256, data, len, out); }

bool hmacSha1(const void* key, size_t keyLen, const void* data, size_t len, uint8_t* out) {
    return hmac(GCRY_MD_SHA1, kSha1Len, key, keyLen, data, len, out);
}

bool hmacSha256(const void* key, size_t keyLen, const void* data, size_t len, uint8_t* out) {
    return hmac(GCRY_MD_SHA256, kSha256Len, key, keyLen, data, len, out);
}

bool pbkdf2Sha1(const void* pass, size_t passLen, const void* salt, size_t saltLen, unsigned long iterations,
                uint8_t* out, size_t outLen) {
    if (!ensureInit() || !out || outLen == 0 || iterations == 0)
        return false;
    return gcry_kdf_derive(pass, passLen, GCRY_KDF_PBKDF2, GCRY_MD_SHA1, salt, saltLen, iterations, outLen, out) == 0;
}

std::string sha256(const std::string& data) {
    uint8_t out[kSha256Len];
    return sha256(data.data(), data.size(), out) ? asString(out, sizeof out) : std::string();
}

std::string hmacSha1(const std::string& key, const std::string& data) {
    uint8_t out[kSha1Len];
    return hmacSha1(key.data(), key.size(), data.data(), data.size(), out) ? asString(out, sizeof out)
                                                                            : std::string();
}

std::string hmacSha256(const std::string& key, const std::string& data) {
    uint8_t out[kSha256Len];
    return hmacSha256(key.data(), key.size(), data.data(), data.size(), out) ? asString(out, sizeof out)
                                                                              : std::string();
}

std::string toHex(const std::string& bytes) {
    static const char kDigits[] = "0123456789abcdef";
    std::string out;
    out.reserve(bytes.size() * 2);
    for (unsigned char c : bytes) {
        out.push_back(kDigits[c >> 4]);
        out.push_back(kDigits[c & 0x0f]);
    }
    return out;
}

bool randomBytes(uint8_t* out, size_t len) {
    if (!out && len > 0)
        return false;
    // The kernel's generator first: one system call, where libgcrypt's pool gathers and mixes
    // under a process-wide lock on every call (a lab's logins ask for tokens all at once).
    size_t got = 0;
    while (got < len) {
        const ssize_t n = ::getrandom(out + got, len - got, 0);
        if (n > 0) {
            got += static_cast<size_t>(n);
            continue;
        }
        if (n < 0 && errno == EINTR)
            continue;
        break;
    }
    if (got == len)
        return true;
    if (!ensureInit())
        return false;
    gcry_randomize(out + got, len - got, GCRY_STRONG_RANDOM);
    return true;
}

bool Base64Decoder::update(const char* text, size_t len, std::vector<uint8_t>& out) {
    if (failed_ || (!text && len > 0))
        return !(failed_ = true);
    for (size_t i = 0; i < len; ++i) {
        const unsigned char c = static_cast<unsigned char>(text[i]);
        if (done_)
            return !(failed_ = true);   // anything after a padded group
        if (c == '=') {
            // Padding is only allowed as the 3rd/4th character of a group.
            if (chars_ < 2)
                return !(failed_ = true);
            ++pad_;
            ++chars_;
        } else {
            const int v = base64Value(c);
            if (v < 0 || pad_ > 0)
                return !(failed_ = true);
            acc_ = (acc_ << 6) | static_cast<uint32_t>(v);
            ++chars_;
        }
        if (chars_ == 4) {
            const uint32_t bits = acc_ << (6 * pad_);
            out.push_back(static_cast<uint8_t>(bits >> 16));
            if (pad_ < 2) out.push_back(static_cast<uint8_t>(bits >> 8));
            if (pad_ < 1) out.push_back(static_cast<uint8_t>(bits));
            if (pad_ > 0) done_ = true;
            acc_ = 0;
            chars_ = 0;
            pad_ = 0;
        }
    }
    return true;
}

bool Base64Decoder::finish(std::vector<uint8_t>& out) {
    (void)out;
    if (failed_ || chars_ != 0)
        return !(failed_ = true);
    return true;
}

bool base64Decode(const std::string& text, std::vector<uint8_t>& out) {
    out.clear();
    Base64Decoder d;
    if (!d.update(text.data(), text.size(), out) || !d.finish(out)) {
        out.clear();
        return false;
    }
    return true;
}

std::string base64Encode(const uint8_t* data, size_t len) {
    static const char* kAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    out.reserve((len + 2) / 3 * 4);
    for (size_t i = 0; i < len; i += 3) {
        uint32_t n = static_cast<uint32_t>(data[i]) << 16;
        if (i + 1 < len) n |= static_cast<uint32_t>(data[i + 1]) << 8;
        if (i + 2 < len) n |= data[i + 2];
        out.push_back(kAlphabet[(n >> 18) & 63]);
        out.push_back(kAlphabet[(n >> 12) & 63]);
        out.push_back(i + 1 < len ? kAlphabet[(n >> 6) & 63] : '=');
        out.push_back(i + 2 < len ? kAlphabet[n & 63] : '=');
    }
    return out;
}

int base64Value(unsigned char c) {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '+') return 62;
    if (c == '/') return 63;
    return -1;
}

} // namespace sm_crypto
} // namespace cv_common
