// Requests signed as the student agent signs its operation calls (common/agent_mac.h), for the
// tests that play the agent against a console: the key store's agent MAC key (the built-in one
// unless the process's store holds another), counters above every earlier one of the process.
#pragma once

#include "common/agent_mac.h"
#include "common/key_store.h"
#include "common/sm_crypto.h"

#include <httplib.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace cv_test {

inline uint64_t nextAgentCounter() {
    static std::atomic<uint64_t> counter{static_cast<uint64_t>(
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
            .count())};
    return ++counter;
}

// The two signature headers for a request of `token`; a key given (not empty) replaces the store's.
inline httplib::Headers agentSignature(const std::string& method, const std::string& target, const std::string& body,
                                       const std::string& token, uint64_t counter = 0,
                                       const std::string& key = std::string()) {
    cv_common::KeyStore& keys = cv_common::KeyStore::instance();
    keys.init();
    httplib::Headers out;
    for (const auto& h : cv_common::agent_mac::sign(key.empty() ? keys.agentMacKey() : key, method, target, body, token,
                                                    counter ? counter : nextAgentCounter()))
        out.emplace(h.first, h.second);
    return out;
}

// A multipart/form-data body of text fields and, when fileName or content is not empty, one file
// part `fileField`; `contentType` receives the header value with its boundary.
inline std::string multipartBody(const std::vector<std::pair<std::string, std::string>>& fields,
                                 const std::string& fileField, const std::string& fileName, const std::string& content,
                                 std::string* contentType) {
    const std::string boundary = "----CvTestBoundary7f3a91";
    *contentType = "multipart/form-data; boundary=" + boundary;
    std::string body;
    for (const auto& f : fields)
        body += "--" + boundary + "\r\nContent-Disposition: form-data; name=\"" + f.first + "\"\r\n\r\n" + f.second +
                "\r\n";
    if (!fileName.empty() || !content.empty())
        body += "--" + boundary + "\r\nContent-Disposition: form-data; name=\"" + fileField + "\"; filename=\"" +
                fileName + "\"\r\nContent-Type: application/octet-stream\r\n\r\n" + content + "\r\n";
    return body + "--" + boundary + "--\r\n";
}

} // namespace cv_test
