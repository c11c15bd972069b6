#include "agent/relay/teacher_api.h"

#include "agent/core/config_loader.h"
#include "agent/core/request_log.h"
#include "agent/core/reverse_proxy.h"
#include "agent/relay/local_api_reply.h"
#include "agent/relay/op_request.h"
#include "common/cv_log.h"
#include "common/key_store.h"
#include "common/mask_url_secrets.h"

#include <httplib.h>

namespace cv_agent {

using nlohmann::json;

namespace {

constexpr size_t kLogBodyLimit = 4096;
constexpr size_t kSnippetBytes = 512;
constexpr int kTeacherRetryPauseMs = 200;

std::string compactJson(const json& value) { return value.dump(-1, ' ', false, json::error_handler_t::replace); }

std::string percentEncode(const std::string& text) {
    static const char* kHex = "0123456789ABCDEF";
    std::string out;
    for (unsigned char c : text) {
        if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
            c == '_' || c == '~') {
            out.push_back(static_cast<char>(c));
        } else {
            out.push_back('%');
            out.push_back(kHex[c >> 4]);
            out.push_back(kHex[c & 15]);
        }
    }
    return out;
}

// A material URL on the teacher host under /urlfile/, with the owner's parameters for the gate.
std::string withOwnerParams(const std::string& url, const OpCtx& record) {
    const std::string teacherHost = ConfigLoader::instance().teacherHost();
    if (url.empty() || teacherHost.empty() || urlHost(url) != teacherHost) return url;
    if (urlPath(url).compare(0, 9, "/urlfile/") != 0) return url;
    std::string out = url;
    std::string fragment;
    const size_t hash = out.find('#');
    if (hash != std::string::npos) {
        fragment = out.substr(hash);
        out.resize(hash);
    }
    out += out.find('?') == std::string::npos ? "?" : "&";
    out += "serviceId=" + percentEncode(record.serviceId) + "&studentCode=" + percentEncode(record.studentCode) +
           "&token=" + percentEncode(record.token);
    return out + fragment;
}

std::string memberText(const json& object, const char* key, bool anyType) {
    auto it = object.find(key);
    if (it == object.end()) return std::string();
    if (it->is_string()) return it->get<std::string>();
    return anyType ? compactJson(*it) : std::string();
}

} // namespace

cv_common::agent_mac::MacCounter& agentMacCounter() {
    static cv_common::agent_mac::MacCounter* counter = new cv_common::agent_mac::MacCounter;
    return *counter;
}

cv_common::Http::Signer teacherSigner(const std::string& token) {
    return [token](const std::string& method, const std::string& target, const std::string& body) {
        cv_common::KeyStore& keys = cv_common::KeyStore::instance();
        keys.init();
        std::vector<cv_common::Http::Header> out;
        for (auto& h : cv_common::agent_mac::sign(keys.agentMacKey(), method, target, body, token,
                                                  agentMacCounter().next()))
            out.push_back(cv_common::Http::Header{h.first, h.second});
        return out;
    };
}

TeacherPostResult postTeacherJson(const std::string& path, const json& body, int timeoutMs, int retries) {
    TeacherPostResult result;
    const std::string base = ConfigLoader::instance().teacherBaseUrl();
    if (base.empty()) {
        CVLOG_WARN << "[op] teacher host not configured; skip POST " << path;
        return result;
    }
    const std::string url = base + path;
    const std::string requestText = compactJson(body);
    const int attempts = (retries < 0 ? 0 : retries > 255 ? 255 : retries) + 1;
    for (int i = 0; i < attempts; ++i) {
        if (i > 0) relaySleepMs(kTeacherRetryPauseMs);
        const cv_common::Http::Response r = cv_common::Http::Call::post(url)
                                                .timeout(timeoutMs)
                                                .jsonBody(body)
                                                .sign(teacherSigner(memberText(body, "token", false)))
                                                .execute();
        result.status = r.httpStatus;
        result.bodyText = r.body;
        rewriteAssetBase(result.bodyText, base);
        if (r.httpStatus > 0) {
            result.reached = true;
            result.json = nullptr;
            if (!result.bodyText.empty()) {
                json parsed;
                if (parseJsonBody(result.bodyText, &parsed)) result.json = std::move(parsed);
            }
            logTeacherApi("POST", url, requestText, result.status, result.bodyText);
            return result;
        }
    }
    logTeacherApi("POST", url, requestText, result.status, result.bodyText);
    return result;
}

void logTeacherFailure(const std::string& name, const std::string& what, const std::string& url, int status,
                       const std::string& bodyText) {
    std::string code, msgKey, msg;
    json parsed;
    if (parseJsonBody(bodyText, &parsed) && parsed.is_object()) {
        code = memberText(parsed, "code", true);
        msgKey = memberText(parsed, "msgKey", false);
        msg = memberText(parsed, "msg", false);
    }
    std::string snippet = redactBodyForLog(bodyText);
    if (snippet.size() > kSnippetBytes) snippet.resize(kSnippetBytes);
    for (char& c : snippet)
        if (c == '\r' || c == '\n') c = ' ';
    auto dash = [](const std::string& s) { return s.empty() ? std::string("-") : s; };
    CVLOG_WARN << "[teacher] " << name << " failed what=" << what << " status=" << status
               << " url=" << cv_common::maskUrlSecrets(url) << " code=" << dash(code) << " msgKey=" << dash(msgKey)
               << " msg=" << dash(msg) << " body=" << snippet;
}

void logTeacherApi(const std::string& method, const std::string& url, const std::string& requestText, int status,
                   const std::string& responseText, const std::string& requestType, const std::string& responseType) {
    CVLOG_DATA("teacher_api") << method << " " << cv_common::maskUrlSecrets(url) << " status=" << status
                              << " req=" << bodyForLog(requestText, kLogBodyLimit, requestType)
                              << " resp=" << bodyForLog(responseText, kLogBodyLimit, responseType);
}

json buildEngineOpenBody(const OpCtx& record, const std::string& content) {
    const std::string base = ConfigLoader::instance().teacherBaseUrl();
    json body = json::object();
    body["sid"] = record.sid;
    body["mode"] = "answer";
    body["questionType"] = record.effectiveType != 0 ? record.effectiveType : record.questionType;
    body["questionId"] = record.questionId;
    body["questionName"] = record.questionName.empty() ? record.questionId : record.questionName;
    body["content"] = content;
    body["baseContent"] = record.baseContent;
    body["evict"] = true;
    if (!record.materialUrl.empty()) body["materialUrl"] = withOwnerParams(record.materialUrl, record);
    if (!record.resourceUrl.empty()) body["resourceUrl"] = record.resourceUrl;
    if (record.isWps) body["plugin"] = json{{"name", "DorIvuvuro"}, {"url", base + "/web_wps"}};
    if (record.isWps && !record.ruleString.empty()) {
        json rule;
        if (!parseJsonBody(record.ruleString, &rule)) rule = record.ruleString;
        body["answer"] = json{{"ruleString", rule}};
    }
    json auth = json::object();
    auth["serviceId"] = record.serviceId;
    auth["studentCode"] = record.studentCode;
    auth["token"] = record.token;
    auth["subId"] = record.subId;
    auth["questionType"] = record.questionType;
    body["auth"] = json{{"body", auth}};
    if (record.isWps) body["rule"] = json{{"url", base + kOpInfoPath}};
    body["session"] = json{{"maxLifetimeSec", record.ttlSec}};
    if (record.replacedExisting) body["retry"] = true;
    return body;
}

std::string urlHost(const std::string& url) {
    if (url.size() < 3) return std::string();
    const size_t scheme = url.find("://");
    if (scheme == std::string::npos) return std::string();
    std::string rest = url.substr(scheme + 3);
    const size_t cut = rest.find_first_of("/?#");
    if (cut != std::string::npos) rest.resize(cut);
    const size_t at = rest.find('@');
    if (at != std::string::npos) rest = rest.substr(at + 1);
    if (!rest.empty() && rest[0] == '[') {
        const size_t close = rest.find(']');
        if (close != std::string::npos) return rest.substr(0, close + 1);
    }
    const size_t colon = rest.find(':');
    if (colon != std::string::npos) rest.resize(colon);
    return rest;
}

std::string transportErrorText(const cv_common::Http::Response& response, const std::string& op,
                               const std::string& url) {
    if (!response.message.empty()) {
        if (response.httpStatus <= 0) return response.message;
        return response.message + " (HTTP " + std::to_string(response.httpStatus) + ")";
    }
    return op + " failed: " + cv_common::maskUrlSecrets(url);
}

void sendTeacherReply(httplib::Response& response, const TeacherPostResult& result, const std::string& fallbackKey) {
    if (result.json.is_object() && result.json.contains("code")) {
        sendJson(response, result.bodyText);
        return;
    }
    json data = json::object();
    data["status"] = result.status;
    if (fallbackKey == "agent.api.teacherUnreachable") data["teacherHost"] = ConfigLoader::instance().teacherHost();
    sendError(response, fallbackKey, data);
}

} // namespace cv_agent
