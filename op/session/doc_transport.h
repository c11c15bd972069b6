// How the operation engine moves documents: downloads, multipart uploads and JSON posts. The
// engine calls a transport only from jobs on its worker; every call blocks until its exchange ends.
#pragma once

#include <nlohmann/json.hpp>

#include <map>
#include <string>

namespace cv_op {

// One multipart upload.
struct UploadSpec {
    std::string url;
    std::map<std::string, std::string> fields;    // form fields
    std::string filePath;
    std::string fileField;                        // name of the file part
    std::map<std::string, std::string> headers;
};

class IDocTransport {
public:
    virtual ~IDocTransport() = default;
    // Fetches `url` into the file `destPath`. False with a reason in `error` (may be null).
    virtual bool download(const std::string& url, const std::string& destPath, std::string* error) = 0;
    // One multipart POST; true with the reply body, else false with a reason.
    virtual bool upload(const UploadSpec& spec, std::string* responseBody, std::string* error) = 0;
    // Posts `body` as JSON with the extra headers; true with the reply body, else false with a reason.
    virtual bool postJson(const std::string& url, const nlohmann::json& body,
                          const std::map<std::string, std::string>& headers, std::string* responseBody,
                          std::string* error) = 0;
};

} // namespace cv_op
