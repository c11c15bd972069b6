// Fuzz target: the streaming multipart reader over a body a client sends. The input is
// "<boundary>\n<body>"; the body is read whole and again in pieces of 1 to 17 bytes (the input's
// length picks the size), and both readings must see the same parts, contents and outcome, within
// the part and head bounds.
#include "console/httpsvr/multipart_reader.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

namespace {

struct Reading {
    std::string events;
    bool finished = false;
    int error = 0;
    size_t parts = 0;
};

Reading readIn(const std::string& boundary, const std::string& body, size_t piece) {
    Reading out;
    cv_httpsvr::MultipartReader::Callbacks callbacks;
    callbacks.begin = [&](const cv_httpsvr::MultipartReader::PartHead& h) {
        if (h.name.size() > 65536 || h.fileName.size() > 65536) std::abort();
        out.events += "B[" + h.name + "|" + h.fileName + "|" + h.contentType + "]";
        return h.name != "stop";
    };
    callbacks.data = [&](const char* data, size_t n) {
        if (n == 0) std::abort();
        out.events.append(data, n);
        return true;
    };
    callbacks.end = [&]() {
        out.events += "E";
        return true;
    };
    cv_httpsvr::MultipartReader reader(boundary, cv_httpsvr::MultipartReader::Limits(), std::move(callbacks));
    for (size_t at = 0; at < body.size(); at += piece) {
        if (!reader.feed(body.data() + at, std::min(piece, body.size() - at))) break;
    }
    out.finished = reader.finish();
    out.error = static_cast<int>(reader.error());
    out.parts = reader.parts();
    if (out.parts > cv_httpsvr::MultipartReader::Limits().maxParts + 1) std::abort();
    return out;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string input(reinterpret_cast<const char*>(data), size);
    const size_t nl = input.find('\n');
    if (nl == std::string::npos) {
        std::string boundary;
        (void)cv_httpsvr::MultipartReader::boundaryOf(input, &boundary);
        return 0;
    }
    std::string boundary;
    if (!cv_httpsvr::MultipartReader::boundaryOf("multipart/form-data; boundary=" + input.substr(0, nl), &boundary))
        return 0;
    const std::string body = input.substr(nl + 1);
    const Reading whole = readIn(boundary, body, body.size() + 1);
    const Reading pieces = readIn(boundary, body, 1 + size % 17);
    if (whole.events != pieces.events || whole.finished != pieces.finished || whole.error != pieces.error ||
        whole.parts != pieces.parts)
        std::abort();
    if (whole.events.size() > body.size() + 4 * 65536 * 65) std::abort();
    return 0;
}
