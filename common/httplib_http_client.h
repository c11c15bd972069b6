// HttplibHttpClient: the agent's HTTP backend behind cv_common::IHttpClient, over the cpp-httplib
// client. Each request is one synchronous exchange on a new library client (plain HTTP only, no
// connection kept between calls); every outcome, a transport failure, an HTTP error status or a
// local file problem, comes back as an Http::Response. Nothing throws.
//
// Downloads stream into "<target>.part" and replace the target only after a 2xx answer was
// received completely; on any failure the ".part" file is deleted and an existing target stays.
// A request's maxBytes limit refuses a larger Content-Length before the body and stops a body
// that grows past it (Aborted, kDownloadTooLarge).
// Uploads read each file whole, so a file may be at most 50 MiB.
#pragma once

#include "common/cv_http.h"

#include <cstdint>
#include <string>
#include <vector>

namespace cv_common {

class HttplibHttpClient : public IHttpClient {
public:
    static constexpr int64_t kMaxUploadBytes = 52428800;   // 50 MiB, exactly that much is allowed

    HttplibHttpClient() = default;

    bool configure(const HttpConfig& config) override;
    Http::Response get(const Http::Request& request) override;
    Http::Response post(const Http::Request& request) override;
    Http::Response put(const Http::Request& request) override;
    Http::Response del(const Http::Request& request) override;
    Http::Response upload(const Http::Request& request) override;
    Http::Response download(const Http::Request& request) override;

    const HttpConfig& config() const { return config_; }

    // "http://host[:port][/path]": true with the three parts; false after an error line
    // ("Invalid URL (must start with http://): ", "Invalid port in URL: ", "Port out of range in
    // URL: "). A ':' after the first '/' belongs to the path. The port text is read like strtol
    // (leading blanks and a sign accepted, trailing characters ignored); it must be 1..65535.
    // Query strings stay in the path; the host is not checked further.
    static bool parseUrl(const std::string& url, std::string* host, int* port, std::string* path);

    // Connection and read time-outs of a request: ceil(timeoutMs / 1000) seconds, at least 1.
    static int timeoutSeconds(int32_t timeoutMs);

    // 2xx NoError; 400, 401, 403, 404, 405, 408, 409, 500 to 504 their own types; other 4xx
    // ClientError, other 5xx ServerError; anything else (1xx, 3xx, 600+) UnmappedStatus.
    static Http::ErrorType mapHttpStatus(int status);

    // The library's error kind (httplib::Error as an integer) as an error type. A read failure
    // counts as a time-out when `readTimedOut` says the full read time-out had passed.
    static Http::ErrorType mapTransportError(int libraryError, bool readTimedOut);

    // The request's headers in order, plus "User-Agent" with the configured text when that is not
    // empty and no request header is named user-agent in any letter case.
    std::vector<Http::Header> buildHeaders(const Http::Request& request) const;

private:
    Http::Response request(const char* method, const Http::Request& request);

    HttpConfig config_;
};

} // namespace cv_common
