// Multipart uploads and query strings for the upload and gate tests.
#pragma once

#include "tests/support/agent_signing.h"

#include <httplib.h>

#include <string>
#include <utility>
#include <vector>

namespace ctltest {

using Query = std::vector<std::pair<std::string, std::string>>;

inline std::string percent(const std::string& s) {
    static const char* hex = "0123456789ABCDEF";
    std::string out;
    for (unsigned char c : s) {
        if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~') {
            out.push_back(static_cast<char>(c));
        } else {
            out.push_back('%');
            out.push_back(hex[c >> 4]);
            out.push_back(hex[c & 15]);
        }
    }
    return out;
}

inline std::string withQuery(const std::string& path, const Query& query) {
    std::string out = path;
    char sep = '?';
    for (const auto& kv : query) {
        out += sep + percent(kv.first) + "=" + percent(kv.second);
        sep = '&';
    }
    return out;
}

// POSTs one file as the multipart field "fileToUpload" (no file part when fileName and content
// are both empty), the fields in the query string.
inline httplib::Result postFile(httplib::Client& client, const std::string& path, const Query& query,
                                const std::string& fileName, const std::string& content) {
    httplib::MultipartFormDataItems items;
    if (!fileName.empty() || !content.empty())
        items.push_back({"fileToUpload", content, fileName, "application/octet-stream"});
    else
        items.push_back({"note", "none", "", ""});
    return client.Post(withQuery(path, query).c_str(), items);
}

// The same upload as the agent's engine sends it: the fields as multipart text parts and the
// request signed for the fields' token (no token: unsigned); `headers` go with it.
inline httplib::Result postAgentFile(httplib::Client& client, const std::string& path, const Query& fields,
                                     const std::string& fileName, const std::string& content,
                                     httplib::Headers headers = {}) {
    std::string contentType;
    const std::string body = cv_test::multipartBody(fields, "fileToUpload", fileName, content, &contentType);
    std::string token;
    for (const auto& kv : fields)
        if (kv.first == "token") token = kv.second;
    if (!token.empty())
        for (const auto& h : cv_test::agentSignature("POST", path, body, token)) headers.insert(h);
    return client.Post(path.c_str(), headers, body, contentType.c_str());
}

} // namespace ctltest
