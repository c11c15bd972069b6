// Typed reads of structured answers. A key that is present with another JSON type than the one
// asked for raises the JSON library's type error, which leaves the scorer.
#pragma once

#include "common/bounded_json.h"

#include <nlohmann/json.hpp>

#include <string>

namespace cv_question {
namespace scoring {
namespace json_fields {

using json = nlohmann::json;

// Strict parse (no comments, nothing after the value, valid UTF-8, nesting at most
// cv_common::kMaxJsonDepth); discarded on error.
inline json parseStrict(const std::string& text) {
    return cv_common::parseBoundedJson(text);
}

[[noreturn]] inline void typeError(const json& j, const char* key, const char* wanted) {
    throw json::type_error::create(
        302, std::string("type must be ") + wanted + " at key '" + key + "', but is " + j.type_name(), &j);
}

inline void requireObject(const json& j, const char* key) {
    if (!j.is_object())
        throw json::type_error::create(
            306, std::string("cannot read key '") + key + "' of " + j.type_name(), &j);
}

// A JSON number (not a boolean); def when the key is missing.
inline double numberOr(const json& obj, const char* key, double def) {
    requireObject(obj, key);
    const auto it = obj.find(key);
    if (it == obj.end())
        return def;
    if (!it->is_number())
        typeError(*it, key, "number");
    return it->get<double>();
}

inline std::string stringOr(const json& obj, const char* key, const std::string& def) {
    requireObject(obj, key);
    const auto it = obj.find(key);
    if (it == obj.end())
        return def;
    if (!it->is_string())
        typeError(*it, key, "string");
    return it->get<std::string>();
}

inline bool booleanAt(const json& obj, const char* key) {
    requireObject(obj, key);
    const auto it = obj.find(key);
    if (it == obj.end() || !it->is_boolean())
        typeError(it == obj.end() ? obj : *it, key, "boolean");
    return it->get<bool>();
}

// Compact text with keys in ascending byte order; invalid UTF-8 is replaced, never thrown.
inline std::string dumpCompact(const json& j) {
    return j.dump(-1, ' ', false, json::error_handler_t::replace);
}

} // namespace json_fields
} // namespace scoring
} // namespace cv_question
