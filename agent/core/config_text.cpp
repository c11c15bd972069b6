#include "agent/core/config_text.h"

namespace cv_agent {

namespace {

bool isBlank(char c) { return c == ' ' || c == '\t' || c == '\r'; }

// The INI text of a scalar, false for a type that is never written.
bool scalarText(const nlohmann::json& v, std::string* out) {
    if (v.is_string()) *out = v.get<std::string>();
    else if (v.is_boolean()) *out = v.get<bool>() ? "true" : "false";
    else if (v.is_number_unsigned()) *out = std::to_string(v.get<unsigned long long>());
    else if (v.is_number_integer()) *out = std::to_string(v.get<long long>());
    else return false;
    return true;
}

} // namespace

std::string trimBlank(const std::string& text) {
    size_t b = 0;
    size_t e = text.size();
    while (b < e && isBlank(text[b])) ++b;
    while (e > b && isBlank(text[e - 1])) --e;
    return text.substr(b, e - b);
}

void writeIniSection(std::ostream& out, const std::string& name, const nlohmann::json& object) {
    if (!object.is_object() || object.empty()) return;
    out << "[" << name << "]\n";
    for (auto it = object.begin(); it != object.end(); ++it) {
        std::string text;
        if (scalarText(it.value(), &text)) out << it.key() << "=" << text << "\n";
    }
    out << "\n";
}

void writeIniKey(std::ostream& out, const std::string& key, const nlohmann::json& value) {
    if (value.is_string() && value.get<std::string>().empty()) return;
    std::string text;
    if (scalarText(value, &text)) out << key << "=" << text << "\n";
}

} // namespace cv_agent
