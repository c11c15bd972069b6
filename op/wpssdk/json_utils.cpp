#include "op/wpssdk/json_utils.h"

#include "common/bounded_json.h"
#include "op/wpssdk/sdk_log.h"

#include <limits>

namespace cv_wpssdk {
namespace json_utils {


bool parseStrict(const std::string& text, nlohmann::json* out, std::string* error) {
    if (!cv_common::jsonNestingWithin(text, kMaxDepth)) {
        if (error) *error = "nesting deeper than " + std::to_string(kMaxDepth) + " levels";
        return false;
    }
    try {
        *out = nlohmann::json::parse(text, nullptr, true, false);
        return true;
    } catch (const std::exception& e) {
        if (error) *error = e.what();
        return false;
    }
}

nlohmann::json parseJson(const std::string& text) {
    nlohmann::json value;
    std::string error;
    if (parseStrict(text, &value, &error)) return value;
    WPSSDK_LOG << "[json_utils] parseJson failed: " << error;
    return nlohmann::json();
}

std::string getString(const nlohmann::json& json, const std::string& key, const std::string& fallback) {
    if (!json.is_object()) return fallback;
    auto it = json.find(key);
    if (it == json.end() || !it->is_string()) return fallback;
    return it->get<std::string>();
}

int getInt(const nlohmann::json& json, const std::string& key, int fallback) {
    if (!json.is_object()) return fallback;
    auto it = json.find(key);
    if (it == json.end()) return fallback;
    if (it->is_number_unsigned()) {
        const auto v = it->get<uint64_t>();
        return v <= static_cast<uint64_t>(std::numeric_limits<int>::max()) ? static_cast<int>(v) : fallback;
    }
    if (it->is_number_integer()) {
        const auto v = it->get<int64_t>();
        if (v < std::numeric_limits<int>::min() || v > std::numeric_limits<int>::max()) return fallback;
        return static_cast<int>(v);
    }
    return fallback;
}

std::string dumpCompact(const nlohmann::json& json) {
    return json.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

} // namespace json_utils
} // namespace cv_wpssdk
