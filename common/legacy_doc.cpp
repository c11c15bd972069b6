#include "common/legacy_doc.h"

#include "common/cv_file.h"
#include "common/key_store.h"
#include "common/sm_crypto.h"

#include <cstdint>

namespace cv_common {


bool LegacyDoc::decode(const std::string& text, std::string* out) {
    KeyStore& ks = KeyStore::instance();
    if (!ks.init()) {
        if (out)
            out->clear();
        return false;
    }
    return decode(text, out, ks.legacyV2Key(), ks.legacyV2Alphabet());
}

bool LegacyDoc::decode(const std::string& text, std::string* out, const std::string& v2Key,
                       const std::string& alphabet) {
    if (out)
        out->clear();
    if (v2Key.empty() || alphabet.empty())
        return false;
    for (unsigned char c : text) {
        if (c != 13 && c != 10 && (c < 32 || c > 126))
            return false;
    }

    int pos[256];
    for (int& p : pos)
        p = -1;
    for (size_t i = 0; i < alphabet.size(); ++i)
        pos[static_cast<unsigned char>(alphabet[i])] = static_cast<int>(i);
    const int n = static_cast<int>(alphabet.size());

    std::string plain;
    plain.reserve(text.size() * 3 / 4 + 1);
    uint32_t acc = 0;
    int bits = 0;
    for (size_t i = 0; i < text.size(); ++i) {
        unsigned char c = static_cast<unsigned char>(text[i]);
        const int pc = pos[c];
        const int pk = pos[static_cast<unsigned char>(v2Key[i % v2Key.size()])];
        if (pc >= 0 && pk >= 0)
            c = static_cast<unsigned char>(alphabet[static_cast<size_t>((pc - pk + n) % n)]);
        const int v = sm_crypto::base64Value(c);
        if (v < 0)
            break;  // "=" padding, a line break or anything else ends the data
        acc = (acc << 6) | static_cast<uint32_t>(v);
        bits += 6;
        if (bits >= 8) {
            bits -= 8;
            plain.push_back(static_cast<char>((acc >> bits) & 0xFF));
        }
    }
    if (plain.empty() && !text.empty())
        return false;
    if (out)
        out->swap(plain);
    return true;
}

bool LegacyDoc::decodeFile(const std::string& src, const std::string& dst) {
    std::string text;
    if (!CvFile::readFile(src, text))
        return false;
    std::string plain;
    if (!decode(text, &plain))
        return false;
    return CvFile::writeFileAtomic(dst, plain);
}

} // namespace cv_common
