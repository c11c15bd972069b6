// MivoDocTransport: the document transport of the console's operation engine.
//
// Downloads and JSON posts go through the engine's Qt transport (cv_op_qt::QtDocTransport). An
// upload whose URL begins with the central platform's base URL, while a platform session is held,
// goes through ServerApiClient::httpFile instead, so that it carries the teacher's session; its
// reply comes back as {"code":"0","data":<the platform's data>,"msg":"ok"}. Any other upload (no
// session, another host) is the inner transport's.
#pragma once

#include "op/session/doc_transport.h"

#include <cstdint>
#include <memory>

namespace cv_op_qt {
class QtDocTransport;
}

namespace cv_mivo {

class MivoDocTransport : public cv_op::IDocTransport {
public:
    MivoDocTransport();
    ~MivoDocTransport() override;

    void setMaxDownloadBytes(int64_t bytes);
    int64_t maxDownloadBytes() const;

    bool download(const std::string& url, const std::string& destPath, std::string* error) override;
    bool upload(const cv_op::UploadSpec& file, std::string* responseBody, std::string* error) override;
    bool postJson(const std::string& url, const nlohmann::json& body, const std::map<std::string, std::string>& headers,
                  std::string* responseBody, std::string* error) override;

private:
    std::shared_ptr<cv_op_qt::QtDocTransport> inner_;
};

} // namespace cv_mivo
