// AgentHttpTransport: how the agent's operation engine moves documents, over the agent's HTTP
// client facade: downloads of materials and resources (at most the engine's file limit),
// multipart uploads of the collected answers, and JSON posts (the question rule). No state
// beyond the limit; any engine thread may call it, several at once. No Origin header is sent.
#pragma once

#include "op/session/doc_transport.h"

#include <cstdint>

namespace cv_agent {

class AgentHttpTransport : public cv_op::IDocTransport {
public:
    // `maxFileBytes` > 0: the most a download may write (the engine's limit); 0: no limit.
    explicit AgentHttpTransport(int64_t maxFileBytes = 0) : maxFileBytes_(maxFileBytes) {}

    bool download(const std::string& url, const std::string& destPath, std::string* error) override;
    bool upload(const cv_op::UploadSpec& file, std::string* responseBody, std::string* error) override;
    bool postJson(const std::string& url, const nlohmann::json& body, const std::map<std::string, std::string>& headers,
                  std::string* responseBody, std::string* error) override;

private:
    int64_t maxFileBytes_;
};

} // namespace cv_agent
