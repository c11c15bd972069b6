#include "common/cv_encrypt.h"

#include "common/cv_file.h"
#include "common/cv_log.h"
#include "common/sm_crypto.h"

#include <cerrno>
#include <random>

namespace cv_common {

namespace {

// SM4 key: the first 16 bytes of SM3 over whatever key bytes the caller passes.
bool deriveSm4Key(const std::vector<uint8_t>& key, uint8_t* sm4Key) {
    uint8_t digest[sm_crypto::kSm3Len];
    if (!sm_crypto::sm3(key.data(), key.size(), digest))
        return false;
    std::copy(digest, digest + sm_crypto::kSm4KeyLen, sm4Key);
    return true;
}

} // namespace

std::vector<uint8_t> CvEncrypt::encryptGcm(const std::vector<uint8_t>& plain, const std::vector<uint8_t>& key) {
    if (key.empty()) {
        CVLOG_ERROR << "CvEncrypt::encryptGcm: empty key refused (plainLen=" << plain.size() << ")";
        return {};
    }
    uint8_t sm4Key[sm_crypto::kSm4KeyLen];
    if (!deriveSm4Key(key, sm4Key)) {
        CVLOG_ERROR << "CvEncrypt::encryptGcm: sm3 failed (keyLen=" << key.size() << ")";
        return {};
    }

    const size_t n = plain.size();
    std::vector<uint8_t> blob(n + kOverhead);
    if (!sm_crypto::randomBytes(blob.data(), kIvLen)) {
        CVLOG_ERROR << "CvEncrypt::encryptGcm: rand_bytes failed (ivLen=" << static_cast<int>(kIvLen)
                    << ", GetLastError=" << errno << "), falling back to std::random_device";
        std::random_device rd;
        for (size_t i = 0; i < kIvLen; ++i)
            blob[i] = static_cast<uint8_t>(rd() & 0xFF);
    }

    int ret = 0;
    if (!sm_crypto::sm4GcmEncrypt(sm4Key, sizeof sm4Key, blob.data(), kIvLen, nullptr, 0, plain.data(), n,
                                  blob.data() + kIvLen, blob.data() + kIvLen + n, &ret)) {
        CVLOG_ERROR << "CvEncrypt::encryptGcm: sm4_gcm_encrypt failed (ret=" << ret << ", plainLen=" << n
                    << ", keyLen=" << key.size() << ")";
        return {};
    }
    return blob;
}

bool CvEncrypt::decryptGcm(const std::vector<uint8_t>& blob, const std::vector<uint8_t>& key,
                           std::vector<uint8_t>& plain) {
    plain.clear();
    if (blob.size() < kOverhead || key.empty())
        return false;
    uint8_t sm4Key[sm_crypto::kSm4KeyLen];
    if (!deriveSm4Key(key, sm4Key))
        return false;
    const size_t n = blob.size() - kOverhead;
    std::vector<uint8_t> out(n);
    if (!sm_crypto::sm4GcmDecrypt(sm4Key, sizeof sm4Key, blob.data(), kIvLen, nullptr, 0, blob.data() + kIvLen, n,
                                  blob.data() + kIvLen + n, kTagLen, out.data()))
        return false;
    plain.swap(out);
    return true;
}

bool CvEncrypt::encryptFile(const std::string& src, const std::string& dst, const std::vector<uint8_t>& key,
                            std::string* err) {
    if (err)
        err->clear();
    if (CvFile::isSameFile(src, dst)) {
        if (err)
            *err = "same file " + src;
        CVLOG_ERROR << "CvEncrypt::encryptFile: source and destination are one file:" << src;
        return false;
    }
    std::string content;
    std::string readErr;
    if (!CvFile::readFileWithError(src, content, &readErr)) {
        if (err)
            *err = "read src " + src + " " + readErr;
        return false;
    }
    const std::vector<uint8_t> blob = encryptGcm(std::vector<uint8_t>(content.begin(), content.end()), key);
    if (blob.empty()) {
        if (err)
            *err = "encrypt gcm failed (plainLen=" + std::to_string(content.size()) + ")";
        return false;
    }
    std::string writeErr;
    if (!CvFile::writeFileAtomic(dst, std::string(blob.begin(), blob.end()), &writeErr)) {
        if (err)
            *err = "write dst " + dst + " " + writeErr;
        return false;
    }
    return true;
}

bool CvEncrypt::decryptFile(const std::string& src, const std::string& dst, const std::vector<uint8_t>& key) {
    if (CvFile::isSameFile(src, dst)) {
        CVLOG_ERROR << "CvEncrypt::decryptFile: source and destination are one file:" << src;
        return false;
    }
    std::string content;
    if (!CvFile::readFile(src, content))
        return false;
    std::vector<uint8_t> plain;
    if (content.size() >= kOverhead
        && decryptGcm(std::vector<uint8_t>(content.begin(), content.end()), key, plain))
        return CvFile::writeFileAtomic(dst, std::string(plain.begin(), plain.end()));
    CvFile::remove(dst);
    return false;
}

} // namespace cv_common
