// The library level of the console's HTTP frame: one request as the listener received it
// (RawRequest) and the reply object of cpp-httplib (RawResponse) that the frame fills.
//
// The request mapper builds the handlers' wrappers (HttpRequest / HttpResponse) from these; prefix
// handlers (large downloads), the static files and the single-page-app fallback write to the
// RawResponse directly.
//
//   cv_httpsvr::setRawHeader(res, "Content-Type", "text/plain");   // replaces earlier values
//   cv_httpsvr::setRawBody(res, "hello");                          // sent with Content-Length
#pragma once

#include <httplib.h>

#include <cstdint>
#include <map>
#include <string>

namespace cv_httpsvr {

// The reply object of the library. A reply whose "Connection" header is "close" is sent without
// chunking and ends its connection.
using RawResponse = httplib::Response;

// One uploaded file of a multipart request: a temporary file the listener wrote it to (removed
// after the reply unless a handler moved it away), or, for requests built by hand, the content.
struct RawUploadedFile {
    std::string fileName;      // the client's file name
    std::string contentType;   // the part's Content-Type, may be empty
    std::string data;          // the content, when not in a temporary file
    std::string tempPath;      // the temporary file holding the content; empty: in `data`
    uint64_t size = 0;         // the content's length in bytes
};

// Why the listener stopped reading a multipart body before its end and handed over the parts
// before that point (the connection closes after the reply).
enum class MultipartCut {
    None,
    TooManyParts,   // more parts than the listener reads
    FileRefused,    // the upload folder check refused the first file part
};

// One received request. Everything is bytes as the client sent them, except `path`, which is
// percent-decoded.
struct RawRequest {
    std::string method;     // as sent ("GET")
    std::string path;       // percent-decoded, without the query string
    std::string target;     // the request line's target as sent: path and query, not decoded
    std::string version;    // "HTTP/1.1"
    // Header names in lower case; the first value wins when a name comes more than once.
    std::map<std::string, std::string> headers;
    // Query parameters, then form fields or multipart text fields, then the client file name of
    // each multipart file field, all decoded. Several values of one name keep their order.
    std::multimap<std::string, std::string> parameters;
    // Multipart file fields by field name (the first file of a name).
    std::map<std::string, RawUploadedFile> files;
    // The request body; empty for a multipart request, whose parts are in parameters and files.
    std::string body;
    // The hex SHA-256 of a multipart body as it streamed in, for a request that carries the
    // agent's MAC (common/agent_mac.h); empty otherwise.
    std::string multipartDigest;
    MultipartCut multipartCut = MultipartCut::None;
    // The socket's peer as text: "10.0.0.5", or "::ffff:10.0.0.5" through a dual-stack socket.
    std::string peerAddress;
    int peerPort = 0;

    // The header of that name in any letter case; empty when absent.
    std::string header(const std::string& name) const;
    // The first value of the parameter; empty when absent.
    std::string parameter(const std::string& name) const;
    // The uploaded file of the field, or null.
    const RawUploadedFile* file(const std::string& name) const;
};

// ASCII lower case.
std::string asciiLower(std::string s);

// Sets a reply header, replacing every earlier value of that name (compared ignoring case).
void setRawHeader(RawResponse& res, const std::string& name, const std::string& value);
// The first value of a reply header (any letter case); empty when absent.
std::string rawHeader(const RawResponse& res, const std::string& name);
// Removes every value of a reply header.
void removeRawHeader(RawResponse& res, const std::string& name);

// The whole body, sent with "Content-Length". Drops a body or stream set before.
void setRawBody(RawResponse& res, std::string body);
// The body as one chunk of a chunked reply ("Transfer-Encoding: chunked").
void setRawChunkedBody(RawResponse& res, std::string body);
// Forgets status, headers and body, as before a handler wrote anything.
void resetRawResponse(RawResponse& res);

} // namespace cv_httpsvr
