// QtDocTransport: the operation engine's document transport over the console's HTTP client.
//
// One client call per operation on the calling thread's own client (Http::client), without the
// facade's retries: downloads (300 s, the size limit), multipart uploads (300 s; the form fields in
// key order, then the file under its field, "fileToUpload" when none is named) and JSON posts
// (30 s). Results are a success flag with a reason; an upload or post succeeds whatever the HTTP
// status the client does not report as an error — the caller judges the body.
#pragma once

#include "op/session/doc_transport.h"

#include <cstdint>
#include <functional>
#include <memory>

namespace cv_common_qt {
class IHttpClient;
}

namespace cv_op_qt {

class QtDocTransport : public cv_op::IDocTransport {
public:
    using ClientSource = std::function<std::shared_ptr<cv_common_qt::IHttpClient>()>;

    // `clientSource` (tests) replaces Http::client as the source of the calling thread's client.
    explicit QtDocTransport(ClientSource clientSource = ClientSource());

    // Bytes a download may have; 0: no limit.
    void setMaxDownloadBytes(int64_t bytes) { maxDownloadBytes_ = bytes; }
    int64_t maxDownloadBytes() const { return maxDownloadBytes_; }

    bool download(const std::string& url, const std::string& destPath, std::string* error) override;
    bool upload(const cv_op::UploadSpec& file, std::string* responseBody, std::string* error) override;
    bool postJson(const std::string& url, const nlohmann::json& body, const std::map<std::string, std::string>& headers,
                  std::string* responseBody, std::string* error) override;

private:
    std::shared_ptr<cv_common_qt::IHttpClient> client() const;

    ClientSource clientSource_;
    int64_t maxDownloadBytes_ = 0;
};

} // namespace cv_op_qt
