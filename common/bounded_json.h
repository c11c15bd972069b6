// Bounded JSON: every reader of JSON from outside the program (request bodies, replies of the
// platform and the agents, student answers) parses through here. A text whose objects and arrays
// nest deeper than kMaxJsonDepth is refused as a parse error before any parser builds a tree
// from it, so no recursive copy, dump or destruction of such a tree can exhaust the stack.
//
//   nlohmann::json doc = cv_common::parseBoundedJson(body);      // plain C++
//   if (doc.is_discarded()) ... not JSON, or nested too deep
//
//   QJsonParseError err;                                          // Qt: common/qt/bounded_json_qt.h
//   QJsonDocument doc = cv_common_qt::parseBoundedJson(bytes, &err);
#pragma once

#include <nlohmann/json.hpp>

#include <cstddef>
#include <string>
#include <string_view>

namespace cv_common {

// The top-level value is at depth 1 when it is an object or an array.
constexpr int kMaxJsonDepth = 64;

// True when no object or array of `text` lies deeper than `maxDepth`. Brackets inside strings
// (escapes included) do not count; nothing else about the text is judged.
bool jsonNestingWithin(const char* data, size_t size, int maxDepth = kMaxJsonDepth);
inline bool jsonNestingWithin(std::string_view text, int maxDepth = kMaxJsonDepth)
{
    return jsonNestingWithin(text.data(), text.size(), maxDepth);
}

// The strict parse (no comments, nothing after the value, valid UTF-8) of a text that passed
// jsonNestingWithin; a discarded value (is_discarded()) otherwise. `error` (optional) gets
// "nesting deeper than 64" or "not valid JSON", and is cleared on success.
nlohmann::json parseBoundedJson(std::string_view text, std::string* error = nullptr);

} // namespace cv_common
