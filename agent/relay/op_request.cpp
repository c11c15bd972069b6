#include "agent/relay/op_request.h"

#include "common/bounded_json.h"
#include "common/cv_log.h"

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <mutex>

namespace cv_agent {

using nlohmann::json;

namespace {

// The member, or null for a missing one and for a request that is not an object.
const json& memberOf(const json& request, const std::string& key) {
    static const json kNull;
    if (!request.is_object()) return kNull;
    auto it = request.find(key);
    return it == request.end() ? kNull : *it;
}

// An optional sign and at least one decimal digit, the whole text, inside 64 bits.
bool wholeInteger(const std::string& text, long long* out) {
    size_t i = 0;
    if (!text.empty() && (text[0] == '+' || text[0] == '-')) i = 1;
    if (i >= text.size()) return false;
    for (size_t k = i; k < text.size(); ++k)
        if (text[k] < '0' || text[k] > '9') return false;
    errno = 0;
    char* end = nullptr;
    const long long v = std::strtoll(text.c_str(), &end, 10);
    if (errno == ERANGE || !end || *end != '\0') return false;
    *out = v;
    return true;
}

struct StoredSettings {
    std::mutex mu;
    bool stored = false;
    OpRouteSettings settings;
    std::weak_ptr<cv_op::Capability> engine;
};

StoredSettings& stored() {
    static StoredSettings* s = new StoredSettings;
    return *s;
}

} // namespace

bool parseJsonBody(const std::string& text, json* out) {
    json parsed = cv_common::parseBoundedJson(text);
    if (parsed.is_discarded()) return false;
    if (out) *out = std::move(parsed);
    return true;
}

bool readIdText(const json& request, const std::string& key, std::string* out) {
    const json& v = memberOf(request, key);
    std::string text;
    if (v.is_string()) text = v.get<std::string>();
    else if (v.is_number_unsigned()) text = std::to_string(v.get<uint64_t>());
    else if (v.is_number_integer()) text = std::to_string(v.get<int64_t>());
    else if (!v.is_null()) return false;
    if (out) *out = text;
    return true;
}

bool readText(const json& request, const std::string& key, std::string* out) {
    const json& v = memberOf(request, key);
    if (!v.is_null() && !v.is_string()) return false;
    if (out) *out = v.is_string() ? v.get<std::string>() : std::string();
    return true;
}

bool readRawText(const json& request, const std::string& key, std::string* out) {
    const json& v = memberOf(request, key);
    std::string text;
    if (v.is_string()) text = v.get<std::string>();
    else if (!v.is_null()) text = v.dump(-1, ' ', false, json::error_handler_t::replace);
    if (out) *out = text;
    return true;
}

bool readInt(const json& request, const std::string& key, int32_t* out) {
    const json& v = memberOf(request, key);
    long long value = 0;
    if (v.is_number_unsigned()) {
        const uint64_t u = v.get<uint64_t>();
        if (u > static_cast<uint64_t>(INT32_MAX)) return false;
        value = static_cast<long long>(u);
    } else if (v.is_number_integer()) {
        value = v.get<int64_t>();
    } else if (v.is_string()) {
        if (!wholeInteger(v.get<std::string>(), &value)) return false;
    } else {
        return false;
    }
    if (value < INT32_MIN || value > INT32_MAX) return false;
    if (out) *out = static_cast<int32_t>(value);
    return true;
}

bool readLenientBool(const json& value, bool* out) {
    bool result = false;
    if (value.is_boolean()) {
        result = value.get<bool>();
    } else if (value.is_number_unsigned()) {
        result = value.get<uint64_t>() != 0;
    } else if (value.is_number_integer()) {
        result = value.get<int64_t>() != 0;
    } else if (value.is_number_float()) {
        result = value.get<double>() != 0.0;
    } else if (value.is_string()) {
        std::string t = value.get<std::string>();
        for (char& c : t)
            if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
        if (t == "1" || t == "true" || t == "yes") {
            result = true;
        } else if (t.empty() || t == "0" || t == "false" || t == "no") {
            result = false;
        } else {
            long long n = 0;
            if (!wholeInteger(t, &n)) return false;
            result = n != 0;
        }
    } else {
        return false;
    }
    if (out) *out = result;
    return true;
}

bool storeOpRouteSettings(const OpRouteSettings& settings, const std::weak_ptr<cv_op::Capability>& engine) {
    StoredSettings& s = stored();
    std::lock_guard<std::mutex> lock(s.mu);
    if (s.stored) {
        CVLOG_WARN << "[op] route settings already stored; later settings ignored";
        return false;
    }
    s.stored = true;
    s.settings = settings;
    s.engine = engine;
    return true;
}

void setOpRouteSettingsForTest(const OpRouteSettings& settings, const std::weak_ptr<cv_op::Capability>& engine) {
    StoredSettings& s = stored();
    std::lock_guard<std::mutex> lock(s.mu);
    s.stored = true;
    s.settings = settings;
    s.engine = engine;
}

void clearOpRouteSettingsForTest() {
    StoredSettings& s = stored();
    std::lock_guard<std::mutex> lock(s.mu);
    s.stored = false;
    s.settings = OpRouteSettings();
    s.engine.reset();
}

OpRouteSettings opRouteSettings() {
    StoredSettings& s = stored();
    std::lock_guard<std::mutex> lock(s.mu);
    return s.settings;
}

std::shared_ptr<cv_op::Capability> opEngine() {
    StoredSettings& s = stored();
    std::lock_guard<std::mutex> lock(s.mu);
    return s.engine.lock();
}

bool opEngineAlive() { return opEngine() != nullptr; }

} // namespace cv_agent
