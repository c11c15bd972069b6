// Encodings the simulated platform speaks: strict base64 (standard and URL-safe), URL-encoded
// form bodies, multipart bodies, cookies, digests, random ids and the platform's time texts.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace cv_central_sim {

// Base64 with padding. Decoding is strict: the other alphabet's characters, missing padding,
// white space or a length that is not a multiple of four are refused with a reason.
std::string base64Encode(const std::string& bytes, bool urlSafe = false);
bool base64Decode(const std::string& text, bool urlSafe, std::string* out, std::string* error);

// One field of an application/x-www-form-urlencoded body, in the order received.
struct FormField {
    std::string name;
    std::string value;
};

// Parses a URL-encoded form body. Refuses bytes that an URL-encoding serializer never emits
// (raw spaces, non-ASCII bytes, reserved characters other than "&" and "="), broken percent
// escapes and empty items. An empty body gives no fields.
bool parseFormBody(const std::string& body, std::vector<FormField>* out, std::string* error);

// The application/x-www-form-urlencoded serializer: space as "+", every byte other than ASCII
// letters, digits and "*", "-", ".", "_" percent-encoded.
std::string formEncode(const std::string& text);

// Lenient decoding of a query string (used for control calls and the session check).
std::vector<FormField> parseQuery(const std::string& query);
std::string percentDecode(const std::string& text, bool plusIsSpace);

struct MultipartPart {
    std::string name;
    std::string filename;      // empty for a text part
    bool hasFilename = false;
    std::string contentType;
    std::string data;
};

// Parses a multipart/form-data body given its Content-Type header value.
bool parseMultipart(const std::string& contentType, const std::string& body,
                    std::vector<MultipartPart>* out, std::string* error);

// Value of one cookie in a Cookie header; found tells whether it was present.
std::string cookieValue(const std::string& cookieHeader, const std::string& name, bool* found);

std::string md5Hex(const std::string& bytes);
std::string randomHex(size_t byteCount);

// The platform's time texts, "yyyy-MM-dd HH:mm:ss", always in Asia/Shanghai (UTC+8, no daylight
// saving time since 1991), whatever the process's TZ.
std::string shanghaiTimeText(int64_t secs);
bool parseShanghaiTimeText(const std::string& text, int64_t* secs);

// The Upyun policy date, "ddd, dd MMM yyyy hh:mm:ss GMT".
bool parseGmtDate(const std::string& text, int64_t* secs);

// The console's id rule: 1 to 64 characters of ASCII letters, digits, "_" and "-".
bool isValidId(const std::string& id);

bool isValidUtf8(const std::string& text);
std::string toLower(std::string text);
bool startsWith(const std::string& text, const std::string& prefix);
bool endsWith(const std::string& text, const std::string& suffix);
std::string trim(const std::string& text);
std::vector<std::string> split(const std::string& text, char sep);

} // namespace cv_central_sim
