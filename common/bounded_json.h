// Bounded JSON: every reader of JSON from outside the program (request bodies, replies of the
// platform and the agents, student answers) parses through here. Before any parser builds a tree,
// one cheap scan of the text refuses, as a parse error:
//   - objects and arrays nested deeper than kMaxJsonDepth, so no recursive copy, dump or
//     destruction of such a tree can exhaust the stack;
//   - more values than the caller allows, so a small text cannot make a tree many times its size
//     (a body of a few MiB of "[[],[]," is millions of values). Request bodies allow
//     kMaxRequestJsonValues; replies of the platform and stored documents (papers, rosters)
//     kMaxDocumentJsonValues, far more than any exam holds.
//
//   nlohmann::json doc = cv_common::parseBoundedJson(body, &err, cv_common::kMaxRequestJsonValues);
//   if (doc.is_discarded()) ... not JSON, nested too deep or too many values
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

// Values (objects, arrays, member values and array elements, the top-level value included) that
// one request body may hold: an operation question's graded items and the largest teacher
// settings hold a few thousand.
constexpr size_t kMaxRequestJsonValues = 20000;
// Values of a platform reply or a stored document: an exam's paper, questions and roster together
// hold well under a million.
constexpr size_t kMaxDocumentJsonValues = 16000000;

enum class JsonBoundsScan {
    Within,
    TooDeep,          // an object or array deeper than the depth allowed
    TooManyValues,    // more values than allowed
};

// One pass over `text`: brackets and commas inside strings (escapes included) do not count, and
// nothing else about the text is judged. Values are counted from the brackets and commas (one
// for the top level, one per object or array, one per comma), an upper bound of the values a
// parser builds.
JsonBoundsScan scanJsonBounds(const char* data, size_t size, int maxDepth, size_t maxValues);

// True when no object or array of `text` lies deeper than `maxDepth`.
bool jsonNestingWithin(const char* data, size_t size, int maxDepth = kMaxJsonDepth);
inline bool jsonNestingWithin(std::string_view text, int maxDepth = kMaxJsonDepth) {
    return jsonNestingWithin(text.data(), text.size(), maxDepth);
}

// The strict parse (no comments, nothing after the value, valid UTF-8) of a text that passed
// scanJsonBounds (kMaxJsonDepth, maxValues); a discarded value (is_discarded()) otherwise.
// `error` (optional) gets "nesting deeper than 64", "more than <maxValues> values" or "not valid
// JSON", and is cleared on success.
nlohmann::json parseBoundedJson(std::string_view text, std::string* error = nullptr,
                                size_t maxValues = kMaxDocumentJsonValues);

} // namespace cv_common
