#include "agent/relay/agent_http_transport.h"

#include "agent/core/config_loader.h"
#include "agent/core/reverse_proxy.h"
#include "agent/relay/teacher_api.h"
#include "common/cv_http.h"

namespace cv_agent {

namespace {

constexpr int kTransportTimeoutMs = 120000;

void setText(std::string* out, const std::string& text) {
    if (out) *out = text;
}

// The reply body with the material placeholder replaced by the current teacher base.
std::string rewritten(const std::string& body) {
    std::string text = body;
    rewriteAssetBase(text, ConfigLoader::instance().teacherBaseUrl());
    return text;
}

// No call of the engine carries a page's Origin.
bool isOrigin(const std::string& name) {
    static const char kOrigin[] = "origin";
    if (name.size() != 6) return false;
    for (size_t i = 0; i < 6; ++i) {
        char c = name[i];
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
        if (c != kOrigin[i]) return false;
    }
    return true;
}

// The engine's calls to the console's operation routes carry the agent's signature.
bool toTeacher(const std::string& url) {
    const std::string base = ConfigLoader::instance().teacherBaseUrl();
    return !base.empty() && url.compare(0, base.size(), base) == 0 &&
           (url.size() == base.size() || url[base.size()] == '/' || url[base.size()] == '?');
}

std::string tokenOf(const nlohmann::json& body) {
    auto it = body.is_object() ? body.find("token") : body.end();
    return it != body.end() && it->is_string() ? it->get<std::string>() : std::string();
}

} // namespace

bool AgentHttpTransport::download(const std::string& url, const std::string& destPath, std::string* error) {
    if (url.empty() || destPath.empty()) {
        setText(error, "download: empty url or destPath");
        return false;
    }
    cv_common::Http::Call call = cv_common::Http::Call::download(url);
    call.timeout(kTransportTimeoutMs).saveTo(destPath);
    if (maxFileBytes_ > 0) call.maxBytes(maxFileBytes_);
    const cv_common::Http::Response r = call.execute();
    if (r.errorType != cv_common::Http::NoError) {
        setText(error, transportErrorText(r, "download", url));
        return false;
    }
    return true;
}

bool AgentHttpTransport::upload(const cv_op::UploadSpec& file, std::string* responseBody, std::string* error) {
    if (file.url.empty() || file.filePath.empty()) {
        setText(error, "upload: empty url or filePath");
        return false;
    }
    cv_common::Http::Call call = cv_common::Http::Call::upload(file.url);
    call.timeout(kTransportTimeoutMs);
    for (const auto& field : file.fields) call.formField(field.first, field.second);   // std::map: ascending
    for (const auto& header : file.headers)
        if (!isOrigin(header.first)) call.header(header.first, header.second);
    call.formFile(file.fileField.empty() ? std::string("fileToUpload") : file.fileField, file.filePath);
    if (toTeacher(file.url)) {
        const auto token = file.fields.find("token");
        call.sign(teacherSigner(token != file.fields.end() ? token->second : std::string()));
    }
    const cv_common::Http::Response r = call.execute();
    if (responseBody) *responseBody = rewritten(r.body);
    if (r.errorType != cv_common::Http::NoError) {
        setText(error, transportErrorText(r, "upload", file.url));
        return false;
    }
    return true;
}

bool AgentHttpTransport::postJson(const std::string& url, const nlohmann::json& body,
                                  const std::map<std::string, std::string>& headers, std::string* responseBody,
                                  std::string* error) {
    if (url.empty()) {
        setText(error, "postJson: empty url");
        return false;
    }
    cv_common::Http::Call call = cv_common::Http::Call::post(url);
    call.timeout(kTransportTimeoutMs).jsonBody(body);
    for (const auto& header : headers)
        if (!isOrigin(header.first)) call.header(header.first, header.second);
    if (toTeacher(url)) call.sign(teacherSigner(tokenOf(body)));
    const cv_common::Http::Response r = call.execute();
    if (responseBody) *responseBody = rewritten(r.body);
    if (r.errorType != cv_common::Http::NoError) {
        setText(error, transportErrorText(r, "post", url));
        return false;
    }
    return true;
}

} // namespace cv_agent
