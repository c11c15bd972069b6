// LegacyDoc: reader of the legacy v2 document text format (base64 text shifted by a repeating
// key over a 63-character alphabet). The key and alphabet are the key store's settings.
#pragma once

#include <string>

namespace cv_common {

class LegacyDoc {
public:
    // Decodes with the key store's legacy v2 key and alphabet (initialising the store when
    // needed). `out` (optional) is cleared first. False for a byte other than CR, LF or printable
    // ASCII, for a non-empty text that decodes to nothing, or when the store has no usable key.
    static bool decode(const std::string& text, std::string* out);
    // The same with an explicit key and alphabet.
    static bool decode(const std::string& text, std::string* out, const std::string& v2Key,
                       const std::string& alphabet);
    // Reads `src` whole, decodes it and writes the result to `dst` (replaced atomically).
    static bool decodeFile(const std::string& src, const std::string& dst);
};

} // namespace cv_common
