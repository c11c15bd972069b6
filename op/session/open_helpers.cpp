#include "op/session/open_helpers.h"

#include "common/cv_encrypt.h"
#include "common/cv_log.h"
#include "common/cv_zip.h"
#include "common/key_store.h"
#include "common/legacy_doc.h"
#include "op/session/op_fs.h"
#include "op/session/op_http.h"

namespace cv_op {

namespace {

bool endsWithEnz(const std::string& s) {
    return s.size() >= 4 && (s.compare(s.size() - 4, 4, ".enz") == 0 || s.compare(s.size() - 4, 4, "_enz") == 0);
}

bool isAsciiAlnum(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'); }

} // namespace

bool isEnzName(const std::string& name) { return endsWithEnz(name); }

bool decryptEnz(const std::string& path, std::string* plainPath, std::string* error) {
    if (plainPath) *plainPath = path;
    if (!isEnzName(path)) return true;
    const std::string plain = path.substr(0, path.size() - 4);
    cv_common::KeyStore& keys = cv_common::KeyStore::instance();
    keys.init();
    bool ok = cv_common::CvEncrypt::decryptFile(path, plain, keys.documentKey());
    if (!ok) {
        ok = cv_common::LegacyDoc::decodeFile(path, plain);
        if (ok) CVLOG_INFO << "[op_session] decrypt legacy v2 file=" + path;
    }
    if (!ok) {
        CVLOG_ERROR << "[op_session] decrypt failed (gcm+legacy), file=" + path;
        fs::removeIfExists(plain);
        if (error) *error = "decrypt_failed";
        return false;
    }
    fs::removeIfExists(path);
    if (plainPath) *plainPath = plain;
    return true;
}

std::string urlFileExtension(const std::string& url) {
    const size_t sep = url.find_last_of("/\\");
    const std::string segment = sep == std::string::npos ? url : url.substr(sep + 1);
    const size_t dot = segment.rfind('.');
    if (dot == std::string::npos) return std::string();
    const std::string ext = segment.substr(dot);
    if (ext.size() < 2 || ext.size() > 9) return std::string();
    for (size_t i = 1; i < ext.size(); ++i) {
        if (!isAsciiAlnum(ext[i])) return std::string();
    }
    return ext;
}

std::string urlInnerExtension(const std::string& url) {
    std::string cut = url.substr(0, url.find_first_of("?#"));
    if (endsWithEnz(cut)) cut.resize(cut.size() - 4);
    return urlFileExtension(cut);
}

std::string downloadSuffix(const std::string& url, int32_t questionType) {
    const std::string cut = url.substr(0, url.find_first_of("?#"));
    const bool encrypted = endsWithEnz(cut);
    std::string ext = urlInnerExtension(url);
    if (ext.empty()) {
        if (!encrypted) return std::string();
        ext = defaultExtensionForType(questionType);
    }
    return "." + ext.substr(1) + (encrypted ? "_enz" : "");
}

bool extractResourceZip(const std::string& zipPath, const std::string& destDir, int64_t maxEntries,
                        uint64_t maxTotalBytes, uint64_t maxRatio, std::string* error) {
    const std::vector<std::string> entries = cv_common::CvZip::list(zipPath);
    if (entries.empty()) {
        if (error) *error = "zip empty or unreadable";
        return false;
    }
    if (maxEntries > 0 && static_cast<int64_t>(entries.size()) > maxEntries) {
        if (error) *error = "zip entry count exceeds limit";
        return false;
    }
    cv_common::CvZip::ExtractLimits limits;
    limits.maxTotalBytes = maxTotalBytes;
    limits.maxRatio = maxRatio;
    std::string err;
    if (!cv_common::CvZip::extract(zipPath, destDir, limits, &err)) {
        if (error) *error = err.empty() ? "zip extract failed" : err;
        return false;
    }
    return true;
}

bool ruleFromReply(const std::string& response, std::string* rule) {
    using nlohmann::json;
    json parsed;
    json candidate;
    if (!parseJsonText(response, &parsed)) {
        if (!response.empty()) candidate = response;
    } else if (parsed.is_object() && parsed.contains("data")) {
        std::string code;
        auto c = parsed.find("code");
        if (c != parsed.end()) {
            if (c->is_string()) code = c->get<std::string>();
            else if (c->is_number_unsigned()) code = std::to_string(c->get<uint64_t>());
            else if (c->is_number_integer()) code = std::to_string(c->get<int64_t>());
        }
        if (!code.empty() && code != "0") return false;
        candidate = parsed["data"];
    } else {
        candidate = parsed;
    }
    if (!isEmptyJson(candidate) && candidate.is_object() && candidate.contains("ruleString")) {
        candidate = candidate["ruleString"];
    }
    if (isEmptyJson(candidate)) return false;
    if (rule) {
        *rule = candidate.is_string() ? candidate.get<std::string>()
                                      : candidate.dump(-1, ' ', false, json::error_handler_t::replace);
    }
    return true;
}

bool isEmptyJson(const nlohmann::json& value) {
    if (value.is_null()) return true;
    if (value.is_string()) return value.get_ref<const std::string&>().empty();
    if (value.is_object() || value.is_array()) return value.empty();
    return false;
}

} // namespace cv_op
