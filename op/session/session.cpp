#include "op/session/session.h"

#include "common/cv_log.h"
#include "common/mask_url_secrets.h"

namespace cv_op {

namespace {

template <class T>
T memberOr(const nlohmann::json& record, const char* key, T fallback) {
    auto it = record.find(key);
    if (it == record.end()) return fallback;
    try {
        return it->get<T>();
    } catch (const std::exception&) {
        return fallback;
    }
}

} // namespace

void Session::bumpRev() {
    ++rev;
    changed.notify_all();
}

void Session::storeResult(const nlohmann::json& value) {
    result = value;
    hasResult = true;
    ++resultSeq;
    assessInFlight = false;
}

void Session::setError(const std::string& msgKey, const std::string& detail, const std::string& event) {
    std::string id;
    {
        std::lock_guard<std::mutex> g(lock);
        if (!msgKey.empty()) {
            lastError = msgKey;
            lastErrorDetail = detail;
        } else if (!detail.empty()) {
            lastErrorDetail = detail;
        }
        lastEvent = event;
        bumpRev();
        id = sid;
    }
    std::string line = "[op_session] " + event + " sid=" + id;
    if (!msgKey.empty()) line += " msgKey=" + msgKey;
    if (!detail.empty()) line += " detail=" + cv_common::hideUrlSecrets(detail);
    CVLOG_WARN << line;
}

std::string Session::assetError(const std::string& role) {
    std::lock_guard<std::mutex> g(lock);
    auto it = assets.find(role);
    if (it == assets.end() || !it->second.is_object()) return std::string();
    return memberOr<std::string>(it->second, "error", "");
}

bool Session::assetUploaded(const std::string& role) {
    std::lock_guard<std::mutex> g(lock);
    auto it = assets.find(role);
    return it != assets.end() && it->second.is_object() && memberOr<std::string>(it->second, "uploadState", "") == "ok";
}

std::string Session::lastErrorCopy() {
    std::lock_guard<std::mutex> g(lock);
    return lastError;
}

nlohmann::json Session::assetsJson() const {
    nlohmann::json out = nlohmann::json::array();
    for (const auto& entry : assets) {
        const nlohmann::json& record = entry.second;
        nlohmann::json item = nlohmann::json::object();
        item["role"] = entry.first;
        if (!record.is_object()) {
            item["name"] = "";
            item["size"] = 0;
            item["uploadState"] = "none";
            item["uploadSeq"] = 0;
            item["savedAt"] = 0;
            out.push_back(std::move(item));
            continue;
        }
        // What the engine reports names no credential; the record keeps the URL as it is.
        const std::string url = memberOr<std::string>(record, "url", "");
        if (!url.empty()) item["url"] = cv_common::hideUrlSecrets(url);
        item["name"] = memberOr<std::string>(record, "name", "");
        item["size"] = memberOr<int64_t>(record, "size", 0);
        item["uploadState"] = memberOr<std::string>(record, "uploadState", "none");
        item["uploadSeq"] = memberOr<uint64_t>(record, "uploadSeq", 0);
        item["savedAt"] = memberOr<int64_t>(record, "savedAt", 0);
        const std::string error = memberOr<std::string>(record, "error", "");
        if (!error.empty()) item["error"] = error;
        out.push_back(std::move(item));
    }
    return out;
}

nlohmann::json Session::statusJson() const {
    nlohmann::json s = nlohmann::json::object();
    s["sid"] = sid;
    s["runId"] = runId;
    s["mode"] = modeName(mode);
    s["state"] = stateName(state);
    s["questionId"] = questionId;
    s["questionType"] = questionType;
    s["lastEvent"] = lastEvent;
    s["lastError"] = lastError;
    s["rev"] = rev;
    s["uploadSeq"] = uploadSeq;
    if (!lastErrorDetail.empty()) s["lastErrorDetail"] = cv_common::hideUrlSecrets(lastErrorDetail);
    s["closeReason"] = closeReason;
    s["assets"] = assetsJson();
    if (hasResult) s["result"] = result;
    return s;
}

} // namespace cv_op
