// TEMPORARY: the console's document transport of the operation engine, until the console's own
// transport over its HTTP client exists. It keeps its download size limit and refuses every
// transfer with "not available yet".
#pragma once

#include "op/session/doc_transport.h"

#include <cstdint>

namespace cv_mivo {

class MivoDocTransport : public cv_op::IDocTransport {
public:
    void setMaxDownloadBytes(int64_t bytes) { maxDownloadBytes_ = bytes; }
    int64_t maxDownloadBytes() const { return maxDownloadBytes_; }

    bool download(const std::string& url, const std::string& destPath, std::string* error) override;
    bool upload(const cv_op::UploadSpec& spec, std::string* responseBody, std::string* error) override;
    bool postJson(const std::string& url, const nlohmann::json& body, const std::map<std::string, std::string>& headers,
                  std::string* responseBody, std::string* error) override;

private:
    int64_t maxDownloadBytes_ = 67108864;
};

} // namespace cv_mivo
