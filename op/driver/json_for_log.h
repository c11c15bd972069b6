// JSON values as they appear in log lines.
#pragma once

#include <nlohmann/json.hpp>

#include <cstddef>
#include <string>

namespace cv_op {

// The compact JSON text of a value (non-ASCII as UTF-8); longer than `limit` bytes: the first
// `limit` bytes and "..."; "<unprintable>" when it cannot be written (invalid UTF-8 in a string).
std::string jsonForLog(const nlohmann::json& value, size_t limit);

} // namespace cv_op
