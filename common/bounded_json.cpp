#include "common/bounded_json.h"

namespace cv_common {

bool jsonNestingWithin(const char* data, size_t size, int maxDepth)
{
    int depth = 0;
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
            if (++depth > maxDepth) return false;
            break;
        case ']':
        case '}':
            if (depth > 0) --depth;
            break;
        default:
            break;
        }
    }
    return true;
}

nlohmann::json parseBoundedJson(std::string_view text, std::string* error)
{
    if (!jsonNestingWithin(text)) {
        if (error) *error = "nesting deeper than " + std::to_string(kMaxJsonDepth);
        return nlohmann::json(nlohmann::json::value_t::discarded);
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
