// Fuzz target: encrypted documents from outside. Any bytes as an SM4-GCM blob (buffer and file
// forms) and as a legacy v2 document; and the input as a plaintext whose blob must decrypt back
// to it and must refuse any change of one byte. A failure never leaves plaintext behind.
#include "common/cv_encrypt.h"
#include "common/legacy_doc.h"

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include <unistd.h>

namespace fs = std::filesystem;
using cv_common::CvEncrypt;

namespace {

const std::vector<uint8_t> kKey = {'d', 'o', 'c', '-', 'k', 'e', 'y', '-', 'f', 'u', 'z', 'z'};
const std::string kAlphabet = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789 ";
const std::string kLegacyKey = "Fuzz2Legacy";
std::string gEncryptBase;

void writeBytes(const std::string& path, const std::vector<uint8_t>& bytes) {
    FILE* f = std::fopen(path.c_str(), "wb");
    if (!f) std::abort();
    if (!bytes.empty() && std::fwrite(bytes.data(), 1, bytes.size(), f) != bytes.size()) std::abort();
    std::fclose(f);
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    std::string tmpl = fs::temp_directory_path().string() + "/cv_fuzz_enc_XXXXXX";
    if (!::mkdtemp(&tmpl[0])) std::abort();
    gEncryptBase = tmpl;
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::vector<uint8_t> input(data, data + size);

    // Any bytes as a blob: a failure leaves nothing, a short blob never decrypts.
    std::vector<uint8_t> plain(3, 'x');
    const bool opened = CvEncrypt::decryptGcm(input, kKey, plain);
    if (!opened && !plain.empty()) std::abort();
    if (opened && (size < CvEncrypt::kOverhead || plain.size() != size - CvEncrypt::kOverhead)) std::abort();

    // The file form: a blob that does not decrypt leaves no destination file.
    const std::string src = gEncryptBase + "/doc.enz";
    const std::string dst = gEncryptBase + "/doc.plain";
    writeBytes(src, input);
    writeBytes(dst, {'o', 'l', 'd'});
    const bool fileOpened = CvEncrypt::decryptFile(src, dst, kKey);
    if (fileOpened != opened) std::abort();
    if (!fileOpened && fs::exists(dst)) std::abort();

    // The input as plaintext: its blob opens to it, and not with one byte changed.
    const std::vector<uint8_t> blob = CvEncrypt::encryptGcm(input, kKey);
    if (blob.size() != size + CvEncrypt::kOverhead) std::abort();
    std::vector<uint8_t> back;
    if (!CvEncrypt::decryptGcm(blob, kKey, back) || back != input) std::abort();
    std::vector<uint8_t> tampered = blob;
    tampered[size % tampered.size()] ^= 0x01;
    if (CvEncrypt::decryptGcm(tampered, kKey, back) || !back.empty()) std::abort();

    // The legacy document reader.
    const std::string text(reinterpret_cast<const char*>(data), size);
    std::string decoded = "stale";
    if (!cv_common::LegacyDoc::decode(text, &decoded, kLegacyKey, kAlphabet) && !decoded.empty()) std::abort();
    return 0;
}
