#include "tools/central-sim/sim_codec.h"

#include <gcrypt.h>

#include <cctype>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <mutex>

namespace cv_central_sim {

namespace {

const char kStdAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
const char kUrlAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

void ensureGcrypt() {
    static std::once_flag once;
    std::call_once(once, [] {
        gcry_check_version(nullptr);
        if (!gcry_control(GCRYCTL_INITIALIZATION_FINISHED_P)) {
            gcry_control(GCRYCTL_DISABLE_SECMEM, 0);
            gcry_control(GCRYCTL_INITIALIZATION_FINISHED, 0);
        }
    });
}

int hexValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

std::string toHex(const unsigned char* bytes, size_t n) {
    static const char digits[] = "0123456789abcdef";
    std::string out;
    out.reserve(n * 2);
    for (size_t i = 0; i < n; ++i) {
        out.push_back(digits[bytes[i] >> 4]);
        out.push_back(digits[bytes[i] & 0x0f]);
    }
    return out;
}

bool isUnreservedFormByte(unsigned char c) {
    return std::isalnum(c) || c == '*' || c == '-' || c == '.' || c == '_';
}

// Days since 1970-01-01 of a proleptic Gregorian date.
int64_t daysFromCivil(int64_t y, unsigned m, unsigned d) {
    y -= m <= 2;
    const int64_t era = (y >= 0 ? y : y - 399) / 400;
    const unsigned yoe = static_cast<unsigned>(y - era * 400);
    const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
    const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    return era * 146097 + static_cast<int64_t>(doe) - 719468;
}

bool validDate(int y, int mo, int d, int h, int mi, int s) {
    static const int mdays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    if (y < 1970 || y > 9999 || mo < 1 || mo > 12 || d < 1 || h < 0 || h > 23 || mi < 0 || mi > 59
        || s < 0 || s > 59)
        return false;
    int maxDay = mdays[mo - 1];
    if (mo == 2 && ((y % 4 == 0 && y % 100 != 0) || y % 400 == 0)) maxDay = 29;
    return d <= maxDay;
}

bool allDigits(const std::string& s, size_t pos, size_t n) {
    if (pos + n > s.size()) return false;
    for (size_t i = pos; i < pos + n; ++i)
        if (!std::isdigit(static_cast<unsigned char>(s[i]))) return false;
    return true;
}

int num(const std::string& s, size_t pos, size_t n) { return std::stoi(s.substr(pos, n)); }

std::string headerParam(const std::string& header, const std::string& key, bool* found) {
    // Parameters of a header value such as: form-data; name="a"; filename="b.txt"
    *found = false;
    size_t i = 0;
    while (i < header.size()) {
        size_t semi = header.find(';', i);
        if (semi == std::string::npos) break;
        i = semi + 1;
        while (i < header.size() && header[i] == ' ') ++i;
        size_t eq = header.find('=', i);
        if (eq == std::string::npos) break;
        std::string name = toLower(trim(header.substr(i, eq - i)));
        size_t v = eq + 1;
        std::string value;
        if (v < header.size() && header[v] == '"') {
            ++v;
            while (v < header.size() && header[v] != '"') {
                if (header[v] == '\\' && v + 1 < header.size()) ++v;
                value.push_back(header[v]);
                ++v;
            }
            i = v + 1;
        } else {
            size_t end = header.find(';', v);
            value = trim(header.substr(v, end == std::string::npos ? std::string::npos : end - v));
            i = end == std::string::npos ? header.size() : end;
        }
        if (name == key) {
            *found = true;
            return value;
        }
    }
    return std::string();
}

} // namespace

std::string base64Encode(const std::string& bytes, bool urlSafe) {
    const char* alphabet = urlSafe ? kUrlAlphabet : kStdAlphabet;
    std::string out;
    out.reserve((bytes.size() + 2) / 3 * 4);
    size_t i = 0;
    while (i + 2 < bytes.size()) {
        uint32_t v = (static_cast<unsigned char>(bytes[i]) << 16)
                     | (static_cast<unsigned char>(bytes[i + 1]) << 8)
                     | static_cast<unsigned char>(bytes[i + 2]);
        out.push_back(alphabet[(v >> 18) & 63]);
        out.push_back(alphabet[(v >> 12) & 63]);
        out.push_back(alphabet[(v >> 6) & 63]);
        out.push_back(alphabet[v & 63]);
        i += 3;
    }
    size_t rest = bytes.size() - i;
    if (rest == 1) {
        uint32_t v = static_cast<unsigned char>(bytes[i]) << 16;
        out.push_back(alphabet[(v >> 18) & 63]);
        out.push_back(alphabet[(v >> 12) & 63]);
        out += "==";
    } else if (rest == 2) {
        uint32_t v = (static_cast<unsigned char>(bytes[i]) << 16)
                     | (static_cast<unsigned char>(bytes[i + 1]) << 8);
        out.push_back(alphabet[(v >> 18) & 63]);
        out.push_back(alphabet[(v >> 12) & 63]);
        out.push_back(alphabet[(v >> 6) & 63]);
        out.push_back('=');
    }
    return out;
}

bool base64Decode(const std::string& text, bool urlSafe, std::string* out, std::string* error) {
    const char* own = urlSafe ? kUrlAlphabet : kStdAlphabet;
    auto fail = [&](const std::string& why) {
        if (error) *error = why;
        return false;
    };
    out->clear();
    size_t padding = 0;
    for (size_t i = 0; i < text.size(); ++i) {
        char c = text[i];
        if (c == '=') {
            ++padding;
            continue;
        }
        if (padding > 0) return fail("padding '=' inside the text");
        if (!std::strchr(own, c) || c == '\0') {
            if (urlSafe && (c == '+' || c == '/'))
                return fail("standard base64 character '" + std::string(1, c)
                            + "' where URL-safe base64 is expected");
            if (!urlSafe && (c == '-' || c == '_'))
                return fail("URL-safe base64 character '" + std::string(1, c)
                            + "' where standard base64 is expected");
            return fail("character outside the base64 alphabet");
        }
    }
    if (padding > 2) return fail("too much padding");
    if (text.size() % 4 != 0) return fail("base64 padding missing (length is not a multiple of 4)");
    uint32_t acc = 0;
    int bits = 0;
    for (char c : text) {
        if (c == '=') break;
        acc = (acc << 6) | static_cast<uint32_t>(std::strchr(own, c) - own);
        bits += 6;
        if (bits >= 8) {
            bits -= 8;
            out->push_back(static_cast<char>((acc >> bits) & 0xff));
        }
    }
    return true;
}

bool parseFormBody(const std::string& body, std::vector<FormField>* out, std::string* error) {
    out->clear();
    if (body.empty()) return true;
    for (unsigned char c : body) {
        if (!(isUnreservedFormByte(c) || c == '+' || c == '%' || c == '&' || c == '=')) {
            char buf[96];
            std::snprintf(buf, sizeof buf,
                          "form body is not URL-encoded: raw byte 0x%02x", static_cast<unsigned>(c));
            if (error) *error = buf;
            return false;
        }
    }
    for (const std::string& item : split(body, '&')) {
        if (item.empty()) {
            if (error) *error = "form body has an empty item";
            return false;
        }
        size_t eq = item.find('=');
        std::string rawName = item.substr(0, eq);
        std::string rawValue = eq == std::string::npos ? std::string() : item.substr(eq + 1);
        for (const std::string* part : {&rawName, &rawValue}) {
            for (size_t i = 0; i < part->size(); ++i) {
                if ((*part)[i] == '%'
                    && (i + 2 >= part->size() || hexValue((*part)[i + 1]) < 0
                        || hexValue((*part)[i + 2]) < 0)) {
                    if (error) *error = "form body has a broken percent escape";
                    return false;
                }
            }
        }
        out->push_back({percentDecode(rawName, true), percentDecode(rawValue, true)});
    }
    return true;
}

std::string formEncode(const std::string& text) {
    static const char digits[] = "0123456789ABCDEF";
    std::string out;
    for (unsigned char c : text) {
        if (isUnreservedFormByte(c)) {
            out.push_back(static_cast<char>(c));
        } else if (c == ' ') {
            out.push_back('+');
        } else {
            out.push_back('%');
            out.push_back(digits[c >> 4]);
            out.push_back(digits[c & 0x0f]);
        }
    }
    return out;
}

std::string percentDecode(const std::string& text, bool plusIsSpace) {
    std::string out;
    out.reserve(text.size());
    for (size_t i = 0; i < text.size(); ++i) {
        char c = text[i];
        if (c == '+' && plusIsSpace) {
            out.push_back(' ');
        } else if (c == '%' && i + 2 < text.size() && hexValue(text[i + 1]) >= 0
                   && hexValue(text[i + 2]) >= 0) {
            out.push_back(static_cast<char>(hexValue(text[i + 1]) * 16 + hexValue(text[i + 2])));
            i += 2;
        } else {
            out.push_back(c);
        }
    }
    return out;
}

std::vector<FormField> parseQuery(const std::string& query) {
    std::vector<FormField> out;
    for (const std::string& item : split(query, '&')) {
        if (item.empty()) continue;
        size_t eq = item.find('=');
        out.push_back({percentDecode(item.substr(0, eq), true),
                       eq == std::string::npos ? std::string()
                                               : percentDecode(item.substr(eq + 1), true)});
    }
    return out;
}

bool parseMultipart(const std::string& contentType, const std::string& body,
                    std::vector<MultipartPart>* out, std::string* error) {
    auto fail = [&](const std::string& why) {
        if (error) *error = why;
        return false;
    };
    out->clear();
    if (!startsWith(toLower(contentType), "multipart/form-data"))
        return fail("content type is not multipart/form-data");
    bool found = false;
    std::string boundary = headerParam(contentType, "boundary", &found);
    if (!found || boundary.empty()) return fail("multipart boundary missing");
    const std::string delimiter = "--" + boundary;
    size_t pos = body.find(delimiter);
    if (pos == std::string::npos) return fail("multipart body has no boundary line");
    pos += delimiter.size();
    while (true) {
        if (body.compare(pos, 2, "--") == 0) return true;  // closing delimiter
        if (body.compare(pos, 2, "\r\n") != 0) return fail("multipart boundary not followed by CRLF");
        pos += 2;
        size_t headerEnd = body.find("\r\n\r\n", pos);
        if (headerEnd == std::string::npos) return fail("multipart part headers not terminated");
        MultipartPart part;
        bool haveDisposition = false;
        for (const std::string& lineRaw : split(body.substr(pos, headerEnd - pos), '\n')) {
            std::string line = lineRaw;
            if (!line.empty() && line.back() == '\r') line.pop_back();
            size_t colon = line.find(':');
            if (colon == std::string::npos) continue;
            std::string name = toLower(trim(line.substr(0, colon)));
            std::string value = trim(line.substr(colon + 1));
            if (name == "content-disposition") {
                haveDisposition = true;
                bool f = false;
                part.name = headerParam(value, "name", &f);
                if (!f) return fail("multipart part without a name");
                part.filename = headerParam(value, "filename", &part.hasFilename);
            } else if (name == "content-type") {
                part.contentType = value;
            }
        }
        if (!haveDisposition) return fail("multipart part without Content-Disposition");
        size_t dataStart = headerEnd + 4;
        size_t next = body.find("\r\n" + delimiter, dataStart);
        if (next == std::string::npos) return fail("multipart part not terminated by a boundary");
        part.data = body.substr(dataStart, next - dataStart);
        out->push_back(std::move(part));
        pos = next + 2 + delimiter.size();
    }
}

std::string cookieValue(const std::string& cookieHeader, const std::string& name, bool* found) {
    *found = false;
    for (const std::string& item : split(cookieHeader, ';')) {
        std::string t = trim(item);
        size_t eq = t.find('=');
        if (eq == std::string::npos) continue;
        if (trim(t.substr(0, eq)) == name) {
            *found = true;
            return trim(t.substr(eq + 1));
        }
    }
    return std::string();
}

std::string md5Hex(const std::string& bytes) {
    ensureGcrypt();
    unsigned char digest[16];
    gcry_md_hash_buffer(GCRY_MD_MD5, digest, bytes.data(), bytes.size());
    return toHex(digest, sizeof digest);
}

std::string randomHex(size_t byteCount) {
    ensureGcrypt();
    std::string buf(byteCount, '\0');
    gcry_create_nonce(reinterpret_cast<unsigned char*>(&buf[0]), byteCount);
    return toHex(reinterpret_cast<const unsigned char*>(buf.data()), buf.size());
}

std::string shanghaiTimeText(int64_t secs) {
    time_t t = static_cast<time_t>(secs + 8 * 3600);
    struct tm tmv;
    gmtime_r(&t, &tmv);
    char buf[80];
    std::snprintf(buf, sizeof buf, "%04d-%02d-%02d %02d:%02d:%02d", tmv.tm_year + 1900,
                  tmv.tm_mon + 1, tmv.tm_mday, tmv.tm_hour, tmv.tm_min, tmv.tm_sec);
    return buf;
}

bool parseShanghaiTimeText(const std::string& text, int64_t* secs) {
    // yyyy-MM-dd HH:mm:ss
    if (text.size() != 19 || text[4] != '-' || text[7] != '-' || text[10] != ' ' || text[13] != ':'
        || text[16] != ':')
        return false;
    if (!allDigits(text, 0, 4) || !allDigits(text, 5, 2) || !allDigits(text, 8, 2)
        || !allDigits(text, 11, 2) || !allDigits(text, 14, 2) || !allDigits(text, 17, 2))
        return false;
    int y = num(text, 0, 4), mo = num(text, 5, 2), d = num(text, 8, 2);
    int h = num(text, 11, 2), mi = num(text, 14, 2), s = num(text, 17, 2);
    if (!validDate(y, mo, d, h, mi, s)) return false;
    *secs = daysFromCivil(y, mo, d) * 86400 + h * 3600 + mi * 60 + s - 8 * 3600;
    return true;
}

bool parseGmtDate(const std::string& text, int64_t* secs) {
    // ddd, dd MMM yyyy hh:mm:ss GMT  (29 characters)
    static const char* days[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
    static const char* months[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                   "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    if (text.size() != 29 || text.compare(3, 2, ", ") != 0 || text[7] != ' ' || text[11] != ' '
        || text[16] != ' ' || text[19] != ':' || text[22] != ':' || text.compare(25, 4, " GMT") != 0)
        return false;
    int wday = -1;
    for (int i = 0; i < 7; ++i)
        if (text.compare(0, 3, days[i]) == 0) wday = i;
    int mo = 0;
    for (int i = 0; i < 12; ++i)
        if (text.compare(8, 3, months[i]) == 0) mo = i + 1;
    if (wday < 0 || mo == 0 || !allDigits(text, 5, 2) || !allDigits(text, 12, 4)
        || !allDigits(text, 17, 2) || !allDigits(text, 20, 2) || !allDigits(text, 23, 2))
        return false;
    int d = num(text, 5, 2), y = num(text, 12, 4);
    int h = num(text, 17, 2), mi = num(text, 20, 2), s = num(text, 23, 2);
    if (!validDate(y, mo, d, h, mi, s)) return false;
    const int64_t dayNumber = daysFromCivil(y, mo, d);
    if (((dayNumber % 7) + 7 + 4) % 7 != wday) return false;  // 1970-01-01 was a Thursday
    *secs = dayNumber * 86400 + h * 3600 + mi * 60 + s;
    return true;
}

bool isValidId(const std::string& id) {
    if (id.empty() || id.size() > 64) return false;
    for (unsigned char c : id)
        if (c > 127 || !(std::isalnum(c) || c == '_' || c == '-')) return false;
    return true;
}

bool isValidUtf8(const std::string& text) {
    size_t i = 0;
    while (i < text.size()) {
        unsigned char c = static_cast<unsigned char>(text[i]);
        size_t len = 0;
        if (c < 0x80) len = 1;
        else if ((c >> 5) == 0x6) len = 2;
        else if ((c >> 4) == 0xe) len = 3;
        else if ((c >> 3) == 0x1e) len = 4;
        else return false;
        if (i + len > text.size()) return false;
        for (size_t k = 1; k < len; ++k)
            if ((static_cast<unsigned char>(text[i + k]) >> 6) != 0x2) return false;
        i += len;
    }
    return true;
}

std::string toLower(std::string text) {
    for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return text;
}

bool startsWith(const std::string& text, const std::string& prefix) {
    return text.size() >= prefix.size() && text.compare(0, prefix.size(), prefix) == 0;
}

bool endsWith(const std::string& text, const std::string& suffix) {
    return text.size() >= suffix.size()
           && text.compare(text.size() - suffix.size(), suffix.size(), suffix) == 0;
}

std::string trim(const std::string& text) {
    size_t b = 0, e = text.size();
    while (b < e && std::isspace(static_cast<unsigned char>(text[b]))) ++b;
    while (e > b && std::isspace(static_cast<unsigned char>(text[e - 1]))) --e;
    return text.substr(b, e - b);
}

std::vector<std::string> split(const std::string& text, char sep) {
    std::vector<std::string> out;
    size_t start = 0;
    while (true) {
        size_t p = text.find(sep, start);
        out.push_back(text.substr(start, p == std::string::npos ? std::string::npos : p - start));
        if (p == std::string::npos) break;
        start = p + 1;
    }
    return out;
}

} // namespace cv_central_sim
