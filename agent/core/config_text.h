// Text helpers of the agent configuration: trimming values, and writing JSON values as INI lines.
#pragma once

#include <nlohmann/json.hpp>

#include <ostream>
#include <string>

namespace cv_agent {

// The text without leading and trailing spaces, tabs and carriage returns (a line feed stays).
std::string trimBlank(const std::string& text);

// Nothing unless `object` is an object with members. Otherwise "[name]", one "key=value" line per
// member in key order (a string as is, also when empty; a boolean as true or false; an integer in
// decimal; other types skipped) and one blank line.
void writeIniSection(std::ostream& out, const std::string& name, const nlohmann::json& object);

// One "key=value" line: a non-empty string, a boolean or an integer; anything else writes nothing.
void writeIniKey(std::ostream& out, const std::string& key, const nlohmann::json& value);

} // namespace cv_agent
