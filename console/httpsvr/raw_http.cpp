#include "console/httpsvr/raw_http.h"

#include <memory>
#include <utility>

namespace cv_httpsvr {

std::string asciiLower(std::string s) {
    for (char& c : s) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return s;
}

std::string RawRequest::header(const std::string& name) const {
    const auto it = headers.find(asciiLower(name));
    return it == headers.end() ? std::string() : it->second;
}

std::string RawRequest::parameter(const std::string& name) const {
    const auto it = parameters.find(name);
    return it == parameters.end() ? std::string() : it->second;
}

const RawUploadedFile* RawRequest::file(const std::string& name) const {
    const auto it = files.find(name);
    return it == files.end() ? nullptr : &it->second;
}

void setRawHeader(RawResponse& res, const std::string& name, const std::string& value) {
    // httplib's Headers compare names ignoring case, so erase() drops every spelling.
    res.headers.erase(name);
    res.headers.emplace(name, value);
}

std::string rawHeader(const RawResponse& res, const std::string& name) {
    const auto it = res.headers.find(name);
    return it == res.headers.end() ? std::string() : it->second;
}

void removeRawHeader(RawResponse& res, const std::string& name) {
    res.headers.erase(name);
}

void setRawBody(RawResponse& res, std::string body) {
    res.content_length_ = 0;
    res.content_provider_ = nullptr;
    res.is_chunked_content_provider_ = false;
    res.body = std::move(body);
}

void setRawChunkedBody(RawResponse& res, std::string body) {
    res.body.clear();
    res.content_length_ = 0;
    auto data = std::make_shared<std::string>(std::move(body));
    res.content_provider_ = [data](size_t /*offset*/, size_t /*length*/, httplib::DataSink& sink) {
        if (!data->empty() && !sink.write(data->data(), data->size())) return false;
        sink.done();
        return true;
    };
    res.is_chunked_content_provider_ = true;
}

void resetRawResponse(RawResponse& res) {
    res.status = -1;
    res.reason.clear();
    res.headers.clear();
    res.location.clear();
    setRawBody(res, std::string());
}

} // namespace cv_httpsvr
