#include "common/manifest_signature.h"

#include "common/cv_log.h"
#include "common/gcrypt_init.h"
#include "common/key_store.h"
#include "common/path_cfg.h"
#include "common/sm_crypto.h"

#include <gcrypt.h>

#include <cstring>
#include <mutex>

namespace cv_common {

namespace {

// The project's release-signing key. Its private half is kept by whoever publishes releases.
constexpr const char* kBuiltInReleaseKeyHex =
    "04b76cfa92621a0f35200664af8199ef2557060bb482d0f9f371e00af811758c1f"
    "7b70083a5ec55b792893571dd415efdf3bd47859e9c99fa12df197e9ec83eed5";

// sm2p256v1 (GB/T 32918.5): p, a, b and the base point G, big-endian.
constexpr uint8_t kP[32] = {0xFF, 0xFF, 0xFF, 0xFE, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF,
                            0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x00, 0x00,
                            0x00, 0x00, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};
constexpr uint8_t kA[32] = {0xFF, 0xFF, 0xFF, 0xFE, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF,
                            0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x00, 0x00,
                            0x00, 0x00, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFC};
constexpr uint8_t kB[32] = {0x28, 0xE9, 0xFA, 0x9E, 0x9D, 0x9F, 0x5E, 0x34, 0x4D, 0x5A, 0x9E,
                            0x4B, 0xCF, 0x65, 0x09, 0xA7, 0xF3, 0x97, 0x89, 0xF5, 0x15, 0xAB,
                            0x8F, 0x92, 0xDD, 0xBC, 0xBD, 0x41, 0x4D, 0x94, 0x0E, 0x93};
constexpr uint8_t kGx[32] = {0x32, 0xC4, 0xAE, 0x2C, 0x1F, 0x19, 0x81, 0x19, 0x5F, 0x99, 0x04,
                             0x46, 0x6A, 0x39, 0xC9, 0x94, 0x8F, 0xE3, 0x0B, 0xBF, 0xF2, 0x66,
                             0x0B, 0xE1, 0x71, 0x5A, 0x45, 0x89, 0x33, 0x4C, 0x74, 0xC7};
constexpr uint8_t kGy[32] = {0xBC, 0x37, 0x36, 0xA2, 0xF4, 0xF6, 0x77, 0x9C, 0x59, 0xBD, 0xCE,
                             0xE3, 0x6B, 0x69, 0x21, 0x53, 0xD0, 0xA9, 0x87, 0x7C, 0xC6, 0x2A,
                             0x47, 0x40, 0x02, 0xDF, 0x32, 0xE5, 0x21, 0x39, 0xF0, 0xA0};

// Owns one libgcrypt MPI or S-expression.
struct Mpi {
    gcry_mpi_t v = nullptr;
    Mpi() = default;
    explicit Mpi(const uint8_t* bytes, size_t n) {
        if (gcry_mpi_scan(&v, GCRYMPI_FMT_USG, bytes, n, nullptr) != 0) v = nullptr;
    }
    ~Mpi() { gcry_mpi_release(v); }
    Mpi(const Mpi&) = delete;
    Mpi& operator=(const Mpi&) = delete;
};

struct Sexp {
    gcry_sexp_t v = nullptr;
    ~Sexp() { gcry_sexp_release(v); }
};

// One DER element header at `pos`: the tag must match, the length must use the short form (every
// length here is below 128, so a long form would not be minimal).
bool readHeader(const uint8_t* der, size_t length, size_t& pos, uint8_t tag, size_t& contentLength) {
    if (length - pos < 2 || der[pos] != tag) return false;
    const uint8_t len = der[pos + 1];
    if (len & 0x80) return false;
    pos += 2;
    if (length - pos < len) return false;
    contentLength = len;
    return true;
}

// A positive, minimally encoded INTEGER of at most 32 significant bytes, right-aligned into out.
bool readInteger(const uint8_t* der, size_t length, size_t& pos, uint8_t out[sm2::kScalarLength]) {
    size_t n = 0;
    if (!readHeader(der, length, pos, 0x02, n) || n == 0) return false;
    const uint8_t* p = der + pos;
    if (p[0] & 0x80) return false;                         // negative
    if (p[0] == 0x00 && n > 1 && !(p[1] & 0x80)) return false;  // a leading zero that is not needed
    size_t skip = (p[0] == 0x00 && n > 1) ? 1 : 0;
    if (n - skip > sm2::kScalarLength) return false;
    std::memset(out, 0, sm2::kScalarLength);
    std::memcpy(out + sm2::kScalarLength - (n - skip), p + skip, n - skip);
    pos += n;
    return true;
}

void appendInteger(std::string& out, const uint8_t v[sm2::kScalarLength]) {
    size_t first = 0;
    while (first < sm2::kScalarLength - 1 && v[first] == 0) ++first;
    const bool pad = (v[first] & 0x80) != 0;
    out.push_back(0x02);
    out.push_back(static_cast<char>(sm2::kScalarLength - first + (pad ? 1 : 0)));
    if (pad) out.push_back('\0');
    out.append(reinterpret_cast<const char*>(v + first), sm2::kScalarLength - first);
}

int hexDigit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return -1;
}

struct ResolvedKey {
    bool resolved = false;
    bool ok = false;
    std::string point;
    std::string error;
};

std::mutex g_keyMutex;
ResolvedKey g_key;

// The key of the override file in `cfgDir` (with the key store's file checks), else the built-in one.
bool resolveReleaseKey(const std::string& cfgDir, std::string* point, std::string* error) {
    KeyMaterial material = KeyMaterial::builtIn();
    std::string source = "built-in";
    if (!cfgDir.empty()) {
        const std::string path = cfgDir + "/" + KeyStore::kOverrideFileName;
        std::string err;
        if (!KeyStore::loadOverrideFile(path, material, &err)) {
            *error = "key file refused: " + err;
            return false;
        }
    }
    if (!sm2::decodePublicKeyHex(material.releasePublicKey, point)) {
        *error = "release_public_key: not 130 lower-case hex digits of a point on sm2p256v1";
        return false;
    }
    return true;
}

} // namespace

const char* builtInReleasePublicKeyHex() { return kBuiltInReleaseKeyHex; }

bool releasePublicKey(std::string* point, std::string* error) {
    std::lock_guard<std::mutex> lock(g_keyMutex);
    if (!g_key.resolved) {
        g_key.resolved = true;
        g_key.ok = resolveReleaseKey(PathCfg::instance().cfgDir(), &g_key.point, &g_key.error);
        if (!g_key.ok) CVLOG_ERROR << "[release-key] release key unusable, every signature is refused:" << g_key.error;
    }
    if (!g_key.ok) {
        if (error) *error = g_key.error;
        return false;
    }
    if (point) *point = g_key.point;
    return true;
}

void resetReleasePublicKeyCache() {
    std::lock_guard<std::mutex> lock(g_keyMutex);
    g_key = ResolvedKey();
}

SigError verifyManifestSignature(const uint8_t* message, size_t messageLength, const uint8_t* signature,
                                 size_t signatureLength) {
    if (!message || messageLength == 0 || !signature || signatureLength == 0) return SigError::Malformed;
    uint8_t r[sm2::kScalarLength], s[sm2::kScalarLength];
    if (!sm2::parseSignatureDer(signature, signatureLength, r, s)) return SigError::Malformed;
    std::string point;
    if (!releasePublicKey(&point)) return SigError::Malformed;
    return sm2::verifyWithKey(reinterpret_cast<const uint8_t*>(point.data()), point.size(), message, messageLength,
                              signature, signatureLength);
}

namespace sm2 {

bool parseSignatureDer(const uint8_t* der, size_t length, uint8_t r[kScalarLength], uint8_t s[kScalarLength]) {
    if (!der || length == 0 || length > kMaxSignatureDerLength) return false;
    size_t pos = 0, seqLength = 0;
    if (!readHeader(der, length, pos, 0x30, seqLength)) return false;
    if (pos + seqLength != length) return false;  // bytes after the signature, or a cut one
    if (!readInteger(der, length, pos, r) || !readInteger(der, length, pos, s)) return false;
    return pos == length;
}

std::string encodeSignatureDer(const uint8_t r[kScalarLength], const uint8_t s[kScalarLength]) {
    std::string body;
    appendInteger(body, r);
    appendInteger(body, s);
    std::string out;
    out.push_back(0x30);
    out.push_back(static_cast<char>(body.size()));
    out += body;
    return out;
}

bool isValidPublicPoint(const uint8_t* point, size_t length) {
    if (!point || length != kPointLength || point[0] != 0x04) return false;
    ensureGcryptInitialized();
    Mpi p(kP, 32), a(kA, 32), b(kB, 32), x(point + 1, 32), y(point + 33, 32);
    if (!p.v || !a.v || !b.v || !x.v || !y.v) return false;
    if (gcry_mpi_cmp(x.v, p.v) >= 0 || gcry_mpi_cmp(y.v, p.v) >= 0) return false;
    // y^2 == x^3 + a*x + b (mod p)
    gcry_mpi_t lhs = gcry_mpi_new(256), rhs = gcry_mpi_new(256), t = gcry_mpi_new(256);
    gcry_mpi_mulm(lhs, y.v, y.v, p.v);
    gcry_mpi_mulm(rhs, x.v, x.v, p.v);
    gcry_mpi_mulm(rhs, rhs, x.v, p.v);
    gcry_mpi_mulm(t, a.v, x.v, p.v);
    gcry_mpi_addm(rhs, rhs, t, p.v);
    gcry_mpi_addm(rhs, rhs, b.v, p.v);
    const bool on = gcry_mpi_cmp(lhs, rhs) == 0;
    gcry_mpi_release(lhs);
    gcry_mpi_release(rhs);
    gcry_mpi_release(t);
    return on;
}

bool computeZ(const uint8_t* point, const uint8_t* userId, size_t userIdLength, uint8_t z[32]) {
    if (!point || !z || (!userId && userIdLength > 0) || userIdLength > 8191) return false;
    if (!isValidPublicPoint(point, kPointLength)) return false;
    const size_t bits = userIdLength * 8;
    std::string input;
    input.reserve(2 + userIdLength + 6 * 32);
    input.push_back(static_cast<char>((bits >> 8) & 0xff));
    input.push_back(static_cast<char>(bits & 0xff));
    if (userIdLength) input.append(reinterpret_cast<const char*>(userId), userIdLength);
    for (const uint8_t* part : {kA, kB, kGx, kGy}) input.append(reinterpret_cast<const char*>(part), 32);
    input.append(reinterpret_cast<const char*>(point + 1), 64);
    return sm_crypto::sm3(input.data(), input.size(), z);
}

bool messageDigest(const uint8_t* point, const uint8_t* userId, size_t userIdLength, const uint8_t* message,
                   size_t messageLength, uint8_t e[32]) {
    if (!e || (!message && messageLength > 0)) return false;
    uint8_t z[32];
    if (!computeZ(point, userId, userIdLength, z)) return false;
    std::string input(reinterpret_cast<const char*>(z), sizeof z);
    if (messageLength) input.append(reinterpret_cast<const char*>(message), messageLength);
    return sm_crypto::sm3(input.data(), input.size(), e);
}

SigError verifyWithKey(const uint8_t* point, size_t pointLength, const uint8_t* message, size_t messageLength,
                       const uint8_t* signature, size_t signatureLength, const std::string& userId) {
    if (!message || messageLength == 0 || !signature || signatureLength == 0) return SigError::Malformed;
    uint8_t r[kScalarLength], s[kScalarLength];
    if (!parseSignatureDer(signature, signatureLength, r, s)) return SigError::Malformed;
    if (!isValidPublicPoint(point, pointLength)) return SigError::Malformed;
    uint8_t e[32];
    if (!messageDigest(point, reinterpret_cast<const uint8_t*>(userId.data()), userId.size(), message,
                       messageLength, e))
        return SigError::Malformed;

    Mpi rm(r, kScalarLength), sm(s, kScalarLength);
    if (!rm.v || !sm.v) return SigError::Malformed;
    Sexp key, sig, data;
    if (gcry_sexp_build(&key.v, nullptr, "(public-key(ecc(curve sm2p256v1)(q %b)))", static_cast<int>(kPointLength),
                        point) != 0 ||
        gcry_sexp_build(&sig.v, nullptr, "(sig-val(sm2(r %m)(s %m)))", rm.v, sm.v) != 0 ||
        gcry_sexp_build(&data.v, nullptr, "(data(flags sm2)(hash sm3 %b))", 32, e) != 0)
        return SigError::Malformed;
    return gcry_pk_verify(sig.v, data.v, key.v) == 0 ? SigError::Ok : SigError::BadSignature;
}

bool decodePublicKeyHex(const std::string& hex, std::string* point) {
    if (hex.size() != 2 * kPointLength) return false;
    std::string bytes;
    bytes.reserve(kPointLength);
    for (size_t i = 0; i < hex.size(); i += 2) {
        const int hi = hexDigit(hex[i]), lo = hexDigit(hex[i + 1]);
        if (hi < 0 || lo < 0) return false;
        bytes.push_back(static_cast<char>(hi * 16 + lo));
    }
    if (!isValidPublicPoint(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size())) return false;
    if (point) *point = bytes;
    return true;
}

} // namespace sm2

} // namespace cv_common
