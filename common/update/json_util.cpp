#include "common/update/json_util.h"

#include <climits>

namespace cv_update {

bool parseJson(const std::string& text, nlohmann::json& out, std::string* error) {
    try {
        out = nlohmann::json::parse(text);
        return true;
    } catch (const nlohmann::json::exception& e) {
        if (error) *error = e.what();
        return false;
    }
}

bool jsonInteger(const nlohmann::json& value, int64_t& out) {
    if (value.is_number_unsigned()) {
        const uint64_t v = value.get<uint64_t>();
        out = v > static_cast<uint64_t>(INT64_MAX) ? INT64_MAX : static_cast<int64_t>(v);
        return true;
    }
    if (value.is_number_integer()) {
        out = value.get<int64_t>();
        return true;
    }
    return false;
}

std::string prettyJson(const nlohmann::ordered_json& value) {
    return value.dump(2, ' ', false, nlohmann::json::error_handler_t::replace) + "\n";
}

} // namespace cv_update
