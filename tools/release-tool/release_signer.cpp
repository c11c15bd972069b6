#include "tools/release-tool/release_signer.h"

#include "common/cv_file.h"
#include "common/gcrypt_init.h"
#include "common/manifest_signature.h"

#include <gcrypt.h>
#include <nlohmann/json.hpp>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace cv_release {

namespace {

bool setSignError(std::string* error, const std::string& text) {
    if (error) *error = text;
    return false;
}

struct Sexp {
    gcry_sexp_t v = nullptr;
    ~Sexp() { gcry_sexp_release(v); }
};

// The value of the token `name` inside `sexp` as `width` big-endian bytes.
bool tokenBytes(gcry_sexp_t sexp, const char* name, size_t width, std::string& out) {
    gcry_sexp_t tok = gcry_sexp_find_token(sexp, name, 0);
    if (!tok) return false;
    gcry_mpi_t mpi = gcry_sexp_nth_mpi(tok, 1, GCRYMPI_FMT_USG);
    gcry_sexp_release(tok);
    if (!mpi) return false;
    unsigned char buf[128];
    size_t n = 0;
    const bool ok = gcry_mpi_print(GCRYMPI_FMT_USG, buf, sizeof buf, &n, mpi) == 0 && n <= width;
    gcry_mpi_release(mpi);
    if (!ok) return false;
    out.assign(width - n, '\0');
    out.append(reinterpret_cast<const char*>(buf), n);
    return true;
}

bool buildSecretKey(const Sm2KeyPair& key, Sexp& out) {
    return gcry_sexp_build(&out.v, nullptr, "(private-key(ecc(curve sm2p256v1)(q %b)(d %b)))",
                           static_cast<int>(key.point.size()), key.point.data(), static_cast<int>(key.secret.size()),
                           key.secret.data()) == 0;
}

int hexValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return -1;
}

bool fromHex(const std::string& hex, size_t bytes, std::string& out) {
    if (hex.size() != 2 * bytes) return false;
    out.clear();
    for (size_t i = 0; i < hex.size(); i += 2) {
        const int hi = hexValue(hex[i]), lo = hexValue(hex[i + 1]);
        if (hi < 0 || lo < 0) return false;
        out.push_back(static_cast<char>(hi * 16 + lo));
    }
    return true;
}

} // namespace

std::string toHex(const std::string& bytes) {
    static const char* digits = "0123456789abcdef";
    std::string out;
    for (unsigned char c : bytes) {
        out.push_back(digits[c >> 4]);
        out.push_back(digits[c & 15]);
    }
    return out;
}

std::string publicKeyHex(const Sm2KeyPair& key) { return toHex(key.point); }

bool generateKeyPair(Sm2KeyPair* out, std::string* error) {
    if (!out) return setSignError(error, "no output");
    cv_common::ensureGcryptInitialized();
    Sexp params, key;
    if (gcry_sexp_build(&params.v, nullptr, "(genkey(ecc(curve sm2p256v1)))") != 0 ||
        gcry_pk_genkey(&key.v, params.v) != 0)
        return setSignError(error, "SM2 key generation failed");
    Sexp secret;
    secret.v = gcry_sexp_find_token(key.v, "private-key", 0);
    Sm2KeyPair pair;
    if (!secret.v || !tokenBytes(secret.v, "d", cv_common::sm2::kScalarLength, pair.secret) ||
        !tokenBytes(secret.v, "q", cv_common::sm2::kPointLength, pair.point))
        return setSignError(error, "SM2 key generation gave no usable key");
    if (!cv_common::sm2::isValidPublicPoint(reinterpret_cast<const uint8_t*>(pair.point.data()), pair.point.size()))
        return setSignError(error, "SM2 key generation gave an invalid point");
    *out = pair;
    return true;
}

bool signMessage(const Sm2KeyPair& key, const std::string& message, std::string* signature, std::string* error,
                 const std::string& userId) {
    if (!signature) return setSignError(error, "no output");
    if (message.empty()) return setSignError(error, "empty message");
    uint8_t e[32];
    if (!cv_common::sm2::messageDigest(reinterpret_cast<const uint8_t*>(key.point.data()),
                                       reinterpret_cast<const uint8_t*>(userId.data()), userId.size(),
                                       reinterpret_cast<const uint8_t*>(message.data()), message.size(), e))
        return setSignError(error, "cannot compute the SM2 digest (bad public key)");
    Sexp skey, data, sig;
    if (!buildSecretKey(key, skey) ||
        gcry_sexp_build(&data.v, nullptr, "(data(flags sm2)(hash sm3 %b))", 32, e) != 0 ||
        gcry_pk_sign(&sig.v, data.v, skey.v) != 0)
        return setSignError(error, "SM2 signing failed");
    std::string r, s;
    if (!tokenBytes(sig.v, "r", cv_common::sm2::kScalarLength, r) ||
        !tokenBytes(sig.v, "s", cv_common::sm2::kScalarLength, s))
        return setSignError(error, "SM2 signing gave no (r, s)");
    *signature = cv_common::sm2::encodeSignatureDer(reinterpret_cast<const uint8_t*>(r.data()),
                                                    reinterpret_cast<const uint8_t*>(s.data()));
    return true;
}

bool savePrivateKey(const std::string& path, const Sm2KeyPair& key, std::string* error) {
    nlohmann::ordered_json j;
    j["schema"] = 1;
    j["curve"] = "sm2p256v1";
    j["private_key"] = toHex(key.secret);
    j["public_key"] = toHex(key.point);
    const std::string text = j.dump(2) + "\n";
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0) return setSignError(error, "cannot create " + path + ": " + std::strerror(errno));
    bool ok = ::fchmod(fd, 0600) == 0;
    size_t done = 0;
    while (ok && done < text.size()) {
        const ssize_t w = ::write(fd, text.data() + done, text.size() - done);
        if (w < 0 && errno == EINTR) continue;
        if (w <= 0) ok = false;
        else done += static_cast<size_t>(w);
    }
    ok = ok && ::fsync(fd) == 0;
    ok = ::close(fd) == 0 && ok;
    if (!ok) {
        ::unlink(path.c_str());
        return setSignError(error, "cannot write " + path);
    }
    return true;
}

bool loadPrivateKey(const std::string& path, Sm2KeyPair* key, std::string* error) {
    if (!key) return setSignError(error, "no output");
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) return setSignError(error, "cannot read " + path + ": " + std::strerror(errno));
    if (!S_ISREG(st.st_mode) || st.st_uid != ::geteuid() || (st.st_mode & 077) != 0)
        return setSignError(error, path + ": a private key must be a regular file of the current user with mode 0600");
    std::string text;
    if (!cv_common::CvFile::readFile(path, text)) return setSignError(error, "cannot read " + path);
    const nlohmann::json j = nlohmann::json::parse(text, nullptr, false);
    Sm2KeyPair pair;
    if (!j.is_object() || j.value("curve", std::string()) != "sm2p256v1" || !j.contains("private_key") ||
        !j["private_key"].is_string() || !j.contains("public_key") || !j["public_key"].is_string() ||
        !fromHex(j["private_key"].get<std::string>(), cv_common::sm2::kScalarLength, pair.secret) ||
        !fromHex(j["public_key"].get<std::string>(), cv_common::sm2::kPointLength, pair.point))
        return setSignError(error, path + ": not an SM2 private key file");
    cv_common::ensureGcryptInitialized();
    Sexp skey;
    if (!cv_common::sm2::isValidPublicPoint(reinterpret_cast<const uint8_t*>(pair.point.data()), pair.point.size()) ||
        !buildSecretKey(pair, skey) || gcry_pk_testkey(skey.v) != 0)
        return setSignError(error, path + ": the public key does not belong to the private key");
    *key = pair;
    return true;
}

} // namespace cv_release
