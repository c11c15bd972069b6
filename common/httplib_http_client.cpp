#include "common/httplib_http_client.h"

#include "common/cv_file.h"
#include "common/cv_log.h"
#include "common/mask_url_secrets.h"
#include "common/sm_crypto.h"

#include <httplib.h>

#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdio>
#include <cstdlib>

namespace cv_common {

namespace {

using Clock = std::chrono::steady_clock;

static_assert(static_cast<int>(httplib::Error::Success) == 0, "library error kinds changed");

// The gap a read failure must have waited (at least the whole read time-out) to count as one.
constexpr int64_t kTimeoutSlackMs = 50;

Http::Response failure(Http::ErrorType type, const std::string& message, int status = 0) {
    Http::Response r;
    r.httpStatus = status;
    r.errorType = type;
    r.message = message;
    return r;
}

bool iequals(const std::string& a, const char* b) {
    size_t i = 0;
    for (; i < a.size() && b[i]; ++i) {
        char x = a[i], y = b[i];
        if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
        if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
        if (x != y) return false;
    }
    return i == a.size() && b[i] == '\0';
}

std::unique_ptr<httplib::ClientImpl> makeClient(const std::string& host, int port, int32_t timeoutMs) {
    auto client = std::make_unique<httplib::ClientImpl>(host, port);
    const int seconds = HttplibHttpClient::timeoutSeconds(timeoutMs);
    client->set_connection_timeout(seconds, 0);
    client->set_read_timeout(seconds, 0);
    return client;
}

httplib::Headers toLibraryHeaders(const std::vector<Http::Header>& headers) {
    httplib::Headers out;
    for (const Http::Header& h : headers) out.emplace(h.name, h.value);
    return out;
}

bool readTimedOut(Clock::time_point lastActivity, int32_t timeoutMs) {
    const int64_t waited =
        std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - lastActivity).count();
    return waited + kTimeoutSlackMs >= static_cast<int64_t>(HttplibHttpClient::timeoutSeconds(timeoutMs)) * 1000;
}

// Fills the response from the library's answer (steps shared by requests and uploads).
Http::Response fromResult(const httplib::Result& result, const std::string& url, const char* failedLine,
                          Clock::time_point started, int32_t timeoutMs) {
    Http::Response r;
    if (result) {
        r.httpStatus = result->status;
        r.errorType = HttplibHttpClient::mapHttpStatus(result->status);
        r.body = result->body;
        if (r.errorType != Http::NoError) r.message = result->body;
        return r;
    }
    const httplib::Error err = result.error();
    r.errorType = HttplibHttpClient::mapTransportError(static_cast<int>(err), readTimedOut(started, timeoutMs));
    r.message = httplib::to_string(err);
    CVLOG_ERROR << failedLine << r.message << " url=" << maskUrlSecrets(url);
    return r;
}

// The headers the signer makes for one attempt; the target goes out as it was signed.
void addSignature(httplib::ClientImpl& client, const Http::Signer& signer, const std::string& method,
                  const std::string& target, const std::string& body, httplib::Headers* headers) {
    client.set_url_encode(false);
    for (const Http::Header& h : signer(method, target, body)) headers->emplace(h.name, h.value);
}

// A multipart/form-data body of the parts, in their order, with a random boundary.
std::string multipartBody(const httplib::MultipartFormDataItems& items, std::string* boundary) {
    uint8_t random[16] = {};
    sm_crypto::randomBytes(random, sizeof random);
    *boundary = "----MivoFormBoundary" + sm_crypto::toHex(std::string(reinterpret_cast<const char*>(random), sizeof random));
    std::string body;
    for (const httplib::MultipartFormData& item : items) {
        body += "--" + *boundary + "\r\nContent-Disposition: form-data; name=\"" + item.name + "\"";
        if (!item.filename.empty()) body += "; filename=\"" + item.filename + "\"";
        body += "\r\n";
        if (!item.content_type.empty()) body += "Content-Type: " + item.content_type + "\r\n";
        body += "\r\n" + item.content + "\r\n";
    }
    return body + "--" + *boundary + "--\r\n";
}

} // namespace

bool HttplibHttpClient::configure(const HttpConfig& config) {
    config_ = config;
    return true;
}

int HttplibHttpClient::timeoutSeconds(int32_t timeoutMs) {
    if (timeoutMs <= 1000) return 1;
    return static_cast<int>((static_cast<int64_t>(timeoutMs) + 999) / 1000);
}

Http::ErrorType HttplibHttpClient::mapHttpStatus(int status) {
    if (status >= 200 && status <= 299) return Http::NoError;
    switch (status) {
    case 400: return Http::BadRequest;
    case 401: return Http::Unauthorized;
    case 403: return Http::Forbidden;
    case 404: return Http::NotFound;
    case 405: return Http::MethodNotAllowed;
    case 408: return Http::RequestTimeout;
    case 409: return Http::Conflict;
    case 500: return Http::InternalError;
    case 501: return Http::NotImplemented;
    case 502: return Http::BadGateway;
    case 503: return Http::ServiceUnavailable;
    case 504: return Http::GatewayTimeout;
    default: break;
    }
    if (status >= 400 && status <= 499) return Http::ClientError;
    if (status >= 500 && status <= 599) return Http::ServerError;
    return Http::UnmappedStatus;
}

Http::ErrorType HttplibHttpClient::mapTransportError(int libraryError, bool readTimedOutFlag) {
    switch (static_cast<httplib::Error>(libraryError)) {
    case httplib::Error::Success: return Http::NoError;
    case httplib::Error::Connection: return Http::ConnectionRefused;
    case httplib::Error::ConnectionTimeout: return Http::Timeout;
    case httplib::Error::Read: return readTimedOutFlag ? Http::Timeout : Http::NetworkError;
    case httplib::Error::Canceled: return Http::Aborted;
    case httplib::Error::SSLConnection:
    case httplib::Error::SSLLoadingCerts:
    case httplib::Error::SSLServerVerification: return Http::SslError;
    case httplib::Error::UnsupportedMultipartBoundaryChars: return Http::InvalidConfig;
    default: return Http::NetworkError;
    }
}

bool HttplibHttpClient::parseUrl(const std::string& url, std::string* host, int* port, std::string* path) {
    static const std::string kScheme = "http://";
    if (url.compare(0, kScheme.size(), kScheme) != 0) {
        CVLOG_ERROR << "Invalid URL (must start with http://): " << maskUrlSecrets(url);
        return false;
    }
    const std::string rest = url.substr(kScheme.size());
    const size_t slash = rest.find('/');
    size_t colon = rest.find(':');
    if (colon != std::string::npos && slash != std::string::npos && colon > slash) colon = std::string::npos;

    std::string h, p;
    int portValue = 80;
    if (colon == std::string::npos) {
        h = slash == std::string::npos ? rest : rest.substr(0, slash);
        p = slash == std::string::npos ? std::string() : rest.substr(slash);
    } else {
        h = rest.substr(0, colon);
        const size_t portEnd = slash == std::string::npos ? rest.size() : slash;
        const std::string portText = rest.substr(colon + 1, portEnd - colon - 1);
        p = slash == std::string::npos ? std::string() : rest.substr(slash);
        errno = 0;
        char* end = nullptr;
        const long v = std::strtol(portText.c_str(), &end, 10);
        if (end == portText.c_str() || errno == ERANGE || v > INT_MAX || v < INT_MIN) {
            CVLOG_ERROR << "Invalid port in URL: " << maskUrlSecrets(url);
            return false;
        }
        if (v < 1 || v > 65535) {
            CVLOG_ERROR << "Port out of range in URL: " << maskUrlSecrets(url);
            return false;
        }
        portValue = static_cast<int>(v);
    }
    if (p.empty()) p = "/";
    if (host) *host = h;
    if (port) *port = portValue;
    if (path) *path = p;
    return true;
}

std::vector<Http::Header> HttplibHttpClient::buildHeaders(const Http::Request& request) const {
    std::vector<Http::Header> out = request.headers;
    if (config_.userAgent.empty()) return out;
    for (const Http::Header& h : request.headers)
        if (iequals(h.name, "user-agent")) return out;
    out.push_back(Http::Header{"User-Agent", config_.userAgent});
    return out;
}

Http::Response HttplibHttpClient::request(const char* method, const Http::Request& req) {
    std::string host, path;
    int port = 0;
    if (!parseUrl(req.url, &host, &port, &path)) return failure(Http::InvalidUrl, "Failed to parse URL: " + maskUrlSecrets(req.url));
    auto client = makeClient(host, port, req.timeoutMs);
    httplib::Headers headers = toLibraryHeaders(buildHeaders(req));
    if (req.signer && std::string(method) == "POST") addSignature(*client, req.signer, "POST", path, req.body, &headers);
    const std::string m = method;
    const Clock::time_point started = Clock::now();
    httplib::Result result = m == "GET"      ? client->Get(path, headers)
                             : m == "DELETE" ? client->Delete(path, headers)
                             : m == "PUT"    ? client->Put(path, headers, req.body, req.contentType)
                                             : client->Post(path, headers, req.body, req.contentType);
    return fromResult(result, req.url, "HTTP request failed: ", started, req.timeoutMs);
}

Http::Response HttplibHttpClient::get(const Http::Request& request) { return this->request("GET", request); }
Http::Response HttplibHttpClient::post(const Http::Request& request) { return this->request("POST", request); }
Http::Response HttplibHttpClient::put(const Http::Request& request) { return this->request("PUT", request); }
Http::Response HttplibHttpClient::del(const Http::Request& request) { return this->request("DELETE", request); }

Http::Response HttplibHttpClient::upload(const Http::Request& req) {
    std::string host, path;
    int port = 0;
    if (!parseUrl(req.url, &host, &port, &path)) return failure(Http::InvalidUrl, "Failed to parse URL: " + maskUrlSecrets(req.url));
    auto client = makeClient(host, port, req.timeoutMs);
    const httplib::Headers headers = toLibraryHeaders(buildHeaders(req));

    httplib::MultipartFormDataItems items;
    for (const Http::FormPart& part : req.parts) {
        httplib::MultipartFormData item;
        item.name = part.name;
        if (!part.isFile) {
            item.content = part.value;
            item.content_type = "text/plain";
            items.push_back(std::move(item));
            continue;
        }
        item.content_type = "application/octet-stream";
        const int64_t size = CvFile::fileSize(part.value);
        if (size > kMaxUploadBytes) {
            CVLOG_WARN << "Upload: file exceeds max upload size (" << static_cast<long long>(kMaxUploadBytes / 1048576)
                       << " MB): " << part.value << " (" << static_cast<long long>(size / 1048576) << " MB)";
            return failure(Http::InvalidConfig, "Upload file too large: " + part.value);
        }
        if (!CvFile::isFile(part.value) || !CvFile::readFile(part.value, item.content)) {
            CVLOG_ERROR << "Upload: cannot read file: " << part.value;
            return failure(Http::InvalidConfig, "Cannot open upload file: " + part.value);
        }
        item.filename = CvFile::safeFileName(part.value);
        items.push_back(std::move(item));
    }

    const Clock::time_point started = Clock::now();
    if (!req.signer) {
        httplib::Result result = client->Post(path, headers, items);
        return fromResult(result, req.url, "Upload failed: ", started, req.timeoutMs);
    }
    // A signed upload: the body is made here, so that the signature covers its exact bytes.
    std::string boundary;
    const std::string body = multipartBody(items, &boundary);
    httplib::Headers signedHeaders = headers;
    addSignature(*client, req.signer, "POST", path, body, &signedHeaders);
    httplib::Result result = client->Post(path, signedHeaders, body, "multipart/form-data; boundary=" + boundary);
    return fromResult(result, req.url, "Upload failed: ", started, req.timeoutMs);
}

Http::Response HttplibHttpClient::download(const Http::Request& req) {
    if (req.savePath.empty()) return failure(Http::InvalidConfig, "Download requires a save path");

    const size_t cut = req.savePath.find_last_of("/\\");
    const std::string folder = cut == std::string::npos ? std::string() : req.savePath.substr(0, cut);
    const std::string name = cut == std::string::npos ? req.savePath : req.savePath.substr(cut + 1);
    const std::string safeName = CvFile::safeFileName(name);
    if (safeName.empty()) return failure(Http::InvalidConfig, "Unsafe save path: " + req.savePath);
    const std::string target = folder.empty() ? safeName : folder + "/" + safeName;
    const std::string part = target + ".part";

    if (!folder.empty() && !CvFile::mkdirs(folder)) {
        CVLOG_ERROR << "Download mkdirs failed:" << folder;
        return failure(Http::NetworkError, "Cannot create download directory: " + folder);
    }
    FILE* file = CvFile::openFile(part, "wb");
    if (!file) {
        CVLOG_ERROR << "Download cannot create file:" << part;
        return failure(Http::NetworkError, "Cannot create download file: " + part);
    }

    std::string host, path;
    int port = 0;
    if (!parseUrl(req.url, &host, &port, &path)) {
        std::fclose(file);
        CvFile::remove(part);
        return failure(Http::InvalidUrl, "Failed to parse URL: " + maskUrlSecrets(req.url));
    }
    auto client = makeClient(host, port, req.timeoutMs);
    const httplib::Headers headers = toLibraryHeaders(buildHeaders(req));

    bool writeFailed = false;
    bool tooLarge = false;
    int64_t written = 0;
    int headStatus = 0;
    Clock::time_point lastActivity = Clock::now();
    httplib::Result result = client->Get(
        path, headers, [&](const httplib::Response& head) {
            lastActivity = Clock::now();
            headStatus = head.status;
            if (req.maxBytes > 0 && head.has_header("Content-Length")) {
                const std::string text = head.get_header_value("Content-Length");
                char* end = nullptr;
                errno = 0;
                const unsigned long long declared = std::strtoull(text.c_str(), &end, 10);
                if (end != text.c_str() && errno == 0 && declared > static_cast<unsigned long long>(req.maxBytes)) {
                    tooLarge = true;
                    return false;
                }
            }
            return true;
        },
        [&](const char* data, size_t length) {
            lastActivity = Clock::now();
            if (req.maxBytes > 0 && written + static_cast<int64_t>(length) > req.maxBytes) {
                tooLarge = true;
                return false;
            }
            written += static_cast<int64_t>(length);
            if (std::fwrite(data, 1, length, file) != length) {
                writeFailed = true;
                return false;
            }
            return true;
        });
    const bool closeFailed = std::fclose(file) != 0;

    if (tooLarge) {
        CVLOG_WARN << "Download refused: larger than" << static_cast<long long>(req.maxBytes)
                   << "bytes url=" << maskUrlSecrets(req.url);
        CvFile::remove(part);
        return failure(Http::Aborted, kDownloadTooLarge);
    }
    if (writeFailed || closeFailed) {
        CVLOG_ERROR << "Download write failed:" << target;
        CvFile::remove(part);
        return failure(Http::NetworkError, "Download write failed: " + target);
    }
    if (!result) {
        const httplib::Error err = result.error();
        const std::string text = httplib::to_string(err);
        CVLOG_ERROR << "Download request failed: " << text << " url=" << maskUrlSecrets(req.url);
        const bool keep = req.keepPartial && written > 0 && headStatus >= 200 && headStatus <= 299;
        if (!keep) CvFile::remove(part);
        return failure(mapTransportError(static_cast<int>(err), readTimedOut(lastActivity, req.timeoutMs)), text,
                       keep ? headStatus : 0);
    }
    const int status = result->status;
    if (status < 200 || status > 299) {
        CVLOG_ERROR << "Download HTTP error: " << status << " url=" << maskUrlSecrets(req.url);
        CvFile::remove(part);
        return failure(mapHttpStatus(status), "HTTP " + std::to_string(status), status);
    }
    std::string moveError;
    if (!atomicReplaceFile(part, target, &moveError)) {
        CVLOG_ERROR << "Download write failed:" << target << moveError;
        CvFile::remove(part);
        return failure(Http::NetworkError, "Download write failed: " + target);
    }
    Http::Response r;
    r.httpStatus = status;
    r.savedPath = target;
    return r;
}

} // namespace cv_common
