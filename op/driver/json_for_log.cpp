#include "op/driver/json_for_log.h"

namespace cv_op {

std::string jsonForLog(const nlohmann::json& value, size_t limit) {
    std::string text;
    try {
        text = value.dump();
    } catch (...) {
        return "<unprintable>";
    }
    if (text.size() > limit) {
        text.resize(limit);
        text += "...";
    }
    return text;
}

} // namespace cv_op
