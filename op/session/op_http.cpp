#include "op/session/op_http.h"

#include "op/session/open_helpers.h"
#include "op/wpssdk/json_utils.h"

#include <chrono>
#include <cstdio>

namespace cv_op {

namespace {

std::string formatDouble(double v) {
    char buf[64];
    std::snprintf(buf, sizeof buf, "%f", v);
    return buf;
}

// A member's text for the flattened maps and jsonText; `haveValue` tells whether it has one.
std::string scalarText(const nlohmann::json& v, bool withBool, bool* haveValue) {
    *haveValue = true;
    if (v.is_string()) return v.get<std::string>();
    if (v.is_number_unsigned()) return std::to_string(v.get<uint64_t>());
    if (v.is_number_integer()) return std::to_string(v.get<int64_t>());
    if (v.is_number_float()) return formatDouble(v.get<double>());
    if (withBool && v.is_boolean()) return v.get<bool>() ? "true" : "false";
    *haveValue = false;
    return std::string();
}

bool isEmptyMember(const nlohmann::json& v) {
    if (v.is_null()) return true;
    if (v.is_string()) return v.get_ref<const std::string&>().empty();
    if (v.is_object() || v.is_array()) return v.empty();
    return false;
}

} // namespace

std::string OpHttpRequest::header(const std::string& name) const {
    auto it = headers.find(name);
    return it == headers.end() ? std::string() : it->second;
}

std::string OpHttpRequest::queryValue(const std::string& name) const {
    auto it = query.find(name);
    return it == query.end() ? std::string() : it->second;
}

OpHttpResponse writeJsonResponse(const nlohmann::json& value, int32_t status) {
    OpHttpResponse r;
    r.status = status;
    r.rawBytes = false;
    r.contentType = "application/json; charset=utf-8";
    r.body = value.dump();
    return r;
}

nlohmann::json makeOpSuccess(const nlohmann::json& payload) {
    nlohmann::json e = nlohmann::json::object();
    e["code"] = "0";
    e["msg"] = "ok";
    e["msgKey"] = "";
    e["data"] = payload.is_null() ? nlohmann::json::object() : payload;
    return e;
}

nlohmann::json makeOpError(const std::string& key, const std::string& detail, const nlohmann::json& payload) {
    nlohmann::json e = nlohmann::json::object();
    e["code"] = "1";
    e["msg"] = detail.empty() ? key : detail;
    e["msgKey"] = key;
    e["data"] = payload.is_null() ? nlohmann::json::object() : payload;
    return e;
}

nlohmann::json makeOpErrorEmpty(const std::string& key, const std::string& detail) {
    return makeOpError(key, detail, nlohmann::json::object());
}

std::string trimSlashes(const std::string& path) {
    size_t b = 0, e = path.size();
    while (b < e && path[b] == '/') ++b;
    while (e > b && path[e - 1] == '/') --e;
    return path.substr(b, e - b);
}

std::string opNameFor(const std::string& method, const std::string& path) {
    if (method == "GET") {
        if (path == "capabilities") return "capabilities";
        if (path == "relay") return "relay";
        if (path == "ques/status" || path == "session") return "session.status";
    } else if (method == "POST") {
        if (path == "ques/open" || path == "session") return "session.open";
        if (path == "ques/close" || path == "session/close") return "session.close";
        if (path == "ques/resource/open") return "resource.open";
        if (path == "ques/resource/upload") return "resource.upload";
        if (path == "session/assess") return "assess";
        if (path == "session/save") return "answer.save";
    }
    return std::string();
}

void pruneStatus(nlohmann::json& status) {
    if (!status.is_object()) return;
    for (const char* key : {"assets", "lastEvent", "lastError", "lastErrorDetail", "closeReason", "result"}) {
        auto it = status.find(key);
        if (it != status.end() && isEmptyMember(*it)) status.erase(it);
    }
}

std::string jsonText(const nlohmann::json& object, const std::string& key) {
    if (!object.is_object()) return std::string();
    auto it = object.find(key);
    if (it == object.end()) return std::string();
    bool have = false;
    return scalarText(*it, false, &have);
}

nlohmann::json jsonObjectMember(const nlohmann::json& object, const std::string& key) {
    if (object.is_object()) {
        auto it = object.find(key);
        if (it != object.end() && it->is_object()) return *it;
    }
    return nlohmann::json::object();
}

void flattenJsonObject(const nlohmann::json& object, std::map<std::string, std::string>& out) {
    if (!object.is_object()) return;
    for (auto it = object.begin(); it != object.end(); ++it) {
        bool have = false;
        std::string text = scalarText(it.value(), true, &have);
        if (have) out[it.key()] = std::move(text);
    }
}

int64_t steadyNowMs() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

bool parseJsonText(const std::string& text, nlohmann::json* out, std::string* error) {
    nlohmann::json value;
    std::string reason;
    if (!cv_wpssdk::json_utils::parseStrict(text, &value, &reason)) {
        if (error) *error = reason;
        return false;
    }
    if (out) *out = std::move(value);
    return true;
}

bool isSidChar(char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' || c == '_' ||
           c == '-';
}

bool isValidSid(const std::string& sid) {
    if (sid.empty() || sid.size() > 64) return false;
    if (sid == "." || sid == "..") return false;
    if (sid.front() == '.' || sid.back() == '.') return false;
    for (char c : sid) {
        if (!isSidChar(c)) return false;
    }
    return true;
}

bool isValidQuestionId(const std::string& id) {
    if (id.empty() || id.size() > 64) return false;
    bool allDots = true;
    for (char c : id) {
        const bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
                        c == '.' || c == '_';
        if (!ok) return false;
        if (c != '.') allDots = false;
    }
    return !allDots;
}

std::string defaultExtensionForType(int32_t type) {
    switch (type) {
    case 21: return ".docx";
    case 22: return ".xlsx";
    case 23: return ".pptx";
    default: return ".zip";
    }
}

bool isLegacyEnzUrl(const std::string& url) {
    const std::string cut = url.substr(0, url.find_first_of("?#"));
    if (!isEnzName(cut)) return false;
    return urlFileExtension(cut.substr(0, cut.size() - 4)).empty();
}

} // namespace cv_op
