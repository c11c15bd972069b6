// JSON helpers of the add-in SDK. Every relay reply and the office suite's authaddin.json are
// parsed through parseStrict, which refuses comments and nesting deeper than kMaxDepth levels.
#pragma once

#include <nlohmann/json.hpp>

#include <string>

namespace cv_wpssdk {
namespace json_utils {

constexpr int kMaxDepth = 64;

// Strict parse of a whole text. False with the parser's error text when it is not JSON.
bool parseStrict(const std::string& text, nlohmann::json* out, std::string* error);

// The parsed text, or JSON null after the line "[json_utils] parseJson failed: " and the
// parser's error text.
nlohmann::json parseJson(const std::string& text);

// The member as text when `json` is an object holding `key` as a text, else fallback.
std::string getString(const nlohmann::json& json, const std::string& key, const std::string& fallback);
// The member when `json` is an object holding `key` as an integer (signed or unsigned) within the
// range of int, else fallback; a floating-point or boolean value counts as absent.
int getInt(const nlohmann::json& json, const std::string& key, int fallback);

// Compact dump (sorted keys, UTF-8 unescaped); bytes that are not UTF-8 are replaced, so it never
// throws.
std::string dumpCompact(const nlohmann::json& json);

} // namespace json_utils
} // namespace cv_wpssdk
