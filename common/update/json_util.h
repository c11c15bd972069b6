// Small JSON helpers of the update code: parsing with the parser's message, integers as the
// update files define them, and the two-space, line-feed-terminated form of the files shared with
// the updater program.
#pragma once

#include <nlohmann/json.hpp>

#include <cstdint>
#include <string>

namespace cv_update {

// Strict JSON (no comments). False with the parser's own message on a syntax error.
bool parseJson(const std::string& text, nlohmann::json& out, std::string* error = nullptr);

// A JSON number without fraction or exponent, signed or unsigned (unsigned values above the
// int64 maximum give that maximum).
bool jsonInteger(const nlohmann::json& value, int64_t& out);

// dump(2) followed by "\n"; bytes that are not UTF-8 in strings become U+FFFD.
std::string prettyJson(const nlohmann::ordered_json& value);

} // namespace cv_update
