#include "common/bounded_json.h"

#include <limits>

namespace cv_common {

JsonBoundsScan scanJsonBounds(const char* data, size_t size, int maxDepth, size_t maxValues) {
    int depth = 0;
    size_t values = 1;
    bool inString = false;
    bool escaped = false;
    for (size_t i = 0; i < size; ++i) {
        const char c = data[i];
        if (inString) {
            if (escaped) {
                escaped = false;
            } else if (c == '\\') {
                escaped = true;
            } else if (c == '"') {
                inString = false;
            }
            continue;
        }
        switch (c) {
        case '"':
            inString = true;
            break;
        case '[':
        case '{':
            if (++depth > maxDepth) return JsonBoundsScan::TooDeep;
            if (++values > maxValues) return JsonBoundsScan::TooManyValues;
            break;
        case ',':
            if (++values > maxValues) return JsonBoundsScan::TooManyValues;
            break;
        case ']':
        case '}':
            if (depth > 0) --depth;
            break;
        default:
            break;
        }
    }
    return JsonBoundsScan::Within;
}

bool jsonNestingWithin(const char* data, size_t size, int maxDepth) {
    return scanJsonBounds(data, size, maxDepth, std::numeric_limits<size_t>::max()) == JsonBoundsScan::Within;
}

nlohmann::json parseBoundedJson(std::string_view text, std::string* error, size_t maxValues) {
    switch (scanJsonBounds(text.data(), text.size(), kMaxJsonDepth, maxValues)) {
    case JsonBoundsScan::TooDeep:
        if (error) *error = "nesting deeper than " + std::to_string(kMaxJsonDepth);
        return nlohmann::json(nlohmann::json::value_t::discarded);
    case JsonBoundsScan::TooManyValues:
        if (error) *error = "more than " + std::to_string(maxValues) + " values";
        return nlohmann::json(nlohmann::json::value_t::discarded);
    case JsonBoundsScan::Within:
        break;
    }
    nlohmann::json doc = nlohmann::json::parse(text.begin(), text.end(), nullptr, /*allow_exceptions=*/false);
    if (error) {
        if (doc.is_discarded()) {
            *error = "not valid JSON";
        } else {
            error->clear();
        }
    }
    return doc;
}

} // namespace cv_common
